// "POST /api/configure" through the real helper: the helper runs in a "pc" network namespace
// with the fake service on its loopback, and fake routers answer on their real ports (8728 and
// 22) at addresses of a "lan" namespace joined to it by a veth pair. Time limits are the
// product's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_fault_proxy.h"
#include "fake_ssh_router.h"
#include "fakes/api/fake_api_router.h"
#include "fakes/netns/netns.h"
#include "fakes/service/fake_service.h"
#include "openssh_server.h"
#include "process.h"
#include "raw_http.h"
#include "resident_memory.h"
#include "routeros/client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using fakes::FakeApiConfig;
using fakes::FakeApiRouter;
using fakes::FakeSshOptions;
using fakes::FakeSshRouter;
using fakes::Sentence;
using fakes::TestLan;
using std::chrono::steady_clock;
using test_support::Process;
using test_support::RawReply;

const std::string kToken = "Zq8R2mVt5Xk9Lp3Wn7Bc4Hd6Jf1Gs0Ya2Ue8Io5Ty3Re7Wq9Pl4Mk6Nj1Bh0Vg2Cf5";
const std::string kSetupPath = "/api/v1/public/router-setup/" + kToken.substr(0, 48) + ".rsc";
const std::string kScript(fakes::kFakeScript);
// The script as the router's shell receives it: continuation lines joined.
const std::string kFolded =
    "/interface wireguard add name=velmora listen-port=13231 private-key=\"placeholder\"\r\n"
    "/ip address add address=10.255.0.2/32 interface=velmora\r\n"
    ":put \"Velmora tunnel is up\"\r\n";

const std::string kRefusedFirst =
    "The router's API did not accept the connection \u2014 it may be switched off, or limited to "
    "certain addresses.";
// Both routes failed before the script was typed: the same command works again.
const std::string kRefusedAdvice =
    " In WinBox open IP \u2192 Services \u2192 api, check it is enabled and clear the Available "
    "From field, then press Configure again.";
const std::string kRestrictedFirst = "The router's API is limited to certain addresses.";
const std::string kRestrictedAdvice =
    " In WinBox open IP \u2192 Services \u2192 api and clear the Available From field, then "
    "press Configure again.";

std::string json(const std::string& s);

// The reply when the API and SSH both refused the connection: nothing was typed, so the same
// command works again.
const std::string kBothRefused =
    "{\"commandUsable\":true,\"error\":" +
    json(kRefusedFirst + " The router refused the SSH connection \u2014 SSH may be disabled." +
         kRefusedAdvice) +
    ",\"kind\":\"refused\"}\n";

std::string json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// One fake router on the lan side: its API (directly or behind a fault relay) and its SSH shell
// on the real ports of `address`.
struct LanRouter {
  std::string address;
  std::unique_ptr<FakeApiRouter> api;
  std::unique_ptr<fakes::ApiFaultProxy> relay;
  std::unique_ptr<FakeSshRouter> ssh;
};

struct RouterSetup {
  std::string address;
  FakeApiConfig api = {};
  fakes::ApiFault fault = fakes::ApiFault::kNone;
  int faultAt = 0;
  bool sshListens = true;
  FakeSshOptions ssh = {};
  bool addressAdded = false;  // the lan side has the address already
};

FakeSshOptions sshWithPassword(const std::string& password) {
  FakeSshOptions o;
  o.Password = password;
  return o;
}

class ConfigureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::canMakeNamespaces())
      GTEST_SKIP() << "needs root to make network namespaces";
    ASSERT_EQ(lan_.create(), std::nullopt);
    ASSERT_TRUE(lan_.pc->run([&] { service_ = fakes::FakeService::start({}); }));
    ASSERT_NE(service_, nullptr);

    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-configure-" + std::to_string(getpid()) + "-" + lan_.pc->name());
    std::filesystem::create_directories(dir_);
    test_support::writeUrlOpener(dir_, "exit 0");
    // The names the helper can look up: as on a Debian PC, its own host name on 127.0.1.1.
    std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost\n"
                                     "::1 localhost ip6-localhost ip6-loopback\n"
                                     "127.0.1.1 velmora-pc\n"
                                     "127.0.0.1 loopback.router.test\n"
                                     "0.0.0.0 zero.router.test\n"
                                     "192.0.2.1 this-pc.router.test\n"
                                     "192.0.2.10 office.router.test\n";
    std::optional<Process> helper = test_support::startHelperInNamespace(
        lan_.pc->name(), dir_,
        {"VELMORA_SETUP_HOST=127.0.0.1", "no_proxy=*", "http_proxy=", "https_proxy=", "all_proxy="},
        dir_ / "hosts");
    ASSERT_TRUE(helper.has_value());
    helper_.emplace(std::move(*helper));
    // Under Wine a start takes seconds, more on a busy machine.
    ASSERT_TRUE(helper_->waitForOutput("Open http://127.0.0.1:19792", 60s))
        << helper_->out() << helper_->err();
  }

  void TearDown() override {
    if (HasFailure() && helper_) {
      helper_->wait(200ms);  // collects what the helper printed, a sanitizer's report included
      std::cerr << "helper output:\n" << helper_->out() << helper_->err();
    }
    helper_.reset();
    routers_.clear();
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }

  // An IPv4 address is added to the lan side here; an IPv6 one ("fe80::2%dev", "::") is the
  // test's to set up.
  LanRouter& addRouter(RouterSetup wanted) {
    if (wanted.address.find(':') == std::string::npos && !wanted.addressAdded) {
      EXPECT_EQ(lan_.addRouterAddress(wanted.address), std::nullopt);
    }
    auto r = std::make_unique<LanRouter>();
    r->address = wanted.address;
    lan_.lan->run([&] {
      const bool relayed = wanted.fault != fakes::ApiFault::kNone;
      wanted.api.address = relayed ? "127.0.0.1" : wanted.address;
      wanted.api.port = relayed ? 0 : 8728;
      r->api = std::make_unique<FakeApiRouter>(wanted.api);
      if (auto err = r->api->start())
        ADD_FAILURE() << *err;
      if (relayed) {
        fakes::Made<fakes::ApiFaultProxy> relay =
            fakes::ApiFaultProxy::start({.address = wanted.address,
                                         .port = 8728,
                                         .upstreamAddress = "127.0.0.1",
                                         .upstreamPort = r->api->port(),
                                         .fault = wanted.fault,
                                         .atExchange = wanted.faultAt});
        EXPECT_EQ(relay.error, std::nullopt);
        r->relay = std::move(relay.value);
      }
      if (wanted.sshListens) {
        wanted.ssh.BindAddress = wanted.address;
        wanted.ssh.Port = 22;
        r->ssh = std::make_unique<FakeSshRouter>(wanted.ssh);
        EXPECT_TRUE(r->ssh->ok());
      }
    });
    routers_.push_back(std::move(r));
    return *routers_.back();
  }

  std::string command(const std::string& path = kSetupPath) {
    return "/tool fetch url=\"http://127.0.0.1:" + std::to_string(service_->port()) + path +
           "\" dst-path=velmora.rsc; /import velmora.rsc";
  }

  // A setup command of its own for each host, so that tries at different routers, side by side
  // or one after the other, never share one.
  std::string body(const std::string& host, const std::string& password = "secret",
                   const std::string& username = "") {
    std::string token;
    for (char c : host + kToken) {
      if (std::isalnum(static_cast<unsigned char>(c)) && token.size() < 48)
        token += c;
    }
    return bodyWith(host, command("/api/v1/public/router-setup/" + token + ".rsc"), password,
                    username);
  }

  std::string bodyWith(const std::string& host, const std::string& cmd,
                       const std::string& password = "secret", const std::string& username = "") {
    return "{\"host\":" + json(host) + ",\"username\":" + json(username) +
           ",\"password\":" + json(password) + ",\"command\":" + json(cmd) + "}";
  }

  // One request to the helper, from the pc namespace.
  RawReply exchange(const std::string& request, std::chrono::milliseconds timeout = 90s) {
    RawReply reply;
    lan_.pc->run([&] { reply = test_support::rawExchange(19792, request, timeout); });
    return reply;
  }

  RawReply configure(const std::string& payload,
                     const std::string& contentType = "application/json") {
    std::string req = "POST /api/configure HTTP/1.1\r\nHost: 127.0.0.1:19792\r\n";
    if (!contentType.empty())
      req += "Content-Type: " + contentType + "\r\n";
    req += "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" +
           payload;
    return exchange(req);
  }

  RawReply ping() {
    return exchange("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:19792\r\nConnection: close\r\n\r\n",
                    5s);
  }

  TestLan lan_;
  std::unique_ptr<fakes::FakeService> service_;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<LanRouter>> routers_;
  std::optional<Process> helper_;  // declared last: ends before the namespaces go
};

