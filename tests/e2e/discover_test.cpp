// "POST /api/discover" and its event stream, "GET /api/discover/events", through the real
// helper: the helper runs in a "pc" namespace (192.0.2.1/24), and fake routers answer MNDP from
// a "lan" namespace joined to it by a veth pair. Time limits are the product's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

// The end of a row whose IPv4 address is on another network than the pc's 192.0.2.1/24.
const std::string kOtherNetwork =
    ",\"reason\":\"other-network\",\"pcNetworks\":[\"192.0.2.1/24\"]}";

// The "system" member as the helper under test writes it.
std::string systemMember() {
  return std::string("\"system\":\"") + (test_support::helperUnderWine() ? "windows" : "linux") +
         "\"";
}

// Bytes from hex digits, two a byte.
std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Announcements of real routers, from others' published test vectors (6.45.9 by eitol, 6.48.1
// by cpbruton, 7.15.3 by kevinschweikert): every field as the router sent it, with its software
// id (type 11), uptime and IPv6 entries.
const std::string kRB931 = fromHex(
    "0000000700010006488f5aad7ee9000500084d696b726f54696b00070012362e34352e3920286c6f6e672d7465"
    "726d29000800084d696b726f54696b000a0004c9000000000b000948355a4e2d4a455258000c00095242393331"
    "2d326e44000e000100001000126272696467654c6f63616c2f65746865723200110004c0a8017d");
const std::string kRB760 = fromHex(
    "3cc6000000010006c4ad34bf91110005000b656f622d726f75746572310007000f362e34382e31202873746162"
    "6c6529000800084d696b726f54696b000a000441752e00000b0009324150372d5a564335000c00085242373630"
    "694753000e000101000f001026006c50067f7700000000000000000100100007766c616e31353700110004ac12"
    "9d01");
const std::string kRBD52G = fromHex(
    "6100000000010006744d28910d2f000500084d696b726f54696b00070023372e31352e332028737461626c6529"
    "20323032342d30372d32342031303a33393a3031000800084d696b726f54696b000a0004dc150000000b000948"
    "3739322d4d584a33000c00105242443532472d354861634432486e44000e000101000f0010fe80000000000000"
    "764d28fffe910d2f0010000d6272696467652f65746865723200110004c0a85801");

// A whole announcement of the 6.45.9 router's kind with another MAC, software id and
// interface.
std::string rb931(const std::string& mac, const std::string& softwareID,
                  const std::string& interfaceName) {
  return mndpDatagram({{1, macBytes(mac)},
                       {5, "MikroTik"},
                       {7, "6.45.9 (long-term)"},
                       {8, "MikroTik"},
                       {10, std::string("\xc9\0\0\0", 4)},
                       {11, softwareID},
                       {12, "RB931-2nD"},
                       {16, interfaceName}});
}

