#include "routeros/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <unistd.h>
#endif

#include "fakes/api/fake_api_router.h"

namespace velmora::routeros {
namespace {

using fakes::FakeApiConfig;
using fakes::FakeApiRouter;
using fakes::replyTo;
using std::chrono::milliseconds;

const char kRestricted[] =
    "The router closed the connection. Its API service may be limited to certain addresses — in "
    "WinBox check IP → Services → api, and clear the Available From field.";

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes)
    s.push_back(static_cast<char>(b));
  return s;
}

// A client connected to `fake`, with the default credentials of the fake.
Client ConnectTo(const FakeApiRouter& fake, const std::string& host = "") {
  Client c = Client::New(host.empty() ? fake.address() : host, "admin", "");
  c.port = fake.port();
  EXPECT_EQ(c.Connect(milliseconds(5000)), std::nullopt);
  return c;
}

std::unique_ptr<FakeApiRouter> StartFake(FakeApiConfig config = {}) {
  auto fake = std::make_unique<FakeApiRouter>(std::move(config));
  EXPECT_EQ(fake->start(), std::nullopt);
  return fake;
}

const Sentence kPrint = {"/system/script/print", "?name=x", "=.proplist=.id"};

TEST(ClientTest, ConnectsByAddressOrName) {
  // An IPv6 literal is dialled as such; a name is resolved.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "localhost"}, {"::1", "::1"}};
  for (const auto& [listen, host] : cases) {
    SCOPED_TRACE(host);
    FakeApiConfig config;
    config.address = listen;
    auto fake = StartFake(config);
    Client c = ConnectTo(*fake, host);
    Answer r = c.send({"/login", "=name=admin", "=password="}, milliseconds(5000));
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.sentences, std::vector<Sentence>{{"!done"}});
  }
}

// "[::1]" is refused by the helper itself: Winsock's resolver would strip the brackets and dial
// ::1, glibc's refuses it; both systems answer alike and nothing is dialled.
TEST(ClientTest, BracketedHostIsRefusedWithoutDialling) {
  FakeApiConfig config;
  config.address = "::1";
  auto fake = StartFake(config);
  for (const std::string host : {"[::1]", "[::1", "::1]"}) {
    SCOPED_TRACE(host);
    Client c = Client::New(host, "admin", "");
    c.port = fake->port();
    const auto err = c.Connect(milliseconds(5000));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(kindWord(err->Kind), "protocol");
    EXPECT_EQ(err->text(), "Host not found (authoritative)");
  }
  EXPECT_EQ(fake->connections(), 0);
}

TEST(ClientTest, RefusedConnection) {
  FakeApiConfig config;
  config.refuse = true;
  auto fake = StartFake(config);
  Client c = Client::New("127.0.0.1", "admin", "");
  c.port = fake->port();
  const auto err = c.Connect(milliseconds(5000));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(kindWord(err->Kind), "refused");
  EXPECT_EQ(err->text(), "The router refused the connection — the API service may be disabled.");
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.send({"/login"}, milliseconds(100)).error->Message, "Not connected.");
}

TEST(ClientTest, ClosedAtOnceIsRestricted) {
  FakeApiConfig config;
  config.closeAtOnce = true;
  auto fake = StartFake(config);
  Client c = ConnectTo(*fake);
  const Answer r = c.send({"/login", "=name=admin", "=password="}, milliseconds(5000));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(kindWord(r.error->Kind), "restricted");
  EXPECT_EQ(r.error->Message, kRestricted);
  EXPECT_STREQ(r.error->what(), kRestricted);
  EXPECT_TRUE(r.sentences.empty());
  EXPECT_TRUE(r.closed);
}

TEST(ClientTest, ConnectionDroppedBetweenExchangesIsRestricted) {
  auto fake = StartFake();
  Client c = ConnectTo(*fake);
  EXPECT_EQ(c.send({"/login", "=name=admin", "=password="}, milliseconds(5000)).error,
            std::nullopt);
  fake->stop();
  const Answer r = c.send(kPrint, milliseconds(5000));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(kindWord(r.error->Kind), "restricted");
}