const std::string kNoZone =
    "An IPv6 link-local address (fe80::\u2026) needs this PC's network interface after a % sign, "
    "as the scan lists it. Scan again and pick the router from the list.";

const std::string kNotACommand =
    "That doesn't look like a Velmora setup command. Copy the whole line from the dashboard.";

TEST_F(ConfigureE2E, RequestChecksAndDownloadFailuresInOrder) {
  LanRouter& router = addRouter({.address = "192.0.2.10"});
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    int status;
    std::string reply;
  };
  const std::string cmd = json(command());
  const Case cases[] = {
      {"no content type", "{}", "", 415, R"({"error":"Expected a JSON request."})"},
      {"text/plain", body("192.0.2.10"), "text/plain", 415,
       R"({"error":"Expected a JSON request."})"},
      {"not JSON", "{\"host\":", "application/json", 400,
       R"({"commandUsable":true,"error":"Could not read the request."})"},
      {"host a number", "{\"host\":7,\"command\":" + cmd + "}", "application/json", 400,
       R"({"commandUsable":true,"error":"Could not read the request."})"},
      {"over 1 MiB", "{\"host\":\"" + std::string(1100000, 'a') + "\"}", "application/json", 400,
       R"({"commandUsable":true,"error":"Could not read the request."})"},
      {"null", "null", "Application/JSON; charset=UTF-8", 400,
       "{\"commandUsable\":true,\"error\":" + json(kNotACommand) + "}"},
      {"no link, no host", R"({"command":"/tool fetch url=http://x/y.rsc"})", "application/json",
       400, "{\"commandUsable\":true,\"error\":" + json(kNotACommand) + "}"},
      {"no host", "{\"command\":" + cmd + "}", "application/json", 400,
       R"({"commandUsable":true,"error":"Choose a router first."})"},
      {"download 404",
       "{\"host\":\"192.0.2.10\",\"command\":" + json(command("/missing?" + kSetupPath)) + "}",
       "application/json", 400,
       R"({"commandUsable":false,"error":"That setup link has expired or was already used. Generate a new one in Velmora.","kind":"error"})"},
      {"download 500",
       "{\"host\":\"192.0.2.10\",\"command\":" + json(command("/error?" + kSetupPath)) + "}",
       "application/json", 400,
       R"({"commandUsable":true,"error":"Velmora returned 500 when fetching the setup script.","kind":"error"})"},
      // A link-local address means nothing without this PC's interface: refused before the
      // one-time link is spent.
      {"link-local without zone", body("fe80::2"), "application/json", 400,
       "{\"commandUsable\":true,\"error\":" + json(kNoZone) + "}"},
      {"link-local, no such zone", body("fe80::2%nosuch0"), "application/json", 400,
       "{\"commandUsable\":true,\"error\":" + json(kNoZone) + "}"},
      // The brackets come off, and what is inside is judged as typed without them.
      {"bracketed host", body("[::1]"), "application/json", 400,
       "{\"commandUsable\":true,\"error\":" + json(kCannotBeRouterMessage) + "}"},
  };
  size_t downloads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply reply = configure(c.body, c.contentType);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, c.reply + "\n");
    if (c.reply.find("\"kind\"") != std::string::npos)
      downloads++;
    // Nothing is downloaded before the request has passed every check.
    EXPECT_EQ(service_->requests().size(), downloads);
  }
  EXPECT_EQ(router.api->connections(), 0);
  EXPECT_TRUE(router.ssh->connections().empty());
}

// Addresses that can never be dialled are answered before the download, in the owner's words;
// those that can be, and fail, are answered in them too: never in the system's words, which
// differ between systems and say nothing a router owner can act on.
TEST_F(ConfigureE2E, EveryFailureIsInTheOwnersWords) {
  FakeApiConfig good;
  good.password = "secret";
  LanRouter& router = addRouter({.address = "192.0.2.10", .api = good});
  const std::string onlyTheAddress =
      "Enter only the router's address, such as 192.168.88.1, without http:// or a port.";
  const std::string loopbackZone = test_support::helperUnderWine() ? "1" : "lo";
  auto nothingAnswered = [](const std::string& host) {
    return "Nothing answered at " + host +
           ". Check the address, and that this PC is connected to the router's network (cable "
           "or WiFi).";
  };
  struct Case {
    std::string host;
    std::string error;
    bool downloads;  // reached the download: checked only once the script is kept
  };
  const std::vector<Case> cases = {
      {"http://192.0.2.10", onlyTheAddress, false},
      {"192.0.2.10:8728", onlyTheAddress, false},
      {"[192.0.2.10]:8728", onlyTheAddress, false},
      {"192.0.2.300",
       "192.0.2.300 is not a possible IP address: each of its four numbers is at most 255. Check "
       "the router's address, such as 192.168.88.1.",
       false},
      {"nosuch.invalid",
       "No device called nosuch.invalid was found: this PC could not look up that name. Check "
       "the name, or enter the router's IP address, such as 192.168.88.1.",
       false},
      {"[fe80::2%nosuch0]", kNoZone, false},
      {"fe80::2%" + loopbackZone, kCannotBeRouterMessage, false},
      {"fe80::2%1", kCannotBeRouterMessage, false},
      {"192.0.2.255", kCannotBeRouterMessage, false},  // the pc's own subnet broadcast
      {"::127.0.0.1", kCannotBeRouterMessage, false},
      {"::ffff:0:127.0.0.1", kCannotBeRouterMessage, false},
      {"64:ff9b::7f00:1", kCannotBeRouterMessage, false},
      {"2002:7f00:1::1", kCannotBeRouterMessage, false},
      // On the lan's network, with no device there: no answer to the link-layer lookup.
      {"192.0.2.99", nothingAnswered("192.0.2.99"), true},
      // No network of this PC leads there: it has no IPv6 route beyond its links.
      {"2001:db8::7", nothingAnswered("2001:db8::7"), true},
  };
  const std::string cmd = command();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RawReply reply = configure(bodyWith(c.host, cmd));
    EXPECT_EQ(reply.status, 400);
    const std::string kind = c.downloads ? ",\"kind\":\"protocol\"" : "";
    EXPECT_EQ(reply.body, "{\"commandUsable\":true,\"error\":" + json(c.error) + kind + "}\n");
  }
  // The one download was kept through every failure after it.
  EXPECT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(router.api->connections(), 0);
  // Brackets around an address come off.
  EXPECT_EQ(configure(bodyWith("[192.0.2.10]", cmd)).body, "{\"ok\":true,\"via\":\"api\"}\n");
  EXPECT_EQ(service_->requests().size(), 1u);

  // The service out of reach (nothing listens on port 9 of the pc): the command still works.
  RawReply reply = configure(bodyWith(
      "192.0.2.10", "/tool fetch url=\"http://127.0.0.1:9" + kSetupPath + "\" dst-path=v.rsc"));
  EXPECT_EQ(reply.body,
            "{\"commandUsable\":true,\"error\":\"The helper could not reach Velmora at 127.0.0.1 "
            "to download the setup script. Check this PC's internet connection, then press "
            "Configure again: the setup command still works.\",\"kind\":\"error\"}\n");
}

