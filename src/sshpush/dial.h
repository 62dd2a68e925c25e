// Opening an authenticated SSH connection to a router: the TCP connection, the handshake with
// the host-key check, and the login by password, then keyboard-interactive. Every failure is
// turned into an Error whose message can be shown to the router owner.
#ifndef VELMORA_SSHPUSH_DIAL_H_
#define VELMORA_SSHPUSH_DIAL_H_

#include <optional>
#include <string>

#include "sshpush/config.h"
#include "sshpush/host_keys.h"
#include "sshpush/session.h"

namespace velmora::sshpush {

// Public for tests: host and port as one address: "[host]:port" when the host holds a colon (an
// IPv6 address), "host:port" otherwise, as failure texts show it. Host keys are recorded under the
// address the connection reached instead (hostKeyAddress).
std::string dialAddress(const std::string& host, int port);

// Either an authenticated connection, left in non-blocking mode, or the error.
struct DialResult {
  SessionPtr session;
  std::optional<Error> error;
};

// Logs in to `config.Host` on `config.Port` (already resolved, never 0). Host keys are checked
// against and recorded in `hostKeys`.
DialResult dial(const Config& config, HostKeyStore& hostKeys);

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_DIAL_H_
