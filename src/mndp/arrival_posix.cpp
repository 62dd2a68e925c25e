#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>

#include "mndp/arrival.h"

namespace velmora::mndp {

namespace asio = boost::asio;
using boost::system::error_code;

error_code reportArrivalInterface(asio::ip::udp::socket& socket) {
  const int on = 1;
  if (setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return error_code(errno, boost::system::system_category());
  error_code ec;
  socket.native_non_blocking(true, ec);
  return ec;
}

Arrival receiveWithInterface(asio::ip::udp::socket& socket, asio::mutable_buffer buffer) {
  Arrival arrival;
  sockaddr_in from{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) {
    arrival.error = errno == EAGAIN || errno == EWOULDBLOCK
                        ? error_code(asio::error::would_block)
                        : error_code(errno, boost::system::system_category());
    return arrival;
  }
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    arrival.error = asio::error::message_size;
    return arrival;
  }
  arrival.size = static_cast<size_t>(n);
  arrival.sender = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)),
                                           ntohs(from.sin_port));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      arrival.interfaceIndex = static_cast<uint32_t>(info.ipi_ifindex);
    }
  }
  return arrival;
}

}  // namespace velmora::mndp