// Every way of naming this PC is refused before the download, so the one-time link is kept and
// the password never reaches a server on this PC, here a fake router's API on every address of
// the pc namespace: its own LAN address, loopback in other spellings, names in /etc/hosts that
// lead there (Debian's own 127.0.1.1 entry among them). A name that leads to a router works.
TEST_F(ConfigureE2E, ThisPcIsNeverTheRouter) {
  std::unique_ptr<FakeApiRouter> onThisPc;
  ASSERT_TRUE(lan_.pc->run([&] {
    FakeApiConfig everywhere;
    everywhere.address = "::";  // IPv4 too
    everywhere.port = 8728;
    everywhere.password = "secret";
    onThisPc = std::make_unique<FakeApiRouter>(everywhere);
    EXPECT_EQ(onThisPc->start(), std::nullopt);
  }));
  FakeApiConfig good;
  good.password = "secret";
  LanRouter& office = addRouter({.address = "192.0.2.10", .api = good});
  const std::string refused =
      "{\"commandUsable\":true,\"error\":\"That address does not lead to a router: it points to "
      "this PC or to no "
      "device at all. Enter the IP address of the router itself, such as 192.168.88.1.\"}\n";
  std::vector<std::string> hosts = {"192.0.2.1",
                                    "::ffff:192.0.2.1",
                                    "this-pc.router.test",
                                    "loopback.router.test",
                                    "zero.router.test",
                                    "velmora-pc",
                                    "::1%1",
                                    "127.1",
                                    "localhost"};
  // Windows names a zone by its number alone: there "::1%lo" is no address and fails to
  // resolve as an unknown name does.
  if (!test_support::helperUnderWine())
    hosts.push_back("::1%lo");
  for (const std::string& host : hosts) {
    RawReply reply = configure(body(host));
    EXPECT_EQ(reply.status, 400) << host;
    EXPECT_EQ(reply.body, refused) << host;
  }
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(onThisPc->connections(), 0);

  RawReply reply = configure(body("office.router.test"));
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"api\"}\n");
  EXPECT_EQ(office.api->ran(), std::vector<std::string>{kScript});
}

// A script is run whole or not at all: up to 1 MiB it is delivered byte for byte; one byte
// more, and the download fails before any router is contacted.
TEST_F(ConfigureE2E, ScriptOverOneMiBIsRefusedWhole) {
  FakeApiConfig good;
  good.password = "secret";
  LanRouter& router = addRouter({.address = "192.0.2.10", .api = good});
  const std::string oneMiB = "/big?bytes=1048576&link=" + kSetupPath;
  const std::string oneMore = "/big?bytes=1048577&link=" + kSetupPath;
  RawReply reply = configure("{\"host\":\"192.0.2.10\",\"password\":\"secret\",\"command\":" +
                             json(command(oneMore)) + "}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            "{\"commandUsable\":false,\"error\":\"The setup script is larger than the helper "
            "accepts (1 MiB), so nothing "
            "was changed on the router.\",\"kind\":\"error\"}\n");
  EXPECT_EQ(router.api->connections(), 0);

  reply = configure("{\"host\":\"192.0.2.10\",\"password\":\"secret\",\"command\":" +
                    json(command(oneMiB)) + "}");
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"api\"}\n");
  ASSERT_EQ(router.api->ran().size(), 1u);
  EXPECT_TRUE(router.api->ran()[0] == fakes::fakeBigBody().substr(0, 1048576));
}

