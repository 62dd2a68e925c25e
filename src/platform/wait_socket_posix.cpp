#include <poll.h>

#include "platform/wait_socket.h"

namespace velmora {

void waitForSocket(NativeSocket socket, bool write, std::chrono::milliseconds limit) {
  pollfd p{};
  p.fd = socket;
  p.events = static_cast<short>(POLLIN | (write ? POLLOUT : 0));
  ::poll(socket != kNoSocket ? &p : nullptr, socket != kNoSocket ? 1 : 0,
         static_cast<int>(limit.count()));
}

}  // namespace velmora
