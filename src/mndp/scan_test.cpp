#include "mndp/scan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "fakes/mndp/mndp_responder.h"
#include "fakes/netns/netns.h"
#include "mndp/interfaces.h"

namespace velmora::mndp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fakes::mndpDatagram;
using fakes::MndpResponder;
using fakes::MndpRouter;

// Room for answers from a fake router on a machine busy with other tests.
constexpr auto kListen = 2000ms;

std::string bytes4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}

TEST(BroadcastAddrTest, Networks) {
  using A = std::array<uint8_t, 4>;
  EXPECT_EQ(broadcastAddr(bytes4(192, 168, 88, 20), bytes4(255, 255, 255, 0)),
            (A{192, 168, 88, 255}));
  EXPECT_EQ(broadcastAddr(bytes4(10, 1, 2, 3), bytes4(255, 0, 0, 0)), (A{10, 255, 255, 255}));
  EXPECT_EQ(broadcastAddr(bytes4(10, 1, 2, 3), bytes4(255, 255, 255, 255)), (A{10, 1, 2, 3}));
  std::string mapped = std::string(10, '\0') + "\xff\xff"s + bytes4(192, 0, 2, 7);
  std::string mappedMask = std::string(12, '\xff') + bytes4(255, 255, 255, 0);
  // A mask in IPv6 form is not IPv4-mapped, so it has no IPv4 form.
  EXPECT_EQ(broadcastAddr(mapped, mappedMask), std::nullopt);
  EXPECT_EQ(broadcastAddr(mapped, bytes4(255, 255, 255, 0)), (A{192, 0, 2, 255}));
  std::string v6(16, '\0');
  v6[0] = '\x20';
  EXPECT_EQ(broadcastAddr(v6, std::string(16, '\xff')), std::nullopt);
  EXPECT_EQ(broadcastAddr(bytes4(10, 1, 2, 3), "\xff\xff"), std::nullopt);
}

// A pc namespace scanning a lan namespace where fake routers answer.
class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::canMakeNamespaces())
      GTEST_SKIP() << "needs root to make network namespaces";
    ASSERT_EQ(lan_.create(), std::nullopt);
  }

  void TearDown() override { responder_.reset(); }

  // Starts the fake routers on the lan side, each address added to the lan first.
  void startRouters(std::vector<MndpRouter> routers) {
    for (const MndpRouter& r : routers)
      ASSERT_EQ(lan_.addRouterAddress(r.address), std::nullopt);
    fakes::Made<MndpResponder> made;
    lan_.lan->run([&] { made = MndpResponder::start(std::move(routers)); });
    ASSERT_TRUE(made.value) << made.error.value_or("");
    responder_ = std::move(made.value);
  }

  DiscoverResult scan(std::chrono::milliseconds listen = kListen) {
    DiscoverResult result;
    EXPECT_TRUE(lan_.pc->run([&] { result = Discover(listen); }));
    return result;
  }

  fakes::TestLan lan_;
  std::unique_ptr<MndpResponder> responder_;
};

const Neighbour* findByIPv4(const std::vector<Neighbour>& list, const std::string& ip) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Neighbour& n) { return n.IPv4 == ip; });
  return it == list.end() ? nullptr : &*it;
}

TEST_F(DiscoverTest, NoAnswerGivesEmptyListAfterListenTimeAndDropsOwnRequest) {
  // A second socket on the scan's port in the pc proves the scan's own broadcast comes back to
  // that port, where the scan must drop it.
  fakes::Made<MndpResponder> watcher;
  lan_.pc->run([&] { watcher = MndpResponder::start({}); });
  ASSERT_TRUE(watcher.value) << watcher.error.value_or("");

  auto start = std::chrono::steady_clock::now();
  DiscoverResult r = scan();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kListen);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(r.neighbours.empty());
  auto seen = watcher.value->requests();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [](const fakes::MndpRequest& q) { return q.from == "192.0.2.1"; }));
}

TEST_F(DiscoverTest, SendsLimitedAndDirectedBroadcastOnTheLan) {
  startRouters({});
  DiscoverResult r = scan(200ms);
  // The networks the directed requests went to come back with the result.
  ASSERT_EQ(r.networks.size(), 1u);
  EXPECT_EQ(r.networks[0].text(), "192.0.2.1/24");
  // Both were sent before the scan listened; the responder may still be reading them.
  for (int i = 0; i < 250 && responder_->requests().size() < 2; ++i)
    std::this_thread::sleep_for(20ms);
  std::vector<std::string> targets;
  for (const fakes::MndpRequest& q : responder_->requests()) {
    EXPECT_EQ(q.from, fakes::TestLan::kPcAddress);
    targets.push_back(q.to);
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"192.0.2.255", "255.255.255.255"}));
}

TEST_F(DiscoverTest, OneRecordPerMacWithTheLaterAnswer) {
  std::string mac1 = fakes::macBytes("02:00:00:00:00:01");
  std::string mac2 = fakes::macBytes("02:00:00:00:00:02");
  startRouters({
      {"192.0.2.10",
       {mndpDatagram({{1, mac1}, {5, "old"}, {12, "hEX"}}),
        mndpDatagram({{1, mac1}, {5, "new"}, {7, "7.14.2"}})}},
      // The same router heard through a second interface with another MAC.
      {"192.0.2.11", {mndpDatagram({{1, mac2}, {5, "new"}, {16, "ether2"}})}},
  });
  DiscoverResult r = scan();
  ASSERT_FALSE(r.error.has_value());
  ASSERT_EQ(r.neighbours.size(), 2u);
  const Neighbour* first = findByIPv4(r.neighbours, "192.0.2.10");
  ASSERT_NE(first, nullptr);
  Neighbour later;
  later.MAC = "02:00:00:00:00:01";
  later.Identity = "new";
  later.Version = "7.14.2";
  later.IPv4 = "192.0.2.10";
  later.InterfaceIndex = lan_.pc->interfaceIndex(lan_.pcDevice);
  EXPECT_EQ(*first, later);
  const Neighbour* second = findByIPv4(r.neighbours, "192.0.2.11");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->MAC, "02:00:00:00:00:02");
  EXPECT_EQ(second->InterfaceName, "ether2");
}

