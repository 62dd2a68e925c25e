// One discovery scan: broadcast MNDP requests on UDP 5678, listen for a while, and return one
// Neighbour per router interface heard (per sender address and MAC, see FoundTable), each
// carrying the address it was heard from. Whatever arrives, the scan keeps a bounded amount: a
// LAN holds a handful of routers, and any host on it may answer. Scans that overlap in time
// share one listen: one socket on the port, one round of requests, one set of records.
#ifndef VELMORA_MNDP_SCAN_H_
#define VELMORA_MNDP_SCAN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "mndp/found_table.h"
#include "mndp/interfaces.h"
#include "mndp/neighbour.h"

namespace velmora::mndp {

inline constexpr uint16_t kDiscoveryPort = 5678;

// The discovery port could not be opened. `message` is the sentence for the user, ending with
// the cause's text in parentheses; `cause` is the system's error behind it.
struct DiscoverError {
  std::string message;
  std::error_code cause;
};

struct DiscoverResult {
  std::vector<Neighbour> neighbours;  // empty when `error` is set
  // This host's IPv4 networks that the requests went to (each directed broadcast), in the
  // order of the interfaces, each once. Empty when the interfaces could not be listed.
  std::vector<Ipv4Network> networks;
  std::optional<DiscoverError> error;  // set only when the port could not be opened
};

// Binds 0.0.0.0:`port`, sends the requests to `port` and listens for `listenTime` after they
// went out, however many answers arrive; or, when a listen on `port` is under way, takes part in
// that one until it ends. Blocks the calling thread for that long. The port is a parameter only
// so tests can move it; the routers listen on 5678.
DiscoverResult Discover(std::chrono::milliseconds listenTime, uint16_t port = kDiscoveryPort);

// What a scan hears while the listen goes on. Both run on the listen's own thread, one call at a
// time, and must be quick (hand the value to another thread).
struct ListenWatcher {
  // A record as the listen now keeps it: first the ones kept before the scan joined, then each
  // one as it is stored or replaced.
  std::function<void(const Neighbour&)> heard;
  // The listen is over; `result` is what Discover returns. Runs once, last.
  std::function<void(const DiscoverResult& result)> over;
};

// A scan's part in a listen. Leaving it (destroying it) waits for a watcher call under way and
// stops any later one; a listen that every scan has left ends at once.
class ListenPlace {
 public:
  virtual ~ListenPlace() = default;
};

struct Joined {
  std::unique_ptr<ListenPlace> place;  // null when `error` is set
  std::optional<DiscoverError> error;
};

// Discover without blocking: joins the listen on `port` under way, or starts one of
// `listenTime`, and tells `watcher` what it hears.
Joined JoinListen(std::chrono::milliseconds listenTime, uint16_t port, ListenWatcher watcher);

}  // namespace velmora::mndp

#endif  // VELMORA_MNDP_SCAN_H_
