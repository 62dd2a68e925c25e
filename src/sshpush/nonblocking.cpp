#include "sshpush/nonblocking.h"

#include <algorithm>

#include "platform/port.h"

namespace velmora::sshpush {

namespace {
// Longest single wait; libssh is asked again after it even when the socket stayed quiet.
constexpr int kSliceMs = 100;
}  // namespace

bool waitForSocket(ssh_session session, Clock::time_point deadline) {
  if (Clock::now() >= deadline)
    return false;
  socket_t socket = ssh_get_fd(session);
  bool write = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
  velmora::waitForSocket(
      socket == SSH_INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(socket), write,
      std::chrono::milliseconds(millisecondsLeft(deadline, kSliceMs)));
  return true;
}

int millisecondsLeft(Clock::time_point deadline, int cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, cap));
}

std::optional<int> repeatUntilAnswered(ssh_session session, Clock::time_point deadline, int again,
                                       const std::function<int()>& call) {
  for (;;) {
    int rc = call();
    if (rc != again)
      return rc;
    if (!waitForSocket(session, deadline))
      return std::nullopt;
  }
}

}  // namespace velmora::sshpush
