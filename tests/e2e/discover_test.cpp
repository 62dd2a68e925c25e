// "POST /api/discover" through the real helper: the helper runs in a "pc" namespace
// (192.0.2.1/24), and fake routers answer MNDP from a "lan" namespace joined to it by a veth
// pair. Time limits are the product's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "counting_listener.h"
#include "fakes/mndp/mndp_responder.h"
#include "fakes/netns/netns.h"
#include "process.h"
#include "raw_http.h"
#include "resident_memory.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using fakes::macBytes;
using fakes::mndpDatagram;
using fakes::MndpRouter;
using fakes::TestLan;
using test_support::listenOn;
using test_support::peakResidentKiB;
using test_support::pendingConnections;
using test_support::Process;
using test_support::RawReply;

std::string answer(const std::string& mac, const std::string& identity) {
  return mndpDatagram({{1, macBytes(mac)},
                       {5, identity},
                       {7, "7.14.2 (stable)"},
                       {8, "MikroTik"},
                       {12, "hAP"},
                       {16, "ether1"}});
}

// The JSON of such an answer heard from `ipv4`, up to and without its closing brace.
std::string heard(const std::string& mac, const std::string& identity, const std::string& ipv4) {
  return "{\"mac\":\"" + mac + "\",\"identity\":\"" + identity +
         "\",\"version\":\"7.14.2 (stable)\",\"platform\":\"MikroTik\",\"board\":\"hAP\","
         "\"ipv4\":\"" +
         ipv4 + "\",\"interfaceName\":\"ether1\"";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

class DiscoverE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::canMakeNamespaces())
      GTEST_SKIP() << "needs root to make network namespaces";
    ASSERT_EQ(lan_.create(), std::nullopt);

    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-discover-" + std::to_string(getpid()) + "-" + lan_.pc->name());
    std::filesystem::create_directories(dir_);
    test_support::writeUrlOpener(dir_, "exit 0");
    std::optional<Process> helper = test_support::startHelperInNamespace(lan_.pc->name(), dir_);
    ASSERT_TRUE(helper.has_value());
    helper_.emplace(std::move(*helper));
    // Under Wine a start takes seconds, more on a busy machine.
    ASSERT_TRUE(helper_->waitForOutput("Open http://127.0.0.1:19792", 60s))
        << helper_->out() << helper_->err();
  }

  void TearDown() override {
    if (HasFailure() && helper_) {
      helper_->wait(200ms);
      std::cerr << "helper output:\n" << helper_->out() << helper_->err();
    }
    helper_.reset();
    responder_.reset();
    for (int fd : listeners_)
      close(fd);
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }

  void startResponder(std::vector<MndpRouter> routers) {
    fakes::Made<fakes::MndpResponder> made;
    lan_.lan->run([&] { made = fakes::MndpResponder::start(std::move(routers)); });
    ASSERT_TRUE(made.value) << made.error.value_or("");
    responder_ = std::move(made.value);
  }

  int listenIn(const fakes::NetNamespace& ns, const std::string& address, uint16_t port) {
    int fd = -1;
    ns.run([&] { fd = listenOn(address, port); });
    EXPECT_GE(fd, 0);
    listeners_.push_back(fd);
    return fd;
  }

  RawReply discover() {
    RawReply reply;
    lan_.pc->run([&] {
      reply = test_support::rawExchange(19792,
                                        "POST /api/discover HTTP/1.1\r\nHost: 127.0.0.1:19792\r\n"
                                        "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                        60s);
    });
    return reply;
  }

  TestLan lan_;
  std::filesystem::path dir_;
  std::unique_ptr<fakes::MndpResponder> responder_;
  std::vector<int> listeners_;
  std::optional<Process> helper_;  // declared last: ends before the namespaces go
};

// One router of each kind: the reachable one is listed as before, the others each once with
// the reason. The PC's own SSH server listens, as on a PC that has one: an answer from 0.0.0.0
// must not pass for a router there.
TEST_F(DiscoverE2E, RoutersHeardButNotReachableComeWithTheReason) {
  for (const char* address : {"192.0.2.10", "192.0.2.11"})
    ASSERT_EQ(lan_.addRouterAddress(address), std::nullopt);
  ASSERT_EQ(lan_.lan->addAddress(lan_.lanDevice, "198.51.100.7/24"), std::nullopt);
  listenIn(*lan_.lan, "192.0.2.10", 8728);  // nothing listens on 192.0.2.11
  const int ownSsh = listenIn(*lan_.pc, "0.0.0.0", 22);
  startResponder({
      {"192.0.2.10", {answer("02:00:00:00:00:01", "Main")}},
      {"192.0.2.11", {answer("02:00:00:00:00:02", "Shed")}},
      {"198.51.100.7", {answer("02:00:00:00:00:03", "Office")}},
      {"0.0.0.0", {answer("02:00:00:00:00:04", "NoAddr")}},
  });

  RawReply reply = discover();
  const std::string system = test_support::helperUnderWine() ? "windows" : "linux";
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"routers\":[" + heard("02:00:00:00:00:01", "Main", "192.0.2.10") +
                            "}],\"linkLocal\":[],\"unreachable\":[" +
                            heard("02:00:00:00:00:02", "Shed", "192.0.2.11") +
                            ",\"reason\":\"closed\"}," +
                            heard("02:00:00:00:00:03", "Office", "198.51.100.7") +
                            ",\"reason\":\"other-network\",\"pcNetworks\":[\"192.0.2.1/24\"]}," +
                            heard("02:00:00:00:00:04", "NoAddr", "0.0.0.0") +
                            ",\"reason\":\"no-address\"}],\"system\":\"" + system + "\"}\n");
  EXPECT_EQ(pendingConnections(ownSsh), 0);
}

// A host answering without end, each answer with a MAC of its own and from a dozen addresses:
// the reply and the helper stay small while it lasts, and a router that answered first is
// still found.
TEST_F(DiscoverE2E, EndlessDistinctAnswersKeepTheReplyAndTheHelperSmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime keeps freed memory resident on purpose";
#endif
  if (test_support::helperUnderWine())
    GTEST_SKIP() << "the helper's memory is Wine's";
  ASSERT_EQ(lan_.addRouterAddress("192.0.2.10"), std::nullopt);
  std::vector<MndpRouter> routers = {{"192.0.2.10", {answer("02:00:00:00:00:01", "Main")}}};
  for (int i = 100; i < 112; i++) {
    const std::string address = "192.0.2." + std::to_string(i);
    ASSERT_EQ(lan_.addRouterAddress(address), std::nullopt);
    routers.push_back({address, {}, true});
  }
  listenIn(*lan_.lan, "192.0.2.10", 8728);
  startResponder(std::move(routers));

  RawReply reply = discover();
  const long peak = peakResidentKiB(helper_->pid());
  EXPECT_GT(responder_->floodSent(), 5000u);  // far more than the helper keeps
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.rfind("{\"routers\":[" + heard("02:00:00:00:00:01", "Main", "192.0.2.10") +
                                 "}],\"linkLocal\":[],\"unreachable\":[",
                             0),
            0u)
      << reply.body.substr(0, 500);
  // At most 256 records, each field of at most 255 bytes (written as up to 6 bytes each).
  EXPECT_LE(count(reply.body, "\"mac\":"), 256u);
  EXPECT_LT(reply.body.size(), 1u << 20);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 24 * 1024) << "KiB";
}

}  // namespace
}  // namespace velmora