// The row of a router in the reply, without its closing brace.
std::string row(const std::string& mac, const std::string& identity, const std::string& version,
                const std::string& board, const std::string& ipv4, const std::string& iface) {
  return "{\"mac\":\"" + mac + "\",\"identity\":\"" + identity + "\",\"version\":\"" + version +
         "\",\"platform\":\"MikroTik\",\"board\":\"" + board + "\",\"ipv4\":\"" + ipv4 +
         "\",\"interfaceName\":\"" + iface + "\"}";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

// A client of the event stream that reads as the helper writes, and notes when each event came.
class EventStream {
 public:
  struct Event {
    std::string name;
    std::string data;
    std::chrono::milliseconds at;  // since the request went out
  };

  EventStream() = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() { close(); }

  // Connects from inside `ns` and sends the request with `extraHeaders` (whole lines); the
  // socket stays in that namespace. Then reads the head.
  bool open(const fakes::NetNamespace& ns, const std::string& extraHeaders = "",
            const std::string& host = "127.0.0.1:19792") {
    ns.run([&] { fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(19792);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return false;
    const std::string request = "GET /api/discover/events HTTP/1.1\r\nHost: " + host +
                                "\r\nAccept: text/event-stream\r\n" + extraHeaders + "\r\n";
    start_ = std::chrono::steady_clock::now();
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!readSome(10s))
        return false;
    }
    const size_t end = buffer_.find("\r\n\r\n");
    head_ = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    status_ = std::stoi(head_.substr(9, 3));
    return true;
  }

  int status() const { return status_; }
  const std::string& head() const { return head_; }
  // What came after a head that was not an event stream's.
  const std::string& rest() const { return buffer_; }
  bool ended() const { return ended_; }

  // Reads until `count` events have come, the stream ends or `timeout` passes.
  const std::vector<Event>& readEvents(size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (events_.size() < count && !ended_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left))
        break;
      takeEvents();
    }
    return events_;
  }

  // Reads until the helper ends the stream.
  const std::vector<Event>& readToEnd(std::chrono::milliseconds timeout) {
    return readEvents(SIZE_MAX, timeout);
  }

  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  bool readSome(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
      return false;
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void takeEvents() {
    for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
      Event e;
      e.at = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start_);
      std::string block = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 2);
      for (size_t at = 0, next; (next = block.find('\n', at)) != std::string::npos; at = next + 1) {
        std::string line = block.substr(at, next - at);
        if (line.rfind("event: ", 0) == 0)
          e.name = line.substr(7);
        else if (line.rfind("data: ", 0) == 0)
          e.data = line.substr(6);
      }
      events_.push_back(std::move(e));
    }
  }

  int fd_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::string buffer_;
  std::string head_;
  int status_ = 0;
  bool ended_ = false;
  std::vector<Event> events_;
};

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

  // The zone of a link-local address on the pc's link, as the helper under test writes it.
  std::string pcZone() const {
    return "%" + (test_support::helperUnderWine()
                      ? std::to_string(lan_.pc->interfaceIndex(lan_.pcDevice))
                      : lan_.pcDevice);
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
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      "{\"linkLocal\":[],\"routers\":[" + heard("02:00:00:00:00:01", "Main", "192.0.2.10") + "}]," +
          systemMember() + ",\"unreachable\":[" + heard("02:00:00:00:00:02", "Shed", "192.0.2.11") +
          ",\"reason\":\"closed\"}," + heard("02:00:00:00:00:03", "Office", "198.51.100.7") +
          ",\"reason\":\"other-network\",\"pcNetworks\":[\"192.0.2.1/24\"]}," +
          heard("02:00:00:00:00:04", "NoAddr", "0.0.0.0") + ",\"reason\":\"no-address\"}]}\n");
  EXPECT_EQ(pendingConnections(ownSsh), 0);
}

// RouterOS keeps a router's names as the bytes WinBox gave it, in the PC's code page: such
// names read as that code page would show them (Windows-1252 on Linux), and names in UTF-8 stay
// as they are. Two routers whose names differ stay told apart.
TEST_F(DiscoverE2E, NamesInTheRoutersCodePageAreReadable) {
  for (const char* address : {"192.0.2.10", "192.0.2.11", "192.0.2.12"}) {
    ASSERT_EQ(lan_.addRouterAddress(address), std::nullopt);
    listenIn(*lan_.lan, address, 8728);
  }
  auto named = [](const std::string& mac, const std::string& identity,
                  const std::string& interfaceName) {
    return mndpDatagram({{1, macBytes(mac)},
                         {5, identity},
                         {7, "7.14.2 (stable)"},
                         {8, "MikroTik"},
                         {12, "hAP"},
                         {16, interfaceName}});
  };
  startResponder({
      {"192.0.2.10", {named("02:00:00:00:00:01", "B\xfcro-Router", "Caf\xe9 \x80 2")}},
      {"192.0.2.11", {named("02:00:00:00:00:02", "B\xf6ro-Router", "ether1")}},
      {"192.0.2.12", {named("02:00:00:00:00:03", "\u041e\u0444\u0438\u0441", "ether1")}},
  });

  RawReply reply = discover();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(row("02:00:00:00:00:01", "B\u00fcro-Router", "7.14.2 (stable)", "hAP",
                                "192.0.2.10", "Caf\u00e9 \u20ac 2")),
            std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find(row("02:00:00:00:00:02", "B\u00f6ro-Router", "7.14.2 (stable)", "hAP",
                                "192.0.2.11", "ether1")),
            std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find(row("02:00:00:00:00:03", "\u041e\u0444\u0438\u0441", "7.14.2 (stable)",
                                "hAP", "192.0.2.12", "ether1")),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(reply.body.find("\\ufffd"), std::string::npos);
}

