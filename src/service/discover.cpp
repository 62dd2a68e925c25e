#include "service/discover.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "mndp/link_local.h"
#include "mndp/scan.h"
#include "platform/dial.h"
#include "platform/port.h"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The RouterOS API first; SSH is the fall-back route for delivery, so it counts as well.
constexpr std::array<uint16_t, 2> kProbePorts = {8728, 22};

// Tests one address: a connect to each port in turn, each within its own time-out, until one
// succeeds. Runs on the caller's event loop; many of them share it. `done` runs once, when the
// probe is over.
class Probe {
 public:
  Probe(asio::io_context& io, asio::ip::address address, std::chrono::milliseconds timeout,
        std::function<void()> done)
      : address_(address), timeout_(timeout), socket_(io), done_(std::move(done)) {}

  void start() { attempt(0); }
  bool over() const { return over_; }
  bool reachable() const { return reachable_; }

 private:
  void attempt(size_t i) {
    if (i == kProbePorts.size()) {
      finish();
      return;
    }
    asyncConnect(socket_, tcp::endpoint(address_, kProbePorts[i]), Clock::now() + timeout_,
                 [this, i](const boost::system::error_code& ec) {
                   boost::system::error_code ignored;
                   socket_.close(ignored);
                   if (!ec) {
                     reachable_ = true;
                     finish();
                     return;
                   }
                   attempt(i + 1);
                 });
  }

  void finish() {
    over_ = true;
    done_();
  }

  asio::ip::address address_;
  std::chrono::milliseconds timeout_;
  tcp::socket socket_;
  std::function<void()> done_;
  bool over_ = false;
  bool reachable_ = false;
};

// Tests addresses on one event loop, at most `maxInFlight` at once (each probe holds one socket),
// as they are added. An address added more than once is tested once: a neighbour that floods
// the scan with answers from one address costs one probe, not a socket per answer. Addresses
// that do not parse are never connected to and count as unreachable. `tested` runs on the loop
// after each test, with its address.
class Prober {
 public:
  enum class State { kUnknown, kTesting, kReachable, kUnreachable };

  Prober(asio::io_context& io, std::chrono::milliseconds timeout, size_t maxInFlight,
         std::function<void(const std::string&)> tested)
      : io_(io),
        timeout_(timeout),
        maxInFlight_(std::max<size_t>(maxInFlight, 1)),
        tested_(std::move(tested)) {}

  void add(const std::string& text) {
    if (probes_.count(text) != 0)
      return;
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(text, ec);
    if (ec) {
      probes_.emplace(text, nullptr);
      return;
    }
    auto probe = std::make_unique<Probe>(io_, address, timeout_, [this, text] {
      inFlight_--;
      // Started from the loop rather than from inside the finished probe's handler.
      asio::post(io_, [this, text] {
        startWaiting();
        if (tested_)
          tested_(text);
      });
    });
    waiting_.push_back(probe.get());
    probes_.emplace(text, std::move(probe));
    startWaiting();
  }

  State state(const std::string& text) const {
    auto it = probes_.find(text);
    if (it == probes_.end())
      return State::kUnknown;
    if (it->second == nullptr)
      return State::kUnreachable;
    if (!it->second->over())
      return State::kTesting;
    return it->second->reachable() ? State::kReachable : State::kUnreachable;
  }

  bool reachable(const std::string& text) const { return state(text) == State::kReachable; }

 private:
  void startWaiting() {
    while (inFlight_ < maxInFlight_ && !waiting_.empty()) {
      Probe* next = waiting_.front();
      waiting_.pop_front();
      inFlight_++;
      next->start();
    }
  }

  asio::io_context& io_;
  std::chrono::milliseconds timeout_;
  size_t maxInFlight_;
  std::function<void(const std::string&)> tested_;
  std::map<std::string, std::unique_ptr<Probe>> probes_;  // null: not an address
  std::deque<Probe*> waiting_;
  size_t inFlight_ = 0;
};

