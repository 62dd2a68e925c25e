#include <gtest/gtest.h>

#include "fakes/api/fake_api_router.h"
#include "routeros/client.h"

namespace velmora::routeros {
namespace {

using fakes::FakeApiConfig;
using fakes::FakeApiRouter;
using fakes::replyTo;
using fakes::StoredScript;
using fakes::TrapFault;
using std::chrono::milliseconds;

// A fake router with user "admin" and password "pw" and a client signed in to it.
struct Session {
  explicit Session(FakeApiConfig config) : fake(Configure(std::move(config))) {
    EXPECT_EQ(fake.start(), std::nullopt);
    client.port = fake.port();
    // Long enough for a slow sanitizer build; tests that wait for a deadline set their own.
    client.timeouts = {milliseconds(5000), milliseconds(5000), milliseconds(5000),
                       milliseconds(5000), milliseconds(5000)};
    EXPECT_EQ(client.Connect(milliseconds(5000)), std::nullopt);
  }
  static FakeApiConfig Configure(FakeApiConfig c) {
    c.password = "pw";
    return c;
  }
  // Every request after the login.
  std::vector<Sentence> Requests() const {
    auto all = fake.received();
    if (!all.empty())
      all.erase(all.begin());
    return all;
  }

  FakeApiRouter fake;
  Client client = Client::New("127.0.0.1", "admin", "pw");
};

Sentence Find(const std::string& name) {
  return {"/system/script/print", "?name=" + name, "=.proplist=.id"};
}
Sentence Remove(const std::string& id) {
  return {"/system/script/remove", "=.id=" + id};
}
Sentence Add(const std::string& name, const std::string& source) {
  return {"/system/script/add", "=name=" + name, "=source=" + source};
}
Sentence RunReq(const std::string& name) {
  return {"/system/script/run", "=number=" + name};
}

TEST(LoginTest, SendsTheCredentials) {
  for (const std::string password : {"pw", ""}) {
    FakeApiConfig config;
    Session s(config);
    s.client.password = password;
    const auto err = s.client.Login();
    EXPECT_EQ(s.fake.received(),
              (std::vector<Sentence>{{"/login", "=name=admin", "=password=" + password}}));
    if (password.empty()) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(kindWord(err->Kind), "auth");
    } else {
      EXPECT_EQ(err, std::nullopt);
    }
  }
}

TEST(LoginTest, JudgesTheReply) {
  struct Case {
    std::string name;
    std::string reply;  // raw bytes; empty: the fake's fault below decides
    FakeApiConfig config;
    std::optional<Error> want;
  };
  const Error auth = {"Wrong username or password for the router.", ErrorKind::kAuth};
  const Error odd = {"The router rejected the login in a way we did not understand.",
                     ErrorKind::kProtocol};
  FakeApiConfig closeAtOnce;
  closeAtOnce.closeAtOnce = true;
  FakeApiConfig trap;
  trap.trapLogin = {true, "cannot log in"};
  // The replies to a fresh client's first request, whose tag is 1.
  std::vector<Case> cases = {
      {"done", EncodeSentence({"!done", ".tag=1"}), {}, std::nullopt},
      {"done with words", EncodeSentence({"!done", "=ret=abc", ".tag=1"}), {}, std::nullopt},
      {"trap then done, the router's text is not used",
       EncodeSentence({"!trap", "=message=invalid user name or password (6)", ".tag=1"}) +
           EncodeSentence({"!done", ".tag=1"}),
       {},
       auth},
      {"done then trap in the same read",
       EncodeSentence({"!done", ".tag=1"}) + EncodeSentence({"!trap", ".tag=1"}),
       {},
       auth},
      {"fatal", EncodeSentence({"!fatal", "not allowed"}), {}, odd},
      {"trap from the fake", "", trap, auth},
      {"closed at once", "", closeAtOnce,
       Error{"The router closed the connection. Its API service may be limited to certain "
             "addresses — in WinBox check IP → Services → api, and clear the Available From "
             "field.",
             ErrorKind::kRestricted}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.reply.empty())
      c.config.rawReply = [reply = c.reply](int, const Sentence&) { return reply; };
    Session s(c.config);
    const auto err = s.client.Login();
    ASSERT_EQ(err.has_value(), c.want.has_value());
    if (err) {
      EXPECT_EQ(err->Message, c.want->Message);
      EXPECT_EQ(err->Kind, c.want->Kind);
    }
  }
}

TEST(LoginTest, ReplyCutShortWithoutDoneIsNotUnderstood) {
  FakeApiConfig config;
  config.rawReply = [](int, const Sentence& req) -> std::optional<std::string> {
    return replyTo(req, {{"!re", "=x=y"}});
  };
  Session s(config);
  s.client.timeouts.login = milliseconds(2000);  // the "!re" arrives well before, even when busy
  const auto err = s.client.Login();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(kindWord(err->Kind), "protocol");
  EXPECT_EQ(err->Message, "The router rejected the login in a way we did not understand.");
}

// A script of some kilobytes with the bytes scripts really hold: newlines, quotes,
// backslash continuations, "=" signs and non-ASCII text.
std::string SetupScript() {
  std::string script;
  for (int i = 0; script.size() < 20000; i++) {
    script += "/interface/wireguard/peers/add comment=\"velmora " + std::to_string(i) +
              " – été\" \\\n    allowed-address=10.0.0.0/8 public-key=\"abc=\"\r\n";
  }
  return script;
}

TEST(RunScriptTest, SuccessfulRunSendsTheWholeSequence) {
  FakeApiConfig config;
  config.writeChunk = 3;  // every reply dribbles in
  Session s(config);
  ASSERT_EQ(s.client.Login(), std::nullopt);
  const std::string script = SetupScript();
  EXPECT_EQ(s.client.RunScript(script, "").error, std::nullopt);
  EXPECT_EQ(s.Requests(),
            (std::vector<Sentence>{Find("velmora-setup"), Add("velmora-setup", script),
                                   RunReq("velmora-setup"), Find("velmora-setup"), Remove("*1")}));
  EXPECT_EQ(s.fake.ran(), std::vector<std::string>{script});
  EXPECT_TRUE(s.fake.scripts().empty());
}

TEST(RunScriptTest, RemovesLeftoversFirstAndUsesTheGivenName) {
  FakeApiConfig config;
  config.leftoverScripts = {"other", "mine", "mine"};
  Session s(config);
  ASSERT_EQ(s.client.Login(), std::nullopt);
  EXPECT_EQ(s.client.RunScript(":put hi", "mine").error, std::nullopt);
  EXPECT_EQ(s.Requests(),
            (std::vector<Sentence>{Find("mine"), Remove("*2"), Remove("*3"), Add("mine", ":put hi"),
                                   RunReq("mine"), Find("mine"), Remove("*4")}));
  ASSERT_EQ(s.fake.scripts().size(), 1u);
  EXPECT_EQ(s.fake.scripts()[0].name, "other");
}

TEST(RunScriptTest, EveryIdWordIsRemovedWhateverItsSentence) {
  FakeApiConfig config;
  config.rawReply = [](int exchange, const Sentence& req) -> std::optional<std::string> {
    if (exchange == 1)
      return replyTo(req,
                     {{"!re", "=.id=*A", "=name=x"}, {"!re", "=.id=*B"}, {"!done", "=.id=*C"}});
    if (req[0] == "/system/script/remove")
      return replyTo(req, {{"!done"}});
    return std::nullopt;
  };
  Session s(config);
  ASSERT_EQ(s.client.Login(), std::nullopt);
  s.client.removeScript("x");
  EXPECT_EQ(s.Requests(),
            (std::vector<Sentence>{Find("x"), Remove("*A"), Remove("*B"), Remove("*C")}));
}

// RouterOS 7.18 and later answer a search that finds nothing with "!empty" before "!done".
TEST(RunScriptTest, EmptyFindReplyRemovesNothing) {
  FakeApiConfig config;
  config.rawReply = [](int exchange, const Sentence& req) -> std::optional<std::string> {
    if (exchange == 1)
      return replyTo(req, {{"!empty"}, {"!done"}});
    return std::nullopt;
  };
  Session s(config);
  ASSERT_EQ(s.client.Login(), std::nullopt);
  EXPECT_EQ(s.client.RunScript("x", "").error, std::nullopt);
  EXPECT_EQ(s.Requests(),
            (std::vector<Sentence>{Find("velmora-setup"), Add("velmora-setup", "x"),
                                   RunReq("velmora-setup"), Find("velmora-setup"), Remove("*1")}));
}

TEST(RunScriptTest, LeftoverRemovalIsBoundedInCountAndTime) {
  // Ten leftovers: a quick router has the first four removed, in the order found; one that
  // takes nearly the clean-up's whole time for each removal is left after the deadline, which
  // covers the find and all removals together.
  FakeApiConfig config;
  config.leftoverScripts = std::vector<std::string>(10, "velmora-setup");
  {
    Session quick(config);
    ASSERT_EQ(quick.client.Login(), std::nullopt);
    quick.client.removeScript("velmora-setup");
    EXPECT_EQ(quick.Requests(), (std::vector<Sentence>{Find("velmora-setup"), Remove("*1"),
                                                       Remove("*2"), Remove("*3"), Remove("*4")}));
  }
  // The second removal is sent after 2 s and not answered before the deadline at 3 s; the room
  // on each side is a second.
  config.removeDelay = milliseconds(2000);
  Session slow(config);
  slow.client.timeouts.cleanup = milliseconds(3000);
  ASSERT_EQ(slow.client.Login(), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  slow.client.removeScript("velmora-setup");
  // Without the one deadline: 8 s for four removals of 2 s each.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  EXPECT_EQ(slow.Requests(),
            (std::vector<Sentence>{Find("velmora-setup"), Remove("*1"), Remove("*2")}));
}

TEST(RunScriptTest, RefusedStoreOrRun) {
  struct Case {
    std::string name;
    TrapFault add, run;
    Error want;
    bool ran;  // whether the run request went out
  };
  const std::vector<Case> cases = {
      {"store with message",
       {true, "failure: out of space"},
       {},
       {"failure: out of space", ErrorKind::kCommand},
       false},
      {"store without message",
       {true, std::nullopt},
       {},
       {"Could not upload the setup script.", ErrorKind::kCommand},
       false},
      {"store with empty message", {true, ""}, {}, {"", ErrorKind::kCommand}, false},
      {"run with message",
       {},
       {true, "syntax error (line 3)"},
       {"syntax error (line 3)", ErrorKind::kCommand},
       true},
      {"run without message",
       {},
       {true, std::nullopt},
       {"The setup script failed on the router.", ErrorKind::kCommand},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiConfig config;
    config.trapAdd = c.add;
    config.trapRun = c.run;
    Session s(config);
    ASSERT_EQ(s.client.Login(), std::nullopt);
    const auto err = s.client.RunScript("x", "").error;
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message, c.want.Message);
    EXPECT_EQ(err->Kind, c.want.Kind);
    std::vector<Sentence> want = {Find("velmora-setup"), Add("velmora-setup", "x")};
    if (c.ran) {
      // A failed run still removes the script before the failure is reported.
      want.insert(want.end(), {RunReq("velmora-setup"), Find("velmora-setup"), Remove("*1")});
    }
    EXPECT_EQ(s.Requests(), want);
    EXPECT_TRUE(s.fake.scripts().empty());
  }
}

TEST(RunScriptTest, FindThatTimesOutIsSkipped) {
  FakeApiConfig config;
  config.rawReply = [](int exchange, const Sentence&) -> std::optional<std::string> {
    if (exchange == 1)
      return "";  // the first find is never answered
    return std::nullopt;
  };
  Session s(config);
  s.client.timeouts.find = milliseconds(200);
  ASSERT_EQ(s.client.Login(), std::nullopt);
  EXPECT_EQ(s.client.RunScript("x", "").error, std::nullopt);
  EXPECT_EQ(s.Requests(),
            (std::vector<Sentence>{Find("velmora-setup"), Add("velmora-setup", "x"),
                                   RunReq("velmora-setup"), Find("velmora-setup"), Remove("*1")}));
}

TEST(RunScriptTest, FailedExchangesAreReturnedAsTheyAre) {
  // The store is never answered: a time-out. The router may still store the script, so its
  // removal is tried; unanswered too, the script is said to stay.
  FakeApiConfig silentStore;
  silentStore.silentFromExchange = 2;
  Session quiet(silentStore);
  quiet.client.timeouts.store = milliseconds(200);
  quiet.client.timeouts.cleanup = milliseconds(200);
  ASSERT_EQ(quiet.client.Login(), std::nullopt);
  RunResult run = quiet.client.RunScript("x", "");
  ASSERT_TRUE(run.error.has_value());
  EXPECT_EQ(kindWord(run.error->Kind), "timeout");
  EXPECT_EQ(run.error->Message, "The router stopped responding.");
  EXPECT_EQ(run.leftover, Leftover::kStays);
  EXPECT_EQ(quiet.Requests(),
            (std::vector<Sentence>{Find("velmora-setup"), Add("velmora-setup", "x"),
                                   Find("velmora-setup")}));
}

// Once the request to run the script has gone out, a closed connection or a session the router
// ends ("!fatal", untagged, then the close) is no sign of a service limited to other addresses:
// the script may have run, whole or in part. That is said as such, with kind "protocol", so that
// the delivery does not run it again over SSH; a trap that came before the close still speaks
// for itself. The connection is gone, so the script is left for another one to remove.
TEST(RunScriptTest, ConnectionClosedOnceTheRunWasSent) {
  struct Case {
    std::string name;
    FakeApiConfig config;
    Error want;
    size_t ran;
  };
  const Error closed = {kClosedWhileRunning, ErrorKind::kProtocol};
  std::vector<Case> cases = {{"closed at the run, before it started", {}, closed, 0},
                             {"closed once it ran", {}, closed, 1},
                             {"closed after three rows of it", {}, closed, 1},
                             {"closed after a trap",
                              {},
                              {"expected end of command (line 1 column 18)", ErrorKind::kCommand},
                              0},
                             {"ended by the router after two rows", {}, closed, 1},
                             {"ended by the router at once", {}, closed, 1}};
  using RunEnd = FakeApiConfig::RunEnd;
  cases[0].config.closeAtExchange = 3;
  cases[1].config.runEnd = RunEnd::kClose;
  cases[2].config.runEnd = RunEnd::kClose;
  cases[2].config.runRows = 3;
  cases[3].config.runEnd = RunEnd::kClose;
  cases[3].config.trapRun = {true, "expected end of command (line 1 column 18)"};
  cases[4].config.runEnd = RunEnd::kFatal;
  cases[4].config.runRows = 2;
  cases[5].config.runEnd = RunEnd::kFatal;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.config);
    ASSERT_EQ(s.client.Login(), std::nullopt);
    RunResult run = s.client.RunScript("x", "");
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.error->Message, c.want.Message);
    EXPECT_EQ(run.error->Kind, c.want.Kind);
    EXPECT_EQ(run.leftover, Leftover::kConnectionGone);
    EXPECT_EQ(s.fake.ran().size(), c.ran);
  }
}

