#include "sshpush/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_ssh_router.h"
#include "fakes/netns/netns.h"

namespace velmora::sshpush {
namespace {

using fakes::FakeSshOptions;
using fakes::FakeSshRouter;
using std::chrono::milliseconds;

Config configFor(const FakeSshRouter& router, const std::string& password = "secret") {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = router.port();
  c.Username = "admin";
  c.Password = password;
  c.ConnectTimeout = milliseconds(2000);
  c.HandshakeTimeout = milliseconds(5000);
  return c;
}

TEST(DialAddress, BracketsHostsWithAColon) {
  struct Case {
    std::string host;
    int port;
    std::string address;
  } cases[] = {
      {"192.168.88.1", 22, "192.168.88.1:22"},       {"fe80::1", 22, "[fe80::1]:22"},
      {"fe80::1%eth0", 2222, "[fe80::1%eth0]:2222"}, {"router.lan", 22, "router.lan:22"},
      {"[fe80::1]", 22, "[[fe80::1]]:22"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dialAddress(c.host, c.port), c.address) << c.host;
}

struct LoginCase {
  const char* name;
  bool password;
  bool interactive;
  int questions;
  bool emptyFirst;
  bool emptyLast;
  std::string typedPassword;
  bool accepted;
  std::vector<std::string> methods;
  std::vector<std::vector<std::string>> answers;
};

TEST(Dial, LoginOutcomes) {
  using V = std::vector<std::string>;
  const LoginCase cases[] = {
      {"password", true, false, 1, false, false, "secret", true, {"password"}, {}},
      {"wrong password", true, false, 1, false, false, "nope", false, {"password"}, {}},
      {"two questions in one batch",
       false,
       true,
       2,
       false,
       false,
       "secret",
       true,
       {"keyboard-interactive"},
       {V{"secret", "secret"}}},
      {"a batch without questions first",
       false,
       true,
       1,
       true,
       false,
       "secret",
       true,
       {"keyboard-interactive"},
       {V{}, V{"secret"}}},
      {"a batch without questions last",
       false,
       true,
       1,
       false,
       true,
       "secret",
       true,
       {"keyboard-interactive"},
       {V{"secret"}, V{}}},
      {"both offered, password right",
       true,
       true,
       1,
       false,
       false,
       "secret",
       true,
       {"password"},
       {}},
      {"both offered, each tried once",
       true,
       true,
       1,
       false,
       false,
       "nope",
       false,
       {"password", "keyboard-interactive"},
       {V{"nope"}}},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSshOptions options;
    options.OfferPassword = c.password;
    options.OfferKeyboardInteractive = c.interactive;
    options.Questions = c.questions;
    options.EmptyBatchFirst = c.emptyFirst;
    options.EmptyBatchLast = c.emptyLast;
    FakeSshRouter router(options);
    ASSERT_TRUE(router.ok());
    HostKeyStore keys;

    DialResult r = dial(configFor(router, c.typedPassword), keys);
    if (c.accepted) {
      EXPECT_FALSE(r.error.has_value()) << r.error->Message;
      EXPECT_NE(r.session, nullptr);
    } else {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->Message, "Wrong username or password for the router.");
      EXPECT_EQ(kindWord(r.error->Kind), "auth");
      EXPECT_EQ(r.session, nullptr);
    }
    r.session.reset();
    ASSERT_TRUE(router.waitForEnded(1, milliseconds(5000)));
    std::vector<fakes::FakeSshConnection> seen = router.connections();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Methods, c.methods);
    EXPECT_EQ(seen[0].Answers, c.answers);
  }
}

std::string text(const char* s) {
  return s == nullptr ? "(none)" : s;
}

struct OfferCase {
  const char* name;
  fakes::SshOffer offer;
  std::string kex, cipher, mac;  // as the client and the router each settled on them
};

// The SSH servers routers ship with, and libssh's own (a modern server): each is reached, on the
// algorithms of its row.
TEST(Dial, SettlesOnWhatEachServerOffers) {
  const OfferCase cases[] = {
      {"RouterOS as shipped, RSA key", fakes::kRouterOsDefaultOffer, "diffie-hellman-group14-sha1",
       "aes256-ctr", "hmac-sha1"},
      {"RouterOS 7, ed25519 key", fakes::kRouterOs7Ed25519Offer, "diffie-hellman-group14-sha1",
       "aes256-ctr", "hmac-sha1"},
      {"RouterOS with strong-crypto", fakes::kRouterOsStrongCryptoOffer,
       "diffie-hellman-group-exchange-sha256", "aes256-ctr", "hmac-sha2-256"},
      {"libssh's defaults",
       {},
       "curve25519-sha256",
       "chacha20-poly1305@openssh.com",
       "aead-poly1305"},
  };
  for (const OfferCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSshOptions options;
    options.Offer = c.offer;
    FakeSshRouter router(options);
    ASSERT_TRUE(router.ok());
    HostKeyStore keys;
    DialResult r = dial(configFor(router), keys);
    if (r.error) {
      ADD_FAILURE() << r.error->Message;
      continue;
    }
    if (const char* kex = ssh_get_kex_algo(r.session.get()))
      EXPECT_EQ(kex, c.kex);
    else  // libssh 0.10 names every key exchange but group exchange
      EXPECT_TRUE(c.kex.starts_with("diffie-hellman-group-exchange-")) << c.kex;
    EXPECT_EQ(text(ssh_get_cipher_out(r.session.get())), c.cipher);
    EXPECT_EQ(text(ssh_get_hmac_out(r.session.get())), c.mac);
    r.session.reset();
    ASSERT_TRUE(router.waitForEnded(1, milliseconds(5000)));
    const fakes::FakeSshConnection seen = router.connections()[0];
    EXPECT_EQ(seen.Kex, c.kex);
    EXPECT_EQ(seen.Cipher, c.cipher);
    EXPECT_EQ(seen.Mac, c.mac);
  }
}

// The stand-in answers group exchange as RouterOS does, with a 1024-bit prime: a client that
// prefers group exchange (libssh's own order, with hmac-sha1 added) gives up on it.
TEST(Dial, RouterOsGroupExchangeIsRefusedByLibssh) {
  FakeSshOptions options;
  options.Offer = fakes::kRouterOsDefaultOffer;
  FakeSshRouter router(options);
  ASSERT_TRUE(router.ok());
  std::unique_ptr<ssh_session_struct, decltype(&ssh_free)> session(ssh_new(), &ssh_free);
  const int port = router.port();
  const int noConfig = 0;
  for (auto [option, value] : std::initializer_list<std::pair<ssh_options_e, const void*>>{
           {SSH_OPTIONS_HOST, "127.0.0.1"},
           {SSH_OPTIONS_PORT, &port},
           {SSH_OPTIONS_PROCESS_CONFIG, &noConfig},
           {SSH_OPTIONS_KNOWNHOSTS, "/dev/null"},
           {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null"},
           {SSH_OPTIONS_HOSTKEYS, "rsa-sha2-256,ssh-rsa"},
           {SSH_OPTIONS_HMAC_C_S, "hmac-sha2-256,hmac-sha1"},
           {SSH_OPTIONS_HMAC_S_C, "hmac-sha2-256,hmac-sha1"},
       }) {
    ASSERT_EQ(ssh_options_set(session.get(), option, value), 0);
  }
  EXPECT_EQ(ssh_connect(session.get()), SSH_ERROR);
  EXPECT_STREQ(ssh_get_error(session.get()),
               "Invalid dh group parameter p: 1024 not in [2048:8192]");
}

TEST(Dial, WrongUserName) {
  FakeSshRouter router;
  HostKeyStore keys;
  Config config = configFor(router);
  config.Username = "root";
  DialResult r = dial(config, keys);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(kindWord(r.error->Kind), "auth");
}

TEST(Dial, NothingListening) {
  // A loopback port bound and never listening, held until the end: the connection is refused
  // at once, and no other program can take the port meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  Config config;
  config.Host = "127.0.0.1";
  config.Port = ntohs(sa.sin_port);
  HostKeyStore keys;
  DialResult r = dial(config, keys);
  ::close(fd);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Message, "The router refused the SSH connection — SSH may be disabled.");
  EXPECT_EQ(kindWord(r.error->Kind), "refused");
}

TEST(Dial, RouterClosesDuringTheHandshake) {
  FakeSshOptions options;
  options.OnConnect = FakeSshOptions::Handshake::kCloseAtOnce;
  FakeSshRouter router(options);
  HostKeyStore keys;
  DialResult r = dial(configFor(router), keys);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(kindWord(r.error->Kind), "protocol");
  EXPECT_FALSE(r.error->Message.empty());
  EXPECT_NE(r.error->Message,
            "The router did not respond. Check it is powered on and you are on its WiFi.");
}

TEST(Dial, SilentRouterTimesOutInTheHandshake) {
  FakeSshOptions options;
  options.OnConnect = FakeSshOptions::Handshake::kSilent;
  FakeSshRouter router(options);
  HostKeyStore keys;
  Config config = configFor(router);
  config.HandshakeTimeout = milliseconds(300);
  DialResult r = dial(config, keys);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Message,
            "The router did not respond. Check it is powered on and you are on its WiFi.");
  EXPECT_EQ(kindWord(r.error->Kind), "timeout");
  // Our side closed the connection it gave up on.
  EXPECT_TRUE(router.waitForEnded(1, milliseconds(5000)));
}