// Tests the given addresses and waits for all, as Prober does.
std::map<std::string, bool> probeAll(const std::vector<std::string>& addresses,
                                     std::chrono::milliseconds timeout, size_t maxInFlight) {
  asio::io_context io;
  Prober prober(io, timeout, maxInFlight, nullptr);
  for (const std::string& text : addresses)
    prober.add(text);
  io.run();
  std::map<std::string, bool> reachable;
  for (const std::string& text : addresses)
    reachable[text] = prober.reachable(text);
  return reachable;
}

JsonValue::Members neighbourMembers(const mndp::Neighbour& n) {
  return {{"mac", n.MAC},
          {"identity", n.Identity},
          {"version", n.Version},
          {"platform", n.Platform},
          {"board", n.Board},
          {"ipv4", n.IPv4},
          {"interfaceName", n.InterfaceName}};
}

// Which router a record stands for: its software id, which every interface of one router
// announces alike and no two routers share; the identity and board when the answer has none.
std::string routerKey(const mndp::Neighbour& n) {
  if (!n.SoftwareID.empty())
    return "id " + n.SoftwareID;
  return "name " + n.Identity + "|" + n.Board;
}

// Who sent a record: its address, or for answers from no address (0.0.0.0, a router without an
// IPv4 address) its MAC as well, since any number of hosts answer from there.
std::string senderKey(const mndp::Neighbour& n) {
  if (n.IPv4 == "0.0.0.0" || n.IPv4.empty())
    return "mac " + n.MAC;
  return "ipv4 " + n.IPv4;
}

// "no-address", "other-network" or "closed".
const char* reasonWord(Unreachable reason) {
  switch (reason) {
    case Unreachable::kNoAddress:
      return "no-address";
    case Unreachable::kOtherNetwork:
      return "other-network";
    case Unreachable::kClosed:
      break;
  }
  return "closed";
}

// A Neighbour as the page reads it: seven members in a fixed order, none ever left out.
JsonValue neighbourJSON(const mndp::Neighbour& n) {
  return JsonValue::record(neighbourMembers(n));
}

}  // namespace

Unreachable whyNotReached(const std::string& ipv4, const std::vector<mndp::Ipv4Network>& pcNetworks,
                          const AddressCheck& check) {
  if (cannotBeRouter(ipv4, check))
    return Unreachable::kNoAddress;
  if (pcNetworks.empty()) {
    return Unreachable::kClosed;  // the networks are not known: nothing counts as another one
  }
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(ipv4, ec);
  if (address.is_v4()) {
    const mndp::Ipv4Bytes bytes = address.to_v4().to_bytes();
    for (const mndp::Ipv4Network& net : pcNetworks) {
      if (net.contains(bytes))
        return Unreachable::kClosed;
    }
  }
  return Unreachable::kOtherNetwork;
}

namespace {

// The addresses a record is tested at. Every record is tried, also one off the PC's networks (a
// route may still lead to it), but never one whose address cannot be a router's: 0.0.0.0, or an
// answer from this PC's own address, would reach this PC itself. A record that announced IPv6 is
// tried at its link-local address as well, through the interface its answer came in on, at the
// same time: a router that IPv4 does not reach costs the scan no time of its own. This PC's own
// link-local address is never tried.
struct ProbeAddresses {
  std::string ipv4;       // "" when it is not tried
  std::string linkLocal;  // with its zone; "" when there is none to try
};

ProbeAddresses probeAddresses(const mndp::Neighbour& n, const AddressCheck& check) {
  ProbeAddresses out;
  if (!cannotBeRouter(n.IPv4, check))
    out.ipv4 = n.IPv4;
  std::optional<asio::ip::address_v6> address = mndp::linkLocalAddress(n);
  if (address && check(*address))
    out.linkLocal = address->to_string();
  return out;
}

// Sorts records whose tests are over into the three lists; `reachable` tells a tested address.
ScanVerdict sortVerdict(const std::vector<mndp::Neighbour>& scanned,
                        const std::vector<mndp::Ipv4Network>& pcNetworks, const AddressCheck& check,
                        const std::function<bool(const std::string&)>& reachable) {
  std::vector<std::string> linkLocal;  // each record's, with its zone, or ""
  for (const mndp::Neighbour& n : scanned)
    linkLocal.push_back(probeAddresses(n, check).linkLocal);
  // A router heard through several interfaces from one address is reported once: the first
  // record. Records from different senders are never merged, nor one from a sender with a
  // row of another: the software id is announced in the clear, any host on the LAN may copy
  // it, and its copy must not hide the router's own row.
  ScanVerdict verdict;
  std::set<std::pair<std::string, std::string>> reported;  // sender and router key
  auto firstOfItsSender = [&reported](const mndp::Neighbour& n) {
    return reported.emplace(senderKey(n), routerKey(n)).second;
  };
  for (const mndp::Neighbour& n : scanned) {
    if (reachable(n.IPv4) && firstOfItsSender(n))
      verdict.routers.push_back(n);
  }
  // Those that IPv4 does not reach are offered at their link-local address when it answers,
  // with the reason IPv4 did not do; the rest are listed with that reason alone.
  for (size_t i = 0; i < scanned.size(); i++) {
    const mndp::Neighbour& n = scanned[i];
    if (!reachable(n.IPv4) && !linkLocal[i].empty() && reachable(linkLocal[i]) &&
        firstOfItsSender(n)) {
      verdict.linkLocal.push_back({n, linkLocal[i], whyNotReached(n.IPv4, pcNetworks, check)});
    }
  }
  for (const mndp::Neighbour& n : scanned) {
    if (!reachable(n.IPv4) && firstOfItsSender(n))
      verdict.unreachable.push_back({n, whyNotReached(n.IPv4, pcNetworks, check)});
  }
  return verdict;
}

}  // namespace

