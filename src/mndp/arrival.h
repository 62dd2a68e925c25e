// Receiving a discovery answer together with the interface it arrived on. A router's IPv6
// link-local address is reached through that interface alone, so the address needs the
// interface's index as its zone. The system reports it for each datagram once asked
// (IP_PKTINFO); the asking and the receiving are one file per operating system.
#ifndef VELMORA_MNDP_ARRIVAL_H_
#define VELMORA_MNDP_ARRIVAL_H_

#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

namespace velmora::mndp {

struct Arrival {
  size_t size = 0;
  boost::asio::ip::udp::endpoint sender;
  uint32_t interfaceIndex = 0;  // 0 when the system did not say
  // boost::asio::error::would_block when no datagram was waiting; message_size for one longer
  // than the buffer, which is then dropped.
  boost::system::error_code error;
};

// Asks the system to report the arrival interface of every datagram on `socket`, an open IPv4
// UDP socket, and makes its receives return at once when nothing is waiting.
boost::system::error_code reportArrivalInterface(boost::asio::ip::udp::socket& socket);

// Takes one waiting datagram from `socket` into `buffer`, without blocking.
Arrival receiveWithInterface(boost::asio::ip::udp::socket& socket,
                             boost::asio::mutable_buffer buffer);

}  // namespace velmora::mndp

#endif  // VELMORA_MNDP_ARRIVAL_H_
