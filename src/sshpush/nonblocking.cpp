#include "sshpush/nonblocking.h"

#include <poll.h>

#include <algorithm>

namespace velmora::sshpush {

namespace {
// Longest single wait; libssh is asked again after it even when the socket stayed quiet.
constexpr int kSliceMs = 100;
}  // namespace

int millisecondsLeft(Clock::time_point deadline, int cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, cap));
}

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

std::optional<int> repeatUntilAnswered(ssh_session session, Clock::time_point deadline, int again,
                                       const std::function<int()>& call) {
  for (;;) {
    int rc = call();
    if (rc != again) {
      return rc;
    }
    if (!waitForSocket(session, deadline)) {
      return std::nullopt;
    }
  }
}

}  // namespace velmora::sshpush
