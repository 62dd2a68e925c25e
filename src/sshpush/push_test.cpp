#include "sshpush/push.h"

#include <gtest/gtest.h>

#include "fake_ssh_router.h"
#include "fakes/netns/netns.h"
#include "sshpush/shell_output.h"

namespace velmora::sshpush {
namespace {

using fakes::FakeSshOptions;
using fakes::FakeSshRouter;
using std::chrono::milliseconds;

constexpr const char* kDidNotFinish =
    "The setup script did not finish on the router. Generate a new setup command in Velmora and "
    "paste it into the router's terminal in WinBox instead.";
constexpr const char* kStopped = "The router stopped responding while running the setup.";

// The message for a script that the router reported failing, in the router's words.
std::string ranInPart(const std::string& routerLine) {
  return "The setup script ran only in part on the router, which reported: \"" + routerLine +
         "\". Check whether the router shows in the Velmora dashboard; if it does not, generate a "
         "new setup command there and paste it into the router's terminal in WinBox.";
}

Config configFor(const FakeSshRouter& router, const std::string& password = "secret") {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = router.port();
  c.Username = "admin";
  c.Password = password;
  c.Timeout = milliseconds(10000);
  return c;
}

TEST(Push, TypesTheFoldedScriptThenQuitsWithoutATerminal) {
  FakeSshRouter router;
  ASSERT_TRUE(router.ok());
  const std::string script = "/ip address add \\\r\n    address=10.0.0.1/24\n:put \"a\\\\b\"";

  EXPECT_EQ(Push(configFor(router), script), std::nullopt);

  ASSERT_TRUE(router.waitForEnded(1, milliseconds(5000)));
  std::vector<fakes::FakeSshConnection> seen = router.connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Typed, "/ip address add address=10.0.0.1/24\n:put \"a\\\\b\"\n\n/quit\n");
  EXPECT_TRUE(seen[0].ShellStarted);
  EXPECT_FALSE(seen[0].PtyRequested);
}

struct OutcomeCase {
  const char* name;
  std::string out;
  std::string err;
  int exitStatus;
  std::optional<std::string> message;  // nothing: success
  int outRepeat = 1;                   // times `out` is printed before `err`
};

// Lines of output that mean nothing, 256 KiB of them.
std::string filler() {
  std::string lines;
  while (lines.size() < 256 * 1024)
    lines += "/interface print detail: nothing to see here\r\n";
  return lines;
}

TEST(Push, JudgesTheShellOutput) {
  // 4 MiB before the outcome, far more than is held of the output, in pieces of every size.
  const std::string lines = filler();
  const std::string endless(256 * 1024, 'y');  // one line, far longer than is kept
  const OutcomeCase cases[] = {
      {"marker", "Velmora tunnel is up\r\n", "", 0, std::nullopt},
      // Each line typed into the console runs on its own: the marker, the script's last line,
      // follows a failing line all the same.
      {"failure line before the marker",
       "syntax error (line 1 column 7)\r\n"
       "failure: already have such entry\r\n"
       "Velmora tunnel is up\r\n",
       "", 0, ranInPart("syntax error (line 1 column 7)")},
      {"failure line after the marker",
       "Velmora tunnel is up\r\n"
       "failure: already have such address\r\n",
       "", 0, std::nullopt},
      {"marker with a non-zero exit status", "Velmora tunnel is up\r\n", "", 1, std::nullopt},
      {"marker on the error stream", "", "Velmora tunnel is up\r\n", 0, std::nullopt},
      {"marker in other letter case", "velmora tunnel is up\r\n", "", 0, kDidNotFinish},
      {"syntax error line", "ok\r\n  SYNTAX ERROR (line 3)\r\n", "", 0,
       ranInPart("SYNTAX ERROR (line 3)")},
      {"error on the error stream", "", "bad command name fetch (line 1 column 7)\n", 0,
       ranInPart("bad command name fetch (line 1 column 7)")},
      {"error without a keyword", "expected end of command (line 1 column 18)\r\n", "", 0,
       ranInPart("expected end of command (line 1 column 18)")},
      // A router keeps the bytes WinBox gave it, in the PC's code page.
      {"router line in Windows-1252", "failure: B\xfcro-Router already have such entry\r\n", "", 0,
       ranInPart("failure: B\u00fcro-Router already have such entry")},
      {"nothing printed", "", "", 0, kDidNotFinish},
      {"marker after a flood", lines, "Velmora tunnel is up\r\n", 0, std::nullopt, 16},
      {"failure line after a flood", lines, "  failure: already have such address\r\n", 0,
       ranInPart("failure: already have such address"), 16},
      {"marker ending an endless line", endless, "Velmora tunnel is up", 0, std::nullopt, 16},
      {"a flood and nothing else", lines, "", 0, kDidNotFinish, 16},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSshOptions options;
    options.Stdout = c.out;
    options.StdoutRepeat = c.outRepeat;
    options.Stderr = c.err;
    options.ExitStatus = c.exitStatus;
    FakeSshRouter router(options);
    std::optional<Error> error = Push(configFor(router), "/system identity print");
    if (!c.message) {
      EXPECT_EQ(error, std::nullopt) << error->Message;
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Message, *c.message);
    EXPECT_EQ(kindWord(error->Kind), "command");
    EXPECT_TRUE(error->scriptTyped);
  }
}

struct GreetingCase {
  const char* name;
  std::string greeting;
  std::optional<std::string> step;  // nothing: an ordinary greeting, typed into
};

// A router fresh from a reset, or never logged into, greets with screens that wait for an
// answer: nothing may be typed into them, or the script's first line becomes the new password.
TEST(Push, TypesNothingIntoTheScreensOfAFirstLogin) {
  const GreetingCase cases[] = {
      {"new password", "\r\nChange your password (Ctrl-C to skip)\r\n\r\nnew password> ",
       "a new password"},
      {"default configuration",
       "The following default configuration has been installed on your router:\r\n"
       "To remove this default configuration type \"r\" or hit any other key to continue.\r\n",
       "its default configuration"},
      {"licence", "Do you want to see the software license? [Y/n]: ", "its licence"},
      {"no software key",
       "ROUTER HAS NO SOFTWARE KEY\n----------------------------\nYou have 21h2m to configure "
       "the router to be remotely accessible,\n...\nPlease press \"Enter\" to continue!",
       "its licence"},
      {"banner and prompt",
       "  MikroTik RouterOS 7.23.2 (c) 1999-2026       https://www.mikrotik.com/\r\n\r\n"
       "[admin@MikroTik] > ",
       std::nullopt},
  };
  for (const GreetingCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSshOptions options;
    options.Greeting = c.greeting;
    FakeSshRouter router(options);
    std::optional<Error> error = Push(configFor(router), "/system identity set name=r1");
    ASSERT_TRUE(router.waitForEnded(1, milliseconds(5000)));
    const std::string typed = router.connections()[0].Typed;
    if (!c.step) {
      EXPECT_EQ(error, std::nullopt) << error->Message;
      EXPECT_EQ(typed, "/system identity set name=r1\n\n/quit\n");
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Message,
              "The router asks for the steps of its first login (" + *c.step +
                  ") before it takes commands. Log in to it once with WinBox or WebFig, finish "
                  "them, and try again. Nothing was typed into it, so the setup command still "
                  "works.");
    EXPECT_EQ(kindWord(error->Kind), "command");
    EXPECT_FALSE(error->scriptTyped);
    EXPECT_EQ(typed, "");
  }
}

TEST(Push, FloodThatNeverEndsIsCutOffAtTheDeadline) {
  FakeSshOptions options;
  options.Stdout = filler();
  options.StdoutRepeat = 1 << 20;
  options.ShellNeverEnds = true;
  FakeSshRouter router(options);
  Config config = configFor(router);
  config.Timeout = milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  std::optional<Error> error = Push(config, "/system identity print");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Message, kStopped);
  // Room for a busy machine; a push that waited for the flood to end would never return.
  EXPECT_LT(took, milliseconds(1500 + 3000));
}

