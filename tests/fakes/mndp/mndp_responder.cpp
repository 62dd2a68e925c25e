#include "fakes/mndp/mndp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::fakes {

namespace {

std::string dotted(in_addr a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

std::string mndpDatagram(const std::vector<MndpEntry>& entries) {
  std::string d(4, '\0');
  for (const MndpEntry& e : entries) {
    d += static_cast<char>(e.type >> 8);
    d += static_cast<char>(e.type & 0xff);
    d += static_cast<char>((e.value.size() >> 8) & 0xff);
    d += static_cast<char>(e.value.size() & 0xff);
    d += e.value;
  }
  return d;
}

std::string macBytes(const std::string& text) {
  unsigned b[6] = {};
  std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
  std::string out;
  for (unsigned v : b) {
    out += static_cast<char>(v);
  }
  return out;
}

std::string ipv4Bytes(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

std::unique_ptr<MndpResponder> MndpResponder::start(std::vector<MndpRouter> routers,
                                                    std::string* error,
                                                    const std::string& bindAddress, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *error = std::string("bind: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  std::unique_ptr<MndpResponder> r(new MndpResponder(fd, std::move(routers)));
  r->thread_ = std::thread([p = r.get()] { p->serve(); });
  return r;
}

MndpResponder::MndpResponder(int fd, std::vector<MndpRouter> routers)
    : fd_(fd), routers_(std::move(routers)) {}

MndpResponder::~MndpResponder() {
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  close(fd_);
}

std::vector<MndpRequest> MndpResponder::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void MndpResponder::serve() {
  char buffer[2048];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) {
      continue;
    }
    sockaddr_in from{};
    iovec iov{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &msg, 0);
    if (n != 4) {
      continue;  // only the discovery request is answered
    }
    MndpRequest request{dotted(from.sin_addr), ""};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        request.to = dotted(info.ipi_addr);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    answer(from);
  }
}

// Sends every router's answers to `to`, each from the router's own address.
void MndpResponder::answer(const sockaddr_in& to) {
  for (const MndpRouter& router : routers_) {
    for (const std::string& datagram : router.answers) {
      iovec iov{const_cast<char*>(datagram.data()), datagram.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
      msghdr msg{};
      msg.msg_name = const_cast<sockaddr_in*>(&to);
      msg.msg_namelen = sizeof to;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (!router.address.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        inet_pton(AF_INET, router.address.c_str(), &info.ipi_spec_dst);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
      }
      sendmsg(fd_, &msg, 0);
    }
  }
}

}  // namespace velmora::fakes
