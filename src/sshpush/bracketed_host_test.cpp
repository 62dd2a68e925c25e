#include <gtest/gtest.h>

#include "fakes/api/fake_api_router.h"
#include "sshpush/dial.h"
#include "sshpush/push.h"

namespace velmora::sshpush {
namespace {

using namespace std::chrono_literals;

// "[::1]" is refused by the helper itself: Winsock's resolver would strip the brackets and dial
// ::1, glibc's refuses it; both systems answer alike and nothing is dialled. ::1 itself is
// dialled, which shows the listener could have been reached.
TEST(Dial, BracketedHostIsRefusedWithoutDialling) {
  Init();
  fakes::FakeApiConfig api;
  api.address = "::1";
  fakes::FakeApiRouter listener(api);
  ASSERT_EQ(listener.start(), std::nullopt);
  Config config;
  config.Port = listener.port();
  config.Username = "admin";
  config.ConnectTimeout = 5s;
  config.HandshakeTimeout = 200ms;
  HostKeyStore keys;
  for (const std::string host : {"[::1]", "[::1", "::1]"}) {
    SCOPED_TRACE(host);
    config.Host = host;
    DialResult r = dial(config, keys);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(kindWord(r.error->Kind), "protocol");
    EXPECT_EQ(r.error->Message, "Could not look up " + dialAddress(host, config.Port) +
                                    ": Name or service not known");
  }
  EXPECT_EQ(listener.connections(), 0);

  config.Host = "::1";
  DialResult plain = dial(config, keys);  // no SSH on the other end: it fails, after connecting
  ASSERT_TRUE(plain.error.has_value());
  EXPECT_EQ(kindWord(plain.error->Kind), "timeout") << plain.error->Message;
  EXPECT_EQ(listener.connections(), 1);
}

}  // namespace
}  // namespace velmora::sshpush
