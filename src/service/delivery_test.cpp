/*
 * Runs configureRouter against a fake API router and a fake SSH router on loopback, then checks
 * the functions that choose and word its errors with hand-made errors. The Router fixture starts
 * both fakes and points the delivery options at them. A test sets up a fault in FakeApiConfig,
 * calls deliver(), and compares the returned Delivery with what the fakes recorded: scripts run,
 * scripts still stored, connections made, text typed. Checking both sides shows that the right
 * error came back and also that the other route stayed untouched where it must.
 */
#include "service/delivery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_ssh_router.h"
#include "fakes/api/fake_api_router.h"
#include "sshpush/push.h"

namespace velmora {
namespace {

using fakes::FakeApiConfig;
using fakes::FakeApiRouter;
using fakes::FakeSshOptions;
using fakes::FakeSshRouter;
using std::chrono::milliseconds;

// Runs sshpush::Init once, before the first test of the program, since the tests below open SSH
// connections.
class SshEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { sshpush::Init(); }
};
// Registered while globals are initialised, so it is in place before the tests run. GoogleTest
// takes ownership of the pointer, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SshEnvironment);

// Holds one command continued over two lines, so that the two routes can be told apart: the API is
// expected to store and run this text exactly as it is, while the SSH shell is expected to receive
// kFolded.
const std::string kScript = "/ip address add \\\r\n    address=10.0.0.1/24\r\n:put done\r\n";
// The same script with the continuation joined: the backslash, the CRLF and the four spaces of
// indentation are gone, and the one space before the backslash remains. The CRLF that ends each
// command stays.
const std::string kFolded = "/ip address add address=10.0.0.1/24\r\n:put done\r\n";

// The opening sentence expected for an API error of kind kRefused. It follows from the kind and
// not from the error's own text: the PushFailure test passes the message "api" and still expects
// this sentence.
const std::string kRefusedFirst =
    "The router's API did not accept the connection \u2014 it may be switched off, or limited to "
    "certain addresses.";
// Both routes failed before the script was typed: the same command works again.
const std::string kRefusedAdvice =
    " In WinBox open IP \u2192 Services \u2192 api, check it is enabled and clear the Available "
    "From field, then press Configure again.";
const std::string kRestrictedFirst = "The router's API is limited to certain addresses.";
// Starts with a space, like kRefusedAdvice, because it is appended straight after the SSH
// sentence.
const std::string kRestrictedAdvice =
    " In WinBox open IP \u2192 Services \u2192 api and clear the Available From field, then "
    "press Configure again.";

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  // Binding to port 0 lets the system pick a free port, and getsockname then reads which one it
  // was. As listen is never called, a connection to it is refused at once instead of running into
  // a time limit.
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The descriptor stays open for the object's whole life, so no other socket is handed the port
  // while a test counts on it being closed.
  ~ClosedPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A fake router's API and SSH sides on loopback, and delivery options that point at them.
struct Router {
  // The parameters hide the members of the same name, so the body writes this-> to reach the
  // fakes; a plain `api` there would be the moved-from config.
  explicit Router(FakeApiConfig api, FakeSshOptions ssh = {}, bool sshListens = true)
      : api(withPassword(std::move(api))), ssh(ssh) {
    EXPECT_EQ(this->api.start(), std::nullopt);
    EXPECT_TRUE(this->ssh.ok());
    options.apiPort = this->api.port();
    options.routersOnThisPc = true;
    // With sshListens false the SSH fake still runs, but the delivery is sent to the closed port,
    // so SSH is refused.
    options.sshPort = sshListens ? this->ssh.port() : closed.port();
    options.apiConnectTimeout = milliseconds(5000);
    options.apiTimeouts = {milliseconds(5000), milliseconds(5000), milliseconds(5000),
                           milliseconds(5000), milliseconds(5000)};
    options.sshTimeout = milliseconds(10000);
  }
  // Sets the password that deliver() sends by default, so a test's config needs to name only its
  // fault.
  static FakeApiConfig withPassword(FakeApiConfig c) {
    c.password = "secret";
    return c;
  }
  Delivery deliver(const std::string& password = "secret") {
    return configureRouter("127.0.0.1", "admin", password, kScript, options);
  }

