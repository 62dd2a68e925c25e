// Clients on this PC that are slow, greedy or speak for another web site, against the real
// helper binary: none of them may keep the page's own requests from being answered, and none
// may smuggle a request past the front. Each test runs in a network namespace of its own (see
// in-netns); with VELMORA_HELPER naming velmora-helper.exe they test the Windows program under
// Wine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "raw_http.h"
#include "resident_memory.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using test_support::Process;
using test_support::rawBytes;
using test_support::rawExchange;
using test_support::RawReply;

constexpr uint16_t kPort = 19792;
constexpr char kPingBody[] = "{\"app\":\"velmora-helper\",\"version\":\"v0.5.5\"}\n";

std::string post(const std::string& path, const std::string& origin,
                 const std::string& host = "127.0.0.1:19792") {
  return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" +
         (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "Content-Length: 0\r\n\r\n";
}

// A connection to the helper that has sent `bytes` and is then left as it is; -1 on failure.
int openAndSend(const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

// True once the helper has closed `fd` (end of stream or a reset), after whatever reply it
// sent first; never waits.
bool closedByPeer(int fd) {
  char bytes[4096];
  for (;;) {
    ssize_t n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n <= 0)
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Waits until the helper has closed every one of `fds`, or `until`; returns how many it has not.
size_t openUntil(const std::vector<int>& fds, steady_clock::time_point until) {
  size_t open = fds.size();
  while (open > 0 && steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    open = 0;
    for (int fd : fds)
      open += !closedByPeer(fd);
  }
  return open;
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("VELMORA_NO_NETNS") != nullptr)
      GTEST_SKIP() << "needs a network namespace of its own (run as root)";
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-hostile-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    test_support::writeUrlOpener(dir_, "exit 0");
  }
  void TearDown() override {
    helper_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the helper, behind `prefix` (a command that runs it), and waits for its banner.
  void start(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const std::string& word : test_support::helperCommand())
      argv.push_back(word);
    auto helper = Process::start(argv, {"PATH=" + dir_.string() + ":" + getenv("PATH")});
    ASSERT_TRUE(helper);
    helper_.emplace(std::move(*helper));
    ASSERT_TRUE(helper_->waitForOutput("did not.\n\n", 60s)) << helper_->out() << helper_->err();
  }

  std::filesystem::path dir_;
  std::optional<Process> helper_;
};

// With every slot for scans and configures taken by the page's own scans, a foreign-origin
// POST is still answered 403, a request for another host 421, and the dashboard's ping, read
// across origins with any method, its body: none of them needs a slot, so none of them can
// take one from the page.
TEST_F(HostileClients, RefusedRequestsNeverTakeASlot) {
  start();
  // A scan that came while the probe below held a slot for a moment is sent again.
  std::vector<std::future<int>> scans;
  for (int i = 0; i < 8; ++i) {
    scans.push_back(std::async(std::launch::async, [] {
      int status = 503;
      for (auto until = steady_clock::now() + 3s; status == 503 && steady_clock::now() < until;)
        status = rawExchange(kPort, post("/api/discover", ""), 30s).status;
      return status;
    }));
  }
  // Every slot is taken once the page's own configure is turned away.
  bool full = false;
  for (auto until = steady_clock::now() + 3s; !full && steady_clock::now() < until;)
    full = rawExchange(kPort, post("/api/configure", "")).status == 503;
  ASSERT_TRUE(full) << "the scans did not take every slot";

  RawReply foreign = rawExchange(kPort, post("/api/configure", "https://evil.example"));
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(foreign.body, "{\"error\":\"Requests from other web sites are not allowed.\"}\n");
  EXPECT_EQ(rawExchange(kPort, post("/api/discover", "", "evil.example:19792")).status, 421);
  for (const char* method : {"GET", "POST"}) {
    RawReply ping = rawExchange(kPort, std::string(method) +
                                           " /api/ping HTTP/1.1\r\nHost: 127.0.0.1:19792\r\n"
                                           "Origin: http://localhost:3000\r\n"
                                           "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ping.status, 200) << method;
    EXPECT_EQ(ping.header("Access-Control-Allow-Origin"), "http://localhost:3000") << method;
    EXPECT_EQ(ping.body, kPingBody) << method;
  }
  for (auto& scan : scans)
    EXPECT_EQ(scan.get(), 200);
}

// 1,100 connections that each send half a request line, with the helper's file limit at 1,024
// (soft and hard, so that it cannot raise it): a ping is still answered at once, since the
// longest-idle connections make room for new ones, and those left are closed once their
// request head is overdue.
TEST_F(HostileClients, HalfOpenConnectionsNeitherStarveThePingNorStay) {
  // Wine itself needs far more descriptors than this limit leaves; it gets none.
  if (test_support::helperUnderWine())
    start();
  else
    start({"prlimit", "--nofile=1024:1024", "--"});
  std::vector<int> flood;
  for (int i = 0; i < 1100; ++i) {
    int fd = openAndSend("GET /api/pi");
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
  }
  const auto sent = steady_clock::now();
  RawReply ping = rawExchange(
      kPort, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:19792\r\nConnection: close\r\n\r\n", 10s);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, kPingBody);
  // A starved helper answers only once the heads of the flood are overdue, 10 s on. Under Wine
  // every socket call of the 1,100 goes through the wineserver, which took 4.6 s beside other
  // tests; natively the answer comes within milliseconds.
  EXPECT_LT(steady_clock::now() - sent, test_support::helperUnderWine() ? 8s : 3s);

  // The head has 10 seconds; the helper looks once a second.
  EXPECT_EQ(openUntil(flood, sent + 16s), 0u)
      << "connections still open after their head was overdue";
  for (int fd : flood)
    close(fd);
  EXPECT_EQ(rawExchange(kPort, "GET /api/ping HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
}

// A local program that sends the head of a 1 MiB POST and all but the last byte of its body, on
// 512 connections, and holds them: the helper holds a bounded share of those bodies (the rest
// are answered 503 at once), the page's own configure is answered meanwhile, and the held
// connections are closed once their bodies have paused for 10 seconds.
TEST_F(HostileClients, HeldBodiesAreBoundedInMemoryAndTime) {
  start();
  // Under Wine every socket call goes through the wineserver: fewer, still past the bound.
  const int connections = test_support::helperUnderWine() ? 64 : 512;
  constexpr size_t kBody = 1024 * 1024;
  const std::string held =
      "POST /api/configure HTTP/1.1\r\nHost: 127.0.0.1:19792\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(kBody) + "\r\n\r\n" + std::string(kBody - 1, ' ');
  [[maybe_unused]] const long before = test_support::peakResidentKiB(helper_->pid());
  // Sent side by side; a send the helper cuts short is part of the game.
  std::vector<std::future<std::vector<int>>> senders;
  constexpr int kSenders = 16;
  for (int t = 0; t < kSenders; ++t) {
    senders.push_back(std::async(std::launch::async, [&, t] {
      std::vector<int> fds;
      for (int i = t; i < connections; i += kSenders) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
          ADD_FAILURE() << "connection " << i;
          if (fd >= 0)
            close(fd);
          continue;
        }
        for (size_t sent = 0; sent < held.size();) {
          ssize_t n = send(fd, held.data() + sent, held.size() - sent, MSG_NOSIGNAL);
          if (n <= 0)
            break;
          sent += static_cast<size_t>(n);
        }
        fds.push_back(fd);
      }
      return fds;
    }));
  }
  std::vector<int> flood;
  for (auto& sender : senders) {
    for (int fd : sender.get())
      flood.push_back(fd);
  }
  const auto sent = steady_clock::now();

  const std::string page = R"({"host":"192.0.2.10","username":"","password":"pw","command":"x"})";
  RawReply configure =
      rawExchange(kPort,
                  "POST /api/configure HTTP/1.1\r\nHost: 127.0.0.1:19792\r\n"
                  "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page,
                  10s);
  EXPECT_EQ(configure.status, 400);
  EXPECT_EQ(configure.body,
            "{\"commandUsable\":true,\"error\":\"That doesn't look like a Velmora setup "
            "command. Copy the whole line from the dashboard.\"}\n");

  // A body has 10 seconds without progress and 30 in all from its head; the helper looks once a
  // second. The sends end once the kernel holds their bytes, and a slow helper (a sanitizer's
  // build) may still be reading them then.
  EXPECT_EQ(openUntil(flood, sent + 45s), 0u) << "connections still open after their body's time";
  for (int fd : flood)
    close(fd);
  EXPECT_EQ(rawExchange(kPort, "GET /api/ping HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
  // The most the helper held at any time while the bodies came and stayed.
  [[maybe_unused]] const long after = test_support::peakResidentKiB(helper_->pid());
  // Not measured under a sanitizer, whose runtime keeps freed memory resident on purpose, nor
  // under Wine, where the helper's memory is Wine's.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (!test_support::helperUnderWine()) {
    std::cout << "peak resident memory: " << before << " KiB before, " << after << " KiB with "
              << connections << " bodies held\n";
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 96 * 1024) << "KiB";
  }
#endif
}

// Started with a soft file limit below its hard one, the helper raises it to the hard one.
TEST_F(HostileClients, SoftFileLimitIsRaisedToTheHardOne) {
  if (test_support::helperUnderWine())
    GTEST_SKIP() << "Windows has no limit on a program's sockets to raise";
  start({"prlimit", "--nofile=1024:4096", "--"});
  std::ifstream limits("/proc/" + std::to_string(helper_->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  int soft = 0, hard = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "Max open files %d %d", &soft, &hard), 2) << line;
  EXPECT_EQ(soft, 4096);
  EXPECT_EQ(hard, 4096);
}

// A body is framed by its length or by chunked coding alone. Any other transfer coding would
// leave the body to be read as a second request: it is refused and the connection closed, so
// the request hidden in the body is never answered.
TEST_F(HostileClients, TransferCodingsOtherThanChunkedAreRefused) {
  start();
  const std::string hidden = "GET /api/ping HTTP/1.1\r\nHost: localhost\r\n\r\n";
  char hexSize[16];
  std::snprintf(hexSize, sizeof hexSize, "%zx", hidden.size());
  struct Case {
    std::string fields;
    std::string body;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", hidden},
      {"Transfer-Encoding: chunked, identity\r\n", hidden},
      {"Transfer-Encoding: identity\r\n", hidden},
      {"Transfer-Encoding: xchunked\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n",
       hidden},
      {"Transfer-Encoding: gzip, chunked\r\n",
       std::string(hexSize) + "\r\n" + hidden + "\r\n0\r\n\r\n"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", hidden},
  };
  for (const Case& c : cases) {
    std::string bytes = rawBytes(
        kPort, "POST /api/ping HTTP/1.1\r\nHost: localhost\r\n" + c.fields + "\r\n" + c.body, 5s,
        /*untilClose=*/true);
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 501 Not Implemented\r\n") ||
                bytes.starts_with("HTTP/1.1 400 Bad Request\r\n"))
        << c.fields << bytes;
    EXPECT_EQ(bytes.find("HTTP/1.1", 1), std::string::npos) << c.fields << bytes;
  }
  // Chunked coding alone, in any letter case, frames the body.
  RawReply chunked =
      rawExchange(kPort,
                  "POST /api/ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                  "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, kPingBody);
}

}  // namespace
}  // namespace velmora