// An MNDP answer from this PC's own LAN address (a program on this PC that answers MNDP, or a
// neighbour that writes that address into its packets) is never probed: this PC's own SSH
// server and API port there are not taken for a router's.
TEST_F(DiscoverE2E, AnAnswerFromThisPcIsNeverProbed) {
  const int ownSsh = listenIn(*lan_.pc, "192.0.2.1", 22);
  const int ownApi = listenIn(*lan_.pc, "192.0.2.1", 8728);
  // Sent to the helper's port from this PC's address for as long as the scan listens.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    lan_.pc->run([&] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      inet_pton(AF_INET, "192.0.2.1", &addr.sin_addr);
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      addr.sin_port = htons(5678);
      const std::string datagram = answer("02:00:00:00:00:09", "ThisPc");
      while (!stop) {
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr),
               sizeof addr);
        std::this_thread::sleep_for(100ms);
      }
      close(fd);
    });
  });
  RawReply reply = discover();
  stop = true;
  sender.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"linkLocal\":[],\"routers\":[]," + systemMember() +
                            ",\"unreachable\":[" +
                            heard("02:00:00:00:00:09", "ThisPc", "192.0.2.1") +
                            ",\"reason\":\"no-address\"}]}\n");
  EXPECT_EQ(pendingConnections(ownApi), 0);
  EXPECT_EQ(pendingConnections(ownSsh), 0);
}

// Routers as they really announce themselves, one row each and only their own:
// - .10 (7.15.3) restarts during the scan: its short notice (MAC, TTL 0, addresses) comes after
//   its announcement and must not blank its row;
// - .11 and .12 are two routers of one model, both still named "MikroTik": two rows, told apart
//   by their software ids;
// - .13 is one router heard through two interfaces (two MACs, one software id): one row;
// - .66 copies the announcement of .20 (6.48.1), MAC and all: both are listed, the router's row
//   unchanged.
TEST_F(DiscoverE2E, OneRowPerRouterAndOnlyItsOwn) {
  std::vector<MndpRouter> routers = {
      {"192.0.2.10",
       {kRBD52G, mndpDatagram({{1, macBytes("74:4D:28:91:0D:2F")},
                               {19, std::string(4, '\0')},
                               {17, fakes::ipv4Bytes("192.0.2.10")},
                               {15, fromHex("fe80000000000000764d28fffe910d2f")}})}},
      {"192.0.2.11", {kRB931}},
      {"192.0.2.12", {rb931("48:8F:5A:AD:7F:01", "Q3MX-7KTA", "bridgeLocal/ether2")}},
      {"192.0.2.13",
       {rb931("48:8F:5A:AD:80:01", "Z9PD-2WVE", "ether1"),
        rb931("48:8F:5A:AD:80:02", "Z9PD-2WVE", "ether2")}},
      {"192.0.2.20", {kRB760}},
      {"192.0.2.66", {kRB760}},
  };
  for (const MndpRouter& r : routers) {
    ASSERT_EQ(lan_.addRouterAddress(r.address), std::nullopt);
    listenIn(*lan_.lan, r.address, 8728);
  }
  startResponder(std::move(routers));

  RawReply reply = discover();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "{\"linkLocal\":[],\"routers\":[" +
                row("48:8F:5A:AD:7E:E9", "MikroTik", "6.45.9 (long-term)", "RB931-2nD",
                    "192.0.2.11", "bridgeLocal/ether2") +
                "," +
                row("48:8F:5A:AD:7F:01", "MikroTik", "6.45.9 (long-term)", "RB931-2nD",
                    "192.0.2.12", "bridgeLocal/ether2") +
                "," +
                row("48:8F:5A:AD:80:01", "MikroTik", "6.45.9 (long-term)", "RB931-2nD",
                    "192.0.2.13", "ether1") +
                "," +
                row("74:4D:28:91:0D:2F", "MikroTik", "7.15.3 (stable) 2024-07-24 10:39:01",
                    "RBD52G-5HacD2HnD", "192.0.2.10", "bridge/ether2") +
                "," +
                row("C4:AD:34:BF:91:11", "eob-router1", "6.48.1 (stable)", "RB760iGS", "192.0.2.20",
                    "vlan157") +
                "," +
                row("C4:AD:34:BF:91:11", "eob-router1", "6.48.1 (stable)", "RB760iGS", "192.0.2.66",
                    "vlan157") +
                "]," + systemMember() + ",\"unreachable\":[]}\n");
}

