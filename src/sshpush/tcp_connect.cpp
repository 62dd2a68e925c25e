#include "sshpush/tcp_connect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sshpush/resolve.h"

namespace velmora::sshpush {

namespace {

using Clock = std::chrono::steady_clock;

// One connection attempt; returns the socket or -1 with `error` set to an errno value.
int connectOne(const addrinfo& ai, Clock::time_point deadline, int& error) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
    return fd;
  }
  if (errno != EINPROGRESS) {
    error = errno;
    ::close(fd);
    return -1;
  }
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) {
      error = errno;
      ::close(fd);
      return -1;
    }
    if (n > 0) {
      break;
    }
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
    so_error = errno;
  }
  if (so_error != 0) {
    error = so_error;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TcpConnection connectTcp(const std::string& host, int port, const std::string& address,
                         Clock::time_point deadline) {
  TcpConnection conn;
  Lookup lookup = resolve(host, port, deadline);
  if (lookup.failure == TcpFailure::kTimedOut) {
    conn.failure = TcpFailure::kTimedOut;
    return conn;
  }
  if (lookup.rc != 0 || !lookup.addresses) {
    conn.failure = TcpFailure::kOther;
    conn.text = "Could not look up " + address + ": " + gai_strerror(lookup.rc);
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
    if (error == ETIMEDOUT && Clock::now() >= deadline) {
      break;
    }
  }
  if (first_error == ECONNREFUSED) {
    conn.failure = TcpFailure::kRefused;
  } else if (first_error == ETIMEDOUT || first_error == EAGAIN) {
    conn.failure = TcpFailure::kTimedOut;
  } else {
    conn.failure = TcpFailure::kOther;
  }
  conn.text = "Could not connect to " + address + ": " + std::strerror(first_error);
  return conn;
}

void closeSocket(int fd) {
  ::close(fd);
}

}  // namespace velmora::sshpush
