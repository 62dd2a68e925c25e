#include "service/discover.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "counting_listener.h"
#include "fakes/mndp/mndp_responder.h"
#include "fakes/netns/netns.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using fakes::mndpDatagram;
using mndp::Neighbour;
using test_support::listenOn;
using test_support::pendingConnections;

// Short for tests, with room for a fake router's answers and probes on a busy machine.
constexpr DiscoverSettings kShort{2000ms, 2000ms};

// The probe limit of the tests where every probe connects or is refused at once: it only bounds
// a failure, so it has room for a probe that waits its turn while CTest keeps both cores busy.
constexpr std::chrono::milliseconds kProbeLimit = 5000ms;

Neighbour router(std::string ip, std::string identity, std::string board, std::string mac = "",
                 std::string softwareID = "") {
  Neighbour n;
  n.MAC = std::move(mac);
  n.Identity = std::move(identity);
  n.Board = std::move(board);
  n.IPv4 = std::move(ip);
  n.SoftwareID = std::move(softwareID);
  return n;
}

// Routers on a lan namespace: 192.0.2.20 takes the API and SSH ports, 192.0.2.21 only SSH,
// 192.0.2.22 neither. Probes and scans run from the pc namespace.
class DiscoverEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::canMakeNamespaces())
      GTEST_SKIP() << "needs root to make network namespaces";
    ASSERT_EQ(lan_.create(), std::nullopt);
    for (const char* ip : {"192.0.2.20", "192.0.2.21", "192.0.2.22"})
      ASSERT_EQ(lan_.addRouterAddress(ip), std::nullopt);
    lan_.lan->run([&] {
      api20_ = listenOn("192.0.2.20", 8728);
      ssh20_ = listenOn("192.0.2.20", 22);
      ssh21_ = listenOn("192.0.2.21", 22);
    });
    ASSERT_GE(api20_, 0);
    ASSERT_GE(ssh20_, 0);
    ASSERT_GE(ssh21_, 0);
  }

  void TearDown() override {
    responder_.reset();
    for (int fd : {api20_, ssh20_, ssh21_}) {
      if (fd >= 0)
        close(fd);
    }
  }

  void startResponder(std::vector<fakes::MndpRouter> routers) {
    fakes::Made<fakes::MndpResponder> made;
    lan_.lan->run([&] { made = fakes::MndpResponder::start(std::move(routers)); });
    ASSERT_TRUE(made.value) << made.error.value_or("");
    responder_ = std::move(made.value);
  }

  Reply discoverFromPc(const DiscoverSettings& settings) {
    Reply w;
    EXPECT_TRUE(lan_.pc->run([&] { discoverWith(settings, w); }));
    return w;
  }

  fakes::TestLan lan_;
  int api20_ = -1, ssh20_ = -1, ssh21_ = -1;
  std::unique_ptr<fakes::MndpResponder> responder_;
};

TEST_F(DiscoverEndpointTest, ReachableOnlyKeepsFirstReachableOfEachIdentityAndBoard) {
  std::vector<Neighbour> scanned = {
      router("", "no address", "RB"),                   // never connected to
      router("192.0.2.22", "dead", "RB"),               // neither port open
      router("192.0.2.21", "ssh only", "hAP"),          // API refused, SSH open
      router("192.0.2.20", "core", "RB5009", "MAC-A"),  // API open
      router("192.0.2.20", "core", "RB5009", "MAC-B"),  // same identity and board
      router("192.0.2.21", "core", "hEX"),              // same identity, other board
      router("192.0.2.20", "", ""),                     // key "|"
      router("192.0.2.20", "", "", "MAC-C"),            // key "|" again
      router("192.0.2.21", "", ""),                     // key "|", from another address
  };
  std::vector<Neighbour> got;
  ASSERT_TRUE(lan_.pc->run([&] { got = reachableOnly(scanned, kProbeLimit); }));
  EXPECT_EQ(got,
            (std::vector<Neighbour>{scanned[2], scanned[3], scanned[5], scanned[6], scanned[8]}));

  // The records at .20 shared one connection to the API port and never tried SSH.
  EXPECT_EQ(pendingConnections(api20_), 1);
  EXPECT_EQ(pendingConnections(ssh20_), 0);
}