// Routers that IPv4 cannot reach, heard on the pc's link to the LAN, where both ends have
// IPv6 link-local addresses: one answers from another network, one from no address, one from
// the pc's network with its IPv4 ports closed and only a global IPv6 address announced (reached
// at the link-local address its MAC gives). Each is offered at its link-local address with
// the pc's interface as the zone. One that IPv4 reaches is offered there alone, one whose
// link-local address refuses stays unreachable with its IPv4 reason, and an answer that
// announces this PC's own link-local address is never probed there.
TEST_F(DiscoverE2E, RoutersThatIpv4CannotReachAreOfferedByTheirLinkLocalAddress) {
  ASSERT_EQ(lan_.pc->addLinkLocal(lan_.pcDevice, "fe80::1"), std::nullopt);
  for (const char* address : {"fe80::2", "fe80::3", "fe80::4", "fe80::ff:fe00:5", "fe80::6"})
    ASSERT_EQ(lan_.lan->addLinkLocal(lan_.lanDevice, address), std::nullopt);
  for (const char* address : {"203.0.113.7/24", "203.0.113.9/24", "203.0.113.10/24"})
    ASSERT_EQ(lan_.lan->addAddress(lan_.lanDevice, address), std::nullopt);
  for (const char* address : {"192.0.2.10", "192.0.2.12"})
    ASSERT_EQ(lan_.addRouterAddress(address), std::nullopt);
  const std::string lanZone = "%" + lan_.lanDevice;
  listenIn(*lan_.lan, "fe80::2" + lanZone, 8728);
  listenIn(*lan_.lan, "fe80::3" + lanZone, 22);
  listenIn(*lan_.lan, "fe80::ff:fe00:5" + lanZone, 8728);
  listenIn(*lan_.lan, "192.0.2.10", 8728);
  listenIn(*lan_.lan, "fe80::6" + lanZone, 8728);
  const int ownSsh = listenIn(*lan_.pc, "fe80::1%" + lan_.pcDevice, 22);
  const int ownApi = listenIn(*lan_.pc, "fe80::1%" + lan_.pcDevice, 8728);
  auto withIPv6 = [](const std::string& mac, const std::string& identity, const std::string& ipv6) {
    return answer(mac, identity) + mndpDatagram({{15, fakes::ipv6Bytes(ipv6)}}).substr(4);
  };
  startResponder({
      {"203.0.113.7", {withIPv6("02:00:00:00:00:02", "hAP", "fe80::2")}},
      {"0.0.0.0", {withIPv6("02:00:00:00:00:03", "Cellar", "fe80::3")}},
      {"203.0.113.10", {withIPv6("02:00:00:00:00:04", "Shed", "fe80::4")}},
      {"192.0.2.12", {withIPv6("02:00:00:00:00:05", "Barn", "2001:db8::5")}},
      {"203.0.113.9", {withIPv6("02:00:00:00:00:09", "Mimic", "fe80::1")}},
      {"192.0.2.10", {withIPv6("02:00:00:00:00:06", "Main", "fe80::6")}},
  });

  RawReply reply = discover();
  const std::string zone = pcZone();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "{\"linkLocal\":[" + heard("02:00:00:00:00:02", "hAP", "203.0.113.7") +
                ",\"address\":\"fe80::2" + zone + "\"" + kOtherNetwork + "," +
                heard("02:00:00:00:00:03", "Cellar", "0.0.0.0") + ",\"address\":\"fe80::3" + zone +
                "\",\"reason\":\"no-address\"}," +
                heard("02:00:00:00:00:05", "Barn", "192.0.2.12") +
                ",\"address\":\"fe80::ff:fe00:5" + zone + "\",\"reason\":\"closed\"}]," +
                "\"routers\":[" + heard("02:00:00:00:00:06", "Main", "192.0.2.10") + "}]," +
                systemMember() + ",\"unreachable\":[" +
                heard("02:00:00:00:00:04", "Shed", "203.0.113.10") + kOtherNetwork + "," +
                heard("02:00:00:00:00:09", "Mimic", "203.0.113.9") + kOtherNetwork + "]}\n");
  EXPECT_EQ(pendingConnections(ownSsh), 0);
  EXPECT_EQ(pendingConnections(ownApi), 0);
}

