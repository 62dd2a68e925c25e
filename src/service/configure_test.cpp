#include "service/configure.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <thread>

#include "fakes/api/fake_api_router.h"
#include "fakes/service/fake_service.h"
#include "sshpush/push.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    sshpush::Init();
    // The fake service is on "localhost", which VELMORA_SETUP_HOST names.
    setenv("VELMORA_SETUP_HOST", "localhost", 1);
    setenv("no_proxy", "*", 1);
  }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

const std::string kToken = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7dEf0hIj3kLm6n";
const std::string kSetupPath = "/api/v1/public/router-setup/" + kToken + ".rsc";
const std::string kNotACommand =
    "That doesn't look like a Velmora setup command. Copy the whole line from the dashboard.";

Request post(std::string body, std::string contentType = "application/json") {
  Request r;
  r.method = "POST";
  r.target = r.path = "/api/configure";
  r.host = "127.0.0.1:19792";
  if (!contentType.empty())
    r.headers.push_back({"Content-Type", std::move(contentType)});
  r.body = std::move(body);
  return r;
}

std::string json(std::string_view s) {
  std::string out;
  encodeJSONString(s, out);
  return out;
}

class ConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = fakes::FakeService::start({});
    ASSERT_NE(service_, nullptr);
    fakes::FakeApiConfig config;
    config.password = "pw";
    api_ = std::make_unique<fakes::FakeApiRouter>(config);
    ASSERT_EQ(api_->start(), std::nullopt);
    delivery_.apiPort = api_->port();
    delivery_.apiConnectTimeout = milliseconds(5000);
    delivery_.routersOnThisPc = true;
  }

  std::string command(const std::string& path) {
    return "/tool fetch url=\"" + service_->url(path) + "\" dst-path=velmora.rsc";
  }

  Reply send(const Request& r) {
    Reply w;
    configureWith(w, r, FetchOptions{}, delivery_, kept_);
    return w;
  }

  std::unique_ptr<fakes::FakeService> service_;
  std::unique_ptr<fakes::FakeApiRouter> api_;
  DeliveryOptions delivery_;
  KeptScripts kept_;
};

// Checks come in a fixed order, and a request that fails one reaches nothing after it.
TEST_F(ConfigureTest, RejectsBadRequestsInOrder) {
  const std::string good = json(command(kSetupPath));
  Request tooLarge = post("{\"host\":\"127.0.0.1\",\"command\":" + good);
  tooLarge.bodyTooLarge = true;
  struct Case {
    const char* name;
    Request request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no content type", post("{}", ""), 415, R"({"error":"Expected a JSON request."})"},
      {"text/plain", post("{}", "text/plain"), 415, R"({"error":"Expected a JSON request."})"},
      {"json later in the type", post("{}", "text/application/json"), 415,
       R"({"error":"Expected a JSON request."})"},
      {"capitals and charset", post("null", "Application/JSON; charset=utf-8"), 400,
       "{\"commandUsable\":true,\"error\":" + json(kNotACommand) + "}"},
      {"empty body", post(""), 400,
       R"({"commandUsable":true,"error":"Could not read the request."})"},
      {"array", post("[]"), 400, R"({"commandUsable":true,"error":"Could not read the request."})"},
      {"host a number", post("{\"host\":1}"), 400,
       R"({"commandUsable":true,"error":"Could not read the request."})"},
      {"body over the cap", tooLarge, 400,
       R"({"commandUsable":true,"error":"Could not read the request."})"},
      {"null body", post("null"), 400,
       "{\"commandUsable\":true,\"error\":" + json(kNotACommand) + "}"},
      {"no link and no host", post(R"({"command":"/tool fetch url=x"})"), 400,
       "{\"commandUsable\":true,\"error\":" + json(kNotACommand) + "}"},
      {"link on another host",
       post(R"({"host":"h","command":"https://evil.example/api/v1/public/router-setup/)" + kToken +
            R"(.rsc"})"),
       400, "{\"commandUsable\":true,\"error\":" + json(kNotACommand) + "}"},
      {"no host", post("{\"command\":" + good + "} trailing bytes"), 400,
       R"({"commandUsable":true,"error":"Choose a router first."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply w = send(c.request);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body + "\n");
    EXPECT_EQ(w.header("Content-Type"), "application/json");
  }
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(api_->connections(), 0);
}

