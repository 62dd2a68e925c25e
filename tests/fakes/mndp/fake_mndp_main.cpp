// velmora-fake-mndp: many fake routers on one LAN for benchmarks and manual runs. Answers MNDP
// requests for `count` routers on consecutive addresses from `first` (which must already be
// addresses of this host), each announcing an IPv6 link-local address too when given the first
// of those (consecutive as well, and addresses of this host for the probes to reach), and
// optionally accepts TCP connections on the given ports for all of them, over IPv4 and IPv6.
// Runs until SIGINT or SIGTERM. Start it inside a test namespace, never on the machine's own
// network.
//   velmora-fake-mndp --first 192.0.2.10 --count 250 [--link-local fe80::100] [--tcp 8728]...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fakes/mndp/mndp_responder.h"

namespace {

using velmora::fakes::mndpDatagram;
using velmora::fakes::MndpRouter;

int usage() {
  std::fprintf(stderr,
               "usage: velmora-fake-mndp --first ADDRESS --count N [--link-local FIRST] "
               "[--tcp PORT]...\n");
  return 2;
}

// A listener on IPv4 and IPv6 that accepts and closes every connection, the way a reachability
// probe expects.
int listenTcp(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  int zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("tcp listener");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string first;
  std::string firstLinkLocal;
  int count = 0;
  std::vector<uint16_t> tcpPorts;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--first")
      first = argv[i + 1];
    else if (flag == "--link-local")
      firstLinkLocal = argv[i + 1];
    else if (flag == "--count")
      count = std::atoi(argv[i + 1]);
    else if (flag == "--tcp")
      tcpPorts.push_back(static_cast<uint16_t>(std::atoi(argv[i + 1])));
    else
      return usage();
  }
  in_addr base{};
  in6_addr linkLocal{};
  if (argc % 2 == 0 || count <= 0 || inet_pton(AF_INET, first.c_str(), &base) != 1)
    return usage();
  if (!firstLinkLocal.empty() && inet_pton(AF_INET6, firstLinkLocal.c_str(), &linkLocal) != 1)
    return usage();

  // Signals are taken by sigwait below, not by any thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<MndpRouter> routers;
  for (int i = 0; i < count; i++) {
    in_addr a{htonl(ntohl(base.s_addr) + static_cast<uint32_t>(i))};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    std::string mac = {
        '\x02', '\x00', '\x5e', '\x10', static_cast<char>(i >> 8), static_cast<char>(i & 0xff)};
    std::vector<velmora::fakes::MndpEntry> entries = {{1, mac},
                                                      {5, "router-" + std::to_string(i)},
                                                      {7, "7.14.2 (stable)"},
                                                      {8, "MikroTik"},
                                                      {12, "RB5009UG+S+"},
                                                      {16, "ether1"}};
    if (!firstLinkLocal.empty()) {
      in6_addr a = linkLocal;
      const int low = a.s6_addr[14] << 8 | a.s6_addr[15];
      a.s6_addr[14] = static_cast<uint8_t>((low + i) >> 8);
      a.s6_addr[15] = static_cast<uint8_t>(low + i);
      entries.push_back({15, std::string(reinterpret_cast<const char*>(a.s6_addr), 16)});
    }
    routers.push_back({text, {mndpDatagram(entries)}});
  }
  velmora::fakes::Made<velmora::fakes::MndpResponder> responder =
      velmora::fakes::MndpResponder::start(std::move(routers));
  if (responder.error) {
    std::fprintf(stderr, "velmora-fake-mndp: %s\n", responder.error->c_str());
    return 1;
  }
  for (uint16_t port : tcpPorts) {
    int fd = listenTcp(port);
    std::thread([fd] {
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0)
          close(c);
      }
    }).detach();
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
