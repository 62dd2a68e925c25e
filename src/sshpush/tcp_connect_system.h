// What connectTcp needs of the system's sockets, one file per system (tcp_connect_posix.cpp,
// tcp_connect_windows.cpp); the order of attempts and the reading of failures stay shared.
#ifndef VELMORA_SSHPUSH_TCP_CONNECT_SYSTEM_H_
#define VELMORA_SSHPUSH_TCP_CONNECT_SYSTEM_H_

#include <chrono>
#include <string>

#include "sshpush/resolve.h"
#include "sshpush/tcp_connect.h"

namespace velmora::sshpush {

// False when the system's sockets cannot be used at all.
bool socketsAvailable();

// One connection attempt, waiting until `deadline` at most. Returns the connected socket, or -1
// with `error` set to the system's error code.
int connectOne(const addrinfo& ai, std::chrono::steady_clock::time_point deadline, int& error);

// What a connect error code means: refused, timed out or something else.
TcpFailure connectFailure(int error);

// The system's texts for a connect error and for a resolver answer.
std::string connectErrorText(int error);
std::string lookupErrorText(int rc);

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_TCP_CONNECT_SYSTEM_H_
