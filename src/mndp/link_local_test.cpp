#include "mndp/link_local.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::mndp {
namespace {

namespace asio = boost::asio;

Ipv6Bytes v6(const char* text) {
  return asio::ip::make_address_v6(text).to_bytes();
}

TEST(LinkLocalTest, Eui64FromTheMac) {
  // The 7.15.3 hAP ac2 of the real capture announces the first beside its MAC.
  EXPECT_EQ(eui64LinkLocal("74:4D:28:91:0D:2F"), v6("fe80::764d:28ff:fe91:d2f"));
  EXPECT_EQ(eui64LinkLocal("c4:ad:34:bf:91:11"), v6("fe80::c6ad:34ff:febf:9111"));
  EXPECT_EQ(eui64LinkLocal("02:00:00:00:00:05"), v6("fe80::ff:fe00:5"));
  for (const char* mac : {"", "74:4D:28:91:0D", "74-4D-28-91-0D-2F", "74:4D:28:91:0D:2G",
                          "74:4D:28:91:0D:2F:00", "744D:28:91:0D:2F:"}) {
    EXPECT_EQ(eui64LinkLocal(mac), std::nullopt) << mac;
  }
}

TEST(LinkLocalTest, TheAnnouncedOneElseTheMacsWithTheArrivalInterfaceAsZone) {
  struct Case {
    const char* what;
    std::string mac;
    std::vector<Ipv6Bytes> announced;
    uint32_t interfaceIndex;
    std::optional<std::string> want;
  } cases[] = {
      {"7.15.3: its link-local address",
       "74:4D:28:91:0D:2F",
       {v6("fe80::764d:28ff:fe91:d2f")},
       3,
       "fe80::764d:28ff:fe91:d2f"},
      {"6.48.1: a global address only, the MAC's",
       "C4:AD:34:BF:91:11",
       {v6("2600:6c50:67f:7700::1")},
       3,
       "fe80::c6ad:34ff:febf:9111"},
      {"the first link-local one after a global one",
       "02:00:00:00:00:05",
       {v6("2001:db8::5"), v6("fe80::2"), v6("fe80::3")},
       7,
       "fe80::2"},
      {"fe80::/10 is link-local throughout", "02:00:00:00:00:05", {v6("febf::9")}, 7, "febf::9"},
      {"no IPv6 announced: IPv6 may be off", "02:00:00:00:00:05", {}, 3, std::nullopt},
      {"arrival interface not known", "02:00:00:00:00:05", {v6("fe80::2")}, 0, std::nullopt},
      {"a global address and no MAC", "", {v6("2001:db8::5")}, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Neighbour n;
    n.MAC = c.mac;
    n.IPv6 = c.announced;
    n.InterfaceIndex = c.interfaceIndex;
    std::optional<asio::ip::address_v6> got = linkLocalAddress(n);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(asio::ip::address_v6(got->to_bytes()), asio::ip::make_address_v6(*c.want));
      EXPECT_EQ(got->scope_id(), c.interfaceIndex);
    }
  }
}

}  // namespace
}  // namespace velmora::mndp
