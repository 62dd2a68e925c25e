#include "sshpush/tcp_connect.h"

#include <gtest/gtest.h>

#include "fakes/api/fake_api_router.h"
#include "sshpush/dial.h"

namespace velmora::sshpush {
namespace {

using namespace std::chrono_literals;

// "[::1]" is refused by the helper itself: Winsock's resolver would strip the brackets and dial
// ::1, glibc's refuses it; both systems answer alike and nothing is dialled. ::1 itself is
// dialled, which shows the listener could have been reached.
TEST(ConnectTcp, BracketedHostIsRefusedWithoutDialling) {
  fakes::FakeApiConfig config;
  config.address = "::1";
  fakes::FakeApiRouter listener(config);
  ASSERT_EQ(listener.Start(), std::nullopt);
  const int port = listener.port();
  for (const std::string host : {"[::1]", "[::1", "::1]"}) {
    SCOPED_TRACE(host);
    const std::string address = dialAddress(host, port);
    TcpConnection conn = connectTcp(host, port, address, std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(conn.fd, -1);
    EXPECT_EQ(conn.failure, TcpFailure::kOther);
    EXPECT_EQ(conn.text, "Could not look up " + address + ": Name or service not known");
  }
  EXPECT_EQ(listener.Connections(), 0);

  TcpConnection plain =
      connectTcp("::1", port, dialAddress("::1", port), std::chrono::steady_clock::now() + 5s);
  ASSERT_EQ(plain.failure, TcpFailure::kNone) << plain.text;
  closeSocket(plain.fd);
}

}  // namespace
}  // namespace velmora::sshpush
