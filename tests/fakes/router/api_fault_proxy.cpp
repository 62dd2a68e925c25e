#include "api_fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <vector>

#include "routeros/sentence_reader.h"

namespace velmora::fakes {

namespace {

struct Relay {
  int client = -1;
  int upstream = -1;  // -1 once the fault struck
  routeros::SentenceReader reader;
  int requests = 0;
  bool stalled = false;
};

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int connectTo(const std::string& address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Ends the connection with a reset in place of the orderly close.
void resetAndClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}

}  // namespace

std::optional<ApiFault> parseApiFault(const std::string& name) {
  if (name == "none")
    return ApiFault::kNone;
  if (name == "close")
    return ApiFault::kClose;
  if (name == "reset")
    return ApiFault::kReset;
  if (name == "stall")
    return ApiFault::kStall;
  return std::nullopt;
}

const char* apiFaultName(ApiFault fault) {
  switch (fault) {
    case ApiFault::kClose:
      return "close";
    case ApiFault::kReset:
      return "reset";
    case ApiFault::kStall:
      return "stall";
    case ApiFault::kNone:
      break;
  }
  return "none";
}

Made<ApiFaultProxy> ApiFaultProxy::start(const ApiFaultConfig& config) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(config.port);
  std::optional<std::string> error;
  int wake[2];
  if (inet_pton(AF_INET, config.address.c_str(), &a.sin_addr) != 1) {
    error = "not an IPv4 address: " + config.address;
  } else if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 128) != 0) {
    error = "cannot listen on " + config.address + ":" + std::to_string(config.port) + ": " +
            std::strerror(errno);
  } else if (pipe2(wake, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
  }
  if (error) {
    close(fd);
    return {nullptr, error};
  }
  return {std::unique_ptr<ApiFaultProxy>(new ApiFaultProxy(config, fd, wake[0], wake[1])),
          std::nullopt};
}

ApiFaultProxy::ApiFaultProxy(ApiFaultConfig config, int listenFd, int wakeRead, int wakeWrite)
    : config_(std::move(config)), listenFd_(listenFd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ApiFaultProxy::~ApiFaultProxy() {
  char c = 0;
  [[maybe_unused]] ssize_t n = write(wakeWrite_, &c, 1);
  thread_.join();
  close(listenFd_);
  close(wakeRead_);
  close(wakeWrite_);
}

void ApiFaultProxy::serve() {
  std::list<Relay> relays;
  auto end = [this](Relay& r) {
    if (r.client >= 0)
      close(r.client);
    if (r.upstream >= 0)
      close(r.upstream);
    r.client = r.upstream = -1;
    open_--;
  };
  char buf[65536];
  for (;;) {
    std::vector<pollfd> fds = {{wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    std::vector<Relay*> owners = {nullptr, nullptr};
    for (Relay& r : relays) {
      fds.push_back({r.client, POLLIN, 0});
      owners.push_back(&r);
      if (r.upstream >= 0) {
        fds.push_back({r.upstream, POLLIN, 0});
        owners.push_back(&r);
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (fds[0].revents)
      break;
    if (fds[1].revents & POLLIN) {
      int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        connections_++;
        open_++;
        Relay r;
        r.client = client;
        r.upstream = connectTo(config_.upstreamAddress, config_.upstreamPort);
        relays.push_back(std::move(r));
        if (relays.back().upstream < 0)
          end(relays.back());
      }
    }
    for (size_t i = 2; i < fds.size(); i++) {
      Relay& r = *owners[i];
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || r.client < 0)
        continue;
      const bool fromClient = fds[i].fd == r.client;
      if (!fromClient && fds[i].fd != r.upstream)
        continue;  // the fault closed it earlier in this round
      ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        end(r);
        continue;
      }
      if (!fromClient) {
        if (!sendAll(r.client, buf, static_cast<size_t>(n)))
          end(r);
        continue;
      }
      if (r.stalled)
        continue;  // read and dropped, so the client's writes never block
      std::vector<routeros::Sentence> done;
      r.reader.feed(std::string_view(buf, static_cast<size_t>(n)), done);
      r.requests += static_cast<int>(done.size());
      if (config_.fault == ApiFault::kNone || r.requests <= config_.atExchange) {
        if (!sendAll(r.upstream, buf, static_cast<size_t>(n)))
          end(r);
        continue;
      }
      // The request the fault waits for has arrived; it never reaches the router.
      faults_++;
      close(r.upstream);
      r.upstream = -1;
      if (config_.fault == ApiFault::kClose) {
        end(r);
      } else if (config_.fault == ApiFault::kReset) {
        resetAndClose(r.client);
        r.client = -1;
        end(r);
      } else {
        r.stalled = true;
      }
    }
    relays.remove_if([](const Relay& r) { return r.client < 0; });
  }
  for (Relay& r : relays)
    end(r);
}

}  // namespace velmora::fakes