TEST_F(ConfigureE2E, ApiRoute) {
  FakeApiConfig trapLogin, trapRun;
  trapLogin.password = trapRun.password = "secret";
  trapLogin.trapLogin = {true, "invalid user name or password (6)"};
  trapRun.trapRun = {true, "expected end of command (line 3 column 1)"};
  FakeApiConfig good;
  good.password = "secret";
  LanRouter& ok = addRouter({.address = "192.0.2.10", .api = good});
  LanRouter& auth = addRouter({.address = "192.0.2.11", .api = trapLogin});
  LanRouter& command = addRouter({.address = "192.0.2.12", .api = trapRun});

  RawReply reply = configure(body("192.0.2.10"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"api\"}\n");
  const std::vector<Sentence> want = {
      {"/login", "=name=admin", "=password=secret"},
      {"/system/script/print", "?name=velmora-setup", "=.proplist=.id"},
      {"/system/script/add", "=name=velmora-setup", "=source=" + kScript},
      {"/system/script/run", "=number=velmora-setup"},
      {"/system/script/print", "?name=velmora-setup", "=.proplist=.id"},
      {"/system/script/remove", "=.id=*1"},
  };
  EXPECT_EQ(ok.api->received(), want);
  EXPECT_TRUE(ok.api->scripts().empty());

  reply = configure(body("192.0.2.11"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(
      reply.body,
      R"({"commandUsable":true,"error":"Wrong username or password for the router.","kind":"auth"})"
      "\n");
  reply = configure(body("192.0.2.12"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            "{\"commandUsable\":false,\"error\":\"expected end of command (line 3 column "
            "1)\",\"kind\":\"command\"}\n");
  for (LanRouter* r : {&ok, &auth, &command})
    EXPECT_TRUE(r->ssh->connections().empty()) << r->address;
}

TEST_F(ConfigureE2E, SshFallback) {
  FakeApiConfig refused, good;
  refused.refuse = true;
  good.password = "secret";
  LanRouter& viaSsh = addRouter({.address = "192.0.2.20", .api = refused});
  LanRouter& wrongPassword = addRouter({.address = "192.0.2.21",
                                        .api = good,
                                        .fault = fakes::ApiFault::kClose,
                                        .faultAt = 0,
                                        .ssh = sshWithPassword("other")});
  addRouter({.address = "192.0.2.22", .api = refused, .sshListens = false});
  LanRouter& closedAtStore = addRouter(
      {.address = "192.0.2.23", .api = good, .fault = fakes::ApiFault::kClose, .faultAt = 2});

  RawReply reply = configure(body("192.0.2.20"));
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"ssh\"}\n");
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(viaSsh.ssh->waitForEnded(1, 5s));
  EXPECT_EQ(viaSsh.ssh->connections()[0].Typed, kFolded + "\n" + "\n/quit\n");

  reply = configure(body("192.0.2.21"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"commandUsable\":true,\"error\":" +
                            json(kRestrictedFirst + " Wrong username or password for the router." +
                                 kRestrictedAdvice) +
                            ",\"kind\":\"restricted\"}\n");
  EXPECT_EQ(wrongPassword.relay->faults(), 1);

  reply = configure(body("192.0.2.22"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, kBothRefused);

  // Closed when the script was to be stored: it has not run, and it goes over SSH.
  reply = configure(body("192.0.2.23"));
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"ssh\"}\n");
  ASSERT_TRUE(closedAtStore.ssh->waitForEnded(1, 5s));
  EXPECT_EQ(closedAtStore.ssh->connections()[0].Typed, kFolded + "\n" + "\n/quit\n");
  EXPECT_TRUE(closedAtStore.api->ran().empty());
}

// Setup links work once, as the service's do. A try that failed before any of the script can
// have run keeps it, and the same command then works without a download, whatever else changed:
// the password, the router's services, the route. Once the run was sent the command is spent.
TEST_F(ConfigureE2E, AFailedTryCostsTheOwnerNothing) {
  fakes::FakeService::Options oneTime;
  oneTime.oneTimeLinks = true;
  ASSERT_TRUE(lan_.pc->run([&] { service_ = fakes::FakeService::start(oneTime); }));
  ASSERT_NE(service_, nullptr);
  FakeApiConfig good, refused, trapRun;
  good.password = trapRun.password = "secret";
  refused.refuse = true;
  trapRun.trapRun = {true, "expected end of command (line 3 column 1)"};
  auto downloads = [&](const std::string& cmd) {
    const std::vector<fakes::RecordedRequest> seen = service_->requests();
    return std::count_if(seen.begin(), seen.end(), [&](const fakes::RecordedRequest& r) {
      return cmd.find(r.target + "\"") != std::string::npos;
    });
  };
  auto commandFor = [&](char c) {
    return command("/api/v1/public/router-setup/" + std::string(48, c) + ".rsc");
  };
  const std::string ok = "{\"ok\":true,\"via\":\"api\"}\n";

  {
    SCOPED_TRACE("a wrong password, then the right one");
    addRouter({.address = "192.0.2.10", .api = good});
    const std::string cmd = commandFor('A');
    RawReply reply = configure(bodyWith("192.0.2.10", cmd, "wrong"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              R"({"commandUsable":true,"error":"Wrong username or password for the router.",)"
              R"("kind":"auth"})"
              "\n");
    EXPECT_EQ(configure(bodyWith("192.0.2.10", cmd)).body, ok);
    EXPECT_EQ(downloads(cmd), 1);
  }
  {
    SCOPED_TRACE("nothing listening, then the API turned on");
    ASSERT_EQ(lan_.addRouterAddress("192.0.2.11"), std::nullopt);
    const std::string cmd = commandFor('B');
    RawReply reply = configure(bodyWith("192.0.2.11", cmd));
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("then press Configure again.\",\"kind\":\"refused\""),
              std::string::npos)
        << reply.body;
    EXPECT_TRUE(reply.body.starts_with("{\"commandUsable\":true,")) << reply.body;
    addRouter({.address = "192.0.2.11", .api = good, .addressAdded = true});
    EXPECT_EQ(configure(bodyWith("192.0.2.11", cmd)).body, ok);
    EXPECT_EQ(downloads(cmd), 1);
  }
  {
    SCOPED_TRACE("both routes refused, then SSH on");
    addRouter({.address = "192.0.2.12", .api = refused, .sshListens = false});
    const std::string cmd = commandFor('C');
    RawReply reply = configure(bodyWith("192.0.2.12", cmd));
    EXPECT_EQ(reply.body, kBothRefused);
    std::unique_ptr<FakeSshRouter> ssh;
    lan_.lan->run([&] {
      FakeSshOptions options = sshWithPassword("secret");
      options.BindAddress = "192.0.2.12";
      options.Port = 22;
      ssh = std::make_unique<FakeSshRouter>(options);
    });
    ASSERT_TRUE(ssh->ok());
    EXPECT_EQ(configure(bodyWith("192.0.2.12", cmd)).body, "{\"ok\":true,\"via\":\"ssh\"}\n");
    ASSERT_TRUE(ssh->waitForEnded(1, 5s));
    EXPECT_EQ(ssh->connections()[0].Typed, kFolded + "\n" + "\n/quit\n");
    EXPECT_EQ(downloads(cmd), 1);
  }
  {
    SCOPED_TRACE("a run that trapped, then the same command");
    LanRouter& router = addRouter({.address = "192.0.2.13", .api = trapRun});
    const std::string cmd = commandFor('D');
    RawReply reply = configure(bodyWith("192.0.2.13", cmd));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              "{\"commandUsable\":false,\"error\":\"expected end of command (line 3 column "
              "1)\",\"kind\":\"command\"}\n");
    reply = configure(bodyWith("192.0.2.13", cmd));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              R"({"commandUsable":false,"error":"That setup link has expired or was already )"
              R"(used. Generate a new one in Velmora.","kind":"error"})"
              "\n");
    const std::vector<Sentence> received = router.api->received();
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [](const Sentence& s) { return s[0] == "/system/script/run"; }),
              1);
    EXPECT_EQ(downloads(cmd), 2);
  }
}

// While a command is being delivered, a second configure with it is refused at once: it
// neither downloads nor contacts a router, and the first one goes on.
TEST_F(ConfigureE2E, OneTryPerCommandAtATime) {
  FakeApiConfig slowLogin;
  slowLogin.password = "secret";
  slowLogin.late = {{0, 3000ms}};
  LanRouter& slow = addRouter({.address = "192.0.2.10", .api = slowLogin});
  LanRouter& other = addRouter({.address = "192.0.2.11", .api = slowLogin});
  const std::string cmd = command();
  auto first =
      std::async(std::launch::async, [&] { return configure(bodyWith(slow.address, cmd)); });
  for (int i = 0; i < 200 && slow.api->connections() == 0; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(slow.api->connections(), 1);
  RawReply second = configure(bodyWith(other.address, cmd));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body,
            R"({"commandUsable":true,"error":"A setup with this command is already running. )"
            R"(Wait for its result before you press Configure again.","kind":"busy"})"
            "\n");
  EXPECT_EQ(first.get().body, "{\"ok\":true,\"via\":\"api\"}\n");
  EXPECT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(other.api->connections(), 0);
}

