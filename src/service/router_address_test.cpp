#include "service/router_address.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/port.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using namespace std::chrono_literals;

bool onLinux() {
  return std::string_view(kSystemName) == "linux";
}

// This PC, as the tests below pretend it to be.
AddressCheck checkFor(std::initializer_list<const char*> own) {
  std::vector<asio::ip::address> addresses;
  for (const char* a : own)
    addresses.push_back(make_address(a));
  return routerAddressCheck(std::move(addresses));
}

TEST(RouterAddressTest, AddressesThatCannotBeARouter) {
  const AddressCheck check = checkFor({"192.0.2.7", "fe80::5", "2001:db8::7"});
  enum Verdict { kNever, kThisPc, kRouter };
  struct Case {
    std::string address;
    Verdict verdict;
  } cases[] = {
      {"0.0.0.0", kNever},
      {"0.1.2.3", kNever},  // "this network"
      {"127.0.0.1", kNever},
      {"127.9.9.9", kNever},
      {"224.0.0.1", kNever},
      {"239.255.255.250", kNever},
      {"255.255.255.255", kNever},
      {"::", kNever},
      {"::1", kNever},
      {"::1%1", kNever},
      {"ff02::1", kNever},
      {"::ffff:127.0.0.1", kNever},
      {"::ffff:0.0.0.0", kNever},
      {"192.0.2.7", kThisPc},
      {"::ffff:192.0.2.7", kThisPc},
      {"2001:db8::7", kThisPc},
      {"fe80::5", kThisPc},
      {"fe80::5%2", kThisPc},
      {"192.168.88.1", kRouter},
      {"10.0.0.1", kRouter},
      {"192.0.2.8", kRouter},
      {"192.0.2.255", kRouter},  // a directed broadcast looks like any address from here
      {"fe80::1", kRouter},      // another device's link-local address
      {"fe80::1%2", kRouter},
      {"::ffff:192.0.2.8", kRouter},
      // IPv6 forms that carry an IPv4 address, judged by it too.
      {"::127.0.0.1", kNever},
      {"::ffff:0:127.0.0.1", kNever},
      {"64:ff9b::7f00:1", kNever},
      {"2002:7f00:1::1", kNever},
      {"2002:c000:20a::1", kRouter},
      {"64:ff9b::c000:20a", kRouter},
  };
  for (const Case& c : cases) {
    asio::ip::address address = make_address(c.address);
    EXPECT_EQ(cannotBeRouter(address), c.verdict == kNever) << c.address;
    EXPECT_EQ(check(address), c.verdict == kRouter) << c.address;
  }
}

// Only hosts that need no name server: the names are tried in a private /etc/hosts by the
// whole-program tests.
TEST(RouterAddressTest, HostsAreJudgedByWhatTheDialWouldReach) {
  const AddressCheck check = checkFor({"192.0.2.7"});
  struct Case {
    std::string host;
    bool refused;
  } cases[] = {
      {"0.0.0.0", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"::1%1", true},
      {"224.0.0.1", true},
      {"192.0.2.7", true},
      {"::ffff:192.0.2.7", true},
      {"localhost", true},
      {"LocalHost.", true},
      {"router.localhost", true},
      {"192.0.2.8", false},
      {"fe80::1%1", false},
      {"[::1]", false},  // refused by the dial itself, alike on every system
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judgeHost(c.host, check, Clock::now() + 5s),
              c.refused ? HostVerdict::kNotRouter : HostVerdict::kMayBeRouter)
        << c.host;
  }
}

// A link-local address whose zone is this PC's loopback interface leads to this PC.
TEST(RouterAddressTest, LoopbackZoneIsThisPc) {
  const AddressCheck check = routerAddressCheck({}, {1});
  EXPECT_FALSE(check(make_address("fe80::2%1")));
  EXPECT_TRUE(check(make_address("fe80::2%2")));
  EXPECT_EQ(judgeHost("fe80::2%1", check, Clock::now() + 5s), HostVerdict::kNotRouter);
}

TEST(RouterAddressTest, LinkLocalNeedsAZoneOfThisPc) {
  // Interface 1 is the loopback interface on Linux and on Windows.
  for (const char* host : {"fe80::1", "FE80::764d:28ff:fe91:d2f", "febf::1", "fe80::1%",
                           "fe80::1%nosuch0", "fe80::1%0", "fe80::1%4000000", "fe80::1%1x"}) {
    EXPECT_TRUE(linkLocalWithoutZone(host)) << host;
  }
  for (const char* host :
       {"fe80::1%1", "fec0::1", "2001:db8::1", "192.0.2.1", "router.lan", "[fe80::1]", "", "%1"}) {
    EXPECT_FALSE(linkLocalWithoutZone(host)) << host;
  }
  // Linux takes an interface's name as a zone too; Windows an index alone.
  EXPECT_EQ(linkLocalWithoutZone("fe80::1%lo"), !onLinux());
}

// glibc's resolver reads these as addresses too, and so does the dial's lookup.
TEST(RouterAddressTest, OtherSpellingsTheResolverTakes) {
  if (!onLinux())
    GTEST_SKIP() << "glibc's spellings";
  const AddressCheck check = checkFor({});
  for (const char* host : {"0", "127.1", "0x7f.0.0.1", "0177.0.0.1", "2130706433", "::1%lo"})
    EXPECT_EQ(judgeHost(host, check, Clock::now() + 5s), HostVerdict::kNotRouter) << host;
  EXPECT_EQ(judgeHost("0xc0.0.2.20", check, Clock::now() + 5s), HostVerdict::kMayBeRouter);
}

// The check sits in the one dial: however the host is written, nothing connects to an address
// that it refuses, and without it the same host is reached.
TEST(RouterAddressTest, TheDialConnectsToNoAddressTheCheckRefuses) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {make_address("127.0.0.1"), 0});
  listener.non_blocking(true);
  const uint16_t port = listener.local_endpoint().port();
  auto accepted = [&] {
    int n = 0;
    for (boost::system::error_code ec; !ec; n++) {
      asio::ip::tcp::socket s(io);
      listener.accept(s, ec);
      if (ec)
        return n;
    }
    return n;
  };
  for (const char* host : {"127.0.0.1", "localhost", "::ffff:127.0.0.1"}) {
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec =
        dial(io, socket, host, port, Clock::now() + 5s, routerAddressCheck());
    EXPECT_TRUE(isRefusedAddress(ec)) << host << ": " << ec.message();
    EXPECT_FALSE(socket.is_open()) << host;
  }
  EXPECT_EQ(accepted(), 0);

  asio::ip::tcp::socket socket(io);
  EXPECT_FALSE(dial(io, socket, "127.0.0.1", port, Clock::now() + 5s, AddressCheck()));
  EXPECT_EQ(accepted(), 1);
}

}  // namespace
}  // namespace velmora
