// The HTTP face of the helper, driven through the real front on a real socket.
#include "web/front.h"

#include <gtest/gtest.h>

#include <thread>

#include "raw_http.h"
#include "service/app.h"
#include "service/build_config.h"
#include "web/page.h"

namespace velmora {
namespace {

using test_support::rawBytes;
using test_support::rawExchange;
using test_support::RawReply;

// The whole reply body, line feed included: 44 bytes, the number the HEAD check in
// PingAnswersEveryMethodWithItsIdentity expects as Content-Length. A change to the version text
// here must keep the two in step.
constexpr char kPingBody[] = "{\"app\":\"velmora-helper\",\"version\":\"v0.5.5\"}\n";

// One front for the whole program, serving the helper's real route table; it runs until the
// test program ends, as the helper's own front does.
class FrontTest : public ::testing::Test {
 protected:
  // Runs before the suite's first test, and again on each round when GoogleTest repeats the tests.
  // The check of `port_` makes later rounds reuse the running front instead of starting a second
  // serving thread on it.
  static void SetUpTestSuite() {
    if (port_ != 0)
      return;
    // Never destroyed: the serving thread still runs while the program's statics go away.
    static RouteTable* routes = new RouteTable(buildRouteTable(*new KeptScripts));
    // Port 0 lets the system pick a free port, so the tests can't collide with a helper already
    // running on this machine. The real number is read back from the front below.
    static ListenResult listening = HttpFront::listen(0);
    // A failed listen returns from here with `port_` still 0, before the null or unusable front
    // could be touched.
    ASSERT_FALSE(listening.error) << *listening.error;
    static HttpFront* front = listening.front.release();
    port_ = front->port();
    // The lambda captures nothing because both pointers are function statics. Since the thread is
    // detached and nothing joins it, whatever it uses has to live until the process ends.
    std::thread([] { front->serve(*routes); }).detach();
  }

  // Sends one request and returns the parsed reply. `host` goes into the header exactly as given,
  // even when empty or malformed. `extra` must be whole header lines, each ending in CR LF,
  // because the blank line that ends the head follows it directly.
  static RawReply get(const std::string& method, const std::string& target, const std::string& host,
                      const std::string& extra = "") {
    return rawExchange(port_, method + " " + target + " HTTP/1.1\r\nHost: " + host +
                                  "\r\nConnection: close\r\n" + extra + "\r\n");
  }