// The router's console runs each typed line on its own: a failing line does not stop the ones
// after it, and the marker, the script's last line, still prints. Each real RouterOS error line
// before the marker fails the push with the router's words, as a sentence of its own and
// without the advice that opens the API; ordinary lines before the marker do not. A line in the
// code page WinBox wrote the router's names in reads as such.
TEST_F(ConfigureE2E, SshConsoleErrorBeforeTheMarkerIsAFailure) {
  FakeApiConfig refused;
  refused.refuse = true;
  LanRouter& router = addRouter({.address = "192.0.2.30", .api = refused});
  auto ranInPart = [](const std::string& line) {
    return "The setup script ran only in part on the router, which reported: \"" + line +
           "\". Check whether the router shows in the Velmora dashboard; if it does not, "
           "generate a new setup command there and paste it into the router's terminal in "
           "WinBox.";
  };
  struct Case {
    std::string printed;  // before the marker
    std::string reported;
  };
  // Each error line of RouterOS consoles, as others published them.
  std::vector<Case> cases;
  for (const char* line :
       {"syntax error (line 1 column 20)", "expected closing brace (line 660 column 82)",
        "bad command name routerboard (line 236 column 42)",
        "expected end of command (line 1 column 18)", "expected end of command (line 1 column 37)",
        "input does not match any value of value-name", "expected item id (line N column M)",
        "no such item", "failure: already have such entry"}) {
    cases.push_back({std::string(line) + "\r\n", line});
  }
  cases.push_back({"syntax error (line 1 column 7)\r\nfailure: already have such entry\r\n",
                   "syntax error (line 1 column 7)"});
  cases.push_back({"failure: B\xfcro-Router already have such entry\r\n",
                   "failure: B\u00fcro-Router already have such entry"});
  size_t connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    FakeSshOptions ssh;
    ssh.BindAddress = router.address;
    ssh.Port = 22;
    ssh.Stdout = c.printed + "Velmora tunnel is up\r\n";
    router.ssh->setOptions(ssh);
    RawReply reply = configure(body(router.address));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "{\"commandUsable\":false,\"error\":" +
                              json(kRefusedFirst + " " + ranInPart(c.reported)) +
                              ",\"kind\":\"refused\"}\n");
    ASSERT_TRUE(router.ssh->waitForEnded(++connections, 5s));
  }

  // Ordinary output before the marker: a banner, a critical log line that the router writes
  // into every open console (the API's refused login among them).
  FakeSshOptions ssh;
  ssh.BindAddress = router.address;
  ssh.Port = 22;
  ssh.Stdout =
      "\r23:17:46 echo: system,error,critical login failure for user admin from 192.0.2.1 via "
      "api \x1b[K\r\nwireguard interface added\r\nVelmora tunnel is up\r\n";
  router.ssh->setOptions(ssh);
  RawReply reply = configure(body(router.address));
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"ssh\"}\n");
}

// A router fresh from a reset, or never logged into, greets with screens that wait for an
// answer. Nothing is typed into them (the script's first line would become the new password):
// the owner is told to finish them once in WinBox or WebFig.
TEST_F(ConfigureE2E, SshFirstLoginScreensGetNothingTyped) {
  FakeApiConfig refused;
  refused.refuse = true;
  LanRouter& router = addRouter({.address = "192.0.2.31", .api = refused});
  struct Case {
    const char* screen;
    std::string greeting;
    std::string step;
  };
  const Case cases[] = {
      {"new password", "\r\nChange your password (Ctrl-C to skip)\r\n\r\nnew password> ",
       "a new password"},
      {"default configuration",
       "The following default configuration has been installed on your router:\r\n"
       "-------------------------------------------------------------------------------\r\n"
       "To remove this default configuration type \"r\" or hit any other key to continue.\r\n",
       "its default configuration"},
      {"licence question", "Do you want to see the software license? [Y/n]: ", "its licence"},
      {"no software key",
       "ROUTER HAS NO SOFTWARE KEY\n----------------------------\nYou have 21h2m to configure "
       "the router to be remotely accessible,\nand to enter the key by pasting it in a Telnet "
       "window or in Winbox.\nTurn off the device to stop the timer.\nSee www.mikrotik.com/key "
       "for more details.\n\nCurrent installation \"software ID\": 0000-0000\nPlease press "
       "\"Enter\" to continue!",
       "its licence"},
  };
  size_t connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    FakeSshOptions ssh;
    ssh.BindAddress = router.address;
    ssh.Port = 22;
    ssh.Greeting = c.greeting;
    router.ssh->setOptions(ssh);
    RawReply reply = configure(body(router.address));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(
        reply.body,
        "{\"commandUsable\":true,\"error\":" +
            json(kRefusedFirst + " The router asks for the steps of its first login (" + c.step +
                 ") before it takes commands. Log in to it once with WinBox or WebFig, "
                 "finish them, and try again. Nothing was typed into it, so the setup "
                 "command still works." +
                 kRefusedAdvice) +
            ",\"kind\":\"refused\"}\n");
    ASSERT_TRUE(router.ssh->waitForEnded(++connections, 5s));
    const fakes::FakeSshConnection seen = router.ssh->connections().back();
    EXPECT_TRUE(seen.ShellStarted);
    EXPECT_EQ(seen.Typed, "");
  }

  // A banner and the prompt are typed into as before.
  FakeSshOptions ssh;
  ssh.BindAddress = router.address;
  ssh.Port = 22;
  ssh.Greeting =
      "  MikroTik RouterOS 7.23.2 (c) 1999-2026       https://www.mikrotik.com/\r\n\r\n"
      "[admin@MikroTik] > ";
  router.ssh->setOptions(ssh);
  RawReply reply = configure(body(router.address));
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"ssh\"}\n");
  ASSERT_TRUE(router.ssh->waitForEnded(++connections, 5s));
  EXPECT_EQ(router.ssh->connections().back().Typed, kFolded + "\n" + "\n/quit\n");
}

// A trap message in the code page WinBox wrote the router's names in reads as such; one in
// UTF-8 stays as it is.
TEST_F(ConfigureE2E, ApiTrapInTheRoutersCodePageIsReadable) {
  FakeApiConfig windows1252, utf8;
  windows1252.password = utf8.password = "secret";
  windows1252.trapRun = {true, "failure: B\xfcro-Router already have such entry"};
  utf8.trapRun = {true, "failure: \u041e\u0444\u0438\u0441 already have such entry"};
  addRouter({.address = "192.0.2.32", .api = windows1252});
  addRouter({.address = "192.0.2.33", .api = utf8});
  RawReply reply = configure(body("192.0.2.32"));
  EXPECT_EQ(reply.body,
            "{\"commandUsable\":false,\"error\":\"failure: B\u00fcro-Router already have such "
            "entry\",\"kind\":\"command\"}\n");
  reply = configure(body("192.0.2.33"));
  EXPECT_EQ(reply.body,
            "{\"commandUsable\":false,\"error\":\"failure: \u041e\u0444\u0438\u0441 already "
            "have such "
            "entry\",\"kind\":\"command\"}\n");
}

// Once the request to run the script has gone out, a closed or reset connection means the
// script may have run, whole or in part: it is reported as such and never typed again over
// SSH. One router resets the connection as the run request arrives, one runs the script,
// sends some of its rows and closes.
TEST_F(ConfigureE2E, ApiConnectionLostOnceTheRunWasSent) {
  FakeApiConfig good, closesAfterRun;
  good.password = closesAfterRun.password = "secret";
  closesAfterRun.runEnd = FakeApiConfig::RunEnd::kClose;
  closesAfterRun.runRows = 3;
  LanRouter& reset = addRouter(
      {.address = "192.0.2.24", .api = good, .fault = fakes::ApiFault::kReset, .faultAt = 3});
  LanRouter& closed = addRouter({.address = "192.0.2.25", .api = closesAfterRun});
  const std::string want =
      "{\"commandUsable\":false,\"error\":" + json(routeros::kClosedWhileRunning) +
      ",\"kind\":\"protocol\"}\n";
  for (LanRouter* r : {&reset, &closed}) {
    SCOPED_TRACE(r->address);
    RawReply reply = configure(body(r->address));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, want);
    EXPECT_TRUE(r->ssh->connections().empty());
  }
  EXPECT_EQ(reset.relay->faults(), 1);
  EXPECT_TRUE(reset.api->ran().empty());
  EXPECT_EQ(closed.api->ran(), std::vector<std::string>{kScript});
}

