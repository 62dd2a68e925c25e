#include <sys/socket.h>

#include <cerrno>

#include "mndp/sockopt.h"

namespace velmora::mndp {

namespace {

std::error_code setIntOption(NativeSocket s, int name) {
  int one = 1;
  if (setsockopt(s, SOL_SOCKET, name, &one, sizeof one) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

}  // namespace

std::error_code enableReuse(NativeSocket s) {
  return setIntOption(s, SO_REUSEADDR);
}

std::error_code enableBroadcast(NativeSocket s) {
  return setIntOption(s, SO_BROADCAST);
}

}  // namespace velmora::mndp
