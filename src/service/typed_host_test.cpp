#include "service/typed_host.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(TypedHostTest, BracketsComeOffAndUndiallableFormsAreNamed) {
  const std::string impossible =
      " is not a possible IP address: each of its four numbers is at most 255. Check the "
      "router's address, such as 192.168.88.1.";
  struct Case {
    std::string typed;
    std::string host;     // when it can be dialled
    std::string problem;  // otherwise
  } cases[] = {
      {"192.0.2.10", "192.0.2.10", ""},
      {"router.lan", "router.lan", ""},
      {"fe80::2%eth0", "fe80::2%eth0", ""},
      {"[192.0.2.10]", "192.0.2.10", ""},
      {"[fe80::2%eth0]", "fe80::2%eth0", ""},
      {"127.1", "127.1", ""},  // the resolver's short form, judged by what it reaches
      {"2130706433", "2130706433", ""},
      {"192.0.2.010", "192.0.2.010", ""},  // octal 8, as the resolvers read it
      {"http://192.0.2.10", "", kOnlyTheAddress},
      {"https://router.lan/", "", kOnlyTheAddress},
      {"192.0.2.10:8728", "", kOnlyTheAddress},
      {"router.lan:22", "", kOnlyTheAddress},
      {"[fe80::2]:8728", "", kOnlyTheAddress},
      {"[192.0.2.10", "", kOnlyTheAddress},
      {"[[::1]]", "", kOnlyTheAddress},
      {"192.0.2.300", "", "192.0.2.300" + impossible},
      {"1.2.3.4.5", "", "1.2.3.4.5" + impossible},
      {"192.0.2.", "", "192.0.2." + impossible},
      {"192.0.2.09", "", "192.0.2.09" + impossible},
  };
  for (const Case& c : cases) {
    TypedHost got = readTypedHost(c.typed);
    EXPECT_EQ(got.host, c.host) << c.typed;
    EXPECT_EQ(got.problem.value_or(""), c.problem) << c.typed;
  }
}

}  // namespace
}  // namespace velmora
