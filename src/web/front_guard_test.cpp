// What other web sites and floods of slow requests can make the helper do, and what a configure
// leaves behind in memory: tried through the real front on a real socket.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

#include "platform/secure_zero.h"
#include "raw_http.h"
#include "service/app.h"
#include "service/build_config.h"
#include "service/ping.h"
#include "web/front.h"
#include "web/json.h"
#include "web/local_only.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::rawBytes;
using test_support::rawExchange;
using test_support::RawReply;

constexpr char kCrossSite[] = "{\"error\":\"Requests from other web sites are not allowed.\"}\n";
constexpr char kBusy[] =
    "{\"error\":\"The helper is busy with other requests. Try again in a moment.\"}\n";

// Starts a front on a port the system picks, serving `routes` until the program ends.
uint16_t serveForever(const RouteTable* routes) {
  ListenResult listening = HttpFront::listen(0);
  EXPECT_FALSE(listening.error) << *listening.error;
  if (listening.error)
    return 0;
  HttpFront* front = listening.front.release();  // never destroyed
  std::thread([front, routes] { front->serve(*routes); }).detach();
  return front->port();
}

std::string post(const std::string& path, const std::string& origin,
                 const std::string& host = "127.0.0.1") {
  return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" +
         (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "Content-Length: 0\r\n\r\n";
}

// A stand-in for the scan and the configure: counts the requests that reach it and answers
// each only once the gate is open.
class Gate {
 public:
  void handle(Reply& w) {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    writeJSON(w, 200, JsonMap{{"ok", true}});
  }

  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }

  bool waitUntilEntered(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
  }

  void setOpen(bool open) {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = open;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = true;
};

// The helper's guard and front, with the stand-in behind both blocking routes.
class GuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (port_ != 0)
      return;
    gate_ = new Gate;  // never destroyed, like the front
    static RouteTable* routes = [] {
      auto* t = new RouteTable;
      Handler stand_in = [](Reply& w, const Request&) { gate_->handle(w); };
      t->handle("POST /api/discover", localOnly(stand_in, Acts::kYes), /*blocking=*/true);
      t->handle("POST /api/configure", localOnly(stand_in, Acts::kYes), /*blocking=*/true);
      t->handle("/api/ping", localOnly(handlePing));
      return t;
    }();
    port_ = serveForever(routes);
  }

  static uint16_t port_;
  static Gate* gate_;
};

uint16_t GuardTest::port_ = 0;
Gate* GuardTest::gate_ = nullptr;

TEST_F(GuardTest, OtherSitesCannotPostButTheHelpersOwnPageCan) {
  const std::string port = std::to_string(port_);
  const std::string own[] = {"http://127.0.0.1:" + port, "http://localhost:" + port, ""};
  for (const std::string& origin : own) {
    int before = gate_->entered();
    RawReply r = rawExchange(port_, post("/api/discover", origin));
    EXPECT_EQ(r.status, 200) << origin;
    EXPECT_EQ(gate_->entered(), before + 1) << origin;
  }

  const std::string other[] = {"https://evil.example",
                               "null",
                               "http://127.0.0.1:" + std::to_string(port_ + 1),
                               "http://127.0.0.1",
                               "http://localhost:" + port + "/",
                               "https://127.0.0.1:" + port,
                               "http://[::1]:" + port,
                               "http://127.0.0.1:0" + port,
                               "http://127.0.0.1:" + port + "0",
                               "http://LOCALHOST:" + port,
                               std::string(build::kWebOrigin)};
  for (const std::string& origin : other) {
    for (const char* path : {"/api/discover", "/api/configure"}) {
      int before = gate_->entered();
      std::string bytes = rawBytes(port_, post(path, origin));
      EXPECT_EQ(bytes.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << origin << " " << bytes;
      RawReply r = test_support::parseReply(bytes);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, kCrossSite);
      EXPECT_EQ(gate_->entered(), before) << origin << " reached " << path;
    }
  }

  // The Host guard still comes first, and requests that only read are not refused: the
  // dashboard's ping is a GET from another origin.
  EXPECT_EQ(
      rawExchange(port_, post("/api/discover", "https://evil.example", "evil.example")).status,
      421);
  RawReply ping = rawExchange(port_,
                              "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Origin: http://localhost:3000\r\n\r\n");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.header("Access-Control-Allow-Origin"), "http://localhost:3000");
}