// How a run ends, and what the router is left holding. A router that ends the session
// ("!fatal") after two rows of the run: the run was interrupted, and the script is removed on a
// new connection. A run that has not ended after 60 s: a failure of its own, and the script,
// which may still be running, is not removed and said to stay. A router that closes right after
// the run's end: the script is removed on a new connection. A router that refuses the removal:
// the script ran, and the reply says that it is still stored.
TEST_F(ConfigureE2E, RunEndingsAndTheScriptLeftBehind) {
  using RunEnd = FakeApiConfig::RunEnd;
  struct Case {
    std::string address;
    RunEnd end;
    bool trapRemove;
    int status;
    std::string body;
    size_t stored;  // scripts on the router afterwards
  };
  const std::string left =
      "The setup script may still be stored on the router as \"velmora-setup\": in WinBox open "
      "System \u2192 Scripts and remove it there.";
  const Case cases[] = {
      {"192.0.2.31", RunEnd::kFatal, false, 400,
       "{\"commandUsable\":false,\"error\":" + json(routeros::kClosedWhileRunning) +
           ",\"kind\":\"protocol\"}\n",
       0},
      {"192.0.2.32", RunEnd::kNever, false, 400,
       "{\"commandUsable\":false,\"error\":" +
           json(std::string(routeros::kStillRunning) + " " + left) + ",\"kind\":\"timeout\"}\n",
       1},
      {"192.0.2.33", RunEnd::kDoneThenClose, false, 200, "{\"ok\":true,\"via\":\"api\"}\n", 0},
      {"192.0.2.34", RunEnd::kDone, true, 200,
       "{\"ok\":true,\"via\":\"api\",\"warning\":" + json(left) + "}\n", 1},
  };
  std::vector<LanRouter*> routers;
  for (const Case& c : cases) {
    FakeApiConfig api;
    api.password = "secret";
    api.runEnd = c.end;
    api.runRows = 2;
    api.trapRemove = {c.trapRemove, "failure: not allowed"};
    routers.push_back(&addRouter({.address = c.address, .api = api}));
  }
  // Side by side: one of them waits out the run's whole minute.
  std::vector<std::future<RawReply>> replies;
  for (const Case& c : cases) {
    replies.push_back(
        std::async(std::launch::async, [this, &c] { return configure(body(c.address)); }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.address);
    RawReply reply = replies[i].get();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(routers[i]->api->ran(), std::vector<std::string>{kScript});
    EXPECT_EQ(routers[i]->api->scripts().size(), c.stored);
    EXPECT_TRUE(routers[i]->ssh->connections().empty());
  }
  // The run still going was left alone: nothing was sent after it.
  const std::vector<Sentence> sent = routers[1]->api->received();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), (Sentence{"/system/script/run", "=number=velmora-setup"}));
}

// Routers that answer the clean-up's search for a leftover script after its 10-second limit.
// That late answer is not taken for the next request's: the script is stored, run (its trap
// reported) and removed; with a leftover of the same name the refused store is reported, and
// the leftover is not run.
TEST_F(ConfigureE2E, LateAnswersAreNotTakenForTheNextRequests) {
  FakeApiConfig late, lateWithLeftover;
  for (FakeApiConfig* c : {&late, &lateWithLeftover}) {
    c->password = "secret";
    // The find (request 1) is answered late; the store (2) and the run (3) take a while, so
    // that their answers come apart from it.
    c->late = {{1, 10500ms}, {2, 300ms}, {3, 300ms}};
  }
  late.trapRun = {true, "SCRIPT FAILED"};
  lateWithLeftover.leftoverScripts = {"velmora-setup"};
  LanRouter& fresh = addRouter({.address = "192.0.2.26", .api = late});
  LanRouter& leftover = addRouter({.address = "192.0.2.27", .api = lateWithLeftover});
  auto first = std::async(std::launch::async, [&] { return configure(body(fresh.address)); });
  RawReply second = configure(body(leftover.address));
  RawReply one = first.get();
  EXPECT_EQ(one.status, 400);
  EXPECT_EQ(one.body,
            "{\"commandUsable\":false,\"error\":\"SCRIPT FAILED\",\"kind\":\"command\"}\n");
  EXPECT_TRUE(fresh.api->scripts().empty());
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body,
            "{\"commandUsable\":true,\"error\":\"failure: item with such name already "
            "exists\",\"kind\":\"command\"}\n");
  EXPECT_TRUE(leftover.api->ran().empty());
  ASSERT_EQ(leftover.api->scripts().size(), 1u);
  EXPECT_EQ(leftover.api->scripts()[0].source, "# left over");
  for (LanRouter* r : {&fresh, &leftover})
    EXPECT_TRUE(r->ssh->connections().empty()) << r->address;
}

// A real router answers a run with one empty row per command the script ran. Scripts that ran
// 20,000 and 200,000 commands have run, and the helper's memory stays where it was.
TEST_F(ConfigureE2E, LongRunRepliesKeepTheHelperSmall) {
  FakeApiConfig shorter, longer;
  shorter.password = longer.password = "secret";
  shorter.runRows = 20000;
  longer.runRows = 200000;
  addRouter({.address = "192.0.2.28", .api = shorter});
  addRouter({.address = "192.0.2.29", .api = longer});
  RawReply reply = configure(body("192.0.2.28"));
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"api\"}\n");
  [[maybe_unused]] const long afterShorter = test_support::peakResidentKiB(helper_->pid());
  reply = configure(body("192.0.2.29"));
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"api\"}\n");
  [[maybe_unused]] const long afterLonger = test_support::peakResidentKiB(helper_->pid());
  // Not measured under a sanitizer, whose runtime keeps freed memory resident on purpose, nor
  // under Wine, where the helper's memory is Wine's.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (!test_support::helperUnderWine()) {
    std::cout << "peak resident memory: " << afterShorter << " KiB after 20,000 rows, "
              << afterLonger << " KiB after 200,000\n";
    ASSERT_GT(afterShorter, 0);
    EXPECT_LT(afterLonger - afterShorter, 1024) << "KiB";
  }
#endif
}

// RouterOS's SSH server as it ships (only SHA-1 MACs, group exchange with a 1024-bit prime), with
// an ed25519 host key, and with strong-crypto: with the API refused, each takes the script over
// SSH, on the algorithms of its row.
TEST_F(ConfigureE2E, SshRouteReachesRouterOsAsItShips) {
  FakeApiConfig refused;
  refused.refuse = true;
  struct Case {
    const char* name;
    fakes::SshOffer offer;
    std::string address;
    std::string kex, cipher, mac;
  };
  const Case cases[] = {
      {"as shipped, RSA key", fakes::kRouterOsDefaultOffer, "192.0.2.20",
       "diffie-hellman-group14-sha1", "aes256-ctr", "hmac-sha1"},
      {"RouterOS 7, ed25519 key", fakes::kRouterOs7Ed25519Offer, "192.0.2.21",
       "diffie-hellman-group14-sha1", "aes256-ctr", "hmac-sha1"},
      {"strong-crypto", fakes::kRouterOsStrongCryptoOffer, "192.0.2.22",
       "diffie-hellman-group-exchange-sha256", "aes256-ctr", "hmac-sha2-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSshOptions ssh;
    ssh.Offer = c.offer;
    LanRouter& router = addRouter({.address = c.address, .api = refused, .ssh = ssh});
    RawReply reply = configure(body(c.address));
    EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"ssh\"}\n");
    ASSERT_TRUE(router.ssh->waitForEnded(1, 5s));
    const fakes::FakeSshConnection seen = router.ssh->connections()[0];
    EXPECT_EQ(seen.Typed, kFolded + "\n" + "\n/quit\n");
    EXPECT_EQ(seen.Kex, c.kex);
    EXPECT_EQ(seen.Cipher, c.cipher);
    EXPECT_EQ(seen.Mac, c.mac);
  }
}