TEST(ClientTest, ReplySplitOverManyReads) {
  FakeApiConfig config;
  config.writeChunk = 1;
  config.writeGap = std::chrono::microseconds(2000);
  auto fake = StartFake(config);
  Client c = ConnectTo(*fake);
  const Answer r = c.send({"/login", "=name=admin", "=password="}, milliseconds(5000));
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.sentences, std::vector<Sentence>{{"!done"}});
}

TEST(ClientTest, RepliesEndAtDoneOrFatal) {
  FakeApiConfig config;
  config.rawReply = [&](int exchange, const Sentence& req) -> std::optional<std::string> {
    if (exchange == 0)
      return replyTo(req, {{"!trap", "=category=2", "=message=no such command"}, {"!done"}});
    return EncodeSentence({"!fatal", "not logged in"});  // untagged: it ends the session
  };
  auto fake = StartFake(config);
  Client c = ConnectTo(*fake);
  Answer r = c.send(kPrint, milliseconds(5000));
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.sentences, (std::vector<Sentence>{
                             {"!trap", "=category=2", "=message=no such command"}, {"!done"}}));
  r = c.send(kPrint, milliseconds(5000));
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.sentences, (std::vector<Sentence>{{"!fatal", "not logged in"}}));
}

TEST(ClientTest, DeadlineAfterSomeSentencesReturnsThem) {
  FakeApiConfig config;
  config.rawReply = [](int, const Sentence& req) -> std::optional<std::string> {
    return replyTo(req, {{"!re", "=.id=*1"}});
  };
  auto fake = StartFake(config);
  Client c = ConnectTo(*fake);
  // Long enough for the one sentence to arrive on a busy machine.
  const Answer r = c.send(kPrint, milliseconds(2000));
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(r.sentences, (std::vector<Sentence>{{"!re", "=.id=*1"}}));
}

TEST(ClientTest, SilenceIsATimeout) {
  FakeApiConfig config;
  config.silentFromExchange = 0;
  auto fake = StartFake(config);
  Client c = ConnectTo(*fake);
  const Answer r = c.send(kPrint, milliseconds(200));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(kindWord(r.error->Kind), "timeout");
  EXPECT_EQ(r.error->Message, "The router stopped responding.");
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(fake->received(), std::vector<Sentence>{kPrint});
}