TEST_F(GuardTest, BlockingHandlersRunAtMostEightAtOnce) {
  const int before = gate_->entered();
  gate_->setOpen(false);
  struct Reopen {
    Gate* gate;
    ~Reopen() { gate->setOpen(true); }  // also when an assertion below fails
  } reopen{gate_};

  std::vector<int> statuses(HttpFront::kBlockingLimit);
  std::vector<std::thread> held;
  for (int i = 0; i < HttpFront::kBlockingLimit; ++i) {
    held.emplace_back([&, i] {
      const char* path = i % 2 ? "/api/configure" : "/api/discover";
      statuses[i] = rawExchange(port_, post(path, ""), 20s).status;
    });
  }
  ASSERT_TRUE(gate_->waitUntilEntered(before + HttpFront::kBlockingLimit));

  for (const char* path : {"/api/discover", "/api/configure"}) {
    auto start = std::chrono::steady_clock::now();
    std::string bytes = rawBytes(port_, post(path, ""));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(bytes.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << bytes;
    RawReply r = test_support::parseReply(bytes);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, kBusy);
  }
  // Quick routes do not count against the bound, and the guard answers before any slot is
  // needed: refused requests neither wait for one nor are told that the helper is busy.
  EXPECT_EQ(rawExchange(port_, "GET /api/ping HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
  EXPECT_EQ(rawExchange(port_, post("/api/configure", "https://evil.example")).status, 403);
  EXPECT_EQ(rawExchange(port_, post("/api/discover", "", "evil.example")).status, 421);
  EXPECT_EQ(gate_->entered(), before + HttpFront::kBlockingLimit);

  gate_->setOpen(true);
  for (std::thread& t : held)
    t.join();
  for (int status : statuses)
    EXPECT_EQ(status, 200);
  // Every slot was given back.
  for (int i = 0; i < HttpFront::kBlockingLimit + 1; ++i)
    EXPECT_EQ(rawExchange(port_, post("/api/discover", "")).status, 200);
}

// The helper's real routes. A scan must never run in the machine's own network, so this runs
// only in a namespace of its own: were the guard missing, the scan would start here.
TEST(RealRoutes, ACrossSiteScanIsRefusedBeforeItStarts) {
  if (std::getenv("VELMORA_IN_NETNS") == nullptr)
    GTEST_SKIP() << "runs only in a network namespace of its own (tests/e2e/in-netns)";
  static const RouteTable kRoutes = buildRouteTable(*new KeptScripts);
  uint16_t port = serveForever(&kRoutes);
  auto start = std::chrono::steady_clock::now();
  RawReply r = rawExchange(port, post("/api/discover", "https://evil.example"), 10s);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kCrossSite);
  // A scan listens for 4 seconds before it answers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The page's own configure still reaches its handler, which wants JSON.
  EXPECT_EQ(
      rawExchange(port, post("/api/configure", "http://localhost:" + std::to_string(port))).status,
      415);
}

TEST(Wipe, ZeroesAllTheStorageAndKeepsIt) {
  std::string s(100, 'x');
  s.resize(10);  // the rest of the 100 still lies in the storage
  const char* storage = s.data();
  const size_t capacity = s.capacity();
  wipe(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), storage);
  for (size_t i = 0; i < capacity; ++i)
    ASSERT_EQ(storage[i], '\0') << i;
}

#if defined(__linux__)
constexpr unsigned char kMask = 0x5a;

