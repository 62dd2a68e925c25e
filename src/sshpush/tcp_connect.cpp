#include "sshpush/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora::sshpush {

namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

struct Lookup {
  AddrList addresses;
  int rc = 0;
  TcpFailure failure = TcpFailure::kNone;
};

// A name lookup that outlives its caller when the deadline passes first: the system
// resolver cannot be interrupted, so it finishes on its own thread and its result is
// dropped.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  bool abandoned = false;
};

Lookup resolve(const std::string& host, int port, Clock::time_point deadline) {
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;

  Lookup lookup;
  addrinfo* result = nullptr;
  lookup.rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  if (lookup.rc != EAI_NONAME) {
    lookup.addresses.reset(result);
    return lookup;
  }

  // A name: ask the resolver on a thread of its own so the deadline holds.
  auto pending = std::make_shared<PendingLookup>();
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  std::thread([pending, host, service, hints] {
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    std::lock_guard<std::mutex> lock(pending->mu);
    if (pending->abandoned) {
      if (found != nullptr) {
        freeaddrinfo(found);
      }
      return;
    }
    pending->rc = rc;
    pending->result = found;
    pending->done = true;
    pending->done_cv.notify_one();
  }).detach();

  std::unique_lock<std::mutex> lock(pending->mu);
  if (!pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; })) {
    pending->abandoned = true;
    lookup.failure = TcpFailure::kTimedOut;
    return lookup;
  }
  lookup.rc = pending->rc;
  lookup.addresses.reset(pending->result);
  return lookup;
}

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
