// The fixed port stands for one helper: once a front listens on it, neither a second front nor a
// socket that asks for address reuse may bind it. On Windows address reuse alone would let such
// a socket take a listening port over; the front's exclusive use is what refuses it there.
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "web/front.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr uint16_t kFixedPort = 19792;

// Binds a fresh socket that asks for address reuse to `address`:`port`; returns the error.
boost::system::error_code bindWithReuse(const asio::ip::address_v4& address, uint16_t port) {
  asio::io_context io;
  tcp::acceptor other(io);
  boost::system::error_code ec;
  other.open(tcp::v4(), ec);
  if (ec)
    return ec;
  other.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec)
    return ec;
  other.bind(tcp::endpoint(address, port), ec);
  if (!ec)
    other.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

TEST(SingleInstance, ASecondBindOfAListeningPortFails) {
  ListenResult first = HttpFront::listen(kFixedPort);
  if (first.error) {
    // Something else on this machine holds the fixed port; the rule is the same on any port.
    std::cout << "port " << kFixedPort << " is taken (" << *first.error << "), testing another\n";
    first = HttpFront::listen(0);
  }
  ASSERT_FALSE(first.error) << *first.error;
  const uint16_t port = first.front->port();

  ListenResult second = HttpFront::listen(port);
  ASSERT_TRUE(second.error);
  EXPECT_FALSE(second.front);
  EXPECT_NE(second.error->find("bind"), std::string::npos) << *second.error;

  EXPECT_TRUE(bindWithReuse(asio::ip::address_v4::loopback(), port))
      << "a socket with address reuse bound 127.0.0.1:" << port;
  EXPECT_TRUE(bindWithReuse(asio::ip::address_v4::any(), port))
      << "a socket with address reuse bound 0.0.0.0:" << port;

  // The port is free again once the first front is gone.
  first.front.reset();
  ListenResult again = HttpFront::listen(port);
  EXPECT_FALSE(again.error) << *again.error;
}

}  // namespace
}  // namespace velmora
