// A fake router that closes, resets or stalls the API connection at each request of a
// delivery (login, find, add, run, find, remove), with nothing listening for SSH. Each case
// must end in its kind within the exchange's time limit, and 200 such deliveries must leave no
// socket, descriptor or thread behind. The deliveries run in this process, through
// configureRouter with short time limits, so the descriptors and threads counted are the
// delivery's own; configure_test.cpp proves stalls with the real limits on the real helper.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fault_proxy.h"
#include "fakes/api/fake_api_router.h"
#include "service/delivery.h"
#include "sshpush/push.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using fakes::ApiFault;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class SshEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { sshpush::Init(); }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SshEnvironment);

// Every API exchange's time limit here: room for the fake's answers on a busy machine, while
// a stalled exchange still ends soon.
constexpr milliseconds kLimit{1500};

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d))
      n++;
    closedir(d);
  }
  return n;
}
int openDescriptors() {
  return countEntries("/proc/self/fd");
}
int threads() {
  return countEntries("/proc/self/task");
}

// A loopback port that refuses connections: bound, never listening.
int boundPort(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

struct Case {
  ApiFault fault;
  int at;            // 0 login, 1 find, 2 add, 3 run, 4 find, 5 remove
  std::string want;  // "api", or the error's kind
  int exchanges;     // time limits the case may wait through, at most
};

std::string name(const Case& c) {
  return std::string(fakes::apiFaultName(c.fault)) + " at request " + std::to_string(c.at);
}

// What each fault leads to. A closed or reset connection before any reply is "restricted"
// (SSH is tried and refused, and the API's kind is kept), except that a reset during the
// leftover search makes the next write fail ("protocol"), and that once the run was sent the
// script may have run: a close or reset there is "protocol", and SSH is not tried. A stall is a
// time-out; a stalled store is followed by a search for the script, which may have been stored.
// Nothing after the run changes the outcome: the script has run.
const Case kCases[] = {
    {ApiFault::kClose, 0, "restricted", 0}, {ApiFault::kReset, 0, "restricted", 0},
    {ApiFault::kStall, 0, "timeout", 1},    {ApiFault::kClose, 1, "restricted", 0},
    {ApiFault::kReset, 1, "protocol", 0},   {ApiFault::kStall, 1, "timeout", 2},
    {ApiFault::kClose, 2, "restricted", 0}, {ApiFault::kReset, 2, "restricted", 0},
    {ApiFault::kStall, 2, "timeout", 2},    {ApiFault::kClose, 3, "protocol", 0},
    {ApiFault::kReset, 3, "protocol", 0},   {ApiFault::kStall, 3, "timeout", 1},
    {ApiFault::kClose, 4, "api", 0},        {ApiFault::kReset, 4, "api", 0},
    {ApiFault::kStall, 4, "api", 1},        {ApiFault::kClose, 5, "api", 0},
    {ApiFault::kReset, 5, "api", 0},        {ApiFault::kStall, 5, "api", 1},
};

// One delivery against a fresh fake router whose API suffers the case's fault (a fresh one, so
// that a script left behind by an earlier case does not shift the requests).
struct Outcome {
  std::string got;  // "api", "ssh" or the API error's kind
  milliseconds took;
  int faults = 0;
};

Outcome deliver(const Case& c, int sshPort) {
  fakes::FakeApiConfig config;
  config.password = "pw";
  config.recordRequests = false;
  fakes::FakeApiRouter api(config);
  if (auto err = api.start())
    return {"fake router: " + *err, {}, 0};
  fakes::Made<fakes::ApiFaultProxy> made = fakes::ApiFaultProxy::start(
      {.address = "127.0.0.1", .upstreamPort = api.port(), .fault = c.fault, .atExchange = c.at});
  if (made.error)
    return {"fault relay: " + *made.error, {}, 0};
  std::unique_ptr<fakes::ApiFaultProxy> relay = std::move(made.value);

  DeliveryOptions o;
  o.apiPort = relay->port();
  o.routersOnThisPc = true;
  o.apiConnectTimeout = 2000ms;
  o.apiTimeouts = {kLimit, kLimit, kLimit, kLimit, kLimit};
  o.sshPort = sshPort;
  o.sshConnectTimeout = 2000ms;
  const auto t0 = steady_clock::now();
  Delivery d = configureRouter("127.0.0.1", "admin", "pw", "/put ok", o);
  Outcome out;
  out.took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0);
  out.faults = relay->faults();
  if (!d.error)
    out.got = d.via;
  else
    out.got = kindWord(d.error->Kind);
  // The client closed its end: the relay sees every connection end.
  for (int i = 0; i < 250 && relay->open() != 0; ++i)
    std::this_thread::sleep_for(20ms);
  if (relay->open() != 0)
    out.got += " (a connection was left open)";
  return out;
}

class FaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override { sshPort_ = boundPort(&sshFd_); }
  void TearDown() override { close(sshFd_); }

  // Runs `count` deliveries, `parallel` at a time, going round the cases; returns the failures.
  std::vector<std::string> run(int count, int parallel) {
    std::atomic<int> next{0};
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w) {
      workers.emplace_back([&] {
        for (int n; (n = next++) < count;) {
          const Case& c = kCases[static_cast<size_t>(n) % std::size(kCases)];
          Outcome o = deliver(c, sshPort_);
          // Each case waits through its exchanges' limits, plus slack for a loaded machine.
          const milliseconds allowed = kLimit * c.exchanges + 3000ms;
          std::lock_guard<std::mutex> lock(mu);
          if (o.got != c.want)
            failures.push_back(name(c) + ": got " + o.got + ", want " + c.want);
          if (o.faults != 1) {
            failures.push_back(name(c) + ": the fault struck " + std::to_string(o.faults) +
                               " times");
          }
          if (o.took > allowed)
            failures.push_back(name(c) + ": took " + std::to_string(o.took.count()) + " ms");
        }
      });
    }
    for (auto& t : workers)
      t.join();
    return failures;
  }

  int sshFd_ = -1;
  int sshPort_ = 0;
};

TEST_F(FaultMatrix, EachFaultEndsInItsKind) {
  for (const std::string& f : run(std::size(kCases), 6))
    ADD_FAILURE() << f;
}

TEST_F(FaultMatrix, TwoHundredDeliveriesLeaveNothingBehind) {
  // One round first, so that whatever a library sets up once is in the baseline.
  ASSERT_TRUE(run(std::size(kCases), 6).empty());
  const int fds = openDescriptors();
  const int tasks = threads();

  for (const std::string& f : run(200, 8))
    ADD_FAILURE() << f;

  EXPECT_EQ(openDescriptors(), fds);
  EXPECT_EQ(threads(), tasks);
}

}  // namespace
}  // namespace velmora
