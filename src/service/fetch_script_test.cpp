#include "service/fetch_script.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fakes/service/fake_service.h"
#include "service/build_config.h"
#include "support/under_wine.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using fakes::FakeService;

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefghijkl";
const std::string kExpired =
    "That setup link has expired or was already used. Generate a new one in Velmora.";
const std::string kTooLarge =
    "The setup script is larger than the helper accepts (1 MiB), so nothing was changed on the "
    "router.";
const std::string kOneMiB = "?bytes=" + std::to_string(kMaxScriptBytes);

std::string escapeQuery(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (isalnum(b) || c == '/' || c == '.' || c == '-' || c == ':') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// A failure that got no reply from the service, in the owner's words: the link still works.
void expectUnanswered(const FetchResult& got, const std::string& start) {
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->starts_with(start)) << *got.error;
  EXPECT_TRUE(got.error->ends_with(" then press Configure again: the setup command still works."))
      << *got.error;
  EXPECT_TRUE(got.linkUsable);
}

// A time-out, whether a transfer ran out of time or the budget was gone before the next
// redirect started.
void expectTimeout(const FetchResult& got) {
  expectUnanswered(got, "Velmora did not answer in time at localhost. ");
}

std::string redirectPath(std::string_view to, int status = 302) {
  return "/redirect?status=" + std::to_string(status) + "&to=" + escapeQuery(to);
}

// A file name of its own in the temporary folder: ctest runs the tests as processes side by
// side, and other builds on the machine run the same tests.
std::string tempFile(const std::string& stem) {
  return ::testing::TempDir() + stem + "-" + std::to_string(std::random_device()()) + ".pem";
}

// The fake service is on "localhost", which VELMORA_SETUP_HOST names, as on a developer's
// machine.
class FetchScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("VELMORA_SETUP_HOST", "localhost", 1);
    setenv("no_proxy", "*", 1);
  }
  void SetUp() override {
    FakeService::Options options;
    options.slowDelay = 10s;
    service_ = FakeService::start(options);
  }

  std::unique_ptr<FakeService> service_;
};

struct Outcome {
  std::string path;
  bool ok;
  std::string want;  // the script, or the failure's text
};

TEST_F(FetchScriptTest, Outcomes) {
  const std::string api(build::kApiHost);
  const std::string apiOverHttp =
      "http://" + api + "/api/v1/public/router-setup/" + kToken + ".rsc";
  const std::string offHost =
      "https://other.velmora.test:8443/api/v1/public/router-setup/" + kToken + ".rsc";
  const std::string oneMiB = fakes::fakeBigBody().substr(0, kMaxScriptBytes);
  const std::string oneMoreByte = "?bytes=" + std::to_string(kMaxScriptBytes + 1);
  const Outcome cases[] = {
      {"/api/v1/public/router-setup/" + kToken + ".rsc", true, std::string(fakes::kFakeScript)},
      {"/empty", true, ""},
      // Up to the cap a script comes whole, counted after decompression; past it, not at all.
      {"/big" + kOneMiB, true, oneMiB},
      {"/gzip" + kOneMiB, true, oneMiB},
      {"/big" + oneMoreByte, false, kTooLarge},
      {"/gzip" + oneMoreByte, false, kTooLarge},
      {"/big", false, kTooLarge},
      {"/endless", false, kTooLarge},
      {"/missing", false, kExpired},
      {"/error", false, "Velmora returned 500 when fetching the setup script."},
      {"/nocontent", false, "Velmora returned 204 when fetching the setup script."},
      {redirectPath("/script"), true, std::string(fakes::kFakeScript)},
      {redirectPath(service_->url(redirectPath("/big" + kOneMiB, 307)), 301), true, oneMiB},
      {redirectPath("/missing", 308), false, kExpired},
      {redirectPath("", 302), false, "Velmora returned 302 when fetching the setup script."},
      {redirectPath(apiOverHttp), false,
       "Get \"" + apiOverHttp + "\": the setup link redirected off Velmora to " + api},
      {redirectPath(offHost), false,
       "Get \"" + offHost + "\": the setup link redirected off Velmora to other.velmora.test:8443"},
      {redirectPath("//evil.example/x.rsc"), false,
       "Get \"//evil.example/x.rsc\": the setup link redirected off Velmora to evil.example"},
  };
  for (const Outcome& c : cases) {
    FetchResult got = fetchScript(service_->url(c.path));
    EXPECT_EQ(!got.error, c.ok) << c.path << ": " << got.error.value_or("");
    if (c.ok) {
      EXPECT_EQ(got.script.size(), c.want.size()) << c.path;
      EXPECT_TRUE(got.script == c.want) << c.path;
      EXPECT_EQ(got.error, std::nullopt) << c.path;
    } else {
      EXPECT_EQ(got.error, c.want) << c.path;
      EXPECT_EQ(got.script.size(), 0u) << c.path;  // a script of a MiB is not worth printing
    }
  }
}

