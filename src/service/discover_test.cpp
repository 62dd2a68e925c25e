#include "service/discover.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fakes/mndp/mndp_responder.h"
#include "fakes/netns/netns.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using fakes::mndpDatagram;
using mndp::Neighbour;

constexpr DiscoverSettings kShort{700ms, 300ms};

// A TCP listener in the namespace of the calling thread; never accepts on its own, so the
// test can count the connections that were made.
int listenOn(const std::string& address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connections waiting on a listener.
int pendingConnections(int listener) {
  int n = 0;
  for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0; n++) {
    close(fd);
  }
  return n;
}

Neighbour router(std::string ip, std::string identity, std::string board, std::string mac = "") {
  Neighbour n;
  n.MAC = std::move(mac);
  n.Identity = std::move(identity);
  n.Board = std::move(board);
  n.IPv4 = std::move(ip);
  return n;
}

// Routers on a lan namespace: 192.0.2.20 takes the API and SSH ports, 192.0.2.21 only SSH,
// 192.0.2.22 neither. Probes and scans run from the pc namespace.
class DiscoverEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::canMakeNamespaces()) {
      GTEST_SKIP() << "needs root to make network namespaces";
    }
    std::string error;
    ASSERT_TRUE(lan_.create(&error)) << error;
    for (const char* ip : {"192.0.2.20", "192.0.2.21", "192.0.2.22"}) {
      ASSERT_TRUE(lan_.addRouterAddress(ip, &error)) << error;
    }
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
      if (fd >= 0) {
        close(fd);
      }
    }
  }

  void startResponder(std::vector<fakes::MndpRouter> routers) {
    std::string error;
    lan_.lan->run([&] { responder_ = fakes::MndpResponder::start(std::move(routers), &error); });
    ASSERT_NE(responder_, nullptr) << error;
  }

  Reply discoverFromPc(const DiscoverSettings& settings) {
    Reply w;
    EXPECT_TRUE(lan_.pc->run([&] { discoverWith(settings, w); }));
    return w;
  }

  testing::TestLan lan_;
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
      router("192.0.2.21", "", ""),                     // key "|" again
  };
  std::vector<Neighbour> got;
  ASSERT_TRUE(lan_.pc->run([&] { got = reachableOnly(scanned, 300ms); }));
  EXPECT_EQ(got, (std::vector<Neighbour>{scanned[2], scanned[3], scanned[5], scanned[6]}));

  // The three records at .20 shared one connection to the API port and never tried SSH.
  EXPECT_EQ(pendingConnections(api20_), 1);
  EXPECT_EQ(pendingConnections(ssh20_), 0);
}

TEST_F(DiscoverEndpointTest, AFloodOfAnswersFromOneAddressCostsOneProbe) {
  // More records than the process may hold descriptors, all heard from one neighbour.
  std::vector<Neighbour> scanned;
  for (int i = 0; i < 25000; i++) {
    scanned.push_back(router("192.0.2.20", "flood " + std::to_string(i), "RB"));
  }
  std::vector<Neighbour> got;
  ASSERT_TRUE(lan_.pc->run([&] { got = reachableOnly(scanned, 300ms); }));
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
    api = dialable("192.0.2.20", 300ms);
    sshOnly = dialable("192.0.2.21", 300ms);
    neither = dialable("192.0.2.22", 300ms);
    empty = dialable("", 300ms);
  }));
  EXPECT_TRUE(api);
  EXPECT_TRUE(sshOnly);
  EXPECT_FALSE(neither);
  EXPECT_FALSE(empty);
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
            "{\"routers\":[{\"mac\":\"4C:5E:0C:9A:00:01\",\"identity\":\"core\",\"version\":"
            "\"7.14.2 (stable)\",\"platform\":\"MikroTik\",\"board\":\"RB5009UG+S+\",\"ipv4\":"
            "\"192.0.2.20\",\"interfaceName\":\"bridge\"}]}\n");
}

TEST_F(DiscoverEndpointTest, EmptyFieldsAreWrittenAndNothingFoundIsAnEmptyArray) {
  Reply none = discoverFromPc(kShort);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"routers\":[]}\n");

  startResponder({{"192.0.2.21", {mndpDatagram({{5, "bare"}})}}});
  Reply bare = discoverFromPc(kShort);
  EXPECT_EQ(bare.body,
            "{\"routers\":[{\"mac\":\"\",\"identity\":\"bare\",\"version\":\"\",\"platform\":\"\","
            "\"board\":\"\",\"ipv4\":\"192.0.2.21\",\"interfaceName\":\"\"}]}\n");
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