// The software id is announced in the clear, and any host may copy it. A host whose API port is
// open copies the ids of a router that only its link-local address reaches and of one that
// nothing reaches; a host answering from no address with a lower MAC and a link-local address of
// its own copies the id of a router that has no IPv4 address. Every router keeps its own row,
// beside the copies, so that a configure of its row goes to it.
TEST_F(DiscoverE2E, CopiedSoftwareIdsHideNoRouter) {
  ASSERT_EQ(lan_.pc->addLinkLocal(lan_.pcDevice, "fe80::1"), std::nullopt);
  for (const char* address : {"fe80::2", "fe80::3", "fe80::4"})
    ASSERT_EQ(lan_.lan->addLinkLocal(lan_.lanDevice, address), std::nullopt);
  for (const char* address : {"203.0.113.7/24", "203.0.113.10/24"})
    ASSERT_EQ(lan_.lan->addAddress(lan_.lanDevice, address), std::nullopt);
  ASSERT_EQ(lan_.addRouterAddress("192.0.2.66"), std::nullopt);
  const std::string lanZone = "%" + lan_.lanDevice;
  for (const char* address : {"fe80::2", "fe80::3", "fe80::4"})
    listenIn(*lan_.lan, address + lanZone, 8728);
  listenIn(*lan_.lan, "192.0.2.66", 8728);
  // An answer with a software id and, when given, an IPv6 address.
  auto announce = [](const std::string& mac, const std::string& identity, const std::string& id,
                     const std::string& ipv6 = "") {
    std::string datagram = answer(mac, identity) + mndpDatagram({{11, id}}).substr(4);
    if (!ipv6.empty())
      datagram += mndpDatagram({{15, fakes::ipv6Bytes(ipv6)}}).substr(4);
    return datagram;
  };
  startResponder({
      {"0.0.0.0",
       {announce("02:00:00:00:00:01", "Copy", "CELL-0003", "fe80::4"),
        announce("02:00:00:00:00:03", "Cellar", "CELL-0003", "fe80::3")}},
      {"203.0.113.7", {announce("02:00:00:00:00:02", "hAP", "HAPX-0002", "fe80::2")}},
      {"203.0.113.10", {announce("02:00:00:00:00:04", "Shed", "SHED-0004")}},
      {"192.0.2.66",
       {announce("02:00:00:00:00:66", "Copy", "HAPX-0002"),
        announce("02:00:00:00:00:67", "Copy", "SHED-0004")}},
  });

  RawReply reply = discover();
  const std::string zone = pcZone();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "{\"linkLocal\":[" + heard("02:00:00:00:00:01", "Copy", "0.0.0.0") +
                ",\"address\":\"fe80::4" + zone + "\",\"reason\":\"no-address\"}," +
                heard("02:00:00:00:00:02", "hAP", "203.0.113.7") + ",\"address\":\"fe80::2" + zone +
                "\"" + kOtherNetwork + "," + heard("02:00:00:00:00:03", "Cellar", "0.0.0.0") +
                ",\"address\":\"fe80::3" + zone + "\",\"reason\":\"no-address\"}]," +
                "\"routers\":[" + heard("02:00:00:00:00:66", "Copy", "192.0.2.66") + "}," +
                heard("02:00:00:00:00:67", "Copy", "192.0.2.66") + "}]," + systemMember() +
                ",\"unreachable\":[" + heard("02:00:00:00:00:04", "Shed", "203.0.113.10") +
                kOtherNetwork + "]}\n");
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
  EXPECT_EQ(reply.body.rfind("{\"linkLocal\":[],\"routers\":[" +
                                 heard("02:00:00:00:00:01", "Main", "192.0.2.10") + "}]," +
                                 systemMember() + ",\"unreachable\":[",
                             0),
            0u)
      << reply.body.substr(0, 500);
  // At most 256 records, each field of at most 255 bytes (written as up to 6 bytes each).
  EXPECT_LE(count(reply.body, "\"mac\":"), 256u);
  EXPECT_LT(reply.body.size(), 1u << 20);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 24 * 1024) << "KiB";
}

