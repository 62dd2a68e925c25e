#include <winsock2.h>

#include "sshpush/nonblocking.h"

namespace velmora::sshpush {

namespace {
// Longest single wait; libssh is asked again after it even when the socket stayed quiet.
constexpr int kSliceMs = 100;
}  // namespace

bool waitForSocket(ssh_session session, Clock::time_point deadline) {
  if (Clock::now() >= deadline) {
    return false;
  }
  int timeout = millisecondsLeft(deadline, kSliceMs);
  socket_t s = ssh_get_fd(session);
  if (s == SSH_INVALID_SOCKET) {
    // Without a socket only sleep, which still keeps a retry loop from spinning.
    Sleep(static_cast<DWORD>(timeout));
    return true;
  }
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLIN;
  if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) {
    p.events |= POLLOUT;
  }
  WSAPoll(&p, 1, timeout);
  return true;
}

}  // namespace velmora::sshpush
