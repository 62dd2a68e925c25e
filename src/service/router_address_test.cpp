#include "service/router_address.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(RouterAddressTest, HostsThatCannotBeARouter) {
  struct Case {
    std::string host;
    bool refused;
  } cases[] = {
      {"0.0.0.0", true},
      {"0.1.2.3", true},  // "this network"
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"255.255.255.255", true},
      {"::", true},
      {"::1", true},
      {"ff02::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"localhost", true},
      {"LocalHost.", true},
      {"router.localhost", true},
      {"192.168.88.1", false},
      {"10.0.0.1", false},
      {"192.0.2.255", false},  // a directed broadcast looks like any address from here
      {"fe80::1", false},
      {"::ffff:192.0.2.7", false},
      {"router.lan", false},  // names are not looked up here
      {"notlocalhost", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hostIsNotARouter(c.host), c.refused) << c.host;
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
#ifndef _WIN32
  EXPECT_FALSE(linkLocalWithoutZone("fe80::1%lo"));
#endif
}

#ifdef __GLIBC__
// The system resolver reads these as addresses too, so they must be judged as it reads them.
TEST(RouterAddressTest, OtherSpellingsTheResolverTakes) {
  for (const char* host : {"0", "127.1", "0x7f.0.0.1", "0177.0.0.1", "2130706433"})
    EXPECT_TRUE(hostIsNotARouter(host)) << host;
  EXPECT_FALSE(hostIsNotARouter("0xc0.0.2.20"));
}
#endif

}  // namespace
}  // namespace velmora
