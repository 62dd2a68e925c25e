// Push against a real OpenSSH server, in a network namespace of its own: the script typed into
// its forced command, the success marker read back, and the algorithms it settled on.
#include <gtest/gtest.h>

#include "fakes/netns/netns.h"
#include "openssh_server.h"
#include "sshpush/push.h"

namespace velmora::sshpush {
namespace {

using fakes::OpenSshServer;
using std::chrono::milliseconds;

class OpenSshPush : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = OpenSshServer::unavailable())
      GTEST_SKIP() << *why;
    if (!fakes::canMakeNamespaces())
      GTEST_SKIP() << "needs root to create a network namespace";
    fakes::Made<fakes::NetNamespace> ns = fakes::NetNamespace::create("sshd");
    ASSERT_EQ(ns.error, std::nullopt);
    ns_ = std::move(ns.value);
    // Port 22 of the namespace's own loopback: free, whatever else runs on the machine.
    fakes::Made<OpenSshServer> server;
    ASSERT_TRUE(ns_->run([&] { server = OpenSshServer::start(); }));
    ASSERT_EQ(server.error, std::nullopt);
    server_ = std::move(server.value);
  }

  std::optional<Error> push(const std::string& password, const std::string& script) {
    Config c;
    c.Host = "127.0.0.1";
    c.Username = OpenSshServer::kUser;
    c.Password = password;
    c.Timeout = milliseconds(20000);
    std::optional<Error> error = Error{"not run", ErrorKind::kProtocol};
    ns_->run([&] { error = Push(c, script); });
    return error;
  }

  std::unique_ptr<fakes::NetNamespace> ns_;
  std::unique_ptr<OpenSshServer> server_;  // ends before its namespace
};

TEST_F(OpenSshPush, PushesTheScriptAndReadsTheMarker) {
  const std::string script = "/ip address add \\\n    address=10.0.0.1/24\n/ip dns print";
  std::optional<Error> error = push(OpenSshServer::kPassword, script);
  ASSERT_EQ(error, std::nullopt) << error->Message << "\n" << server_->log();
  EXPECT_EQ(server_->typed(), "/ip address add address=10.0.0.1/24\n/ip dns print\n\n/quit\n");
  // What libssh's own lists settle on with a modern server.
  const fakes::SettledAlgorithms settled = server_->settled();
  EXPECT_EQ(settled.Kex, "curve25519-sha256");
  EXPECT_EQ(settled.HostKey, "ssh-ed25519");
  EXPECT_EQ(settled.Cipher, "chacha20-poly1305@openssh.com");
  EXPECT_EQ(settled.Mac, "<implicit>");

  // The host key recorded at the first contact is accepted at the next.
  server_->clearTyped();
  error = push(OpenSshServer::kPassword, "/system identity print");
  EXPECT_EQ(error, std::nullopt) << error->Message;
}

TEST_F(OpenSshPush, WrongPassword) {
  std::optional<Error> error = push("wrong", "/system identity print");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Message, "Wrong username or password for the router.");
  EXPECT_EQ(kindWord(error->Kind), "auth");
}

}  // namespace
}  // namespace velmora::sshpush
