#include "service/handoff.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "service/app.h"
#include "service/build_config.h"

namespace velmora {
namespace {

const std::string kLink = "https://" + std::string(build::kApiHost) +
                          "/api/v1/public/router-setup/"
                          "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefghijkl.rsc";
const std::string kCommand = "/tool fetch url=\"" + kLink + "\" dst-path=velmora.rsc";

// The query a browser sends for `cmd`: form-encoded, spaces as "+".
std::string formEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

Request get(std::string path, std::string query = "") {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
  r.host = "127.0.0.1:19792";
  r.headers.push_back({"Host", r.host});
  return r;
}

Reply setup(PendingCommand& slot, std::string query, std::vector<HeaderField> headers = {}) {
  Request r = get("/setup", std::move(query));
  r.headers.insert(r.headers.end(), headers.begin(), headers.end());
  Reply w;
  handleSetupWith(slot, w, r);
  return w;
}

// A hand-off reply, read back by a JSON reader.
Handoff collect(PendingCommand& slot, std::string* rawBody = nullptr) {
  Reply w;
  handleHandoffWith(slot, w, get("/api/handoff"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  if (rawBody)
    *rawBody = w.body;
  boost::json::object body = boost::json::parse(w.body).as_object();
  EXPECT_EQ(body.size(), 2u) << w.body;
  return Handoff{std::string(body.at("command").as_string()), body.at("verified").as_bool()};
}

std::string handoff(PendingCommand& slot, std::string* rawBody = nullptr) {
  return collect(slot, rawBody).command;
}

TEST(FormValue, Decoding) {
  EXPECT_EQ(formValue("cmd=a+b%20c", "cmd"), "a b c");
  EXPECT_EQ(formValue("x=1&cmd=first&cmd=second", "cmd"), "first");
  EXPECT_EQ(formValue("cmd=%zz&cmd=good", "cmd"), "good");  // undecodable pair skipped
  EXPECT_EQ(formValue("c%6Dd=named", "cmd"), "named");
  EXPECT_EQ(formValue("cmd", "cmd"), "");
  EXPECT_EQ(formValue("cmd=%4", "cmd"), std::nullopt);
  EXPECT_EQ(formValue("&&other=1", "cmd"), std::nullopt);
}

TEST(Handoff, StoreThenHandOutOnce) {
  PendingCommand slot;
  EXPECT_EQ(handoff(slot), "");

  Reply w = setup(slot, "cmd=" + formEncode(kCommand));
  EXPECT_EQ(w.status, 303);
  EXPECT_EQ(w.header("Location"), "/");
  EXPECT_NE(w.body.find("href=\"/\""), std::string::npos);

  EXPECT_EQ(handoff(slot), kCommand);  // the whole line, not only the link
  EXPECT_EQ(handoff(slot), "");
}

TEST(Handoff, LaterCommandReplacesEarlier) {
  PendingCommand slot;
  std::string second = kCommand + " # second";
  EXPECT_EQ(setup(slot, "cmd=" + formEncode(kCommand)).status, 303);
  EXPECT_EQ(setup(slot, "cmd=" + formEncode(second)).status, 303);
  EXPECT_EQ(handoff(slot), second);
  EXPECT_EQ(handoff(slot), "");
}

TEST(Handoff, RefusedCommandLeavesTheSlotAlone) {
  PendingCommand slot;
  ASSERT_EQ(setup(slot, "cmd=" + formEncode(kCommand)).status, 303);
  const std::string refused[] = {
      "",
      "cmd=",
      "other=" + formEncode(kCommand),
      "cmd=" + formEncode("/tool fetch url=\"https://evil.example/x.rsc\""),
      "cmd=%zz" + formEncode(kCommand),
  };
  for (const std::string& query : refused) {
    Reply w = setup(slot, query);
    EXPECT_EQ(w.status, 400) << query;
    EXPECT_EQ(w.body, "That link did not carry a valid Velmora setup command.\n") << query;
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(handoff(slot), kCommand);
}

// Another site can load "/setup" as an image or a frame without the user seeing it; browsers
// that say what a request is for must say it is a navigation of the whole tab.
TEST(Handoff, OnlyANavigationOfTheTabHandsOver) {
  PendingCommand slot;
  std::string query = "cmd=" + formEncode(kCommand);
  EXPECT_EQ(setup(slot, query, {{"Sec-Fetch-Dest", "document"}}).status, 303);
  EXPECT_EQ(handoff(slot), kCommand);
  EXPECT_EQ(setup(slot, query).status, 303);  // a browser without fetch metadata
  EXPECT_EQ(handoff(slot), kCommand);

  ASSERT_EQ(setup(slot, "cmd=" + formEncode(kCommand + " #kept")).status, 303);
  for (const char* destination :
       {"iframe", "image", "frame", "embed", "object", "empty", "script", "Document"}) {
    Reply w = setup(slot, query, {{"Sec-Fetch-Dest", destination}});
    EXPECT_EQ(w.status, 403) << destination;
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(handoff(slot), kCommand + " #kept");
}

// "verified" tells the page whether a dashboard page sent the browser: its Origin when it sent
// one, else the origin of its Referer.
TEST(Handoff, VerifiedOnlyWhenTheDashboardSentIt) {
  const std::string web(build::kWebOrigin);
  struct Case {
    std::vector<HeaderField> headers;
    bool verified;
  } cases[] = {
      {{{"Referer", web + "/routers/new?x=1"}}, true},
      {{{"Referer", web + "/"}}, true},
      {{{"Referer", std::string(build::kStagingOrigin) + "/setup"}}, true},
      {{{"Referer", "http://localhost:3000/dashboard"}}, true},
      {{{"Referer", "http://127.0.0.1:3000"}}, true},
      {{{"Origin", web}}, true},
      {{{"Origin", web}, {"Referer", "https://evil.example/"}}, true},
      {{}, false},
      {{{"Referer", "https://evil.example/page"}}, false},
      {{{"Referer", web + ".evil.example/"}}, false},
      {{{"Referer", web + "@evil.example/"}}, false},
      {{{"Referer", web + ":8443/"}}, false},
      {{{"Referer", "http://localhost:3001/"}}, false},
      {{{"Referer", "velmora.example/"}}, false},
      {{{"Origin", "null"}, {"Referer", web + "/"}}, false},
      {{{"Origin", "https://evil.example"}, {"Referer", web + "/"}}, false},
  };
  PendingCommand slot;
  for (const Case& c : cases) {
    std::string where;
    for (const HeaderField& h : c.headers)
      where += h.name + ": " + h.value + "; ";
    ASSERT_EQ(setup(slot, "cmd=" + formEncode(kCommand), c.headers).status, 303) << where;
    Handoff got = collect(slot);
    EXPECT_EQ(got.command, kCommand) << where;
    EXPECT_EQ(got.verified, c.verified) << where;
  }
  // Nothing held: an empty command, never verified; a later unverified command replaces a
  // verified one whole.
  EXPECT_FALSE(collect(slot).verified);
  setup(slot, "cmd=" + formEncode(kCommand), {{"Referer", web + "/"}});
  setup(slot, "cmd=" + formEncode(kCommand + " #2"));
  Handoff got = collect(slot);
  EXPECT_EQ(got.command, kCommand + " #2");
  EXPECT_FALSE(got.verified);
}

TEST(Handoff, MarkupCharactersAreEscaped) {
  PendingCommand slot;
  std::string command = kCommand + " <b>&amp;</b>";
  ASSERT_EQ(setup(slot, "cmd=" + formEncode(command)).status, 303);
  std::string body;
  EXPECT_EQ(handoff(slot, &body), command);
  EXPECT_EQ(body.find_first_of("<>&"), std::string::npos) << body;
  EXPECT_NE(body.find("\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"), std::string::npos) << body;
}

TEST(Handoff, RacingCollectorsGetEachCommandOnce) {
  PendingCommand slot;
  for (int i = 0; i < 100; ++i) {
    std::string command = kCommand + " #" + std::to_string(i);
    ASSERT_EQ(setup(slot, "cmd=" + formEncode(command)).status, 303);
    std::atomic<bool> go{false};
    std::string got[2];
    std::thread a([&] {
      while (!go)
        std::this_thread::yield();
      got[0] = handoff(slot);
    });
    std::thread b([&] {
      while (!go)
        std::this_thread::yield();
      got[1] = handoff(slot);
    });
    go = true;
    a.join();
    b.join();
    EXPECT_EQ((got[0] == command) + (got[1] == command), 1) << i;
    EXPECT_TRUE(got[0].empty() || got[1].empty()) << i;
  }
}

TEST(Handoff, StoresAndCollectsRunningTogether) {
  PendingCommand slot;
  constexpr int kCommands = 2000;
  std::atomic<bool> done{false};
  std::vector<std::string> taken[2];
  auto collect = [&](std::vector<std::string>& into) {
    for (;;) {
      bool finished = done;
      std::string c = handoff(slot);
      if (!c.empty())
        into.push_back(c);
      if (finished && c.empty())
        return;
    }
  };
  std::thread a(collect, std::ref(taken[0]));
  std::thread b(collect, std::ref(taken[1]));
  for (int i = 0; i < kCommands; ++i)
    setup(slot, "cmd=" + formEncode(kCommand + " #" + std::to_string(i)));
  done = true;
  a.join();
  b.join();
  std::set<std::string> seen;
  for (auto& list : taken) {
    for (auto& c : list)
      EXPECT_TRUE(seen.insert(c).second) << "handed out twice: " << c;
  }
  // The last command stored can never be overwritten, so somebody collected it.
  EXPECT_EQ(seen.count(kCommand + " #" + std::to_string(kCommands - 1)), 1u);
}

TEST(Handoff, RouteTableUsesTheProcessSlot) {
  KeptScripts kept;
  RouteTable routes = buildRouteTable(kept);
  pendingCommand().take();

  Request post = get("/setup", "cmd=" + formEncode(kCommand));
  post.method = "POST";
  Reply w;
  routes.match(post.method, post.path)->serve(w, post);
  EXPECT_EQ(w.status, 404);

  Request r = get("/setup", "cmd=" + formEncode(kCommand));
  r.headers.push_back({"Sec-Fetch-Dest", "iframe"});
  w = Reply();
  routes.match(r.method, r.path)->serve(w, r);
  EXPECT_EQ(w.status, 403);

  r.headers.back() = {"Sec-Fetch-Dest", "document"};
  w = Reply();
  routes.match(r.method, r.path)->serve(w, r);
  EXPECT_EQ(w.status, 303);

  Request h = get("/api/handoff");
  w = Reply();
  routes.match(h.method, h.path)->serve(w, h);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(std::string(boost::json::parse(w.body).at("command").as_string()), kCommand);
}

}  // namespace
}  // namespace velmora