  FakeApiRouter api;
  FakeSshRouter ssh;
  ClosedPort closed;
  DeliveryOptions options;
};

// An empty scripts() list after the run shows that the delivery also removed the script it had
// stored.
TEST(ConfigureRouter, ApiSuccessNeverTriesSsh) {
  Router r{FakeApiConfig{}};
  Delivery d = r.deliver();
  ASSERT_FALSE(d.error) << d.error->Message;
  EXPECT_EQ(d.via, "api");
  EXPECT_EQ(r.api.ran(), std::vector<std::string>{kScript});
  EXPECT_TRUE(r.api.scripts().empty());
  EXPECT_TRUE(r.ssh.connections().empty());
}

// API failures that are not about reaching the API come back unchanged, and SSH stays untried.
TEST(ConfigureRouter, OtherApiFailuresPassThroughWithoutSsh) {
  struct Case {
    const char* name;
    FakeApiConfig config;
    routeros::Error want;
  };
  // Exchanges are counted from 0: login 0, find 1, add 2, run 3. So fatalAtExchange = 0 strikes
  // the login, and closeAtExchange = 3 strikes the request to run the script.
  FakeApiConfig trapLogin, trapRun, fatal, closedAtRun, closedWhileRunning;
  trapLogin.trapLogin = {true, "invalid user name or password"};
  trapRun.trapRun = {true, "syntax error (line 1 column 5)"};
  fatal.fatalAtExchange = 0;
  closedAtRun.closeAtExchange = 3;  // login, find, add, run
  closedWhileRunning.runEnd = FakeApiConfig::RunEnd::kClose;
  closedWhileRunning.runRows = 2;
  // Closed once the run was asked for, the script may have run: it is not typed again.
  const routeros::Error interrupted = {routeros::kClosedWhileRunning,
                                       routeros::ErrorKind::kProtocol};
  const Case cases[] = {
      {"login refused",
       trapLogin,
       {"Wrong username or password for the router.", routeros::ErrorKind::kAuth}},
      {"run refused", trapRun, {"syntax error (line 1 column 5)", routeros::ErrorKind::kCommand}},
      {"fatal login",
       fatal,
       {"The router rejected the login in a way we did not understand.",
        routeros::ErrorKind::kProtocol}},
      {"closed at the run", closedAtRun, interrupted},
      {"closed while the script ran", closedWhileRunning, interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router r{c.config};
    Delivery d = r.deliver();
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.via, "");
    // Binds without a conversion, because both routes' errors are the one Error record of
    // platform/error.h.
    const routeros::Error& api = *d.error;
    EXPECT_EQ(api.Message, c.want.Message);
    EXPECT_EQ(api.Kind, c.want.Kind);
    EXPECT_TRUE(r.ssh.connections().empty());
  }
}

TEST(ConfigureRouter, RefusedOrRestrictedApiFallsBackToSsh) {
  FakeApiConfig refused, closedAtLogin, closedAtStore;
  refused.refuse = true;
  closedAtLogin.closeAtExchange = 0;
  closedAtStore.closeAtExchange = 2;  // login, find, add: the script has not run
  for (const FakeApiConfig& config : {refused, closedAtLogin, closedAtStore}) {
    Router r{config};
    Delivery d = r.deliver();
    ASSERT_FALSE(d.error) << d.error->Message;
    EXPECT_EQ(d.via, "ssh");
    // Waits for the SSH session to end before reading its record, so that the typed text compared
    // below is complete.
    ASSERT_TRUE(r.ssh.waitForEnded(1, milliseconds(5000)));
    auto seen = r.ssh.connections();
    ASSERT_EQ(seen.size(), 1u);
    // After the folded script come two line breaks and /quit, which closes the shell.
    EXPECT_EQ(seen[0].Typed, kFolded + "\n\n/quit\n");
    EXPECT_EQ(seen[0].Passwords, std::vector<std::string>{"secret"});
  }
}

TEST(ConfigureRouter, BothRoutesFailedJoinsTheMessages) {
  FakeApiConfig refused, closedAtLogin;
  refused.refuse = true;
  closedAtLogin.closeAtExchange = 0;
  {
    SCOPED_TRACE("refused, wrong SSH password");
    // The API refuses the connection before any login, so the wrong password shows up only in the
    // SSH half of the message. The kind stays the API's "refused", not the SSH side's kAuth.
    Router r{refused};
    Delivery d = r.deliver("wrong");
    ASSERT_TRUE(d.error);
    const routeros::Error& api = *d.error;
    EXPECT_EQ(api.Message,
              kRefusedFirst + " Wrong username or password for the router." + kRefusedAdvice);
    EXPECT_EQ(kindWord(api.Kind), "refused");
  }
  {
    SCOPED_TRACE("closed during login, nothing on the SSH port");
    Router r{closedAtLogin, {}, /*sshListens=*/false};
    Delivery d = r.deliver();
    ASSERT_TRUE(d.error);
    const routeros::Error& api = *d.error;
    EXPECT_EQ(api.Message, kRestrictedFirst +
                               " The router refused the SSH connection \u2014 SSH may be "
                               "disabled." +
                               kRestrictedAdvice);
    EXPECT_EQ(kindWord(api.Kind), "restricted");
  }
}

// A script the API route may have left stored is removed, on a new connection when the first
// one is gone. What could not be removed is said: in the error's message, or as the warning of
// a delivery that worked. A run still going at its limit is not removed under it.
TEST(ConfigureRouter, LeftoverScriptIsRemovedOrReported) {
  using RunEnd = FakeApiConfig::RunEnd;
  struct Case {
    const char* name;
    RunEnd runEnd;
    bool trapRemove;
    std::optional<std::string> error;  // the message, when the delivery failed
    std::string warning;
    // API connections the fake should have seen: 2 when the first was lost and the clean-up had to
    // open another, 1 when the first was still usable or no removal was tried.
    int connections;
    size_t stored;  // scripts on the router afterwards
  };
  const std::string interrupted = routeros::kClosedWhileRunning;
  const std::string stillRunning = routeros::kStillRunning;
  const std::string left = kScriptLeftStored;
  // When the delivery failed, the notice about a stored script is joined to the error message
  // after a space and `warning` stays empty; when it worked, the notice is the warning. The
  // refused removal after a good run shows the second form, with one script still stored.
  const Case cases[] = {
      {"ended by the router during the run", RunEnd::kFatal, false, interrupted, "", 2, 0},
      {"closed right after the run's end", RunEnd::kDoneThenClose, false, std::nullopt, "", 2, 0},
      {"removal refused", RunEnd::kDone, true, std::nullopt, left, 1, 1},
      {"ended during the run, removal refused", RunEnd::kFatal, true, interrupted + " " + left, "",
       2, 1},
      {"still running at the limit", RunEnd::kNever, false, stillRunning + " " + left, "", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiConfig config;
    config.runEnd = c.runEnd;
    config.runRows = 2;
    config.trapRemove = {c.trapRemove, "failure: not allowed"};
    Router r{config};
    // Shortens the run's limit alone, so the kNever case ends after half a second while the other
    // exchanges keep their 5 seconds.
    r.options.apiTimeouts.run = milliseconds(500);
    Delivery d = r.deliver();
    if (c.error) {
      ASSERT_TRUE(d.error);
      EXPECT_EQ(d.error->Message, *c.error);
    } else {
      ASSERT_FALSE(d.error) << d.error->Message;
      EXPECT_EQ(d.via, "api");
    }
    EXPECT_EQ(d.warning, c.warning);
    EXPECT_EQ(r.api.connections(), c.connections);
    EXPECT_EQ(r.api.scripts().size(), c.stored);
    // The script must run exactly once, even in the cases that open a second connection: that one
    // is for removal and must not run it again.
    EXPECT_EQ(r.api.ran().size(), 1u);
    EXPECT_TRUE(r.ssh.connections().empty());
  }
}

TEST(Fallback, RecognisesRefusedAndRestrictedApiErrors) {
  struct Case {
    const char* name;
    routeros::Error err;
    bool fallBack;
  };
  // The message is the same "x" throughout, so only the kind can decide the result.
  const Case cases[] = {
      {"refused", routeros::Error{"x", routeros::ErrorKind::kRefused}, true},
      {"restricted", routeros::Error{"x", routeros::ErrorKind::kRestricted}, true},
      {"timeout", routeros::Error{"x", routeros::ErrorKind::kTimeout}, false},
      {"auth", routeros::Error{"x", routeros::ErrorKind::kAuth}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldFallBackToSSH(c.err), c.fallBack);
  }
}

TEST(Fallback, PushFailure) {
  const sshpush::Error ssh{"Wrong username or password for the router.", sshpush::ErrorKind::kAuth};
  routeros::Error api = pushFailure(routeros::Error{"api", routeros::ErrorKind::kRefused}, ssh);
  EXPECT_EQ(api.Message, kRefusedFirst + " " + ssh.Message + kRefusedAdvice);
  EXPECT_EQ(kindWord(api.Kind), "refused");

  // Once the script was typed the command is spent: WinBox needs a new one.
  const sshpush::Error stopped{"The router stopped responding while running the setup.",
                               sshpush::ErrorKind::kTimeout, true};
  api = pushFailure(routeros::Error{"api", routeros::ErrorKind::kRestricted}, stopped);
  EXPECT_EQ(api.Message, kRestrictedFirst + " " + stopped.Message +
                             " In WinBox open IP \u2192 Services \u2192 api and clear the "
                             "Available From field, or generate a new setup command in Velmora "
                             "first and use that in WinBox instead.");

  // An API error that does not lead to SSH: the SSH error unchanged.
  sshpush::Error same = pushFailure(routeros::Error{"api", routeros::ErrorKind::kTimeout}, ssh);
  EXPECT_EQ(same.Message, ssh.Message);
  EXPECT_EQ(same.Kind, ssh.Kind);
}

// The SSH detail stands as a sentence of its own; the advice, which opens the API, follows
// unless the script ran over SSH and failed. Whether the script was typed is kept.
TEST(Fallback, PushFailureReadsAsSentences) {
  const std::string ranInPart =
      "The setup script ran only in part on the router, which reported: \"syntax error (line 1 "
      "column 7)\". Check whether the router shows in the Velmora dashboard.";
  const std::string firstLogin = "The router asks for the steps of its first login.";
  struct Case {
    const char* name;
    sshpush::Error ssh;
    std::string message;
  };
  // The advice depends on the SSH error's kind together with scriptTyped. kCommand with true means
  // the script ran and failed, so no advice follows; kCommand with false still gets "press
  // Configure again"; kTimeout with true asks for a new setup command. The first case also shows a
  // full stop being added: "disconnected" becomes "disconnected."
  const Case cases[] = {
      {"a client's text without a full stop",
       sshpush::Error{"Socket error: disconnected", sshpush::ErrorKind::kProtocol},
       kRestrictedFirst + " Socket error: disconnected." + kRestrictedAdvice},
      {"ran and failed", sshpush::Error{ranInPart, sshpush::ErrorKind::kCommand, true},
       kRestrictedFirst + " " + ranInPart},
      {"stopped before typing", sshpush::Error{firstLogin, sshpush::ErrorKind::kCommand, false},
       kRestrictedFirst + " " + firstLogin + kRestrictedAdvice},
      {"stopped responding once typed",
       sshpush::Error{"The router stopped responding while running the setup.",
                      sshpush::ErrorKind::kTimeout, true},
       kRestrictedFirst +
           " The router stopped responding while running the setup. In WinBox open IP \u2192 "
           "Services \u2192 api and clear the Available From field, or generate a new setup "
           "command in Velmora first and use that in WinBox instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routeros::Error got =
        pushFailure(routeros::Error{"api", routeros::ErrorKind::kRestricted}, c.ssh);
    EXPECT_EQ(got.Message, c.message);
    EXPECT_EQ(kindWord(got.Kind), "restricted");
    EXPECT_EQ(got.scriptTyped, c.ssh.scriptTyped);
  }
}

TEST(Fallback, SshDetail) {
  struct Case {
    const char* name;
    std::optional<sshpush::Error> err;
    std::string want;
  };
  // Text with anything visible in it comes back untouched, outer spaces and line break included.
  // Text of white space alone, such as " \r\n", counts as no message and gives the same stock
  // sentence as an absent error.
  const Case cases[] = {
      {"message", sshpush::Error{"  No shell.\n", sshpush::ErrorKind::kProtocol}, "  No shell.\n"},
      {"blank message and text", sshpush::Error{" \r\n", sshpush::ErrorKind::kProtocol},
       "SSH is unavailable."},
      {"an API error's text", routeros::Error{"broken pipe", routeros::ErrorKind::kProtocol},
       "broken pipe"},
      {"absent", std::nullopt, "SSH is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sshDetail(c.err), c.want);
  }
}

}  // namespace
}  // namespace velmora
