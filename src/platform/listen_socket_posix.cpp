#include <sys/socket.h>

#include <cerrno>

#include "platform/listen_socket.h"

namespace velmora {

std::error_code prepareListenSocket(NativeSocket s) {
  int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return std::error_code(errno, std::system_category());
  return {};
}

}  // namespace velmora
