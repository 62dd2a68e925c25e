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
  bool reachable() const { return reachable_; }

 private:
  void attempt(size_t i) {
    if (i == kProbePorts.size()) {
      done_();
      return;
    }
    asyncConnect(socket_, tcp::endpoint(address_, kProbePorts[i]), Clock::now() + timeout_,
                 [this, i](const boost::system::error_code& ec) {
                   boost::system::error_code ignored;
                   socket_.close(ignored);
                   if (!ec) {
                     reachable_ = true;
                     done_();
                     return;
                   }
                   attempt(i + 1);
                 });
  }

  asio::ip::address address_;
  std::chrono::milliseconds timeout_;
  tcp::socket socket_;
  std::function<void()> done_;
  bool reachable_ = false;
};

// Tests the given addresses and waits for all, at most `maxInFlight` at once (each probe holds
// one socket). An address that appears more than once is tested once: a neighbour that floods
// the scan with answers from one address costs one probe, not a socket per answer. Addresses
// that do not parse are never connected to and count as unreachable.
std::map<std::string, bool> probeAll(const std::vector<std::string>& addresses,
                                     std::chrono::milliseconds timeout, size_t maxInFlight) {
  asio::io_context io;
  std::map<std::string, std::unique_ptr<Probe>> probes;
  std::deque<Probe*> waiting;
  size_t inFlight = 0;
  std::function<void()> startNext = [&] {
    while (inFlight < std::max<size_t>(maxInFlight, 1) && !waiting.empty()) {
      Probe* next = waiting.front();
      waiting.pop_front();
      inFlight++;
      next->start();
    }
  };
  for (const std::string& text : addresses) {
    if (probes.count(text) != 0)
      continue;
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(text, ec);
    if (ec)
      continue;
    auto probe = std::make_unique<Probe>(io, address, timeout, [&] {
      inFlight--;
      // Started from the loop rather than from inside the finished probe's handler.
      asio::post(io, startNext);
    });
    waiting.push_back(probe.get());
    probes.emplace(text, std::move(probe));
  }
  startNext();
  io.run();
  std::map<std::string, bool> reachable;
  for (const auto& [text, probe] : probes)
    reachable[text] = probe->reachable();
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

ScanVerdict judgeScan(const std::vector<mndp::Neighbour>& scanned,
                      const std::vector<mndp::Ipv4Network>& pcNetworks,
                      std::chrono::milliseconds connectTimeout, size_t maxInFlight) {
  // Every record is tried, also one off the PC's networks (a route may still lead to it), but
  // never one whose address cannot be a router's: 0.0.0.0, or an answer from this PC's own
  // address, would reach this PC itself. A record that announced IPv6 is tried at its
  // link-local address as well, through the interface its answer came in on, at the same time:
  // a router that IPv4 does not reach costs the scan no time of its own. This PC's own
  // link-local address is never tried.
  const AddressCheck check = routerAddressCheck();
  std::vector<std::string> toProbe;
  std::vector<std::string> linkLocal(scanned.size());  // each record's, with its zone, or ""
  for (size_t i = 0; i < scanned.size(); i++) {
    const mndp::Neighbour& n = scanned[i];
    if (!cannotBeRouter(n.IPv4, check))
      toProbe.push_back(n.IPv4);
    std::optional<asio::ip::address_v6> address = mndp::linkLocalAddress(n);
    if (address && check(*address)) {
      linkLocal[i] = address->to_string();
      toProbe.push_back(linkLocal[i]);
    }
  }
  std::map<std::string, bool> reachable = probeAll(toProbe, connectTimeout, maxInFlight);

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
    if (reachable[n.IPv4] && firstOfItsSender(n))
      verdict.routers.push_back(n);
  }
  // Those that IPv4 does not reach are offered at their link-local address when it answers,
  // with the reason IPv4 did not do; the rest are listed with that reason alone.
  for (size_t i = 0; i < scanned.size(); i++) {
    const mndp::Neighbour& n = scanned[i];
    if (!reachable[n.IPv4] && !linkLocal[i].empty() && reachable[linkLocal[i]] &&
        firstOfItsSender(n)) {
      verdict.linkLocal.push_back({n, linkLocal[i], whyNotReached(n.IPv4, pcNetworks, check)});
    }
  }
  for (const mndp::Neighbour& n : scanned) {
    if (!reachable[n.IPv4] && firstOfItsSender(n))
      verdict.unreachable.push_back({n, whyNotReached(n.IPv4, pcNetworks, check)});
  }
  return verdict;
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

JsonMap discoverReply(const ScanVerdict& verdict,
                      const std::vector<mndp::Ipv4Network>& pcNetworks) {
  std::vector<JsonValue> routers;
  for (const mndp::Neighbour& n : verdict.routers)
    routers.push_back(neighbourJSON(n));
  std::vector<JsonValue> networks;
  for (const mndp::Ipv4Network& net : pcNetworks)
    networks.push_back(net.text());
  // The reason IPv4 did not reach a router, and for another network the PC's own networks.
  auto addReason = [&networks](JsonValue::Members& members, Unreachable reason) {
    members.emplace_back("reason", reasonWord(reason));
    if (reason == Unreachable::kOtherNetwork)
      members.emplace_back("pcNetworks", JsonValue::array(networks));
  };
  std::vector<JsonValue> linkLocal;
  for (const LinkLocalRouter& l : verdict.linkLocal) {
    JsonValue::Members members = neighbourMembers(l.n);
    members.emplace_back("address", l.address);
    addReason(members, l.reason);
    linkLocal.push_back(JsonValue::record(std::move(members)));
  }
  std::vector<JsonValue> unreachable;
  for (const UnreachableRouter& u : verdict.unreachable) {
    JsonValue::Members members = neighbourMembers(u.n);
    addReason(members, u.reason);
    unreachable.push_back(JsonValue::record(std::move(members)));
  }
  return JsonMap{{"linkLocal", JsonValue::array(std::move(linkLocal))},
                 {"routers", JsonValue::array(std::move(routers))},
                 {"system", kSystemName},
                 {"unreachable", JsonValue::array(std::move(unreachable))}};
}

void discoverWith(const DiscoverSettings& settings, Reply& w) {
  mndp::DiscoverResult scan = mndp::Discover(settings.listenTime);
  if (scan.error) {
    writeJSON(w, 409, JsonMap{{"error", scan.error->message}});
    return;
  }
  ScanVerdict verdict = judgeScan(scan.neighbours, scan.networks, settings.connectTimeout,
                                  settings.maxProbesInFlight);
  writeJSON(w, 200, discoverReply(verdict, scan.networks));
}

void handleDiscover(Reply& w, const Request&) {
  discoverWith(DiscoverSettings{}, w);
}

}  // namespace velmora