ScanVerdict judgeScan(const std::vector<mndp::Neighbour>& scanned,
                      const std::vector<mndp::Ipv4Network>& pcNetworks,
                      std::chrono::milliseconds connectTimeout, size_t maxInFlight) {
  const AddressCheck check = routerAddressCheck();
  std::vector<std::string> toProbe;
  for (const mndp::Neighbour& n : scanned) {
    ProbeAddresses addresses = probeAddresses(n, check);
    for (std::string* a : {&addresses.ipv4, &addresses.linkLocal}) {
      if (!a->empty())
        toProbe.push_back(std::move(*a));
    }
  }
  std::map<std::string, bool> reachable = probeAll(toProbe, connectTimeout, maxInFlight);
  return sortVerdict(scanned, pcNetworks, check, [&reachable](const std::string& address) {
    auto it = reachable.find(address);
    return it != reachable.end() && it->second;
  });
}

std::vector<mndp::Neighbour> reachableOnly(const std::vector<mndp::Neighbour>& scanned,
                                           std::chrono::milliseconds connectTimeout) {
  return judgeScan(scanned, {}, connectTimeout).routers;
}

bool dialable(const std::string& address, std::chrono::milliseconds connectTimeout) {
  if (cannotBeRouter(address, routerAddressCheck()))
    return false;
  return probeAll({address}, connectTimeout, 1)[address];
}

namespace {

std::vector<JsonValue> networkTexts(const std::vector<mndp::Ipv4Network>& pcNetworks) {
  std::vector<JsonValue> networks;
  for (const mndp::Ipv4Network& net : pcNetworks)
    networks.push_back(net.text());
  return networks;
}

// The reason IPv4 did not reach a router, and for another network the PC's own networks.
void addReason(JsonValue::Members& members, Unreachable reason,
               const std::vector<JsonValue>& networks) {
  members.emplace_back("reason", reasonWord(reason));
  if (reason == Unreachable::kOtherNetwork)
    members.emplace_back("pcNetworks", JsonValue::array(networks));
}

JsonValue linkLocalRow(const LinkLocalRouter& l, const std::vector<JsonValue>& networks) {
  JsonValue::Members members = neighbourMembers(l.n);
  members.emplace_back("address", l.address);
  addReason(members, l.reason, networks);
  return JsonValue::record(std::move(members));
}

JsonValue unreachableRow(const UnreachableRouter& u, const std::vector<JsonValue>& networks) {
  JsonValue::Members members = neighbourMembers(u.n);
  addReason(members, u.reason, networks);
  return JsonValue::record(std::move(members));
}

// The 409 reply of a scan whose port could not be opened.
void scanFailed(Reply& w, const mndp::DiscoverError& error) {
  writeJSON(w, 409, JsonMap{{"error", error.message}});
}

}  // namespace