// Each answer keeps the IPv6 addresses it announced and the index of the pc's interface it came
// in on: a router's link-local address is reached through that interface alone.
TEST_F(DiscoverTest, AnswersKeepTheirIPv6AndTheInterfaceTheyCameIn) {
  // A second LAN on a second interface of the pc, with a router of its own.
  fakes::Made<fakes::NetNamespace> lan2 = fakes::NetNamespace::create("lan2");
  ASSERT_TRUE(lan2.value) << lan2.error.value_or("");
  fakes::VethPair second =
      fakes::connectVeth(*lan_.pc, "198.51.100.1/24", *lan2.value, "198.51.100.10/24");
  ASSERT_EQ(second.error, std::nullopt);
  const std::string linkLocal = fakes::ipv6Bytes("fe80::764d:28ff:fe91:d2f");
  const std::string global = fakes::ipv6Bytes("2001:db8::b");
  startRouters({{"192.0.2.10",
                 {mndpDatagram({{1, fakes::macBytes("74:4D:28:91:0D:2F")}, {15, linkLocal}})}}});
  fakes::Made<MndpResponder> other;
  lan2.value->run([&] {
    other = MndpResponder::start(
        {{"198.51.100.10",
          {mndpDatagram({{1, fakes::macBytes("02:00:00:00:00:0b")}, {15, global}})}}});
  });
  ASSERT_TRUE(other.value) << other.error.value_or("");

  DiscoverResult r = scan();
  other.value.reset();
  const Neighbour* a = findByIPv4(r.neighbours, "192.0.2.10");
  const Neighbour* b = findByIPv4(r.neighbours, "198.51.100.10");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto bytes = [](const std::string& raw) {
    Ipv6Bytes out;
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
  };
  EXPECT_EQ(a->IPv6, std::vector<Ipv6Bytes>{bytes(linkLocal)});
  EXPECT_EQ(b->IPv6, std::vector<Ipv6Bytes>{bytes(global)});
  EXPECT_EQ(a->InterfaceIndex, lan_.pc->interfaceIndex(lan_.pcDevice));
  EXPECT_EQ(b->InterfaceIndex, lan_.pc->interfaceIndex(second.deviceA));
  EXPECT_NE(a->InterfaceIndex, b->InterfaceIndex);
}

TEST_F(DiscoverTest, SenderAddressKeysIdentityOnlyAnswersAndBeatsTheNamedAddress) {
  std::string claimed = fakes::ipv4Bytes("10.0.0.1");
  startRouters({
      // No MAC: stored under the sender's address, the later answer replacing the earlier.
      {"192.0.2.12",
       {mndpDatagram({{5, "first"}, {17, claimed}}), mndpDatagram({{5, "second"}, {17, claimed}})}},
      {"192.0.2.13", {mndpDatagram({{5, "other"}})}},
      {"192.0.2.14", {mndpDatagram({{1, fakes::macBytes("02:00:00:00:00:0E")}, {17, claimed}})}},
      // Neither MAC nor identity, and an entry cut off before its end: dropped, and kept.
      {"192.0.2.15", {mndpDatagram({{7, "7.1"}, {12, "hAP"}})}},
      {"192.0.2.16", {mndpDatagram({{5, "cut"}, {12, "RB4011"}}).substr(0, 17)}},
  });
  DiscoverResult r = scan();
  ASSERT_FALSE(r.error.has_value());
  ASSERT_EQ(r.neighbours.size(), 4u);
  const Neighbour* a = findByIPv4(r.neighbours, "192.0.2.12");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Identity, "second");
  EXPECT_EQ(a->MAC, "");
  EXPECT_NE(findByIPv4(r.neighbours, "192.0.2.13"), nullptr);
  const Neighbour* c = findByIPv4(r.neighbours, "192.0.2.14");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->MAC, "02:00:00:00:00:0E");
  EXPECT_EQ(findByIPv4(r.neighbours, "10.0.0.1"), nullptr);
  const Neighbour* cut = findByIPv4(r.neighbours, "192.0.2.16");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->Identity, "cut");
  EXPECT_EQ(cut->Board, "");
}

TEST_F(DiscoverTest, BusyPortFailsWithTheCauseAttached) {
  // Held without address reuse, the port cannot be shared.
  int holder = -1;
  lan_.pc->run([&] {
    holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDiscoveryPort);
    bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
  });
  ASSERT_GE(holder, 0);
  DiscoverResult r = scan(100ms);
  close(holder);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.neighbours.empty());
  EXPECT_EQ(r.error->cause, std::errc::address_in_use);
  EXPECT_EQ(r.error->message,
            "Could not open the discovery port (UDP 5678), another program is using it. Close "
            "WinBox and scan again, or enter the router's IP manually. (" +
                std::error_code(EADDRINUSE, std::system_category()).message() + ")");
}

}  // namespace
}  // namespace velmora::mndp
