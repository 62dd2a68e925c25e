#include <winsock2.h>

#include <ws2tcpip.h>

#include <algorithm>
#include <system_error>

#include "sshpush/tcp_connect_system.h"

namespace velmora::sshpush {

namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the process; Asio and libssh start it too, and it counts.
bool winsockStarted() {
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  return started;
}

// One connection attempt; returns the non-blocking socket or INVALID_SOCKET with `error` set
// to a Winsock error code.
SOCKET connectSocket(const addrinfo& ai, Clock::time_point deadline, int& error) {
  SOCKET s = WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = WSAGetLastError();
    return INVALID_SOCKET;
  }
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
    int rc = WSAGetLastError();
    if (rc != WSAEWOULDBLOCK) {
      error = rc;
      closesocket(s);
      return INVALID_SOCKET;
    }
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        error = WSAETIMEDOUT;
        closesocket(s);
        return INVALID_SOCKET;
      }
      // A refused connect shows as an error event, not as writable.
      WSAPOLLFD p{s, POLLOUT, 0};
      int n = WSAPoll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (n < 0) {
        error = WSAGetLastError();
        closesocket(s);
        return INVALID_SOCKET;
      }
      if (n > 0) {
        break;
      }
    }
    int so_error = 0;
    int len = sizeof so_error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
      so_error = WSAGetLastError();
    }
    if (so_error != 0) {
      error = so_error;
      closesocket(s);
      return INVALID_SOCKET;
    }
  }
  return s;
}

}  // namespace

bool socketsAvailable() {
  return winsockStarted();
}

int connectOne(const addrinfo& ai, std::chrono::steady_clock::time_point deadline, int& error) {
  SOCKET s = connectSocket(ai, deadline, error);
  // Windows socket handles fit in 32 bits, so the shared int can carry them.
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

TcpFailure connectFailure(int error) {
  if (error == WSAECONNREFUSED) {
    return TcpFailure::kRefused;
  }
  if (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) {
    return TcpFailure::kTimedOut;
  }
  return TcpFailure::kOther;
}

std::string connectErrorText(int error) {
  return std::system_category().message(error);
}

std::string lookupErrorText(int rc) {
  return gai_strerrorA(rc);
}

void closeSocket(int fd) {
  closesocket(static_cast<SOCKET>(fd));
}

}  // namespace velmora::sshpush
