// Resolving a router's name and opening the TCP connection that SSH then runs on, within one
// deadline. Done here rather than inside libssh so that the connect limit covers exactly
// these two steps and a refusal or a time-out is known from the system's own error codes.
#ifndef VELMORA_SSHPUSH_TCP_CONNECT_H_
#define VELMORA_SSHPUSH_TCP_CONNECT_H_

#include <chrono>
#include <string>

namespace velmora::sshpush {

enum class TcpFailure { kNone, kRefused, kTimedOut, kOther };

struct TcpConnection {
  int fd = -1;  // the connected socket, owned by the caller; -1 on failure
  TcpFailure failure = TcpFailure::kNone;
  std::string text;  // what went wrong, for kOther
};

// Connects to `host` (a name or an address without brackets) on `port`. `address` is the
// host and port as shown in failure texts. Every address the name resolves to is tried in
// turn until one answers or `deadline` passes.
TcpConnection connectTcp(const std::string& host, int port, const std::string& address,
                         std::chrono::steady_clock::time_point deadline);

// Closes a socket that connectTcp returned.
void closeSocket(int fd);

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_TCP_CONNECT_H_
