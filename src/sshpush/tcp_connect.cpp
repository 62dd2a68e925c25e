/*
 * Turns a host and port into a connected socket by resolving the name and then trying its
 * addresses in order, both steps against the same deadline. Unusable sockets and bracketed hosts
 * are turned away before any lookup.
 */
#include "sshpush/tcp_connect.h"

#include "platform/bracketed_host.h"
#include "sshpush/resolve.h"
#include "sshpush/tcp_connect_system.h"

namespace velmora::sshpush {

TcpConnection connectTcp(const std::string& host, int port, const std::string& address,
                         std::chrono::steady_clock::time_point deadline) {
  TcpConnection conn;
  if (!socketsAvailable()) {
    conn.failure = TcpFailure::kOther;
    conn.text = "Could not connect to " + address + ": the network is not available";
    return conn;
  }
  if (isBracketedHost(host)) {
    conn.failure = TcpFailure::kOther;
    conn.text = "Could not look up " + address + ": " + kBracketedHostLookupError;
    return conn;
  }
  Lookup lookup = resolve(host, port, deadline);
  // A lookup that ran out of time is reported by its code alone; text stays empty.
  if (lookup.failure == TcpFailure::kTimedOut) {
    conn.failure = TcpFailure::kTimedOut;
    return conn;
  }
  if (lookup.rc != 0 || !lookup.addresses) {
    conn.failure = TcpFailure::kOther;
    conn.text = "Could not look up " + address + ": " + lookupErrorText(lookup.rc);
    return conn;
  }

  // The first failure decides, as the first address is the one the resolver prefers.
  int first_error = 0;
  for (const addrinfo* ai = lookup.addresses.get(); ai != nullptr; ai = ai->ai_next) {
    int error = 0;
    conn.fd = connectOne(*ai, deadline, error);
    if (conn.fd >= 0) {
      return conn;
    }
    if (first_error == 0) {
      first_error = error;
    }
    // A time-out reported by the system before the deadline still moves on to the next address.
    if (connectFailure(error) == TcpFailure::kTimedOut &&
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  // If the first address refuses and the second times out, the result is kRefused.
  conn.failure = connectFailure(first_error);
  conn.text = "Could not connect to " + address + ": " + connectErrorText(first_error);
  return conn;
}

}  // namespace velmora::sshpush