// A router that ends the session in answer to the store has run nothing: a failure to store,
// not an interrupted run, with the script for another connection to look for.
TEST(RunScriptTest, SessionEndedAtTheStore) {
  FakeApiConfig config;
  config.fatalAtExchange = 2;  // login, find, add
  Session s(config);
  ASSERT_EQ(s.client.Login(), std::nullopt);
  RunResult run = s.client.RunScript("x", "");
  ASSERT_TRUE(run.error.has_value());
  EXPECT_EQ(run.error->Message, kEndedBeforeStored);
  EXPECT_EQ(run.error->Kind, ErrorKind::kCommand);
  EXPECT_EQ(run.leftover, Leftover::kConnectionGone);
  EXPECT_TRUE(s.fake.ran().empty());
}

// A run that has not ended at its limit may still be going on: a failure of its own, and the
// script is not removed under it. With rows or without, and while the router still answers.
TEST(RunScriptTest, RunStillGoingAtItsLimit) {
  for (size_t rows : {0, 2}) {
    SCOPED_TRACE(rows);
    FakeApiConfig config;
    config.runEnd = FakeApiConfig::RunEnd::kNever;
    config.runRows = rows;
    Session s(config);
    s.client.timeouts.run = milliseconds(300);
    ASSERT_EQ(s.client.Login(), std::nullopt);
    RunResult run = s.client.RunScript("x", "");
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.error->Message, kStillRunning);
    EXPECT_EQ(run.error->Kind, ErrorKind::kTimeout);
    EXPECT_EQ(run.leftover, Leftover::kStays);
    EXPECT_EQ(s.Requests(), (std::vector<Sentence>{Find("velmora-setup"), Add("velmora-setup", "x"),
                                                   RunReq("velmora-setup")}));
    EXPECT_EQ(s.fake.scripts().size(), 1u);
  }
}

