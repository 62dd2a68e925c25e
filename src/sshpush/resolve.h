// Looking up a router's address or name within a deadline. An address is converted at once; a
// name goes to the system resolver on a thread of its own, which cannot be interrupted and is
// abandoned (its answer dropped) when the deadline passes first.
#ifndef VELMORA_SSHPUSH_RESOLVE_H_
#define VELMORA_SSHPUSH_RESOLVE_H_

#ifdef _WIN32
#include <winsock2.h>

#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include <chrono>
#include <memory>
#include <string>

#include "sshpush/tcp_connect.h"

namespace velmora::sshpush {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

struct Lookup {
  AddrList addresses;
  int rc = 0;
  TcpFailure failure = TcpFailure::kNone;
};

// `failure` is kTimedOut when the deadline passed first; otherwise `rc` is getaddrinfo's answer.
Lookup resolve(const std::string& host, int port, std::chrono::steady_clock::time_point deadline);

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_RESOLVE_H_
