#include <winsock2.h>

#include "platform/wait_socket.h"

namespace velmora {

void waitForSocket(NativeSocket socket, bool write, std::chrono::milliseconds limit) {
  if (socket == kNoSocket) {
    Sleep(static_cast<DWORD>(limit.count()));
    return;
  }
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = static_cast<short>(POLLIN | (write ? POLLOUT : 0));
  WSAPoll(&p, 1, static_cast<INT>(limit.count()));
}

}  // namespace velmora
