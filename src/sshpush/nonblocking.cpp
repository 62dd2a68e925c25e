#include "sshpush/nonblocking.h"

#include <algorithm>

namespace velmora::sshpush {

int millisecondsLeft(Clock::time_point deadline, int cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, cap));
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
