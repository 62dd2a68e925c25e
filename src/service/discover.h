// The discovery endpoint, "POST /api/discover": one MNDP scan, then a TCP reachability test of
// every router heard (the API port, else SSH), all at once, reporting each router once.
#ifndef VELMORA_SERVICE_DISCOVER_H_
#define VELMORA_SERVICE_DISCOVER_H_

#include <chrono>
#include <string>
#include <vector>

#include "mndp/neighbour.h"
#include "service/http.h"
#include "service/json.h"

namespace velmora {

inline constexpr std::chrono::milliseconds kDiscoverListenTime{4000};
inline constexpr std::chrono::milliseconds kDiscoverConnectTimeout{1200};

struct DiscoverSettings {
  std::chrono::milliseconds listenTime = kDiscoverListenTime;
  std::chrono::milliseconds connectTimeout = kDiscoverConnectTimeout;
};

// The route's handler: blocks for the scan and the tests, so it runs on a thread of its own.
// Reads nothing from the request. 200 {"routers": [...]} or 409 {"error": ...}.
void handleDiscover(Reply& w, const Request& r);

// handleDiscover with other time limits, for tests.
void discoverWith(const DiscoverSettings& settings, Reply& w);

// The routers among `scanned` that accept a TCP connection on 8728 or 22, in the scan's order,
// the first of each identity and board only. All connection attempts run side by side on one
// private event loop on the calling thread.
std::vector<mndp::Neighbour> reachableOnly(
    const std::vector<mndp::Neighbour>& scanned,
    std::chrono::milliseconds connectTimeout = kDiscoverConnectTimeout);

// True when a TCP connection to `address` on port 8728, or else 22, succeeds within the
// time-out (per attempt). The connection is closed at once; nothing is sent.
bool dialable(const std::string& address,
              std::chrono::milliseconds connectTimeout = kDiscoverConnectTimeout);

// A Neighbour as the page reads it: seven members in a fixed order, none ever left out.
JsonValue neighbourJSON(const mndp::Neighbour& n);

}  // namespace velmora

#endif  // VELMORA_SERVICE_DISCOVER_H_
