// Connect failures that need a network of their own: an address that never answers, one with
// no route and a name that does not resolve. Linux only (a network namespace).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "routeros/client.h"

namespace velmora::routeros {
namespace {

using std::chrono::milliseconds;

// Runs `body` on a thread of its own inside a new network namespace that holds lo and a veth
// pair on 198.51.100.1/24. 198.51.100.2 has a neighbour entry with a MAC nobody owns, so
// packets to it leave and are never answered; 192.0.2.0/24 has no route.
void InPrivateNetwork(const std::function<void()>& body) {
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET) failed";
      return;
    }
    const int rc = std::system(
        "ip link set lo up && ip link add v0 type veth peer name v1 && "
        "ip addr add 198.51.100.1/24 dev v0 && ip link set v0 up && ip link set v1 up && "
        "ip neigh replace 198.51.100.2 lladdr 02:00:5e:00:53:02 dev v0 nud permanent");
    if (rc != 0) {
      ADD_FAILURE() << "setting up the namespace failed";
      return;
    }
    body();
  });
  t.join();
}

TEST(ClientTest, ConnectFailuresInPrivateNetwork) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to create a network namespace";
  InPrivateNetwork([] {
    struct Case {
      std::string host;
      std::string kind;
      std::string message;  // empty: the socket layer's own text
    };
    const std::vector<Case> cases = {
        {"198.51.100.2", "timeout",
         "The router did not respond. Check it is powered on and you are on its WiFi."},
        {"192.0.2.1", "protocol", ""},
        {"router.invalid", "protocol", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host);
      Client client = Client::New(c.host, "admin", "");
      const auto start = std::chrono::steady_clock::now();
      const auto err = client.Connect(milliseconds(300));
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Kind, c.kind);
      if (c.message.empty()) {
        EXPECT_FALSE(err->Message.empty());
      } else {
        EXPECT_EQ(err->Message, c.message);
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_FALSE(client.connected());
    }
  });
}

}  // namespace
}  // namespace velmora::routeros