TEST_F(ConfigureTest, DownloadFailureIsReportedWithoutContactingTheRouter) {
  // The service refused the link, or failed before judging it.
  struct Case {
    std::string path;
    std::string error;
    bool usable;
  };
  const Case cases[] = {
      {"/missing?" + kSetupPath,
       "That setup link has expired or was already used. Generate a new one in Velmora.", false},
      {"/error?" + kSetupPath, "Velmora returned 500 when fetching the setup script.", true},
      {"/nocontent?" + kSetupPath, "Velmora returned 204 when fetching the setup script.", false},
  };
  for (const Case& c : cases) {
    Reply w = send(post("{\"host\":\"127.0.0.1\",\"command\":" + json(command(c.path)) + "}"));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "{\"commandUsable\":" + std::string(c.usable ? "true" : "false") +
                          ",\"error\":" + json(c.error) + ",\"kind\":\"error\"}\n");
  }
  EXPECT_EQ(api_->connections(), 0);
}

// 0.0.0.0 and loopback reach this PC, where the fake API listens: such a host is refused
// before the download (which would use up the one-time link) and before any dial.
TEST_F(ConfigureTest, RefusesAnAddressThatCannotBeARouter) {
  delivery_.routersOnThisPc = false;
  const std::string cmd = json(command(kSetupPath));
  for (const char* host : {"0.0.0.0", "127.0.0.1", "localhost", "::1", "224.0.0.1"}) {
    Reply w =
        send(post("{\"host\":" + json(host) + ",\"password\":\"pw\",\"command\":" + cmd + "}"));
    EXPECT_EQ(w.status, 400) << host;
    EXPECT_EQ(w.body,
              "{\"commandUsable\":true,\"error\":\"That address does not lead to a router: it "
              "points to this PC or to no device at all. Enter the IP address of the router "
              "itself, such as 192.168.88.1.\"}\n")
        << host;
  }
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(api_->connections(), 0);

  // The delivery checks again what it dials, whatever came before it: a name that now leads
  // here is refused on the API route and never tried over SSH.
  Delivery d = configureRouter("localhost", "admin", "pw", "/put ok", delivery_);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->Message, kCannotBeRouterMessage);
  EXPECT_EQ(kindWord(d.error->Kind), "protocol");
  EXPECT_EQ(api_->connections(), 0);
}

// Keys in any letter case, a later one overriding; "admin" for an empty or missing user name;
// everything else used as sent.
TEST_F(ConfigureTest, DeliversTheDownloadedScript) {
  struct Case {
    std::string body;
    std::string user;
    std::string via;
  };
  const std::string cmd = json(command(kSetupPath));
  const Case cases[] = {
      {R"({"HOST":"127.0.0.1","Password":"pw","COMMAND":)" + cmd + "}", "admin", "api"},
      {R"({"Host":"x","host":"127.0.0.1","username":"","password":"pw","command":)" + cmd + "}",
       "admin", "api"},
      {R"({"host":"127.0.0.1","username":" ","password":"pw","command":)" + cmd + "}", " ", "auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const size_t before = api_->received().size();
    Reply w = send(post(c.body));
    if (c.via == "auth") {
      EXPECT_EQ(w.status, 400);
      EXPECT_EQ(w.body,
                R"({"commandUsable":true,"error":"Wrong username or password for the router.",)"
                R"("kind":"auth"})"
                "\n");
    } else {
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, R"({"ok":true,"via":")" + c.via + "\"}\n");
    }
    auto received = api_->received();
    ASSERT_GT(received.size(), before);
    EXPECT_EQ(received[before], (fakes::Sentence{"/login", "=name=" + c.user, "=password=pw"}));
  }
  EXPECT_EQ(api_->ran(), (std::vector<std::string>(2, std::string(fakes::kFakeScript))));
}

