#include <winsock2.h>

#include "platform/listen_socket.h"

namespace velmora {

// A socket with SO_EXCLUSIVEADDRUSE refuses every later bind of its address, also one that asks
// for reuse. Setting it after SO_REUSEADDR fails, so reuse is never set here.
std::error_code prepareListenSocket(NativeSocket s) {
  BOOL one = TRUE;
  if (setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    return std::error_code(WSAGetLastError(), std::system_category());
  }
  return {};
}

}  // namespace velmora
