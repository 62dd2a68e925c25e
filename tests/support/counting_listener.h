// A TCP listener that never accepts on its own, so that a test can count the connections made
// to it: the reachability probes of a scan, or the ones it must not make. Linux only.
#ifndef VELMORA_TESTS_SUPPORT_COUNTING_LISTENER_H_
#define VELMORA_TESTS_SUPPORT_COUNTING_LISTENER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace velmora::test_support {

// Listens on `address`:`port` in the calling thread's network namespace. Returns the socket,
// or -1.
inline int listenOn(const std::string& address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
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
