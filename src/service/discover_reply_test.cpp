// What the discovery endpoint decides before any connection and how it writes its reply; the
// probes themselves are tested in namespaces (discover_test.cpp).
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/port.h"
#include "service/discover.h"

namespace velmora {
namespace {

using mndp::Ipv4Network;
using mndp::Neighbour;

const Ipv4Network kHome{{192, 168, 1, 23}, {255, 255, 255, 0}};
const Ipv4Network kLab{{10, 20, 0, 5}, {255, 255, 0, 0}};

// MAC and SoftwareID stay empty, so judgeScan can tell these records apart only by identity, board
// and address. A test that needs more fields sets them afterwards.
Neighbour heard(std::string ip, std::string identity, std::string board = "RB") {
  Neighbour n;
  n.Identity = std::move(identity);
  n.Board = std::move(board);
  n.IPv4 = std::move(ip);
  return n;
}

TEST(DiscoverVerdictTest, ReasonForARouterNotReached) {
  struct Case {
    std::string ipv4;
    std::vector<Ipv4Network> networks;
    Unreachable reason;
  } cases[] = {
      {"192.168.1.40", {kHome}, Unreachable::kClosed},
      {"10.20.200.1", {kHome, kLab}, Unreachable::kClosed},
      {"192.168.88.1", {kHome, kLab}, Unreachable::kOtherNetwork},
      {"192.168.88.1", {}, Unreachable::kClosed},  // networks not known
      {"0.0.0.0", {kHome}, Unreachable::kNoAddress},
      {"0.0.0.0", {}, Unreachable::kNoAddress},
      {"127.0.0.1", {}, Unreachable::kNoAddress},
      {"224.0.0.1", {}, Unreachable::kNoAddress},
      {"255.255.255.255", {kHome}, Unreachable::kNoAddress},
      {"", {kHome}, Unreachable::kNoAddress},
      {"not an address", {}, Unreachable::kNoAddress},
      {"192.168.1.23", {kHome}, Unreachable::kNoAddress},  // this PC's own
      {"192.168.1.23", {}, Unreachable::kNoAddress},
  };
  const AddressCheck check = routerAddressCheck({boost::asio::ip::make_address("192.168.1.23")});
  for (const Case& c : cases) {
    EXPECT_EQ(whyNotReached(c.ipv4, c.networks, check), c.reason) << c.ipv4;
    // Both functions must agree in both directions, or a router could be probed and still be
    // reported as having no address, or be skipped and reported as closed.
    EXPECT_EQ(cannotBeRouter(c.ipv4, check), c.reason == Unreachable::kNoAddress) << c.ipv4;
  }
}

// Each router once for each address it was heard from, in the scan's order, the first record
// of its identity and board counting. Only addresses that are never connected to, so that
// nothing leaves this machine.
TEST(DiscoverVerdictTest, UnreachableRoutersAreReportedOnceInScanOrder) {
  std::vector<Neighbour> scanned = {
      heard("0.0.0.0", "Office"),          // no address
      heard("0.0.0.0", "Office"),          // the same router again: left out
      heard("127.0.0.1", "Office"),        // the same name from another address
      heard("0.0.0.0", "Attic", "hAP"),    // no address
      heard("224.0.0.1", "Attic", "hEX"),  // same identity, other board
      heard("127.0.0.1", "", ""),          // key "|"
      heard("127.0.0.1", "", ""),          // key "|" again
  };
  ScanVerdict v = judgeScan(scanned, {kHome});
  EXPECT_TRUE(v.routers.empty());
  // Seven records less the two repeats. An ASSERT, because the loop below indexes up to the fifth
  // element.
  ASSERT_EQ(v.unreachable.size(), 5u);
  // Positions in `scanned`: 1 repeats 0 and 6 repeats 5, while 2 and 4 differ from earlier records
  // by address or board and so keep rows of their own.
  const std::array<size_t, 5> reported = {0, 2, 3, 4, 5};
  for (size_t i = 0; i < reported.size(); i++) {
    EXPECT_EQ(v.unreachable[i].n, scanned[reported[i]]);
    EXPECT_EQ(v.unreachable[i].reason, Unreachable::kNoAddress);
  }
}

TEST(DiscoverVerdictTest, ReplyMembersInByteOrderRoutersInTheirOwnWithThePcNetworks) {
  Neighbour office = heard("192.168.88.1", "Office", "RB5009");
  office.MAC = "4C:5E:0C:9A:00:01";
  office.Version = "7.14.2 (stable)";
  office.Platform = "MikroTik";
  office.InterfaceName = "bridge";
  // Filled by hand, so no probe runs and each list can hold the reasons it needs: "pcNetworks"
  // must follow other-network and be absent after no-address and closed.
  ScanVerdict v;
  v.routers = {heard("192.168.1.1", "<Main>")};
  Neighbour hap = heard("203.0.113.7", "hAP", "RBD52G-5HacD2HnD");
  hap.MAC = "74:4D:28:91:0D:2F";
  v.linkLocal = {{hap, "fe80::764d:28ff:fe91:d2f%eth0", Unreachable::kOtherNetwork},
                 {heard("0.0.0.0", "Cellar"), "fe80::2%12", Unreachable::kNoAddress}};
  v.unreachable = {{office, Unreachable::kOtherNetwork},
                   {heard("0.0.0.0", "Attic"), Unreachable::kNoAddress},
                   {heard("192.168.1.9", "Shed"), Unreachable::kClosed}};
  Reply w;
  writeJSON(w, 200, discoverReply(v, {kHome, kLab}));
  // Depends on the system the test is built for, so it is spliced into the expected text.
  const std::string system = kSystemName;
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  // Compared as one string, so member order, escapes and the final newline all count. Empty fields
  // are written as "", yet the software id has no member at all.
  EXPECT_EQ(
      w.body,
      "{\"linkLocal\":["
      "{\"mac\":\"74:4D:28:91:0D:2F\",\"identity\":\"hAP\",\"version\":\"\",\"platform\":"
      "\"\",\"board\":\"RBD52G-5HacD2HnD\",\"ipv4\":\"203.0.113.7\",\"interfaceName\":\"\","
      "\"address\":\"fe80::764d:28ff:fe91:d2f%eth0\",\"reason\":\"other-network\","
      "\"pcNetworks\":[\"192.168.1.23/24\",\"10.20.0.5/16\"]},"
      "{\"mac\":\"\",\"identity\":\"Cellar\",\"version\":\"\",\"platform\":\"\",\"board\":"
      "\"RB\",\"ipv4\":\"0.0.0.0\",\"interfaceName\":\"\",\"address\":\"fe80::2%12\","
      "\"reason\":\"no-address\"}],"
      "\"routers\":[{\"mac\":\"\",\"identity\":\"\\u003cMain\\u003e\",\"version\":\"\","
      "\"platform\":\"\",\"board\":\"RB\",\"ipv4\":\"192.168.1.1\",\"interfaceName\":\"\"}],"
      "\"system\":\"" +
          system +
          "\",\"unreachable\":["
          "{\"mac\":\"4C:5E:0C:9A:00:01\",\"identity\":\"Office\",\"version\":\"7.14.2 "
          "(stable)\",\"platform\":\"MikroTik\",\"board\":\"RB5009\",\"ipv4\":\"192.168.88.1\","
          "\"interfaceName\":\"bridge\",\"reason\":\"other-network\","
          "\"pcNetworks\":[\"192.168.1.23/24\",\"10.20.0.5/16\"]},"
          "{\"mac\":\"\",\"identity\":\"Attic\",\"version\":\"\",\"platform\":\"\",\"board\":"
          "\"RB\",\"ipv4\":\"0.0.0.0\",\"interfaceName\":\"\",\"reason\":\"no-address\"},"
          "{\"mac\":\"\",\"identity\":\"Shed\",\"version\":\"\",\"platform\":\"\",\"board\":"
          "\"RB\",\"ipv4\":\"192.168.1.9\",\"interfaceName\":\"\",\"reason\":\"closed\"}]}\n");

  Reply empty;
  // With nothing found, the three lists are still present as empty arrays.
  writeJSON(empty, 200, discoverReply({}, {}));
  EXPECT_EQ(empty.body,
            "{\"linkLocal\":[],\"routers\":[],\"system\":\"" + system + "\",\"unreachable\":[]}\n");
}

}  // namespace
}  // namespace velmora
