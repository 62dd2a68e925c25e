/*
 * Tests the path helpers and the route table's choice of handler without a server; the decoding
 * cases cover percentDecode, whose results are the decoded paths that match expects.
 */
#include "web/routes.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(RoutesTest, CleanPath) {
  // For "/a/b/..//", a and b are kept, ".." drops b, the empty segment is skipped, and the final
  // slash is put back: "/a/".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/", "/"},
               {"", "/"},
               {"/api/ping", "/api/ping"},
               {"/api//ping", "/api/ping"},
               {"/api/./ping", "/api/ping"},
               {"/api/x/../ping", "/api/ping"},
               {"/../..", "/"},
               {"/api/ping/", "/api/ping/"},
               {"//", "/"},
               {"/a/b/..//", "/a/"}};
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
    // The front redirects exactly the paths that this says are not clean.
    EXPECT_EQ(isCleanPath(c.in), std::string(c.in) == c.out) << c.in;
  }
}

TEST(RoutesTest, MatchingRules) {
  RouteTable t;
  // Each handler writes its own name into the body, which is how the loop below tells which route
  // was chosen.
  auto named = [](std::string name) -> Handler {
    return [name](Reply& w, const Request&) { w.body = name; };
  };
  // Registered first on purpose of order: the later, more exact entries must still win over it.
  t.handle("/", named("page"));
  t.handle("POST /api/configure", named("configure"));
  t.handle("/api/ping", named("ping"));
  t.handle("GET /setup", named("setup"));
  // A known path with the wrong method, such as GET on /api/configure, falls back to "/" and
  // reaches the page handler.
  struct Case {
    const char* method;
    const char* path;
    const char* handler;
  } cases[] = {{"POST", "/api/configure", "configure"},
               {"GET", "/api/configure", "page"},
               {"OPTIONS", "/api/ping", "ping"},
               {"GET", "/setup", "setup"},
               {"HEAD", "/setup", "setup"},
               {"POST", "/setup", "page"},
               {"GET", "/anything", "page"},
               {"DELETE", "/", "page"}};
  for (const Case& c : cases) {
    const Route* r = t.match(c.method, c.path);
    ASSERT_NE(r, nullptr);
    Reply w;
    r->handler(w, Request{});
    EXPECT_EQ(w.body, c.handler) << c.method << " " << c.path;
  }
}

TEST(RoutesTest, PathEscapes) {
  EXPECT_EQ(percentDecode("/api/%70ing", false), "/api/ping");
  EXPECT_EQ(percentDecode("/a%2Fb", false), "/a/b");
  EXPECT_EQ(percentDecode("/bad%", false), std::nullopt);
  EXPECT_EQ(percentDecode("/bad%4", false), std::nullopt);
  EXPECT_EQ(percentDecode("/bad%zz", false), std::nullopt);
  // The flag turns "+" into a space, but an escaped plus, %2B, still decodes to "+".
  EXPECT_EQ(percentDecode("a+b%2B", true), "a b+");
  EXPECT_EQ(percentDecode("a+b", false), "a+b");
  // Escaping works byte by byte, so the two-byte character becomes two escapes; "?" is escaped as
  // it would otherwise start a query.
  EXPECT_EQ(escapePath("/a b/\xc3\xa9?"), "/a%20b/%C3%A9%3F");
}

}  // namespace
}  // namespace velmora