  // 0 until the front is listening; every request in this suite goes to this port.
  static uint16_t port_;
};

uint16_t FrontTest::port_ = 0;

// Only the name in front of the port decides: an empty port ("localhost:") or one that isn't a
// number ("localhost:x") passes too. The IPv6 loopback address is accepted with and without its
// brackets.
TEST_F(FrontTest, LoopbackNamesPassTheGuard) {
  for (const char* host : {"127.0.0.1:19792", "localhost:19792", "[::1]:19792", "127.0.0.1",
                           "localhost", "[::1]", "::1", "127.0.0.1:", "localhost:", "[::1]:",
                           "127.0.0.1:abc", "localhost:x", "[::1]:port"}) {
    RawReply r = get("GET", "/api/ping", host);
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.body, kPingBody) << host;
  }
}

// The name has to match exactly, so other letter case, a trailing dot, another 127.x address or a
// loopback name used as a prefix all fail. The targets include "/favicon.ico", which no route
// serves: getting 421 there rather than 404 shows that the guard runs before routing.
TEST_F(FrontTest, OtherHostsGet421) {
  for (const char* host :
       {"", "LOCALHOST:19792", "Localhost", "127.0.0.2:19792", "localhost.", "evil.example",
        "localhost.evil.example:19792", "[::2]:19792", "127.0.0.1.nip.example"}) {
    for (const char* target : {"/", "/api/ping", "/favicon.ico", "/api/configure", "/api/status"}) {
      RawReply r = get("GET", target, host);
      EXPECT_EQ(r.status, 421) << host << " " << target;
      EXPECT_EQ(r.body, "Unrecognised host.\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(FrontTest, PageAtRootOnly) {
  RawReply r = get("GET", "/", "127.0.0.1:19792");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, setupPage());
  // No other site may show the page inside a frame of its own.
  EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  // The query takes no part in choosing the route, and the next line shows that the method doesn't
  // either.
  EXPECT_EQ(get("GET", "/?cmd=x&y", "localhost").body, setupPage());
  EXPECT_EQ(get("POST", "/", "localhost").status, 200);

  RawReply head = get("HEAD", "/", "localhost");
  EXPECT_EQ(head.status, 200);
  // A HEAD reply announces the size the page would have had, the same as for GET.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(setupPage().size()));
}

// A path that exists under another method gives the same answer as one that doesn't exist at all,
// so a caller can't tell the two apart. Matching is exact: "/api/ping/" with its trailing slash is
// not "/api/ping".
TEST_F(FrontTest, UnknownPathsAndWrongMethodsGet404Not405) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"GET", "/favicon.ico"},   {"GET", "/api/ping/"}, {"GET", "/api/configure"},
               {"GET", "/api/discover"},  {"POST", "/setup"},    {"DELETE", "/api/handoff"},
               {"PUT", "/api/configure"}, {"GET", "/api"},       {"GET", "/setup/x"},
               {"POST", "/api/status"}};
  for (const Case& c : cases) {
    RawReply r = get(c.method, c.target, "127.0.0.1:19792");
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Cleaning folds double slashes and resolves "." and ".." while leaving the query untouched. A
// trailing slash survives, so "/api/ping/./" becomes "/api/ping/". Even a foreign host gets the
// 301, which gives away nothing, as Location holds only a path; following it leads to the guard.
TEST_F(FrontTest, UncleanPathsAreRedirectedBeforeTheGuard) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {{"/api//ping", "/api/ping"},
               {"/api/./ping?x=1&y", "/api/ping?x=1&y"},
               {"/api/x/../ping", "/api/ping"},
               {"//", "/"},
               {"/api/ping/./", "/api/ping/"}};
  for (const Case& c : cases) {
    for (const char* host : {"127.0.0.1:19792", "evil.example"}) {
      RawReply r = get("GET", c.target, host);
      EXPECT_EQ(r.status, 301) << c.target << " " << host;
      EXPECT_EQ(r.header("Location"), c.location) << c.target;
    }
  }
}

// With an absolute-form target the URL's authority replaces the Host header in both directions: a
// good one rescues a bad header, and a bad one spoils a good header.
TEST_F(FrontTest, HostOfAnAbsoluteTargetCounts) {
  EXPECT_EQ(get("GET", "http://localhost:19792/api/ping", "evil.example").status, 200);
  EXPECT_EQ(get("GET", "http://evil.example/api/ping", "127.0.0.1").status, 421);
}

TEST_F(FrontTest, Http10WithoutHostIsRefused) {
  RawReply r = rawExchange(port_, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 421);
  EXPECT_EQ(r.body, "Unrecognised host.\n");
}

TEST_F(FrontTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string one = "GET /api/ping HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // After a request with a body the front gives up the buffer that held it, keeping only what
  // the client already sent of the next request.
  std::string withBody =
      "POST /api/ping HTTP/1.1\r\nHost: localhost\r\nContent-Length: 700\r\n\r\n" +
      std::string(700, 'b');
  // All three requests go out in a single write, so the later ones may already sit in the front's
  // buffer while the first is handled. Only the last asks to close, which ends the read before the
  // five seconds run out.
  std::string bytes = rawBytes(port_,
                               withBody + one +
                                   "GET /api/ping HTTP/1.1\r\nHost: localhost\r\n"
                                   "Connection: close\r\n\r\n",
                               std::chrono::seconds(5), /*untilClose=*/true);
  size_t count = 0;
  for (size_t at = bytes.find(kPingBody); at != std::string::npos;
       at = bytes.find(kPingBody, at + 1)) {
    ++count;
  }
  // One ping body for each request: losing bytes that followed the 700-byte body would leave fewer
  // than three.
  EXPECT_EQ(count, 3u);
}

TEST_F(FrontTest, PingAnswersEveryMethodWithItsIdentity) {
  for (const char* method : {"GET", "POST", "PUT"}) {
    RawReply r = get(method, "/api/ping", "127.0.0.1:19792");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, kPingBody);
    EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin"));
  }
  RawReply head = get("HEAD", "/api/ping", "localhost");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "44");
  EXPECT_EQ(head.body, "");
}