TEST(ClientTest, DeadlineCoversAllReadsOfAnExchange) {
  // A reply that keeps trickling in, one byte every 20 ms, never finishes in time.
  FakeApiConfig config;
  config.writeChunk = 1;
  config.writeGap = std::chrono::microseconds(20000);
  config.rawReply = [](int, const Sentence&) -> std::optional<std::string> {
    return EncodeSentence({std::string(500, 'x')});
  };
  auto fake = StartFake(config);
  Client c = ConnectTo(*fake);
  const auto start = std::chrono::steady_clock::now();
  const Answer r = c.send(kPrint, milliseconds(300));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(kindWord(r.error->Kind), "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ClientTest, HugeAnnouncedWordEndsAtTheDeadline) {
  // The router announces a 4 GiB word and sends only a little of it.
  FakeApiConfig config;
  config.rawReply = [](int, const Sentence&) -> std::optional<std::string> {
    return Bytes({0xF0, 0xFF, 0xFF, 0xFF, 0xFF}) + std::string(100000, 'a');
  };
  auto fake = StartFake(config);
  Client c = ConnectTo(*fake);
  const Answer r = c.send(kPrint, milliseconds(300));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(kindWord(r.error->Kind), "timeout");
}

TEST(ClientTest, RouterThatNeverStopsSendingIsCutOff) {
  // Endless reply rows (of this request, or of none), or a word announced as 4 GiB whose bytes
  // keep coming: the exchange gives up after a few megabytes instead of holding all that
  // arrives until its deadline.
  auto repeated = [](const std::string& sentence) {
    std::string s;
    while (s.size() < (6 << 20))
      s += sentence;
    return s;
  };
  const std::string hugeWord = Bytes({0xF0, 0xFF, 0xFF, 0xFF, 0xFF}) + std::string(6 << 20, 'a');
  using Reply = std::function<std::string(const Sentence& req)>;
  const std::vector<std::pair<std::string, Reply>> floods = {
      {"rows of this request",
       [&](const Sentence& req) {
         return repeated(replyTo(req, {{"!re", "=name=xxxxx"}}));
       }},
      {"rows of no request",
       [&](const Sentence&) {
         return repeated(EncodeSentence({"!re", "=name=xxxxx"}));
       }},
      {"rows of another request",
       [&](const Sentence&) {
         return repeated(EncodeSentence({"!re", "=name=xxxxx", ".tag=999"}));
       }},
      {"a huge word", [&](const Sentence&) { return hugeWord; }},
  };
  for (const auto& [name, flood] : floods) {
    SCOPED_TRACE(name);
    FakeApiConfig config;
    config.rawReply = [&flood](int, const Sentence& req) -> std::optional<std::string> {
      return flood(req);
    };
    auto fake = StartFake(config);
    Client c = ConnectTo(*fake);
    const auto start = std::chrono::steady_clock::now();
    const Answer r = c.send(kPrint, milliseconds(60000));
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(kindWord(r.error->Kind), "protocol");
    EXPECT_EQ(r.error->Message, "The router sent a reply far longer than any API answer.");
    EXPECT_TRUE(r.sentences.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(c.connected());
  }
}

// Resident memory of this process in bytes, or 0 where /proc is missing.
size_t ResidentBytes() {
#if defined(__linux__)
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  if (statm >> pages >> resident)
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
  return 0;
}

// How far the resident memory of this process rose above where it was while `work` ran.
size_t GrowthDuring(const std::function<void()>& work) {
  const size_t before = ResidentBytes();
  std::atomic<size_t> peak = before;
  std::atomic<bool> over = false;
  std::thread sampler([&] {
    while (!over) {
      peak = std::max(peak.load(), ResidentBytes());
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  work();
  over = true;
  sampler.join();
  return peak - before;
}

TEST(ClientTest, FloodOfEmptySentencesOrTinyWordsIsCutOffSmall) {
  // Each costs the router a byte or two to send and the client tens of bytes to hold, so the
  // limit counts what the exchange holds: either flood is cut off with little memory taken.
  using Flood = FakeApiConfig::Flood;
  for (Flood flood : {Flood::kEmptySentences, Flood::kOneByteWords}) {
    SCOPED_TRACE(static_cast<int>(flood));
    FakeApiConfig config;
    config.flood = flood;
    auto fake = StartFake(config);
    Client c = ConnectTo(*fake);

    Answer r;
    const size_t grew = GrowthDuring([&] { r = c.send(kPrint, milliseconds(60000)); });
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->Message, "The router sent a reply far longer than any API answer.");
    EXPECT_FALSE(c.connected());
    EXPECT_LT(grew, size_t{16} << 20);
  }
}

TEST(ClientTest, BytesAfterTheReplyStartTheNextOne) {
  // The first reply carries the start of the second: a complete word with no closing byte.
  FakeApiConfig config;
  config.rawReply = [](int exchange, const Sentence& req) -> std::optional<std::string> {
    if (exchange == 0)
      return replyTo(req, {{"!done"}}) + Bytes({0x03}) + "!re";
    const std::string tag = req.back();
    return Bytes({0x07}) + "=.id=*7" + EncodeLength(static_cast<int64_t>(tag.size())) + tag +
           Bytes({0x00}) + replyTo(req, {{"!done"}});
  };
  auto fake = StartFake(config);
  Client c = ConnectTo(*fake);
  EXPECT_EQ(c.send(kPrint, milliseconds(5000)).sentences, std::vector<Sentence>{{"!done"}});
  EXPECT_EQ(c.send(kPrint, milliseconds(5000)).sentences,
            (std::vector<Sentence>{{"!re", "=.id=*7"}, {"!done"}}));
}

// Every request carries a tag of its own, and only the sentences that repeat it are its
// reply: an answer that comes after its request gave up at its deadline is dropped, not taken
// for the next request's answer.
TEST(ClientTest, ALateReplyIsNotTakenForTheNextOne) {
  std::mutex mu;
  std::vector<std::string> tags;
  FakeApiConfig config;
  config.late = {{0, milliseconds(600)}};
  config.rawReply = [&](int exchange, const Sentence& req) -> std::optional<std::string> {
    {
      std::lock_guard lock(mu);
      tags.push_back(req.back());
    }
    return replyTo(req, {{"!re", "=.id=*" + std::to_string(exchange)}, {"!done"}});
  };
  auto fake = StartFake(config);
  Client c = ConnectTo(*fake);
  const Answer late = c.send(kPrint, milliseconds(200));
  ASSERT_TRUE(late.error.has_value());
  EXPECT_EQ(kindWord(late.error->Kind), "timeout");
  const Answer next = c.send(kPrint, milliseconds(5000));
  EXPECT_EQ(next.error, std::nullopt);
  EXPECT_EQ(next.sentences, (std::vector<Sentence>{{"!re", "=.id=*1"}, {"!done"}}));
  // The fake saw each request without its tag.
  EXPECT_EQ(fake->received(), (std::vector<Sentence>{kPrint, kPrint}));
  std::lock_guard lock(mu);
  EXPECT_EQ(tags, (std::vector<std::string>{".tag=1", ".tag=2"}));
}

// A script run is answered with one empty row per command it ran. The rows an exchange only
// counts are not held, however many come; kept, the same reply is cut off as far too long.
TEST(ClientTest, CountedRowsAreNotHeld) {
  // The reply to a fresh client's first request, whose tag is 1.
  const std::string rows = [] {
    std::string s;
    for (int i = 0; i < 200000; i++)
      s += EncodeSentence({"!re", ".tag=1"});
    return s + EncodeSentence({"!done", ".tag=1"});
  }();
  FakeApiConfig config;
  config.rawReply = [&rows](int, const Sentence&) -> std::optional<std::string> { return rows; };
  const Sentence run = {"/system/script/run", "=number=velmora-setup"};
  {
    auto fake = StartFake(config);
    Client c = ConnectTo(*fake);
    Answer r;
    // The fake's own copy of the reply (2.4 MB) is counted too.
    [[maybe_unused]] const size_t grew =
        GrowthDuring([&] { r = c.send(run, milliseconds(60000), Rows::kCounted); });
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.rowsCounted, 200000u);
    EXPECT_EQ(r.sentences, std::vector<Sentence>{{"!done"}});
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's runtime keeps freed memory resident on purpose.)
    EXPECT_LT(grew, size_t{8} << 20);
#endif
  }
  auto fake = StartFake(config);
  Client c = ConnectTo(*fake);
  const Answer kept = c.send(run, milliseconds(60000), Rows::kKept);
  ASSERT_TRUE(kept.error.has_value());
  EXPECT_EQ(kept.error->Message, "The router sent a reply far longer than any API answer.");
}

TEST(ClientTest, ExchangeAfterCloseIsNotConnected) {
  auto fake = StartFake();
  Client c = ConnectTo(*fake);
  c.Close();
  c.Close();
  EXPECT_FALSE(c.connected());
  const Answer r = c.send(kPrint, milliseconds(5000));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(kindWord(r.error->Kind), "protocol");
  EXPECT_EQ(r.error->Message, "Not connected.");

  Client never = Client::New("127.0.0.1", "admin", "");
  never.Close();
  EXPECT_EQ(never.send(kPrint, milliseconds(5000)).error->Message, "Not connected.");
}

}  // namespace
}  // namespace velmora::routeros
