// A TCP listener that never accepts on its own, so that a test can count the connections made
// to it: the reachability probes of a scan, or the ones it must not make. Linux only.
#ifndef VELMORA_TESTS_SUPPORT_COUNTING_LISTENER_H_
#define VELMORA_TESTS_SUPPORT_COUNTING_LISTENER_H_

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace velmora::test_support {

// Listens on `address`:`port` in the calling thread's network namespace: an IPv4 address, or an
// IPv6 one, with its zone for a link-local address ("fe80::2%eth0"). Returns the socket, or -1.
inline int listenOn(const std::string& address, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return -1;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool ok = bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 64) == 0;
  freeaddrinfo(found);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Accepts and closes the connections waiting on `listener`; returns how many there were.
inline int pendingConnections(int listener) {
  int n = 0;
  for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0; n++)
    close(fd);
  return n;
}

}  // namespace velmora::test_support

#endif  // VELMORA_TESTS_SUPPORT_COUNTING_LISTENER_H_
