// The port layer against the real system: the interface listing, IPv6 zones and the arrival
// interface of a received datagram. Loopback only.
#include "platform/port.h"

#ifdef _WIN32
#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>
#else
#include <net/if.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace velmora {
namespace {

struct Interface {
  std::string name;  // as the system names it: "lo", or a Windows adapter's friendly name
  uint32_t index;
};

// This PC's interfaces, listed by the system's own call rather than through zoneIndex.
std::vector<Interface> systemInterfaces() {
  std::vector<Interface> out;
#ifdef _WIN32
  std::vector<unsigned char> buffer(64 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, first, &size) != NO_ERROR)
    return out;
  for (auto* a = first; a != nullptr; a = a->Next) {
    std::wstring wide = a->FriendlyName;
    out.push_back({std::string(wide.begin(), wide.end()), a->IfIndex});
  }
#else
  struct if_nameindex* list = if_nameindex();
  for (struct if_nameindex* i = list; i != nullptr && i->if_index != 0; i++)
    out.push_back({i->if_name, i->if_index});
  if_freenameindex(list);
#endif
  return out;
}

TEST(ZoneIndex, NamesAnInterfaceOfThisPc) {
  const std::vector<Interface> all = systemInterfaces();
  ASSERT_FALSE(all.empty());
  for (const Interface& i : all) {
    SCOPED_TRACE(i.name);
    EXPECT_EQ(zoneIndex(std::to_string(i.index)), i.index);
#ifdef _WIN32
    // Windows writes zones as indexes only; an adapter's name is none.
    EXPECT_EQ(zoneIndex(i.name), 0u);
#else
    EXPECT_EQ(zoneIndex(i.name), i.index);
#endif
  }
}

TEST(ZoneIndex, AnythingElseNamesNone) {
  uint32_t highest = 0;
  for (const Interface& i : systemInterfaces())
    highest = std::max(highest, i.index);
  const std::string unused = std::to_string(highest + 1000);
  for (const std::string& zone :
       {std::string(""), std::string("0"), std::string("-1"), std::string("+1"), std::string(" 1"),
        std::string("1 "), std::string("1a"), std::string("0x1"), std::string("4294967296"),
        std::string("99999999999999999999"), std::string("%1"), std::string("nosuch0"),
        std::string(64, 'a'), unused}) {
    SCOPED_TRACE(zone);
    EXPECT_EQ(zoneIndex(zone), 0u);
  }
}

TEST(ZoneNumber, DecimalIndexesOnly) {
  EXPECT_EQ(zoneNumber("12"), 12u);
  EXPECT_EQ(zoneNumber("007"), 7u);
  EXPECT_EQ(zoneNumber("4294967295"), 4294967295u);
  for (const char* zone : {"", "0", "4294967296", "12a", "eth0", "-3"})
    EXPECT_EQ(zoneNumber(zone), std::nullopt) << zone;
}

// Loopback is on every host and in every network namespace; its kind is known without its name.
TEST(InterfacesTest, LoopbackIsUpWithoutBroadcastAndCarriesItsNetwork) {
  std::optional<std::vector<NetworkInterface>> interfaces = listInterfaces();
  ASSERT_TRUE(interfaces.has_value());
  const std::string loopback("\x7f\x00\x00\x01", 4);
  const std::string mask8("\xff\x00\x00\x00", 4);
  const NetworkInterface* found = nullptr;
  for (const NetworkInterface& ni : *interfaces) {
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
  std::optional<std::vector<NetworkInterface>> interfaces = listInterfaces();
  ASSERT_TRUE(interfaces.has_value());
  const NetworkInterface* loopback = holding(*interfaces, std::string("\x7f\x00\x00\x01", 4));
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
}  // namespace velmora