// A stock OpenSSH server gets the algorithms libssh's own lists would give it.
TEST_F(ConfigureE2E, SshRouteReachesAStockOpenSshServer) {
  if (std::optional<std::string> why = fakes::OpenSshServer::unavailable())
    GTEST_SKIP() << *why;
  FakeApiConfig refused;
  refused.refuse = true;
  addRouter({.address = "192.0.2.20", .api = refused, .sshListens = false});
  fakes::Made<fakes::OpenSshServer> server;
  ASSERT_TRUE(lan_.lan->run([&] { server = fakes::OpenSshServer::start("192.0.2.20", 22); }));
  ASSERT_EQ(server.error, std::nullopt);

  RawReply reply =
      configure(body("192.0.2.20", fakes::OpenSshServer::kPassword, fakes::OpenSshServer::kUser));
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"ssh\"}\n") << server.value->log();
  EXPECT_EQ(server.value->typed(), kFolded + "\n" + "\n/quit\n");
  const fakes::SettledAlgorithms settled = server.value->settled();
  EXPECT_EQ(settled.Kex, "curve25519-sha256");
  EXPECT_EQ(settled.HostKey, "ssh-ed25519");
  EXPECT_EQ(settled.Cipher, "chacha20-poly1305@openssh.com");
  EXPECT_EQ(settled.Mac, "<implicit>");
}

// The host key first seen at an address holds for the helper's life: a router that later
// presents another one there is refused before any login, however often it is tried.
TEST_F(ConfigureE2E, ChangedHostKeyIsRefused) {
  FakeApiConfig refused;
  refused.refuse = true;
  LanRouter& router = addRouter({.address = "192.0.2.20", .api = refused});
  RawReply reply = configure(body("192.0.2.20"));
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"ssh\"}\n");

  router.ssh->replaceHostKey();
  const std::string refusal =
      "{\"commandUsable\":true,\"error\":" +
      json(kRefusedFirst +
           " The router's host key differs from the one recorded for 192.0.2.20:22; the "
           "connection was stopped." +
           kRefusedAdvice) +
      ",\"kind\":\"refused\"}\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    reply = configure(body("192.0.2.20"));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, refusal);
  }
  ASSERT_TRUE(router.ssh->waitForEnded(3, 5s));
  const std::vector<fakes::FakeSshConnection> seen = router.ssh->connections();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].Methods.empty());
  EXPECT_TRUE(seen[2].Methods.empty());
}

// A router that IPv4 cannot reach, configured through its link-local address on the pc's link
// to the LAN: by the API, and by SSH when the API is off. The zone as the scan writes it (the
// interface's name on Linux, its index on Windows) and as a user may type it (the index).
TEST_F(ConfigureE2E, LinkLocalRouterByApiAndBySsh) {
  ASSERT_EQ(lan_.pc->addLinkLocal(lan_.pcDevice, "fe80::1"), std::nullopt);
  for (const char* address : {"fe80::2", "fe80::3"})
    ASSERT_EQ(lan_.lan->addLinkLocal(lan_.lanDevice, address), std::nullopt);
  FakeApiConfig good, refused;
  good.password = "secret";
  refused.refuse = true;
  LanRouter& api = addRouter({.address = "fe80::2%" + lan_.lanDevice, .api = good});
  LanRouter& ssh = addRouter({.address = "fe80::3%" + lan_.lanDevice, .api = refused});

  std::vector<std::string> zones = {std::to_string(lan_.pc->interfaceIndex(lan_.pcDevice))};
  if (!test_support::helperUnderWine())
    zones.push_back(lan_.pcDevice);
  for (const std::string& zone : zones) {
    SCOPED_TRACE(zone);
    RawReply reply = configure(body("fe80::2%" + zone));
    EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"api\"}\n");
    reply = configure(body("fe80::3%" + zone));
    EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"ssh\"}\n");
  }
  EXPECT_EQ(api.api->received().size(), 6 * zones.size());
  EXPECT_TRUE(api.ssh->connections().empty());
  ASSERT_TRUE(ssh.ssh->waitForEnded(zones.size(), 5s));
  for (const fakes::FakeSshConnection& c : ssh.ssh->connections())
    EXPECT_EQ(c.Typed, kFolded + "\n" + "\n/quit\n");
}

// The host key of a router reached through its link-local address is recorded under the
// address alone: when this PC's interface to it changes (another index and name after a boot,
// another adapter), the record still holds, and a different key there is refused.
TEST_F(ConfigureE2E, LinkLocalHostKeyOutlivesTheZone) {
  fakes::VethPair second = fakes::connectVeth(*lan_.pc, "", *lan_.lan, "");
  ASSERT_EQ(second.error, std::nullopt);
  for (const std::string& device : {lan_.pcDevice, second.deviceA})
    ASSERT_EQ(lan_.pc->addLinkLocal(device, "fe80::1"), std::nullopt);
  for (const std::string& device : {lan_.lanDevice, second.deviceB})
    ASSERT_EQ(lan_.lan->addLinkLocal(device, "fe80::2"), std::nullopt);
  FakeApiConfig refused;
  refused.refuse = true;
  LanRouter& router = addRouter({.address = "::", .api = refused});  // on both links
  auto zone = [&](const std::string& device) {
    return test_support::helperUnderWine() ? std::to_string(lan_.pc->interfaceIndex(device))
                                           : device;
  };

  RawReply reply = configure(body("fe80::2%" + zone(lan_.pcDevice)));
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"ssh\"}\n");
  router.ssh->replaceHostKey();
  reply = configure(body("fe80::2%" + zone(second.deviceA)));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            "{\"commandUsable\":true,\"error\":" +
                json(kRefusedFirst +
                     " The router's host key differs from the one recorded for [fe80::2]:22; the "
                     "connection was stopped." +
                     kRefusedAdvice) +
                ",\"kind\":\"refused\"}\n");
  EXPECT_EQ(router.ssh->connections().size(), 2u);
}

// A router that refuses the API and floods its SSH shell with far more than the helper holds:
// the helper's memory stays small however long the flood lasts, and the marker after it still
// counts.
TEST_F(ConfigureE2E, FloodedShellKeepsTheHelperSmall) {
  if (test_support::helperUnderWine()) {
    GTEST_SKIP() << "Wine 8 passes every socket call through wineserver: about 3 MB/s in libssh's "
                    "polled 4 KiB reads, too slow for 200 MB within the 45-second limit";
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime keeps freed memory resident on purpose";
#endif
  FakeApiConfig refused;
  refused.refuse = true;
  FakeSshOptions flood;
  flood.Password = "secret";
  while (flood.Stdout.size() < (1 << 20))
    flood.Stdout += "/interface print detail: nothing to see here\r\n";
  flood.StdoutRepeat = 192;  // about 200 MB
  flood.Stderr = "Velmora tunnel is up\r\n";
  addRouter({.address = "192.0.2.20", .api = refused, .ssh = flood});

  RawReply reply = configure(body("192.0.2.20"));
  EXPECT_EQ(reply.body, "{\"ok\":true,\"via\":\"ssh\"}\n");
  const long peak = test_support::peakResidentKiB(helper_->pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 32 * 1024) << "KiB at the most";
}

int countEntries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir))
    n++;
  return n;
}

