#include "service/setup_status.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "web/json.h"

namespace velmora {
namespace {

const std::string kToken = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7dEf0hIj3kLm6n";

boost::json::object read(const SetupStatus& status) {
  Reply w;
  handleStatus(w, Request{}, status);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  // Only the page itself reads it.
  EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "");
  return boost::json::parse(w.body).as_object();
}

std::string json(std::string_view s) {
  std::string out;
  encodeJSONString(s, out);
  return out;
}

TEST(SetupStatus, RunningThenTheLastReplyAsWritten) {
  SetupStatus status;
  EXPECT_FALSE(read(status).contains("running"));
  EXPECT_FALSE(read(status).contains("last"));

  uint64_t run = status.begin("192.0.2.10");
  status.tryRoute(run, "api");
  status.tryRoute(run, "ssh");
  boost::json::object now = read(status);
  ASSERT_TRUE(now.contains("running"));
  EXPECT_EQ(now["running"].at("host"), "192.0.2.10");
  EXPECT_EQ(now["running"].at("routes"), boost::json::parse(R"(["api","ssh"])"));
  EXPECT_GE(now["running"].at("seconds").as_int64(), 0);
  EXPECT_GT(now["running"].at("startedAt").as_int64(), 1700000000000);
  EXPECT_FALSE(now.contains("last"));

  // Members the reply gains later flow through unchanged.
  status.end(run, 400,
             R"({"commandUsable":true,"error":"Wrong password.","kind":"auth"})"
             "\n");
  boost::json::object after = read(status);
  EXPECT_FALSE(after.contains("running"));
  EXPECT_EQ(after["last"].at("status"), 400);
  EXPECT_EQ(
      after["last"].at("reply"),
      boost::json::parse(R"({"commandUsable":true,"error":"Wrong password.","kind":"auth"})"));
  EXPECT_GE(after["last"].at("endedAt").as_int64(), after["last"].at("startedAt").as_int64());
  EXPECT_EQ(after["system"].as_string().empty(), false);
  EXPECT_EQ(after["version"].as_string().starts_with("v"), true);

  // Two at once: the later one is shown while it runs, the first one's end is still recorded.
  uint64_t a = status.begin("192.0.2.1");
  uint64_t b = status.begin("192.0.2.2");
  EXPECT_EQ(read(status)["running"].at("host"), "192.0.2.2");
  status.end(b, 200, R"({"ok":true,"via":"api"})");
  EXPECT_EQ(read(status)["running"].at("host"), "192.0.2.1");
  status.end(a, 200, "not json");
  EXPECT_EQ(read(status)["last"].at("reply"), boost::json::object());
}

// A failed download names the setup link; its token would start the setup again.
TEST(SetupStatus, TakesWebAddressesOut) {
  const std::string url =
      "https://api.velmora.example/api/v1/public/router-setup/" + kToken + ".rsc?a=1&b=2";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"error":"Get \")" + url + R"(\": Could not resolve host","kind":"error"})",
       R"x({"error":"Get \"(setup link)\": Could not resolve host","kind":"error"})x"},
      {"{\"error\":" + json("at " + url) + "}", R"x({"error":"at (setup link)"})x"},
      {"HTTP://X/" + kToken + " and http://y", "(setup link) and (setup link)"},
      {R"({"ok":true})", R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withoutLinks(c.in), c.out) << c.in;
    EXPECT_EQ(withoutLinks(c.in).find(kToken), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora
