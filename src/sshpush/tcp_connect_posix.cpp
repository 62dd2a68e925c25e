/*
 * Makes one non-blocking connection attempt bounded by a deadline, and turns errno values and
 * resolver codes into failure kinds and texts. An attempt starts the connect, polls until the
 * socket reports an outcome, then reads that outcome from SO_ERROR.
 */
#include "sshpush/tcp_connect_system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::sshpush {

int connectOne(const addrinfo& ai, std::chrono::steady_clock::time_point deadline, int& error) {
  using Clock = std::chrono::steady_clock;
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
    return fd;
  }
  if (errno != EINPROGRESS) {
    // Saved before close, which may overwrite errno.
    error = errno;
    ::close(fd);
    return -1;
  }
  for (;;) {
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    // With 2500 ms left, quiet waits last 1000, 1000 and about 500 ms; a signal just recomputes
    // the time left.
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
  // Poll also wakes for a failed connect, so SO_ERROR decides.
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

bool socketsAvailable() {
  return true;
}

TcpFailure connectFailure(int error) {
  if (error == ECONNREFUSED) {
    return TcpFailure::kRefused;
  }
  if (error == ETIMEDOUT || error == EAGAIN) {
    return TcpFailure::kTimedOut;
  }
  return TcpFailure::kOther;
}

std::string connectErrorText(int error) {
  return std::strerror(error);
}

std::string lookupErrorText(int rc) {
  return gai_strerror(rc);
}

void closeSocket(int fd) {
  ::close(fd);
}

}  // namespace velmora::sshpush