TEST(Push, ShellThatNeverEndsTimesOutAndIsClosed) {
  FakeSshOptions options;
  options.ShellNeverEnds = true;
  FakeSshRouter router(options);
  Config config = configFor(router);
  config.Timeout = milliseconds(300);

  std::optional<Error> error = Push(config, "/system identity print");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Message, kStopped);
  EXPECT_EQ(kindWord(error->Kind), "timeout");
  EXPECT_TRUE(error->scriptTyped);
  // The fake sees the connection go once Push has returned.
  EXPECT_TRUE(router.waitForEnded(1, milliseconds(5000)));
}

TEST(Push, RouterThatStopsReadingCannotHoldTheWrite) {
  FakeSshOptions options;
  options.ReadsInput = false;
  FakeSshRouter router(options);
  Config config = configFor(router);
  config.Timeout = milliseconds(500);
  // Far more than the router's receive window.
  std::string script(8 << 20, 'x');

  std::optional<Error> error = Push(config, script);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Message, kStopped);
  EXPECT_EQ(kindWord(error->Kind), "timeout");
  EXPECT_TRUE(router.waitForEnded(1, milliseconds(5000)));
}

TEST(Push, LargeScriptArrivesWhole) {
  FakeSshRouter router;
  std::string script;
  // More than one receive window of the router, so the write waits for window adjustments.
  while (script.size() < (2 << 20)) {
    script += "/ip firewall filter add chain=input action=accept comment=\"rule " +
              std::to_string(script.size()) + "\"\n";
  }
  Config config = configFor(router);
  config.Timeout = milliseconds(30000);
  EXPECT_EQ(Push(config, script), std::nullopt);
  ASSERT_TRUE(router.waitForEnded(1, milliseconds(5000)));
  EXPECT_EQ(router.connections()[0].Typed, script + "\n\n/quit\n");
}

TEST(Push, LoginFailureIsReturnedUnchangedWithoutASession) {
  FakeSshRouter router;
  std::optional<Error> error = Push(configFor(router, "wrong"), "/system identity print");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Message, "Wrong username or password for the router.");
  EXPECT_EQ(kindWord(error->Kind), "auth");
  EXPECT_FALSE(error->scriptTyped);
  ASSERT_TRUE(router.waitForEnded(1, milliseconds(5000)));
  EXPECT_FALSE(router.connections()[0].ShellStarted);
}

TEST(Push, PortZeroMeansTwentyTwo) {
  if (!fakes::canMakeNamespaces())
    GTEST_SKIP() << "needs root to create a network namespace";
  fakes::Made<fakes::NetNamespace> ns = fakes::NetNamespace::create("push");
  ASSERT_EQ(ns.error, std::nullopt);
  std::optional<Error> error = Error{"not run", ErrorKind::kProtocol};
  ns.value->run([&] {
    FakeSshOptions options;
    options.Port = 22;
    FakeSshRouter router(options);  // listens in this thread's private namespace
    if (!router.ok())
      return;
    Config config = configFor(router);
    config.Port = 0;
    error = Push(config, "/system identity print");
  });
  EXPECT_EQ(error, std::nullopt) << error->Message;
}

}  // namespace
}  // namespace velmora::sshpush
