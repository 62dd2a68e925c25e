// winsock2.h must come before the other socket headers.
#include <winsock2.h>

#include <mswsock.h>
#include <ws2tcpip.h>

#include <cstring>

#include <boost/asio/error.hpp>

#include "mndp/arrival.h"

namespace velmora::mndp {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code lastError() {
  return error_code(WSAGetLastError(), boost::system::system_category());
}

// WSARecvMsg, the one receive that hands out IP_PKTINFO, is reached through its socket.
LPFN_WSARECVMSG findRecvMsg(SOCKET socket) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG recvMsg = nullptr;
  DWORD size = 0;
  if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recvMsg, sizeof recvMsg,
               &size, nullptr, nullptr) != 0) {
    return nullptr;
  }
  return recvMsg;
}

}  // namespace

error_code reportArrivalInterface(asio::ip::udp::socket& socket) {
  const DWORD on = 1;
  if (setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0) {
    return lastError();
  }
  error_code ec;
  socket.native_non_blocking(true, ec);
  return ec;
}

Arrival receiveWithInterface(asio::ip::udp::socket& socket, asio::mutable_buffer buffer) {
  Arrival arrival;
  const SOCKET s = socket.native_handle();
  LPFN_WSARECVMSG recvMsg = findRecvMsg(s);
  if (recvMsg == nullptr) {
    arrival.error = lastError();
    return arrival;
  }
  sockaddr_in from{};
  WSABUF data{static_cast<ULONG>(buffer.size()), static_cast<char*>(buffer.data())};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&from);
  msg.namelen = sizeof from;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control = WSABUF{sizeof control, control};
  DWORD received = 0;
  if (recvMsg(s, &msg, &received, nullptr, nullptr) != 0) {
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK)
      arrival.error = asio::error::would_block;
    else if (code == WSAEMSGSIZE)
      arrival.error = asio::error::message_size;
    else
      arrival.error = error_code(code, boost::system::system_category());
    return arrival;
  }
  arrival.size = received;
  arrival.sender = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)),
                                           ntohs(from.sin_port));
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      arrival.interfaceIndex = info.ipi_ifindex;
    }
  }
  return arrival;
}

}  // namespace velmora::mndp
