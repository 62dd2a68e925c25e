#include <winsock2.h>

#include <cstdint>

#include "mndp/sockopt.h"

namespace velmora::mndp {

namespace {

// Winsock's values, written out so that they do not depend on which headers define what.
constexpr int kSolSocket = 0xffff;
constexpr int kSoReuseAddr = 4;
constexpr int kSoBroadcast = 0x20;

std::error_code setIntOption(NativeSocket s, int name) {
  int32_t one = 1;
  if (setsockopt(static_cast<SOCKET>(s), kSolSocket, name, reinterpret_cast<const char*>(&one),
                 sizeof one) != 0) {
    return std::error_code(WSAGetLastError(), std::system_category());
  }
  return {};
}

}  // namespace

std::error_code enableReuse(NativeSocket s) {
  return setIntOption(s, kSoReuseAddr);
}

std::error_code enableBroadcast(NativeSocket s) {
  return setIntOption(s, kSoBroadcast);
}

}  // namespace velmora::mndp