TEST(Dial, UnansweredConnectTimesOut) {
  if (!fakes::canMakeNamespaces())
    GTEST_SKIP() << "needs root to create a network namespace";
  fakes::Made<fakes::NetNamespace> ns = fakes::NetNamespace::create("dial");
  ASSERT_EQ(ns.error, std::nullopt);
  ASSERT_EQ(ns.value->addUnansweredAddress(), std::nullopt);
  std::optional<Error> error;
  ns.value->run([&] {
    Config config;
    config.Host = fakes::NetNamespace::kUnansweredAddress;
    config.Port = 22;
    config.ConnectTimeout = milliseconds(300);
    HostKeyStore keys;
    error = dial(config, keys).error;
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Message,
            "The router did not respond. Check it is powered on and you are on its WiFi.");
  EXPECT_EQ(kindWord(error->Kind), "timeout");
}

TEST(Dial, HostKeyRecordedThenCheckedPerAddress) {
  FakeSshRouter router;
  HostKeyStore keys;
  Config config = configFor(router);

  EXPECT_FALSE(dial(config, keys).error.has_value()) << "first contact records the key";
  EXPECT_FALSE(dial(config, keys).error.has_value()) << "same key accepted again";

  router.replaceHostKey();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Refused twice: the changed key never replaces the record.
    DialResult r = dial(config, keys);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(kindWord(r.error->Kind), "protocol");
    EXPECT_NE(r.error->Message.find("host key differs from the one recorded for 127.0.0.1:" +
                                    std::to_string(router.port())),
              std::string::npos)
        << r.error->Message;
  }
  // The refusal stops before any login is tried.
  std::vector<fakes::FakeSshConnection> seen = router.connections();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[2].Methods.empty());
  EXPECT_TRUE(seen[2].Passwords.empty());

  // The same router software on another port is another address with its own record.
  FakeSshRouter other;
  EXPECT_FALSE(dial(configFor(other), keys).error.has_value());
}