// How many times the unmasked `masked` (each byte xor kMask) lies in this process's writable
// memory. The search holds no plain copy of what it looks for.
size_t countInMemory(const std::vector<unsigned char>& masked) {
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string span, perms, offset, device, inode, name;
      fields >> span >> perms >> offset >> device >> inode >> name;
      if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w' || name == "[vvar]" ||
          name == "[vsyscall]") {
        continue;
      }
      size_t dash = span.find('-');
      ranges.emplace_back(std::stoull(span.substr(0, dash), nullptr, 16),
                          std::stoull(span.substr(dash + 1), nullptr, 16));
    }
  }
  int mem = open("/proc/self/mem", O_RDONLY);
  EXPECT_GE(mem, 0);
  constexpr size_t kStep = 1 << 20;
  std::vector<unsigned char> chunk(kStep + masked.size());
  size_t found = 0;
  for (auto [begin, end] : ranges) {
    for (uintptr_t at = begin; at < end; at += kStep) {
      size_t want = std::min<uintptr_t>(chunk.size(), end - at);
      ssize_t n = pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (n < static_cast<ssize_t>(masked.size()))
        continue;
      size_t starts = std::min<size_t>(kStep, static_cast<size_t>(n) - masked.size() + 1);
      for (size_t i = 0; i < starts; ++i) {
        size_t j = 0;
        while (j < masked.size() && (chunk[i + j] ^ kMask) == masked[j])
          ++j;
        found += j == masked.size();
      }
    }
  }
  close(mem);
  return found;
}

// Sends `request` on a new connection to 127.0.0.1:`port` and reads its reply, leaving the
// connection open as a browser does. Returns the socket; -1 on failure.
int exchangeKeepingOpen(uint16_t port, const std::string& request, std::string* reply) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    return -1;
  }
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  char buf[4096];
  while (!test_support::replyComplete(*reply, false)) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0)
      break;
    reply->append(buf, static_cast<size_t>(n));
  }
  return fd;
}

// A configure's password is gone from the helper's memory once the request has been answered:
// from the connection's buffer, the body and the decoded fields, freed or not, while the
// browser keeps the connection open for its next request.
TEST(Wipe, NoCopyOfTheRouterPasswordOutlivesTheConfigure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer keeps freed blocks aside and maps terabytes of shadow memory";
#endif
  static const RouteTable kRoutes = buildRouteTable(*new KeptScripts);
  uint16_t port = serveForever(&kRoutes);

  // A random password, held only masked; it goes into the request as it is written.
  std::mt19937 random(std::random_device{}());
  std::vector<unsigned char> password(48);
  for (unsigned char& c : password)
    c = static_cast<unsigned char>('a' + random() % 26) ^ kMask;

  // The command holds no setup link, so the request fails after decoding and contacts nobody.
  const std::string head =
      "POST /api/configure HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string before = "{\"host\":\"192.0.2.1\",\"username\":\"\",\"password\":\"";
  const std::string after = "\",\"command\":\"no command here\"}";
  std::string request;
  request.reserve(head.size() + 64 + before.size() + password.size() + after.size());
  request += head;
  request += "Content-Length: " + std::to_string(before.size() + password.size() + after.size()) +
             "\r\n\r\n";
  request += before;
  for (unsigned char c : password)
    request += static_cast<char>(c ^ kMask);
  request += after;
  std::string reply;
  int connection = exchangeKeepingOpen(port, request, &reply);
  wipe(request);
  ASSERT_GE(connection, 0);
  ASSERT_EQ(test_support::parseReply(reply).status, 400) << reply;

  // A freed block's first bytes are taken by the allocator's own records; the rest of the
  // password is what stays readable there.
  std::vector<unsigned char> tail(password.begin() + 16, password.end());
  EXPECT_EQ(countInMemory(tail), 0u);
  close(connection);
}
#endif

}  // namespace
}  // namespace velmora