// After a run that worked, the removal's outcome decides what is said of the script: removed,
// refused (it stays), or cut off with the connection (another connection may remove it).
TEST(RunScriptTest, RemovalAfterTheRunSaysWhetherTheScriptIsGone) {
  struct Case {
    std::string name;
    FakeApiConfig config;
    Leftover want;
  };
  std::vector<Case> cases = {{"removed", {}, Leftover::kNone},
                             {"removal refused", {}, Leftover::kStays},
                             {"closed after the run's end", {}, Leftover::kConnectionGone},
                             {"find unanswered", {}, Leftover::kStays}};
  cases[1].config.trapRemove = {true, "no such item"};
  cases[2].config.runEnd = FakeApiConfig::RunEnd::kDoneThenClose;
  cases[3].config.silentFromExchange = 4;  // login, find, add, run, find
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.config);
    s.client.timeouts.cleanup = milliseconds(300);
    ASSERT_EQ(s.client.Login(), std::nullopt);
    RunResult run = s.client.RunScript("x", "");
    EXPECT_EQ(run.error, std::nullopt);
    EXPECT_EQ(run.leftover, c.want);
    EXPECT_EQ(s.fake.ran().size(), 1u);
  }
}

// A real router answers a run with one empty row per command the script ran: a script that
// runs many commands (a loop is enough) has run, however long the answer.
TEST(RunScriptTest, RunAnsweredRowByRow) {
  for (size_t rows : {20000, 200000}) {
    SCOPED_TRACE(rows);
    FakeApiConfig config;
    config.runRows = rows;
    Session s(config);
    // The product's limit: a run not over by then has failed, and 200,000 rows take a while in a
    // sanitizer's build on a busy machine.
    s.client.timeouts.run = milliseconds(60000);
    ASSERT_EQ(s.client.Login(), std::nullopt);
    EXPECT_EQ(s.client.RunScript(":for i from=1 to=9000 do={:put $i}", "").error, std::nullopt);
    EXPECT_EQ(s.fake.ran().size(), 1u);
    EXPECT_TRUE(s.fake.scripts().empty());
  }
}