// Routers announce a software id, the same on all interfaces of one router: two routers of
// one model that both still have the factory's name and address are two rows, one router
// heard through two interfaces from one address is one. The id is sent in the clear: a record
// from another address, or from no address with another MAC, is a row of its own, never merged
// into another sender's, whichever list each lands in.
TEST_F(DiscoverEndpointTest, EachRouterBySoftwareIdOncePerSender) {
  std::vector<Neighbour> scanned = {
      router("192.0.2.20", "MikroTik", "RB760iGS", "MAC-A", "2AP7-ZVC5"),
      router("192.0.2.20", "MikroTik", "RB760iGS", "MAC-B", "H5ZN-JERX"),  // a second one
      router("192.0.2.20", "MikroTik", "RB760iGS", "MAC-C", "2AP7-ZVC5"),  // the first again
      router("192.0.2.21", "MikroTik", "RB760iGS", "MAC-A", "2AP7-ZVC5"),  // a copy elsewhere
      router("192.0.2.22", "MikroTik", "RB760iGS", "MAC-D", "2AP7-ZVC5"),  // a copy, unreachable
      router("192.0.2.22", "CHR", "CHR", "MAC-E", "9XQ2-PL4M"),
      router("192.0.2.22", "CHR", "CHR", "MAC-F", "3TRW-88KD"),
      router("0.0.0.0", "impostor", "hAP", "MAC-0", "9XQ2-PL4M"),  // a copy from no address
      router("0.0.0.0", "CHR", "CHR", "MAC-G", "9XQ2-PL4M"),       // and another
  };
  ScanVerdict verdict;
  ASSERT_TRUE(lan_.pc->run([&] { verdict = judgeScan(scanned, {}, kProbeLimit); }));
  EXPECT_EQ(verdict.routers, (std::vector<Neighbour>{scanned[0], scanned[1], scanned[3]}));
  std::vector<Neighbour> unreachable;
  for (const UnreachableRouter& u : verdict.unreachable)
    unreachable.push_back(u.n);
  EXPECT_EQ(unreachable,
            (std::vector<Neighbour>{scanned[4], scanned[5], scanned[6], scanned[7], scanned[8]}));
}

TEST_F(DiscoverEndpointTest, AFloodOfAnswersFromOneAddressCostsOneProbe) {
  // More records than the process may hold descriptors, all heard from one neighbour.
  std::vector<Neighbour> scanned;
  for (int i = 0; i < 25000; i++)
    scanned.push_back(router("192.0.2.20", "flood " + std::to_string(i), "RB"));
  std::vector<Neighbour> got;
  ASSERT_TRUE(lan_.pc->run([&] { got = reachableOnly(scanned, kProbeLimit); }));
  EXPECT_EQ(got, scanned);
  EXPECT_EQ(pendingConnections(api20_), 1);
}