JsonMap discoverReply(const ScanVerdict& verdict,
                      const std::vector<mndp::Ipv4Network>& pcNetworks) {
  std::vector<JsonValue> routers;
  for (const mndp::Neighbour& n : verdict.routers)
    routers.push_back(neighbourJSON(n));
  const std::vector<JsonValue> networks = networkTexts(pcNetworks);
  std::vector<JsonValue> linkLocal;
  for (const LinkLocalRouter& l : verdict.linkLocal)
    linkLocal.push_back(linkLocalRow(l, networks));
  std::vector<JsonValue> unreachable;
  for (const UnreachableRouter& u : verdict.unreachable)
    unreachable.push_back(unreachableRow(u, networks));
  return JsonMap{{"linkLocal", JsonValue::array(std::move(linkLocal))},
                 {"routers", JsonValue::array(std::move(routers))},
                 {"system", kSystemName},
                 {"unreachable", JsonValue::array(std::move(unreachable))}};
}

void discoverWith(const DiscoverSettings& settings, Reply& w) {
  mndp::DiscoverResult scan = mndp::Discover(settings.listenTime, settings.port);
  if (scan.error) {
    scanFailed(w, *scan.error);
    return;
  }
  ScanVerdict verdict = judgeScan(scan.neighbours, scan.networks, settings.connectTimeout,
                                  settings.maxProbesInFlight);
  writeJSON(w, 200, discoverReply(verdict, scan.networks));
}

void handleDiscover(Reply& w, const Request&) {
  discoverWith(DiscoverSettings{}, w);
}

namespace {

// One event of the stream: its name, and its data on one line (JSON never holds a line break
// of its own).
void writeEvent(ReplyStream& out, bool& open, std::string_view name, std::string_view data) {
  if (!open)
    return;
  std::string text;
  text.reserve(name.size() + data.size() + 16);
  text += "event: ";
  text += name;
  text += "\ndata: ";
  text += data;
  text += "\n\n";
  open = out.write(text);
}

// The final event: "done" with the reply of "POST /api/discover", or "failed" with its 409.
void writeFinal(ReplyStream& out, bool& open, const Reply& reply) {
  std::string_view body = reply.body;
  if (!body.empty() && body.back() == '\n')
    body.remove_suffix(1);
  writeEvent(out, open, reply.status == 200 ? "done" : "failed", body);
}

// A scan judged while it listens, on an event loop of the calling thread: each record's
// addresses are tested as soon as it is heard, a router row is sent as soon as its IPv4 test
// connects, and once the listen is over the link-local and unreachable rows of each router are
// sent as soon as all of its tests are over. Ends with the final event, whose lists come in the
// reply's own order and are the ones to keep.
class LiveScan {
 public:
  LiveScan(const DiscoverSettings& settings, ReplyStream& out)
      : settings_(settings),
        out_(out),
        prober_(io_, settings.connectTimeout, settings.maxProbesInFlight,
                [this](const std::string& address) { tested(address); }) {}

  void run() {
    out_.whenGone([this] { io_.stop(); });
    {
      mndp::Joined joined = mndp::JoinListen(
          settings_.listenTime, settings_.port,
          mndp::ListenWatcher{
              [this](const mndp::Neighbour& n) { asio::post(io_, [this, n] { heard(n); }); },
              [this](const mndp::DiscoverResult& r) { asio::post(io_, [this, r] { over(r); }); }});
      if (joined.error) {
        Reply failed;
        scanFailed(failed, *joined.error);
        writeFinal(out_, open_, failed);
      } else {
        // Until the listen is over and every test with it, or the client goes.
        io_.run();
      }
    }  // leaves the listen: nothing is posted to the loop any more
    out_.whenGone(nullptr);
  }

 private:
  void heard(const mndp::Neighbour& n) {
    if (result_)
      return;
    test(n);
    heard_[{n.MAC, n.IPv4}] = n;
    if (prober_.reachable(n.IPv4))
      sendRouter(n);
  }