// The clean-up's find is answered after its deadline. That answer is not taken for the
// store's: the script is stored and run, a trap in the run is reported, and the script is
// removed; with a leftover of the same name, the refused store is reported and the leftover is
// not run.
TEST(RunScriptTest, LateFindAnswerIsNotTakenForTheStore) {
  struct Case {
    std::string name;
    std::vector<std::string> leftovers;
    TrapFault trapRun;
    Error want;
  };
  const std::vector<Case> cases = {
      {"no leftover", {}, {true, "SCRIPT FAILED"}, {"SCRIPT FAILED", ErrorKind::kCommand}},
      {"a leftover",
       {"velmora-setup"},
       {},
       {"failure: item with such name already exists", ErrorKind::kCommand}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiConfig config;
    config.leftoverScripts = c.leftovers;
    // The clean-up's find (request 1) is answered late; the store (2) and the run (3) take a
    // while, so that their answers come apart from it.
    config.late = {{1, milliseconds(600)}, {2, milliseconds(100)}, {3, milliseconds(100)}};
    config.trapRun = c.trapRun;
    Session s(config);
    s.client.timeouts.find = milliseconds(200);
    ASSERT_EQ(s.client.Login(), std::nullopt);
    const auto err = s.client.RunScript("/put new", "").error;
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message, c.want.Message);
    EXPECT_EQ(err->Kind, c.want.Kind);
    EXPECT_TRUE(s.fake.ran().empty());
    const auto left = s.fake.scripts();
    EXPECT_EQ(left.size(), c.leftovers.size());
    for (const StoredScript& script : left)
      EXPECT_EQ(script.source, "# left over");
  }
}

TEST(TrapTest, FindTrapAndTrapMessage) {
  const std::vector<Sentence> reply = {
      {}, {"!re", "!trap"}, {"!trap", "=a=b"}, {"!trap", "=message=2"}};
  ASSERT_NE(findTrap(reply), nullptr);
  EXPECT_EQ(*findTrap(reply), (Sentence{"!trap", "=a=b"}));
  EXPECT_EQ(findTrap({{"!done"}, {"!TRAP"}, {}}), nullptr);

  EXPECT_EQ(trapMessage({"!trap", "=messag", "=message=first", "=message=second"}, "fb"), "first");
  EXPECT_EQ(trapMessage({"=message=in the first word"}, "fb"), "in the first word");
  EXPECT_EQ(trapMessage({"!trap", "=message="}, "fb"), "");
  EXPECT_EQ(trapMessage({"!trap", "=Message=x", "message=y"}, "fb"), "fb");
}

}  // namespace
}  // namespace velmora::routeros
