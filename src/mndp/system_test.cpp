// The per-system pieces of discovery against the real system: the interface listing and the
// two socket options. Loopback only: nothing is sent.
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>
#include <vector>

#include "mndp/interfaces.h"
#include "mndp/sockopt.h"

namespace velmora::mndp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Loopback is on every host and in every network namespace; its kind is known without its name.
TEST(InterfacesTest, LoopbackIsUpWithoutBroadcastAndCarriesItsNetwork) {
  std::vector<NetworkInterface> interfaces;
  ASSERT_TRUE(listInterfaces(&interfaces));
  const std::string loopback("\x7f\x00\x00\x01", 4);
  const std::string mask8("\xff\x00\x00\x00", 4);
  const NetworkInterface* found = nullptr;
  for (const NetworkInterface& ni : interfaces) {
    for (const InterfaceNetwork& net : ni.networks) {
      if (net.address == loopback) {
        EXPECT_EQ(net.mask, mask8);
        found = &ni;
      }
    }
  }
  ASSERT_NE(found, nullptr) << "127.0.0.1 is on no listed interface";
  EXPECT_TRUE(found->up);
  EXPECT_FALSE(found->broadcast);
  for (const InterfaceNetwork& net : found->networks) {
    EXPECT_EQ(net.address.size(), net.mask.size());
  }
}

std::error_code openWithReuse(udp::socket& socket, uint16_t port) {
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec)
    return ec;
  std::error_code opt = enableReuse(socket.native_handle());
  if (!opt)
    opt = enableBroadcast(socket.native_handle());
  if (opt)
    return opt;
  socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return ec;
}

// Two scans at once each open the port: with reuse set on both, the second bind succeeds.
TEST(SockoptTest, TwoSocketsWithReuseShareAPort) {
  asio::io_context io;
  udp::socket first(io);
  ASSERT_FALSE(openWithReuse(first, 0));
  const uint16_t port = first.local_endpoint().port();
  udp::socket second(io);
  EXPECT_FALSE(openWithReuse(second, port));
  udp::socket::broadcast broadcast;
  second.get_option(broadcast);
  EXPECT_TRUE(broadcast.value());
}

}  // namespace
}  // namespace velmora::mndp