  void tested(const std::string& address) {
    if (result_) {
      sendSettled();
      return;
    }
    if (!prober_.reachable(address))
      return;
    for (const auto& [key, n] : heard_) {
      if (n.IPv4 == address)
        sendRouter(n);
    }
  }

  void over(const mndp::DiscoverResult& result) {
    result_ = result;
    heard_.clear();
    // A record may have named its link-local address only in a later answer.
    for (const mndp::Neighbour& n : result_->neighbours)
      test(n);
    sendSettled();
    work_.reset();  // the loop ends with the last test
  }

  // Starts the tests of a record's addresses that have not begun.
  void test(const mndp::Neighbour& n) {
    ProbeAddresses addresses = probeAddresses(n, check_);
    for (const std::string* a : {&addresses.ipv4, &addresses.linkLocal}) {
      if (!a->empty())
        prober_.add(*a);
    }
  }

  // Whether every test of `n` is over.
  bool settled(const mndp::Neighbour& n) const {
    ProbeAddresses addresses = probeAddresses(n, check_);
    for (const std::string* a : {&addresses.ipv4, &addresses.linkLocal}) {
      if (!a->empty() && prober_.state(*a) == Prober::State::kTesting)
        return false;
    }
    return true;
  }

  // Sends the rows not sent yet of the routers all of whose tests are over; once every test
  // is over, the final event.
  void sendSettled() {
    std::set<std::string> unsettled;  // router keys
    for (const mndp::Neighbour& n : result_->neighbours) {
      if (!settled(n))
        unsettled.insert(routerKey(n));
    }
    std::vector<mndp::Neighbour> ready;
    for (const mndp::Neighbour& n : result_->neighbours) {
      if (unsettled.count(routerKey(n)) == 0)
        ready.push_back(n);
    }
    auto reachable = [this](const std::string& a) { return prober_.reachable(a); };
    ScanVerdict verdict = sortVerdict(ready, result_->networks, check_, reachable);
    const std::vector<JsonValue> networks = networkTexts(result_->networks);
    for (const mndp::Neighbour& n : verdict.routers)
      sendRow(n, "routers", neighbourJSON(n));
    for (const LinkLocalRouter& l : verdict.linkLocal)
      sendRow(l.n, "linkLocal", linkLocalRow(l, networks));
    for (const UnreachableRouter& u : verdict.unreachable)
      sendRow(u.n, "unreachable", unreachableRow(u, networks));
    if (unsettled.empty() && !finished_) {
      finished_ = true;
      Reply done;
      writeJSON(
          done, 200,
          discoverReply(sortVerdict(result_->neighbours, result_->networks, check_, reachable),
                        result_->networks));
      writeFinal(out_, open_, done);
    }
  }

  void sendRouter(const mndp::Neighbour& n) { sendRow(n, "routers", neighbourJSON(n)); }

  // A "router" event, once for each sender and router, as the reply lists each once.
  void sendRow(const mndp::Neighbour& n, const char* list, JsonValue row) {
    if (!sent_.emplace(senderKey(n), routerKey(n)).second)
      return;
    std::string data;
    JsonValue::record({{"list", list}, {"row", std::move(row)}}).encode(data);
    writeEvent(out_, open_, "router", data);
    if (!open_)
      io_.stop();
  }

  const DiscoverSettings settings_;
  ReplyStream& out_;
  bool open_ = true;  // the client still reads
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  const AddressCheck check_ = routerAddressCheck();
  Prober prober_;
  // The records heard so far, by MAC and sender, as the listen keeps them.
  std::map<std::pair<std::string, std::string>, mndp::Neighbour> heard_;
  std::set<std::pair<std::string, std::string>> sent_;  // sender and router key
  std::optional<mndp::DiscoverResult> result_;          // set when the listen is over
  bool finished_ = false;                               // the final event is written
};

}  // namespace

void streamDiscoverWith(const DiscoverSettings& settings, ReplyStream& out) {
  LiveScan(settings, out).run();
}

void streamDiscover(ReplyStream& out, const Request&) {
  streamDiscoverWith(DiscoverSettings{}, out);
}

}  // namespace velmora