// The status records a configure from its download on: checks that fail record nothing (the
// link is not spent); one that reaches the router records its route and its reply as written.
TEST_F(ConfigureTest, RecordsEachSetupThatDownloadsInTheStatus) {
  auto statusNow = [](const SetupStatus& status) {
    Reply w;
    handleStatus(w, Request{}, status);
    return boost::json::parse(w.body).as_object();
  };
  SetupStatus status;
  const std::string cmd = json(command(kSetupPath));
  Reply refused;
  configureWith(refused, post("{\"command\":" + cmd + "}"), FetchOptions{}, delivery_, kept_,
                &status);
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(statusNow(status).contains("last"));

  for (const char* password : {"wrong", "pw"}) {
    Reply w;
    configureWith(w,
                  post("{\"host\":\"127.0.0.1\",\"password\":" + json(password) +
                       ",\"command\":" + cmd + "}"),
                  FetchOptions{}, delivery_, kept_, &status);
    boost::json::object last = statusNow(status)["last"].as_object();
    EXPECT_EQ(last["host"], "127.0.0.1");
    EXPECT_EQ(last["routes"], boost::json::parse(R"(["api"])"));
    EXPECT_EQ(last["status"], w.status);
    EXPECT_EQ(last["reply"], boost::json::parse(w.body));
  }
  EXPECT_EQ(statusNow(status)["last"].at("reply"),
            boost::json::parse(R"({"ok":true,"via":"api"})"));
}

// With links that work once, as the service's do: a try that failed before the script could run
// keeps it for the same command, which then needs no download; once the script has run, or its
// kept copy has expired, the command goes to the service again, which refuses it.
TEST_F(ConfigureTest, FailedTryKeepsTheScriptUntilItRunsOrExpires) {
  fakes::FakeService::Options oneTime;
  oneTime.oneTimeLinks = true;
  service_ = fakes::FakeService::start(oneTime);
  ASSERT_NE(service_, nullptr);
  auto attempt = [&](KeptScripts& kept, const std::string& path, const std::string& password) {
    Reply w;
    configureWith(w,
                  post("{\"host\":\"127.0.0.1\",\"password\":" + json(password) +
                       ",\"command\":" + json(command(path)) + "}"),
                  FetchOptions{}, delivery_, kept);
    return w;
  };
  const std::string wrongPassword =
      R"({"commandUsable":true,"error":"Wrong username or password for the router.",)"
      R"("kind":"auth"})"
      "\n";
  const std::string spent =
      R"({"commandUsable":false,"error":"That setup link has expired or was already used. )"
      R"(Generate a new one in Velmora.","kind":"error"})"
      "\n";

  EXPECT_EQ(attempt(kept_, kSetupPath, "wrong").body, wrongPassword);
  EXPECT_EQ(attempt(kept_, kSetupPath, "wrong").body, wrongPassword);
  EXPECT_EQ(attempt(kept_, kSetupPath, "pw").body, "{\"ok\":true,\"via\":\"api\"}\n");
  EXPECT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(kept_.size(), 0u);
  EXPECT_EQ(attempt(kept_, kSetupPath, "pw").body, spent);
  EXPECT_EQ(service_->requests().size(), 2u);
  EXPECT_EQ(api_->ran().size(), 1u);

  // A shorter lifetime than the product's 30 minutes; the kept script goes by itself.
  KeptScripts shortLived(milliseconds(300));
  const std::string other = "/api/v1/public/router-setup/" + std::string(48, 'B') + ".rsc";
  EXPECT_EQ(attempt(shortLived, other, "wrong").body, wrongPassword);
  for (int i = 0; i < 100 && shortLived.size() != 0; ++i)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(shortLived.size(), 0u);
  EXPECT_EQ(attempt(shortLived, other, "pw").body, spent);
  EXPECT_EQ(service_->requests().size(), 4u);
  EXPECT_EQ(api_->ran().size(), 1u);
}

TEST(ErrorBody, NamesTheKindOfTheError) {
  struct Case {
    const char* name;
    Error err;
    std::string error;
    std::string kind;
  };
  const Case cases[] = {
      {"api", routeros::Error{"Router says no.", routeros::ErrorKind::kCommand}, "Router says no.",
       "command"},
      {"ssh", sshpush::Error{"No shell.", sshpush::ErrorKind::kProtocol}, "No shell.", "protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonMap body = errorBody(c.err);
    Reply w;
    writeJSON(w, 400, body);
    EXPECT_EQ(w.body, "{\"error\":" + json(c.error) + ",\"kind\":" + json(c.kind) + "}\n");
  }
}

}  // namespace
}  // namespace velmora
