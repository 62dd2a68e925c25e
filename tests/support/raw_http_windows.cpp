#include <winsock2.h>

#include <ws2tcpip.h>

#include "raw_http.h"

namespace velmora::test_support {

std::string rawBytes(uint16_t port, const std::string& request, std::chrono::milliseconds timeout,
                     bool untilClose) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
    return "";
  std::string out;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    WSACleanup();
    return out;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      send(s, request.data(), static_cast<int>(request.size()), 0) ==
          static_cast<int>(request.size())) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      WSAPOLLFD p{s, POLLIN, 0};
      if (WSAPoll(&p, 1, static_cast<int>(left.count())) <= 0)
        break;
      int n = recv(s, buf, sizeof(buf), 0);
      if (n <= 0)
        break;
      out.append(buf, static_cast<size_t>(n));
      if (!untilClose && replyComplete(out, request.rfind("HEAD ", 0) == 0))
        break;
    }
  }
  closesocket(s);
  WSACleanup();
  return out;
}

}  // namespace velmora::test_support
