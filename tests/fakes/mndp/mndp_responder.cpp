#include "fakes/mndp/mndp_responder.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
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

// The IPv4 header checksum: the ones' complement of the ones' complement sum of its 16-bit words.
uint16_t headerChecksum(const unsigned char* header, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2)
    sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::string floodDatagram(uint64_t n) {
  std::string mac = {'\x02',
                     '\x66',
                     static_cast<char>(n >> 24),
                     static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  std::string identity = "flood <" + std::to_string(n) + "> & ";
  identity.resize(1500, 'x');
  return mndpDatagram({{1, mac},
                       {5, identity},
                       {7, "7.14.2 (stable)"},
                       {8, "MikroTik"},
                       {12, "<b>board</b>"},
                       {16, "ether1"}});
}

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
  for (unsigned v : b)
    out += static_cast<char>(v);
  return out;
}

std::string ipv4Bytes(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

std::string ipv6Bytes(const std::string& text) {
  in6_addr a{};
  inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), 16);
}

Made<MndpResponder> MndpResponder::start(std::vector<MndpRouter> routers,
                                         const std::string& bindAddress, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return {nullptr, std::string("socket: ") + std::strerror(errno)};
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::string error = std::string("bind: ") + std::strerror(errno);
    close(fd);  // after errno is read
    return {nullptr, error};
  }
  std::unique_ptr<MndpResponder> r(new MndpResponder(fd, std::move(routers)));
  r->thread_ = std::thread([p = r.get()] { p->serve(); });
  return {std::move(r), std::nullopt};
}

MndpResponder::MndpResponder(int fd, std::vector<MndpRouter> routers)
    : fd_(fd), routers_(std::move(routers)) {
  for (size_t i = 0; i < routers_.size(); i++) {
    if (routers_[i].flood)
      flooders_.push_back(i);
  }
}

MndpResponder::~MndpResponder() {
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  close(fd_);
  if (packetFd_ >= 0)
    close(packetFd_);
}

std::vector<MndpRequest> MndpResponder::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void MndpResponder::serve() {
  char buffer[2048];
  while (!stop_) {
    if (floodTo_)
      floodBatch();
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, floodTo_ ? 0 : 20) <= 0)
      continue;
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
    MndpRequest request{dotted(from.sin_addr), "", std::chrono::steady_clock::now()};
    int ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        request.to = dotted(info.ipi_addr);
        ifindex = info.ipi_ifindex;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    answer(from, ifindex);
    if (!flooders_.empty())
      floodTo_.emplace(from, ifindex);
  }
}

// Sends every router's answers to `to`.
void MndpResponder::answer(const sockaddr_in& to, int ifindex) {
  for (const MndpRouter& router : routers_) {
    if (router.flood)
      continue;
    for (const std::string& datagram : router.answers)
      send(router, datagram, to, ifindex);
  }
}

// A burst of flood answers, the flooding routers taking turns; then the caller looks for
// requests again.
void MndpResponder::floodBatch() {
  for (int i = 0; i < 64; i++) {
    uint64_t n = floodSent_++;
    const MndpRouter& router = routers_[flooders_[n % flooders_.size()]];
    send(router, floodDatagram(n), floodTo_->first, floodTo_->second);
  }
}

// One datagram to `to`, from the router's own address.
void MndpResponder::send(const MndpRouter& router, const std::string& datagram,
                         const sockaddr_in& to, int ifindex) {
  if (router.address == "0.0.0.0") {
    sendFromNoAddress(datagram, to, ifindex);
    return;
  }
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

// The system fills in a source address for any IP socket, so the packet is built whole and
// sent to the link's broadcast address, as a host without an address (a DHCP client) does. A
// receiver takes a datagram from 0.0.0.0 only when it goes to 255.255.255.255.
void MndpResponder::sendFromNoAddress(const std::string& datagram, const sockaddr_in& to,
                                      int ifindex) {
  if (packetFd_ < 0) {
    packetFd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (packetFd_ < 0)
      return;
  }
  const size_t udpSize = sizeof(udphdr) + datagram.size();
  std::string packet(sizeof(iphdr) + udpSize, '\0');
  iphdr ip{};
  ip.version = 4;
  ip.ihl = sizeof(iphdr) / 4;
  ip.tot_len = htons(static_cast<uint16_t>(packet.size()));
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.saddr = htonl(INADDR_ANY);
  ip.daddr = htonl(INADDR_BROADCAST);
  ip.check = htons(headerChecksum(reinterpret_cast<const unsigned char*>(&ip), sizeof ip));
  udphdr udp{};
  udp.source = to.sin_port;  // 5678, as routers send from
  udp.dest = to.sin_port;
  udp.len = htons(static_cast<uint16_t>(udpSize));
  udp.check = 0;  // none: optional over IPv4
  std::memcpy(packet.data(), &ip, sizeof ip);
  std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
  std::memcpy(packet.data() + sizeof ip + sizeof udp, datagram.data(), datagram.size());

  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_IP);
  link.sll_ifindex = ifindex;
  link.sll_halen = ETH_ALEN;
  std::memset(link.sll_addr, 0xff, ETH_ALEN);
  sendto(packetFd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&link),
         sizeof link);
}

}  // namespace velmora::fakes
