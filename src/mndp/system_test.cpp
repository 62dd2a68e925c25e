// The per-system pieces of discovery against the real system: the interface listing and the
// arrival interface of a received datagram. Loopback only.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "mndp/arrival.h"
#include "mndp/interfaces.h"

namespace velmora::mndp {
namespace {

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
  for (const InterfaceNetwork& net : found->networks)
    EXPECT_EQ(net.address.size(), net.mask.size());
}

// The interface that holds `address` (4 or 16 raw bytes), or null.
const NetworkInterface* holding(const std::vector<NetworkInterface>& interfaces,
                                const std::string& address) {
  for (const NetworkInterface& ni : interfaces) {
    for (const InterfaceNetwork& net : ni.networks) {
      if (net.address == address)
        return &ni;
    }
  }
  return nullptr;
}

// A datagram to 127.0.0.1 is reported with its sender and the loopback interface's index, the
// same index the interface listing gives; a datagram longer than the buffer is dropped, and an
// empty socket answers at once.
TEST(ArrivalTest, ReportsTheSenderAndTheInterfaceItCameIn) {
  namespace asio = boost::asio;
  using asio::ip::udp;
  std::vector<NetworkInterface> interfaces;
  ASSERT_TRUE(listInterfaces(&interfaces));
  const NetworkInterface* loopback = holding(interfaces, std::string("\x7f\x00\x00\x01", 4));
  ASSERT_NE(loopback, nullptr);
  EXPECT_NE(loopback->index, 0u);

  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  ASSERT_FALSE(reportArrivalInterface(receiver));
  std::array<char, 16> buffer;
  EXPECT_EQ(receiveWithInterface(receiver, asio::buffer(buffer)).error, asio::error::would_block);

  udp::socket sender(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  sender.send_to(asio::buffer(std::string(40, 'x')), receiver.local_endpoint());
  sender.send_to(asio::buffer(std::string("answer")), receiver.local_endpoint());
  std::vector<Arrival> arrivals;
  while (arrivals.size() < 2) {
    receiver.wait(udp::socket::wait_read);
    Arrival a = receiveWithInterface(receiver, asio::buffer(buffer));
    if (a.error != asio::error::would_block)
      arrivals.push_back(a);
  }
  EXPECT_EQ(arrivals[0].error, asio::error::message_size);
  EXPECT_FALSE(arrivals[1].error) << arrivals[1].error.message();
  EXPECT_EQ(std::string(buffer.data(), arrivals[1].size), "answer");
  EXPECT_EQ(arrivals[1].sender, sender.local_endpoint());
  EXPECT_EQ(arrivals[1].interfaceIndex, loopback->index);
}

}  // namespace
}  // namespace velmora::mndp
