#include <poll.h>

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
  pollfd p{};
  p.fd = ssh_get_fd(session);
  p.events = POLLIN;
  if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) {
    p.events |= POLLOUT;
  }
  // Without a socket poll only sleeps, which still keeps a retry loop from spinning.
  ::poll(p.fd >= 0 ? &p : nullptr, p.fd >= 0 ? 1 : 0, millisecondsLeft(deadline, kSliceMs));
  return true;
}

}  // namespace velmora::sshpush
