// The per-system piece of discovery against the real system: the interface listing. Loopback
// only: nothing is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mndp/interfaces.h"

namespace velmora::mndp {
namespace {

// Loopback is on every host and in every network namespace; its kind is known without its name.
TEST(InterfacesTest, LoopbackIsUpWithoutBroadcastAndCarriesItsNetwork) {
  std::vector<NetworkInterface> interfaces;
  ASSERT_TRUE(listInterfaces(&interfaces));
  const std::string loopback("\x7f\x00\x00\x01", 4);
  const std::string mask8("\xff\x00\x00\x00", 4);
  const NetworkInterface* found = nullptr;
  for (const NetworkInterface& ni : interfaces) {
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

}  // namespace
}  // namespace velmora::mndp