// The routers of the first test, each with a row of its own. Returns the row events they make,
// sorted.
std::vector<std::string> fourRouters(TestLan& lan, const std::function<void(const char*)>& listen,
                                     std::vector<MndpRouter>& routers) {
  for (const char* address : {"192.0.2.10", "192.0.2.11"})
    EXPECT_EQ(lan.addRouterAddress(address), std::nullopt);
  EXPECT_EQ(lan.lan->addAddress(lan.lanDevice, "198.51.100.7/24"), std::nullopt);
  listen("192.0.2.10");
  routers = {
      {"192.0.2.10", {answer("02:00:00:00:00:01", "Main")}},
      {"192.0.2.11", {answer("02:00:00:00:00:02", "Shed")}},
      {"198.51.100.7", {answer("02:00:00:00:00:03", "Office")}},
      {"0.0.0.0", {answer("02:00:00:00:00:04", "NoAddr")}},
  };
  std::vector<std::string> rows = {
      "{\"list\":\"routers\",\"row\":" + heard("02:00:00:00:00:01", "Main", "192.0.2.10") + "}}",
      "{\"list\":\"unreachable\",\"row\":" + heard("02:00:00:00:00:02", "Shed", "192.0.2.11") +
          ",\"reason\":\"closed\"}}",
      "{\"list\":\"unreachable\",\"row\":" + heard("02:00:00:00:00:03", "Office", "198.51.100.7") +
          ",\"reason\":\"other-network\",\"pcNetworks\":[\"192.0.2.1/24\"]}}",
      "{\"list\":\"unreachable\",\"row\":" + heard("02:00:00:00:00:04", "NoAddr", "0.0.0.0") +
          ",\"reason\":\"no-address\"}}",
  };
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The stream tells each router as it is judged: the reachable one long before the listen ends,
// the others once it has; then the final event, which is the reply of "POST /api/discover" for
// the same routers, and the end of the stream.
TEST_F(DiscoverE2E, TheEventStreamTellsEachRouterThenTheWholeReply) {
  std::vector<MndpRouter> routers;
  const std::vector<std::string> rows = fourRouters(
      lan_, [&](const char* address) { listenIn(*lan_.lan, address, 8728); }, routers);
  startResponder(std::move(routers));

  EventStream stream;
  ASSERT_TRUE(stream.open(*lan_.pc));
  EXPECT_EQ(stream.status(), 200);
  EXPECT_NE(stream.head().find("Content-Type: text/event-stream"), std::string::npos);
  const std::vector<EventStream::Event>& events = stream.readToEnd(30s);
  ASSERT_TRUE(stream.ended());
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].name, "router");
  EXPECT_EQ(events[0].data, rows[0]);  // "routers" sorts first
  // The listen lasts 4 s, and the final event comes after it.
  EXPECT_LT(events[0].at, 2500ms);
  EXPECT_GE(events[4].at, 4000ms);
  std::vector<std::string> told;
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(events[i].name, "router");
    told.push_back(events[i].data);
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, rows);
  EXPECT_EQ(events[4].name, "done");

  RawReply reply = discover();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(events[4].data + "\n", reply.body);
}

// A scan that starts while another listens takes part in its listen: both see the router, and
// the LAN hears one round of requests. The POST goes out as soon as the stream's head is in,
// milliseconds after the stream joined its listen; a scan that did not share would send its
// round then. A round that comes seconds later means this machine stalled the test until the
// first listen was over, which shows nothing: that run is made again.
TEST_F(DiscoverE2E, OverlappingScansShareOneListen) {
  ASSERT_EQ(lan_.addRouterAddress("192.0.2.10"), std::nullopt);
  listenIn(*lan_.lan, "192.0.2.10", 8728);
  startResponder({{"192.0.2.10", {answer("02:00:00:00:00:01", "Main")}}});
  const std::string routers =
      "\"routers\":[" + heard("02:00:00:00:00:01", "Main", "192.0.2.10") + "}]";

  for (int run = 1;; run++) {
    const size_t before = responder_->requests().size();
    EventStream stream;
    ASSERT_TRUE(stream.open(*lan_.pc));
    ASSERT_EQ(stream.status(), 200);
    RawReply reply = discover();  // while the stream's listen goes on
    const std::vector<EventStream::Event>& events = stream.readToEnd(30s);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(routers), std::string::npos) << reply.body;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "done");
    EXPECT_NE(events.back().data.find(routers), std::string::npos) << events.back().data;

    // The first request sent to an address that was already sent one starts a second round.
    const std::vector<fakes::MndpRequest> requests = responder_->requests();
    ASSERT_GT(requests.size(), before);
    std::set<std::string> to;
    std::optional<std::chrono::milliseconds> secondRound;
    for (size_t i = before; i < requests.size() && !secondRound; i++) {
      if (!to.insert(requests[i].to).second) {
        secondRound = std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].at -
                                                                            requests[before].at);
      }
    }
    if (!secondRound)
      break;
    ASSERT_GE(*secondRound, 3000ms) << "a second round of requests while the first listen went on";
    ASSERT_LT(run, 3) << "every run came after the stream's listen";
  }
}