// One router, recorded once: a changed key is refused under every spelling of its address.
TEST(Dial, ChangedKeyRefusedUnderAnotherSpelling) {
  if (!fakes::canMakeNamespaces())
    GTEST_SKIP() << "needs root to create a network namespace";
  fakes::Made<fakes::NetNamespace> ns = fakes::NetNamespace::create("dial");
  ASSERT_EQ(ns.error, std::nullopt);
  ASSERT_EQ(ns.value->addAddress("lo", "192.0.2.20/32"), std::nullopt);
  std::vector<std::string> outcomes;
  ns.value->run([&] {
    FakeSshOptions options;
    options.BindAddress = "192.0.2.20";
    FakeSshRouter router(options);
    if (!router.ok()) {
      outcomes.push_back("fake router did not start");
      return;
    }
    HostKeyStore keys;
    Config config = configFor(router);
    config.Host = "192.0.2.20";
    if (DialResult first = dial(config, keys); first.error) {
      outcomes.push_back("first contact: " + first.error->Message);
      return;
    }
    router.replaceHostKey();
    const std::string recorded =
        "host key differs from the one recorded for 192.0.2.20:" + std::to_string(router.port());
    for (const char* host :
         {"192.0.2.20", "0xc0.0.2.20", "3221226004", "192.0.532", "::ffff:192.0.2.20"}) {
      config.Host = host;
      DialResult r = dial(config, keys);
      if (!r.error || r.error->Message.find(recorded) == std::string::npos) {
        outcomes.push_back(std::string(host) +
                           " got through: " + (r.error ? r.error->Message : "connected"));
      }
    }
  });
  EXPECT_TRUE(outcomes.empty()) << ::testing::PrintToString(outcomes);
}

TEST(Dial, IPv6Loopback) {
  FakeSshOptions options;
  options.BindAddress = "::1";
  FakeSshRouter router(options);
  if (!router.ok())
    GTEST_SKIP() << "no IPv6 loopback here";
  HostKeyStore keys;
  Config config = configFor(router);
  config.Host = "::1";
  DialResult r = dial(config, keys);
  EXPECT_FALSE(r.error.has_value()) << r.error->Message;

  // Already in brackets: a second pair makes an address nobody can look up.
  config.Host = "[::1]";
  r = dial(config, keys);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(kindWord(r.error->Kind), "protocol");
}

}  // namespace
}  // namespace velmora::sshpush
