#include "mndp/scan.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "mndp/found_table.h"
#include "mndp/interfaces.h"
#include "mndp/parse.h"
#include "platform/clock.h"
#include "platform/port.h"

namespace velmora::mndp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// An MNDP header without entries: what routers answer.
constexpr std::array<char, 4> kRequest = {0, 0, 0, 0};
constexpr size_t kReceiveBufferSize = 2048;

// Sends the request to the limited broadcast address, then to the directed broadcast address
// of every IPv4 network on every interface that is up and can broadcast: a limited broadcast
// leaves through one interface only. Send failures are of no use to the user and are ignored.
// Returns the networks it sent to, each once.
std::vector<Ipv4Network> nudge(udp::socket& socket, uint16_t port) {
  boost::system::error_code ignored;
  socket.send_to(asio::buffer(kRequest), udp::endpoint(asio::ip::address_v4::broadcast(), port), 0,
                 ignored);
  std::vector<Ipv4Network> used;
  std::optional<std::vector<NetworkInterface>> interfaces = listInterfaces();
  if (!interfaces)
    return used;
  for (const NetworkInterface& ni : *interfaces) {
    if (!ni.up || !ni.broadcast)
      continue;
    for (const InterfaceNetwork& net : ni.networks) {
      auto target = broadcastAddr(net.address, net.mask);
      if (target) {
        socket.send_to(asio::buffer(kRequest), udp::endpoint(asio::ip::address_v4(*target), port),
                       0, ignored);
        std::optional<Ipv4Network> v4 = ipv4Network(net.address, net.mask);
        if (std::find(used.begin(), used.end(), *v4) == used.end())
          used.push_back(*v4);
      }
    }
  }
  return used;
}

// Opens the socket and binds it, with address reuse (so that another discovery program holding
// the port with reuse does not lock us out), permission to send broadcasts, and each answer's
// arrival interface reported. Returns the first failure.
std::error_code openSocket(udp::socket& socket, uint16_t port) {
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec)
    socket.set_option(udp::socket::reuse_address(true), ec);
  if (!ec)
    socket.set_option(udp::socket::broadcast(true), ec);
  if (!ec)
    ec = reportArrivalInterface(socket);
  if (!ec)
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  return ec;
}

// Waits until a datagram is waiting on `socket`, or `deadline` passes; true for the first.
bool waitForDatagram(asio::io_context& io, udp::socket& socket, Clock::time_point deadline) {
  bool ready = false;
  boost::system::error_code error;
  socket.async_wait(udp::socket::wait_read, [&](const boost::system::error_code& ec) {
    error = ec;
    ready = true;
  });
  io.restart();
  io.run_until(deadline);
  if (ready)
    return !error;
  // The deadline passed: withdraw the wait and let its handler run before leaving.
  socket.cancel(error);
  io.restart();
  io.run();
  return false;
}

// The user's message for a port that could not be opened.
std::string openFailureMessage(uint16_t port, const std::error_code& cause) {
  return "Could not open the discovery port (UDP " + std::to_string(port) +
         "), another program is using it. Close WinBox and scan again, or enter the router's "
         "IP manually. (" +
         cause.message() + ")";
}

}  // namespace

DiscoverResult Discover(std::chrono::milliseconds listenTime, uint16_t port) {
  asio::io_context io;
  udp::socket socket(io);
  if (std::error_code cause = openSocket(socket, port))
    return {{}, {}, DiscoverError{openFailureMessage(port, cause), cause}};

  DiscoverResult result;
  result.networks = nudge(socket, port);

  const auto deadline = Clock::now() + listenTime;
  std::array<char, kReceiveBufferSize> buffer;
  FoundTable found;
  while (Clock::now() < deadline) {
    // Every datagram that is waiting is taken before waiting again: the system wakes a waiter
    // when datagrams arrive, not while they wait.
    const Arrival arrival = receiveWithInterface(socket, asio::buffer(buffer));
    if (arrival.error == asio::error::would_block) {
      if (!waitForDatagram(io, socket, deadline))
        break;
      continue;
    }
    // Not answers, and no reason to stop listening: a datagram longer than the buffer, and
    // (Windows) an ICMP "port unreachable" for one of our broadcasts, reported on the next
    // receive as a reset.
    if (arrival.error == asio::error::message_size ||
        arrival.error == asio::error::connection_reset) {
      continue;
    }
    if (arrival.error)
      break;
    std::optional<Neighbour> n = Parse(std::string_view(buffer.data(), arrival.size));
    if (!n)
      continue;
    // The address the answer came from is one we can reach; the one it names may not be. The
    // interface it came in on is the one through which its link-local address is reached.
    n->IPv4 = arrival.sender.address().to_string();
    n->InterfaceIndex = arrival.interfaceIndex;
    found.store(std::move(*n));
  }

  result.neighbours = found.take();
  return result;
}

}  // namespace velmora::mndp