// The fault matrix's closes and resets on the real helper: each ends in its kind, and rounds of
// them leave the helper with the descriptors and threads it had.
TEST_F(ConfigureE2E, ClosedAndResetApiConnectionsLeaveNothingBehind) {
  struct Case {
    fakes::ApiFault fault;
    int at;
    std::string kind;  // "api" when the script ran
  };
  const Case cases[] = {
      {fakes::ApiFault::kClose, 0, "restricted"}, {fakes::ApiFault::kReset, 0, "restricted"},
      {fakes::ApiFault::kClose, 1, "restricted"}, {fakes::ApiFault::kReset, 1, "protocol"},
      {fakes::ApiFault::kClose, 2, "restricted"}, {fakes::ApiFault::kReset, 2, "restricted"},
      {fakes::ApiFault::kClose, 3, "protocol"},   {fakes::ApiFault::kReset, 3, "protocol"},
      {fakes::ApiFault::kClose, 4, "api"},        {fakes::ApiFault::kReset, 4, "api"},
      {fakes::ApiFault::kClose, 5, "api"},        {fakes::ApiFault::kReset, 5, "api"},
  };
  FakeApiConfig good;
  good.password = "secret";
  std::vector<std::string> hosts;
  for (size_t i = 0; i < std::size(cases); ++i) {
    hosts.push_back("192.0.2." + std::to_string(50 + i));
    addRouter({.address = hosts.back(),
               .api = good,
               .fault = cases[i].fault,
               .faultAt = cases[i].at,
               .sshListens = false});
  }
  // A round: every case once, four at a time. A script left on a router by an earlier round
  // adds a request, so only the first round's kinds are checked.
  auto round = [&](bool check) {
    for (size_t start = 0; start < hosts.size(); start += 4) {
      std::vector<std::future<RawReply>> batch;
      for (size_t i = start; i < std::min(start + 4, hosts.size()); ++i) {
        batch.push_back(std::async(std::launch::async,
                                   [this, host = hosts[i]] { return configure(body(host)); }));
      }
      for (size_t k = 0; k < batch.size(); ++k) {
        RawReply r = batch[k].get();
        const Case& c = cases[start + k];
        if (!check)
          continue;
        SCOPED_TRACE(std::string(fakes::apiFaultName(c.fault)) + " at request " +
                     std::to_string(c.at));
        if (c.kind == "api") {
          EXPECT_EQ(r.body, "{\"ok\":true,\"via\":\"api\"}\n");
        } else {
          EXPECT_EQ(r.status, 400);
          EXPECT_NE(r.body.find("\"kind\":\"" + c.kind + "\""), std::string::npos) << r.body;
        }
      }
    }
  };
  round(true);
  const std::string proc = "/proc/" + std::to_string(helper_->pid());
  auto fds = [&] { return countEntries(proc + "/fd"); };
  auto tasks = [&] { return countEntries(proc + "/task"); };
  // The baseline waits until the helper is quiet: request threads end just after their replies
  // are written, leaving the serving thread alone, and a connection closes once the helper has
  // read its end, so the count of descriptors holds still.
  for (int i = 0, still = 0, last = -1; i < 200 && (tasks() != 1 || still < 4); ++i) {
    int now = fds();
    still = now == last ? still + 1 : 0;
    last = now;
    std::this_thread::sleep_for(50ms);
  }
  const int fdsBefore = fds();
  const int tasksBefore = tasks();
  for (int i = 0; i < 3; ++i)
    round(false);
  // Request threads end just after their replies are written.
  for (int i = 0; i < 100 && (fds() != fdsBefore || tasks() != tasksBefore); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fds(), fdsBefore);
  EXPECT_EQ(tasks(), tasksBefore);
}

// Slow requests with the real time limits, all at once, beside quick ones: an API connect that
// times out after 8 s, a login that never gets an answer (15 s), and deliveries that succeed.
// None waits for another, and pings are answered meanwhile.
TEST_F(ConfigureE2E, ConcurrentRequestsDoNotWaitForEachOther) {
  // 192.0.2.77 swallows every packet: the pc knows a link address for it that nobody has.
  ASSERT_EQ(lan_.pc->exec({"ip", "neigh", "replace", "192.0.2.77", "lladdr", "02:00:00:00:00:77",
                           "dev", lan_.pcDevice, "nud", "permanent"}),
            0);
  FakeApiConfig good;
  good.password = "secret";
  LanRouter& stalled = addRouter(
      {.address = "192.0.2.30", .api = good, .fault = fakes::ApiFault::kStall, .faultAt = 0});
  for (int i = 0; i < 3; ++i)
    addRouter({.address = "192.0.2." + std::to_string(40 + i), .api = good});

  struct Outcome {
    RawReply reply;
    double seconds;
  };
  auto start = [&](const std::string& host) {
    return std::async(std::launch::async, [this, host] {
      auto t0 = steady_clock::now();
      RawReply r = configure(body(host));
      return Outcome{r, std::chrono::duration<double>(steady_clock::now() - t0).count()};
    });
  };
  const auto t0 = steady_clock::now();
  auto blackhole = start("192.0.2.77");
  auto stall = start("192.0.2.30");
  std::this_thread::sleep_for(300ms);  // both slow ones are under way
  std::vector<std::future<Outcome>> quick;
  for (int i = 0; i < 3; ++i)
    quick.push_back(start("192.0.2." + std::to_string(40 + i)));
  for (auto& q : quick) {
    Outcome o = q.get();
    EXPECT_EQ(o.reply.body, "{\"ok\":true,\"via\":\"api\"}\n");
  }
  // The quick ones are done while the slow ones still wait; pings are answered meanwhile.
  EXPECT_EQ(blackhole.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(stall.wait_for(0s), std::future_status::timeout);
  for (int i = 0; i < 3; ++i) {
    RawReply p = ping();
    EXPECT_EQ(p.status, 200);
    EXPECT_NE(p.body.find("\"version\""), std::string::npos);
  }

  Outcome hole = blackhole.get();
  EXPECT_EQ(hole.reply.status, 400);
  EXPECT_EQ(hole.reply.body,
            "{\"commandUsable\":true,\"error\":\"The router did not respond. Check it is powered "
            "on and you are on its "
            "WiFi.\",\"kind\":\"timeout\"}\n");
  // 8 s, and no SSH attempt after it (that would add its own 12 s).
  EXPECT_GE(hole.seconds, 7.5);
  EXPECT_LT(hole.seconds, 19.0);

  Outcome silent = stall.get();
  EXPECT_EQ(silent.reply.status, 400);
  EXPECT_EQ(silent.reply.body,
            "{\"commandUsable\":true,\"error\":\"The router stopped "
            "responding.\",\"kind\":\"timeout\"}\n");
  EXPECT_GE(silent.seconds, 14.5);
  EXPECT_TRUE(stalled.ssh->connections().empty());
  // Side by side, not one after the other.
  EXPECT_LT(std::chrono::duration<double>(steady_clock::now() - t0).count(), 15.0 + 8.0);
}

}  // namespace
}  // namespace velmora