// The origin is compared as exact text: another port, a trailing slash or an upper-case scheme is
// enough to miss. A missed origin still gets 200 and the body, just without the headers, and it is
// the browser that then keeps the reply from the calling page.
TEST_F(FrontTest, PingCrossOriginHeadersOnlyForTheDashboard) {
  for (std::string_view origin :
       {std::string_view("http://localhost:3000"), std::string_view("http://127.0.0.1:3000"),
        build::kWebOrigin, build::kWwwOrigin, build::kStagingOrigin}) {
    RawReply r =
        get("GET", "/api/ping", "127.0.0.1:19792", "Origin: " + std::string(origin) + "\r\n");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(r.header("Vary"), "Origin");
    EXPECT_EQ(r.body, kPingBody);
  }
  for (const char* origin :
       {"http://localhost:3001", "http://localhost:3000/", "HTTP://localhost:3000", "null"}) {
    RawReply r =
        get("GET", "/api/ping", "127.0.0.1:19792", std::string("Origin: ") + origin + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin")) << origin;
    EXPECT_FALSE(r.hasHeader("Vary")) << origin;
    EXPECT_EQ(r.body, kPingBody);
  }
}

// The status and the method and private-network headers are the same for any origin; only
// Access-Control-Allow-Origin and Vary depend on it. Without the former a browser treats the
// preflight as failed.
TEST_F(FrontTest, PreflightAllowsThePrivateNetwork) {
  RawReply allowed =
      get("OPTIONS", "/api/ping", "127.0.0.1:19792", "Origin: http://127.0.0.1:3000\r\n");
  EXPECT_EQ(allowed.status, 204);
  EXPECT_EQ(allowed.body, "");
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://127.0.0.1:3000");
  EXPECT_EQ(allowed.header("Vary"), "Origin");
  EXPECT_EQ(allowed.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(allowed.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_FALSE(allowed.hasHeader("Access-Control-Allow-Headers"));
  EXPECT_FALSE(allowed.hasHeader("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(allowed.hasHeader("Access-Control-Max-Age"));

  RawReply other =
      get("OPTIONS", "/api/ping", "127.0.0.1:19792", "Origin: https://evil.example\r\n");
  EXPECT_EQ(other.status, 204);
  EXPECT_FALSE(other.hasHeader("Access-Control-Allow-Origin"));
  EXPECT_FALSE(other.hasHeader("Vary"));
  EXPECT_EQ(other.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(other.header("Access-Control-Allow-Private-Network"), "true");

  // The guard judges the Host, so an allowed Origin doesn't help a request that came under a
  // foreign name, and the 421 carries no cross-origin headers.
  RawReply rebound =
      get("OPTIONS", "/api/ping", "evil.example:19792", "Origin: http://localhost:3000\r\n");
  EXPECT_EQ(rebound.status, 421);
  EXPECT_FALSE(rebound.hasHeader("Access-Control-Allow-Origin"));
  EXPECT_FALSE(rebound.hasHeader("Access-Control-Allow-Private-Network"));
}

// Hostile or broken clients get an error or nothing, and never hold up anyone else.
TEST_F(FrontTest, BadInputNeitherCrashesNorStalls) {
  // Half a request that never finishes, left open for the whole test.
  std::thread halfOpen(
      [] { rawBytes(port_, "GET /api/ping HTTP/1.1\r\nHost: loc", std::chrono::seconds(3)); });

  EXPECT_EQ(rawExchange(port_, "GARBAGE\r\n\r\n").status, 400);
  EXPECT_EQ(rawExchange(port_, "GET / HTTP/9.9\r\n\r\n").status, 400);
  EXPECT_EQ(rawExchange(port_, "GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 400);
  EXPECT_EQ(rawExchange(port_, "GET * HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 400);
  std::string huge =
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n";
  EXPECT_EQ(rawExchange(port_, huge).status, 431);
  std::string binary(4096, '\0');
  // Multiplying by 7, an odd number, walks through all 256 byte values before repeating: 0, 7, 14
  // and so on, wrapping at 256. The 4096 bytes hold that cycle 16 times.
  for (size_t i = 0; i < binary.size(); ++i)
    binary[i] = static_cast<char>(i * 7);
  // The answer is ignored, since garbage may get an error or nothing. What counts is that the ping
  // further down still works.
  rawBytes(port_, binary, std::chrono::milliseconds(500));
  // A body over the front's limit is cut off: the reply still comes, and the connection ends.
  std::string bigBody =
      "POST /api/ping HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000000\r\n\r\n";
  // Only the head is sent, with none of the 5000000 bytes it announces, so the reply must not
  // depend on the body arriving.
  EXPECT_EQ(rawExchange(port_, bigBody).status, 200);

  EXPECT_EQ(get("GET", "/api/ping", "localhost").body, kPingBody);
  // Must be reached on every path: destroying a thread that was not joined ends the program. That
  // is why the checks above use EXPECT, which carries on after a failure, and not ASSERT, which
  // would return early.
  halfOpen.join();
}

// A body over the front's limit is not read into memory, but the client that sends it all still
// gets its reply whole rather than a reset connection.
TEST_F(FrontTest, OversizedBodyStillGetsItsReply) {
  std::string body(3 * 1024 * 1024, 'x');
  RawReply r = rawExchange(port_, "POST /api/ping HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPingBody);
  // The request didn't ask for this; the front closes by itself after a body it did not keep
  // whole.
  EXPECT_EQ(r.header("Connection"), "close");
}

}  // namespace
}  // namespace velmora
