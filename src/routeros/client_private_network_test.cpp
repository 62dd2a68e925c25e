// Connect failures that need a network of their own: an address that never answers, one with
// no route and a name that does not resolve. Linux only (a network namespace).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/netns/netns.h"
#include "routeros/client.h"

namespace velmora::routeros {
namespace {

using std::chrono::milliseconds;

// In a namespace where 198.51.100.2 is never answered and 192.0.2.0/24 has no route.
TEST(ClientTest, ConnectFailuresInPrivateNetwork) {
  if (!fakes::canMakeNamespaces())
    GTEST_SKIP() << "needs root to create a network namespace";
  fakes::Made<fakes::NetNamespace> ns = fakes::NetNamespace::create("client");
  ASSERT_EQ(ns.error, std::nullopt);
  ASSERT_EQ(ns.value->addUnansweredAddress(), std::nullopt);
  ns.value->run([] {
    struct Case {
      std::string host;
      std::string kind;
      std::string message;  // the owner's words, never the system's
    };
    const std::vector<Case> cases = {
        {fakes::NetNamespace::kUnansweredAddress, "timeout",
         "The router did not respond. Check it is powered on and you are on its WiFi."},
        {"192.0.2.1", "protocol",
         "Nothing answered at 192.0.2.1. Check the address, and that this PC is connected to the "
         "router's network (cable or WiFi)."},
        {"router.invalid", "protocol",
         "No device called router.invalid was found: this PC could not look up that name. Check "
         "the name, or enter the router's IP address, such as 192.168.88.1."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host);
      Client client = Client::New(c.host, "admin", "");
      const auto start = std::chrono::steady_clock::now();
      const auto err = client.Connect(milliseconds(300));
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(kindWord(err->Kind), c.kind);
      EXPECT_EQ(err->Message, c.message);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_FALSE(client.connected());
    }
  });
}

}  // namespace
}  // namespace velmora::routeros