// As many streams run at once as scans may; one more is turned away, and a client that goes
// away frees its place at once, while the others still listen. A run that this machine slowed so
// much that the listen of the others is over before the place could be asked for again shows
// nothing: it is made again.
TEST_F(DiscoverE2E, AClientThatGoesAwayFreesItsPlace) {
  for (int run = 1;; run++) {
    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < 8; i++) {
      streams.push_back(std::make_unique<EventStream>());
      ASSERT_TRUE(streams.back()->open(*lan_.pc));
      ASSERT_EQ(streams.back()->status(), 200);
    }
    EventStream refused;
    ASSERT_TRUE(refused.open(*lan_.pc));
    EXPECT_EQ(refused.status(), 503);

    streams[0]->close();
    // The helper notices the close between this and the next request: ask until the others'
    // listen is over.
    int status = 0;
    bool othersEnded = false;
    while (status != 200 && !othersEnded) {
      EventStream again;
      ASSERT_TRUE(again.open(*lan_.pc));
      status = again.status();
      // Ended, or at least told its final event: the listen is over.
      othersEnded = !streams[1]->readEvents(1, 0ms).empty() || streams[1]->ended();
      if (status != 200 && !othersEnded)
        std::this_thread::sleep_for(50ms);
    }
    if (status == 200 && !othersEnded) {
      // The place came free before the listen of the others ended.
      for (size_t i = 2; i < streams.size(); i++)
        EXPECT_TRUE(streams[i]->readEvents(1, 0ms).empty()) << "stream " << i << " already ended";
      break;
    }
    // The listen was over: either the place never came free, or the machine was too slow to tell.
    ASSERT_LT(run, 3) << "the place came free only when the others' listen ended";
    for (auto& s : streams)
      s->readToEnd(30s);
  }
}

// A page of another site cannot open the stream, which scans: neither by naming itself as the
// origin nor, as an EventSource of its own origin would not, by Sec-Fetch-Site alone; nor
// through a name that is not this PC's. The page's own requests pass.
TEST_F(DiscoverE2E, OnlyThePageItselfMayOpenTheEventStream) {
  struct Case {
    const char* headers;
    const char* host;
    int status;
  } cases[] = {
      {"Sec-Fetch-Site: cross-site\r\n", "127.0.0.1:19792", 403},
      {"Sec-Fetch-Site: same-site\r\n", "127.0.0.1:19792", 403},
      {"Origin: http://127.0.0.1:8080\r\n", "127.0.0.1:19792", 403},
      {"Origin: http://attacker.example\r\nSec-Fetch-Site: cross-site\r\n", "127.0.0.1:19792", 403},
      {"", "attacker.example:19792", 421},
      {"Sec-Fetch-Site: same-origin\r\n", "127.0.0.1:19792", 200},
      {"Origin: http://localhost:19792\r\nSec-Fetch-Site: same-origin\r\n", "localhost:19792", 200},
  };
  for (const Case& c : cases) {
    EventStream stream;
    ASSERT_TRUE(stream.open(*lan_.pc, c.headers, c.host)) << c.headers << c.host;
    EXPECT_EQ(stream.status(), c.status) << c.headers << c.host;
    if (c.status == 403) {
      EXPECT_NE(stream.rest().find("other web sites"), std::string::npos) << stream.rest();
    }
  }
}

}  // namespace
}  // namespace velmora
