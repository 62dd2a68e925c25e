#include "service/discover.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mndp/discover.h"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The RouterOS API first; SSH is the fall-back route for delivery, so it counts as well.
constexpr std::array<uint16_t, 2> kProbePorts = {8728, 22};

// Tests one address: a connect to each port in turn, each bounded by its own timer, until one
// succeeds. Runs on the caller's event loop; many of them share it.
class Probe {
 public:
  Probe(asio::io_context& io, asio::ip::address address, std::chrono::milliseconds timeout)
      : address_(address), timeout_(timeout), socket_(io), timer_(io) {}

  void start() { attempt(0); }
  bool reachable() const { return reachable_; }

 private:
  void attempt(size_t i) {
    if (i == kProbePorts.size()) {
      return;
    }
    attempt_ = i;
    settled_ = false;
    timer_.expires_after(timeout_);
    timer_.async_wait([this, i](const boost::system::error_code& ec) {
      // A timer that was cancelled, or that belongs to an attempt already over, does nothing.
      if (ec || i != attempt_ || settled_) {
        return;
      }
      settled_ = true;
      boost::system::error_code ignored;
      socket_.close(ignored);  // completes the connect with "aborted"
    });
    socket_.async_connect(tcp::endpoint(address_, kProbePorts[i]),
                          [this, i](const boost::system::error_code& ec) {
                            settled_ = true;
                            timer_.cancel();
                            boost::system::error_code ignored;
                            socket_.close(ignored);
                            if (!ec) {
                              reachable_ = true;
                              return;
                            }
                            attempt(i + 1);
                          });
  }

  asio::ip::address address_;
  std::chrono::milliseconds timeout_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  size_t attempt_ = 0;
  bool settled_ = false;
  bool reachable_ = false;
};

// Tests every address at once and waits for all; an empty or unreadable address is never
// connected to and counts as unreachable. An address that appears more than once is tested
// once: a neighbour that floods the scan with answers from one address costs one probe, not
// a socket per answer.
std::vector<bool> probeAll(const std::vector<std::string>& addresses,
                           std::chrono::milliseconds timeout) {
  asio::io_context io;
  std::map<std::string, std::unique_ptr<Probe>> probes;
  for (const std::string& text : addresses) {
    if (text.empty() || probes.count(text) != 0) {
      continue;
    }
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(text, ec);
    if (ec) {
      continue;
    }
    auto probe = std::make_unique<Probe>(io, address, timeout);
    probe->start();
    probes.emplace(text, std::move(probe));
  }
  io.run();
  std::vector<bool> reachable(addresses.size(), false);
  for (size_t i = 0; i < addresses.size(); i++) {
    auto it = probes.find(addresses[i]);
    reachable[i] = it != probes.end() && it->second->reachable();
  }
  return reachable;
}

}  // namespace

bool dialable(const std::string& address, std::chrono::milliseconds connectTimeout) {
  return probeAll({address}, connectTimeout)[0];
}

std::vector<mndp::Neighbour> reachableOnly(const std::vector<mndp::Neighbour>& scanned,
                                           std::chrono::milliseconds connectTimeout) {
  std::vector<std::string> addresses;
  addresses.reserve(scanned.size());
  for (const mndp::Neighbour& n : scanned) {
    addresses.push_back(n.IPv4);
  }
  std::vector<bool> ok = probeAll(addresses, connectTimeout);

  // One router heard through two interfaces, or two alike, is reported once: the first one.
  std::vector<mndp::Neighbour> out;
  std::set<std::string> reported;
  for (size_t i = 0; i < scanned.size(); i++) {
    if (!ok[i]) {
      continue;
    }
    if (reported.insert(scanned[i].Identity + "|" + scanned[i].Board).second) {
      out.push_back(scanned[i]);
    }
  }
  return out;
}

JsonValue neighbourJSON(const mndp::Neighbour& n) {
  return JsonValue::record({{"mac", n.MAC},
                            {"identity", n.Identity},
                            {"version", n.Version},
                            {"platform", n.Platform},
                            {"board", n.Board},
                            {"ipv4", n.IPv4},
                            {"interfaceName", n.InterfaceName}});
}

void discoverWith(const DiscoverSettings& settings, Reply& w) {
  mndp::DiscoverResult scan = mndp::Discover(settings.listenTime);
  if (scan.error) {
    writeJSON(w, 409, JsonMap{{"error", scan.error->message}});
    return;
  }
  std::vector<JsonValue> routers;
  for (const mndp::Neighbour& n : reachableOnly(scan.neighbours, settings.connectTimeout)) {
    routers.push_back(neighbourJSON(n));
  }
  writeJSON(w, 200, JsonMap{{"routers", JsonValue::array(std::move(routers))}});
}

void handleDiscover(Reply& w, const Request&) {
  discoverWith(DiscoverSettings{}, w);
}

}  // namespace velmora
