// The discovery endpoint, "POST /api/discover": one MNDP scan, then a TCP reachability test of
// every router heard (the API port, else SSH), side by side, reporting each router once for
// each address it answered from. The routers heard but not reachable are reported apart, each
// with the reason.
#ifndef VELMORA_SERVICE_DISCOVER_H_
#define VELMORA_SERVICE_DISCOVER_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "mndp/found_table.h"
#include "mndp/interfaces.h"
#include "mndp/neighbour.h"
#include "mndp/scan.h"
#include "service/router_address.h"
#include "web/http.h"
#include "web/json.h"

namespace velmora {

inline constexpr std::chrono::milliseconds kDiscoverListenTime{4000};
inline constexpr std::chrono::milliseconds kDiscoverConnectTimeout{1200};
// Probes (one socket each) at once; the rest wait for a free place. Two for each record a scan
// keeps (its IPv4 address and its link-local one), so a full scan is tested in one round.
inline constexpr size_t kMaxProbesInFlight = 2 * mndp::kMaxNeighbours;

struct DiscoverSettings {
  std::chrono::milliseconds listenTime = kDiscoverListenTime;
  std::chrono::milliseconds connectTimeout = kDiscoverConnectTimeout;
  size_t maxProbesInFlight = kMaxProbesInFlight;
  uint16_t port = mndp::kDiscoveryPort;  // tests move it
};

// Why a router that was heard cannot be used.
enum class Unreachable {
  kNoAddress,     // it answered from no usable address (0.0.0.0, loopback, one of this PC's
                  // own, ...): never probed
  kOtherNetwork,  // not reached, and its address is in none of this PC's networks that the
                  // scan used
  kClosed,        // on this PC's network, but neither 8728 nor 22 accepted a connection in time
};

struct UnreachableRouter {
  mndp::Neighbour n;
  Unreachable reason;
};

// A router that IPv4 did not reach, reached through its IPv6 link-local address instead.
struct LinkLocalRouter {
  mndp::Neighbour n;
  // The address with the zone of the interface it was heard on, as this system writes it:
  // "fe80::764d:28ff:fe91:d2f%eth0" on Linux, "fe80::764d:28ff:fe91:d2f%12" on Windows.
  std::string address;
  Unreachable reason;  // why IPv4 did not do
};

struct ScanVerdict {
  std::vector<mndp::Neighbour> routers;        // reachable, in scan order
  std::vector<LinkLocalRouter> linkLocal;      // reachable only by link-local, in scan order
  std::vector<UnreachableRouter> unreachable;  // the rest, in scan order
};

// The route's handler: blocks for the scan and the tests, so it runs on a thread of its own.
// Reads nothing from the request. 200 {"routers", "system", "unreachable"} or 409 {"error"}.
void handleDiscover(Reply& w, const Request& r);

// Public for tests: handleDiscover with other limits.
void discoverWith(const DiscoverSettings& settings, Reply& w);

// The event stream's handler, "GET /api/discover/events": the scan of handleDiscover, told as it
// goes. A "router" event for each row of the reply as soon as it is judged, {"list": "routers",
// "linkLocal" or "unreachable", "row": the row as the reply has it}; then "done" with the reply
// of handleDiscover, or "failed" with its 409. Stops when the client goes.
void streamDiscover(ReplyStream& out, const Request& r);

// Public for tests: streamDiscover with other limits.
void streamDiscoverWith(const DiscoverSettings& settings, ReplyStream& out);

// Public for tests: why a router with this address was not reached. `pcNetworks` empty means they
// are not known (the interfaces could not be listed): then nothing counts as another network.
Unreachable whyNotReached(const std::string& ipv4, const std::vector<mndp::Ipv4Network>& pcNetworks,
                          const AddressCheck& check);

// Public for tests: sorts the scan's records: the ones IPv4 reaches, each router once per address
// it was heard from (a router is its software id, or its identity and board when the answer has
// none; answers from no address count by their MAC as well), the first in the scan's order; then,
// alike, those that only their link-local address reaches (mndp::linkLocalAddress); then the
// others with their reason, alike. Records of different senders are never merged. The IPv4 and the
// link-local probes run side by side on one private event loop on the calling thread, at most
// `maxInFlight` at once, and none goes to an address that routerAddressCheck refuses.
ScanVerdict judgeScan(const std::vector<mndp::Neighbour>& scanned,
                      const std::vector<mndp::Ipv4Network>& pcNetworks,
                      std::chrono::milliseconds connectTimeout = kDiscoverConnectTimeout,
                      size_t maxInFlight = kMaxProbesInFlight);

// Public for tests: the reachable routers among `scanned`, as judgeScan gives them with no networks
// known.
std::vector<mndp::Neighbour> reachableOnly(
    const std::vector<mndp::Neighbour>& scanned,
    std::chrono::milliseconds connectTimeout = kDiscoverConnectTimeout);

// Public for tests: true when a TCP connection to `address` on port 8728, or else 22, succeeds
// within the time-out (per attempt). The connection is closed at once; nothing is sent. An address
// that cannot be a router's is never connected to.
bool dialable(const std::string& address,
              std::chrono::milliseconds connectTimeout = kDiscoverConnectTimeout);

// Public for tests: the 200 reply's value: "linkLocal", the routers reachable only through their
// link-local address, each a Neighbour followed by "address" and "reason" (with "pcNetworks" for
// other-network); "routers", the routers reachable over IPv4; "system", the system this helper
// was built for ("windows" or "linux"); and "unreachable", each a Neighbour with "reason"
// (likewise). A page that knows only "routers" offers the IPv4 routers alone.
JsonMap discoverReply(const ScanVerdict& verdict, const std::vector<mndp::Ipv4Network>& pcNetworks);

}  // namespace velmora

#endif  // VELMORA_SERVICE_DISCOVER_H_
