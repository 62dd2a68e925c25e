// Drives libssh's non-blocking calls to an answer under our own deadlines. A session stays
// non-blocking from the handshake on, so no libssh call can wait longer than we allow; each
// call that answers "again" is repeated once the session's socket is ready.
#ifndef VELMORA_SSHPUSH_NONBLOCKING_H_
#define VELMORA_SSHPUSH_NONBLOCKING_H_

#include <libssh/libssh.h>

#include <functional>
#include <optional>

#include "platform/clock.h"

namespace velmora::sshpush {

// Waits until the session's socket is ready for what libssh has pending (reading, and
// writing when its buffer is not flushed), at most until `deadline` and at most a short
// slice. Returns false once the deadline has passed.
bool waitForSocket(ssh_session session, Clock::time_point deadline);

// Calls `call` until it returns something other than `again` and returns that answer, or
// nothing when the deadline passes first.
std::optional<int> repeatUntilAnswered(ssh_session session, Clock::time_point deadline, int again,
                                       const std::function<int()>& call);

// Milliseconds left until `deadline`, at least 0 and at most `cap`.
int millisecondsLeft(Clock::time_point deadline, int cap);

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_NONBLOCKING_H_