TEST_F(DiscoverEndpointTest, PortsThatSwallowPacketsAreLeftOutAfterBothTimeouts) {
  // The pc sends to two addresses through a link-layer address nobody owns, so connects
  // neither succeed nor get refused.
  for (const char* address : {"192.0.2.30", "192.0.2.31"}) {
    ASSERT_EQ(lan_.pc->exec({"ip", "neigh", "replace", address, "lladdr", "02:00:5e:00:53:30",
                             "dev", lan_.pcDevice, "nud", "permanent"}),
              0);
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<Neighbour> got;
  ASSERT_TRUE(lan_.pc->run([&] {
    got = reachableOnly({router("192.0.2.30", "a", "x"), router("192.0.2.31", "b", "x")}, 150ms);
  }));
  EXPECT_TRUE(got.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(DiscoverEndpointTest, DialableTriesApiThenSsh) {
  bool api = false, sshOnly = false, neither = true, empty = true;
  ASSERT_TRUE(lan_.pc->run([&] {
    api = dialable("192.0.2.20", kProbeLimit);
    sshOnly = dialable("192.0.2.21", kProbeLimit);
    neither = dialable("192.0.2.22", kProbeLimit);
    empty = dialable("", kProbeLimit);
  }));
  EXPECT_TRUE(api);
  EXPECT_TRUE(sshOnly);
  EXPECT_FALSE(neither);
  EXPECT_FALSE(empty);
}

// Connecting to 0.0.0.0 or a loopback address reaches this PC: with its own SSH server
// listening, an answer from 0.0.0.0 would pass for a reachable router.
TEST_F(DiscoverEndpointTest, NeverProbesAnAddressThatCannotBeARouter) {
  int ownSsh = -1, ownApi = -1;
  lan_.pc->run([&] {
    ownSsh = listenOn("0.0.0.0", 22);
    ownApi = listenOn("127.0.0.1", 8728);
  });
  ASSERT_GE(ownSsh, 0);
  ASSERT_GE(ownApi, 0);
  std::vector<Neighbour> scanned = {router("0.0.0.0", "NoAddr", "RB"),
                                    router("127.0.0.1", "loop", "RB"),
                                    router("224.0.0.1", "multicast", "RB")};
  ScanVerdict verdict;
  bool zero = true;
  ASSERT_TRUE(lan_.pc->run([&] {
    verdict = judgeScan(scanned, {}, kProbeLimit);
    zero = dialable("0.0.0.0", kProbeLimit);
  }));
  EXPECT_TRUE(verdict.routers.empty());
  ASSERT_EQ(verdict.unreachable.size(), 3u);
  for (const UnreachableRouter& u : verdict.unreachable)
    EXPECT_EQ(u.reason, Unreachable::kNoAddress) << u.n.IPv4;
  EXPECT_FALSE(zero);
  EXPECT_EQ(pendingConnections(ownSsh), 0);
  EXPECT_EQ(pendingConnections(ownApi), 0);
  close(ownSsh);
  close(ownApi);
}

// A router off the PC's networks is still tried (a route may lead to it) and listed when it
// answers; one that does not answer is reported as on another network, one on the PC's network
// as closed.
TEST_F(DiscoverEndpointTest, JudgesEachRouterByTheProbeAndThePcNetworks) {
  for (const char* cidr : {"198.51.100.7/24", "198.51.100.8/24"})
    ASSERT_EQ(lan_.lan->addAddress(lan_.lanDevice, cidr), std::nullopt);
  int routed = -1;
  lan_.lan->run([&] { routed = listenOn("198.51.100.7", 8728); });
  ASSERT_GE(routed, 0);
  std::vector<Neighbour> scanned = {
      router("192.0.2.20", "core", "RB5009"),   // reachable
      router("192.0.2.22", "dead", "hAP"),      // closed
      router("198.51.100.7", "office", "hEX"),  // another network, reached through the route
      router("198.51.100.8", "branch", "hEX"),  // another network, nothing listens
      router("192.0.2.22", "core", "RB5009"),   // closed: another sender's row is not its own
  };
  const std::vector<mndp::Ipv4Network> pc = {{{192, 0, 2, 1}, {255, 255, 255, 0}}};
  ScanVerdict verdict;
  ASSERT_TRUE(lan_.pc->run([&] { verdict = judgeScan(scanned, pc, kProbeLimit); }));
  EXPECT_EQ(verdict.routers, (std::vector<Neighbour>{scanned[0], scanned[2]}));
  ASSERT_EQ(verdict.unreachable.size(), 3u);
  EXPECT_EQ(verdict.unreachable[0].n, scanned[1]);
  EXPECT_EQ(verdict.unreachable[0].reason, Unreachable::kClosed);
  EXPECT_EQ(verdict.unreachable[1].n, scanned[3]);
  EXPECT_EQ(verdict.unreachable[1].reason, Unreachable::kOtherNetwork);
  EXPECT_EQ(verdict.unreachable[2].n, scanned[4]);
  EXPECT_EQ(verdict.unreachable[2].reason, Unreachable::kClosed);
  close(routed);
}

// Probes beyond the bound wait for a free place: four addresses that swallow packets, two at
// a time, take two rounds of both time-outs.
TEST_F(DiscoverEndpointTest, ProbesInFlightAreBounded) {
  std::vector<Neighbour> scanned;
  for (const char* address : {"192.0.2.30", "192.0.2.31", "192.0.2.32", "192.0.2.33"}) {
    ASSERT_EQ(lan_.pc->exec({"ip", "neigh", "replace", address, "lladdr", "02:00:5e:00:53:30",
                             "dev", lan_.pcDevice, "nud", "permanent"}),
              0);
    scanned.push_back(router(address, address, "x"));
  }
  auto start = std::chrono::steady_clock::now();
  ScanVerdict verdict;
  ASSERT_TRUE(lan_.pc->run([&] { verdict = judgeScan(scanned, {}, 150ms, 2); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_TRUE(verdict.routers.empty());
  EXPECT_EQ(verdict.unreachable.size(), 4u);
}

TEST_F(DiscoverEndpointTest, RepliesWithReachableRoutersInFixedMemberOrder) {
  startResponder({
      {"192.0.2.20",
       {mndpDatagram({{1, fakes::macBytes("4C:5E:0C:9A:00:01")},
                      {5, "core"},
                      {7, "7.14.2 (stable)"},
                      {8, "MikroTik"},
                      {12, "RB5009UG+S+"},
                      {16, "bridge"},
                      {17, fakes::ipv4Bytes("10.9.9.9")}})}},
      {"192.0.2.22", {mndpDatagram({{5, "unreachable"}})}},
  });
  Reply w = discoverFromPc(kShort);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body,
            "{\"linkLocal\":[],\"routers\":[{\"mac\":\"4C:5E:0C:9A:00:01\",\"identity\":\"core\","
            "\"version\":"
            "\"7.14.2 (stable)\",\"platform\":\"MikroTik\",\"board\":\"RB5009UG+S+\",\"ipv4\":"
            "\"192.0.2.20\",\"interfaceName\":\"bridge\"}],\"system\":\"linux\",\"unreachable\":"
            "[{\"mac\":\"\",\"identity\":\"unreachable\",\"version\":\"\",\"platform\":\"\","
            "\"board\":\"\",\"ipv4\":\"192.0.2.22\",\"interfaceName\":\"\",\"reason\":\"closed\"}]}"
            "\n");
}

TEST_F(DiscoverEndpointTest, EmptyFieldsAreWrittenAndNothingFoundIsAnEmptyArray) {
  Reply none = discoverFromPc(kShort);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body,
            "{\"linkLocal\":[],\"routers\":[],\"system\":\"linux\",\"unreachable\":[]}\n");

  startResponder({{"192.0.2.21", {mndpDatagram({{5, "bare"}})}}});
  Reply bare = discoverFromPc(kShort);
  EXPECT_EQ(bare.body,
            "{\"linkLocal\":[],\"routers\":[{\"mac\":\"\",\"identity\":\"bare\",\"version\":\"\","
            "\"platform\":\"\","
            "\"board\":\"\",\"ipv4\":\"192.0.2.21\",\"interfaceName\":\"\"}],"
            "\"system\":\"linux\",\"unreachable\":[]}\n");
}

TEST_F(DiscoverEndpointTest, BusyPortGives409WithTheScanMessage) {
  int holder = -1;
  lan_.pc->run([&] {
    holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5678);
    if (bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(holder);
      holder = -1;
    }
  });
  ASSERT_GE(holder, 0);
  Reply w;
  ASSERT_TRUE(lan_.pc->run([&] { handleDiscover(w, Request{}); }));
  close(holder);
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body,
            "{\"error\":\"Could not open the discovery port (UDP 5678), another program is using "
            "it. Close WinBox and scan again, or enter the router's IP manually. (Address already "
            "in use)\"}\n");
}

}  // namespace
}  // namespace velmora