TEST_F(FetchScriptTest, SendsOnlyAcceptOnEveryHop) {
  FetchResult got = fetchScript(service_->url(redirectPath(redirectPath("/script"))));
  ASSERT_FALSE(got.error) << *got.error;
  auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::set<std::string> fromTheClient = {"host", "accept-encoding"};
  for (const fakes::RecordedRequest& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Accept"), "text/plain");
    for (auto& [name, value] : r.headers) {
      std::string lower = name;
      for (char& ch : lower)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(lower == "accept" || fromTheClient.count(lower)) << name << ": " << value;
    }
  }
  EXPECT_EQ(requests.back().target, "/script");
}

TEST_F(FetchScriptTest, ConnectionRefused) {
  // Bound and never listening, and held until the end: no other program can take the port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string link = "http://localhost:" + std::to_string(closed.local_endpoint().port()) +
                     "/api/v1/public/router-setup/" + kToken + ".rsc";
  expectUnanswered(fetchScript(link),
                   "The helper could not reach Velmora at localhost to "
                   "download the setup script. Check this PC's internet "
                   "connection, then");
}

TEST_F(FetchScriptTest, LateReplyEndsAtTheBudget) {
  auto start = std::chrono::steady_clock::now();
  FetchResult got = fetchScript(service_->url("/slow"), {.budget = 1s, .caFile = ""});
  auto took = std::chrono::steady_clock::now() - start;
  expectTimeout(got);
  EXPECT_LT(took, 8s);
}

TEST_F(FetchScriptTest, RedirectLoopEndsAtTheBudget) {
  // Time for more than ten hops on a busy machine.
  FetchResult got = fetchScript(service_->url("/loop"), {.budget = 3s, .caFile = ""});
  expectTimeout(got);
  EXPECT_GT(service_->requests().size(), 10u);  // no limit on the number of hops
}

const std::string kUnverified =
    "The helper could not verify the certificate of Velmora's server at localhost, so it "
    "downloaded nothing.";

class FetchScriptTlsTest : public FetchScriptTest {
 protected:
  void SetUp() override {
    fakes::TestCertificates certs = fakes::makeTestCertificates();
    caFile_ = tempFile("velmora-test-ca");
    ASSERT_TRUE(std::ofstream(caFile_) << certs.caPem) << caFile_;
    FakeService::Options options;
    options.tls = true;
    options.certPem = certs.certPem;
    options.keyPem = certs.keyPem;
    service_ = FakeService::start(options);
  }
  void TearDown() override { std::remove(caFile_.c_str()); }

  std::string caFile_;
};

TEST_F(FetchScriptTlsTest, UntrustedCertificateIsRefused) {
  if (test_support::underWine())
    GTEST_SKIP() << "Wine's Schannel does not check a chain against the system store";
  std::string link = service_->url("/api/v1/public/router-setup/" + kToken + ".rsc");
  expectUnanswered(fetchScript(link), kUnverified);
  EXPECT_TRUE(service_->requests().empty());
}

// Checked against the given authorities alone, which also holds under Wine.
TEST_F(FetchScriptTlsTest, CertificateOfAnotherAuthorityIsRefused) {
  std::string otherCa = tempFile("velmora-other-ca");
  ASSERT_TRUE(std::ofstream(otherCa) << fakes::makeTestCertificates().caPem) << otherCa;
  std::string link = service_->url("/api/v1/public/router-setup/" + kToken + ".rsc");
  FetchResult got = fetchScript(link, {.budget = 20s, .caFile = otherCa});
  std::remove(otherCa.c_str());
  expectUnanswered(got, kUnverified);
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(FetchScriptTlsTest, TrustedCertificateDownloads) {
  FetchResult got = fetchScript(service_->url(redirectPath("/gzip" + kOneMiB)),
                                {.budget = 20s, .caFile = caFile_});
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_TRUE(got.script == fakes::fakeBigBody().substr(0, kMaxScriptBytes));
}

// The real 20-second budget against a reply that would come after 25 seconds. It only waits,
// so it runs alongside the rest of the suite; filter out "Slow" to skip it.
TEST(FetchScriptSlow, DefaultBudgetEndsBeforeA25SecondReply) {
  setenv("no_proxy", "*", 1);
  auto service = FakeService::start({});
  auto start = std::chrono::steady_clock::now();
  FetchResult got = fetchScript(service->url("/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  expectTimeout(got);
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 25s);
}

}  // namespace
}  // namespace velmora
