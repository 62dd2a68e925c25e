// One discovery scan: broadcast MNDP requests on UDP 5678, listen for a while, and return one
// Neighbour per router interface heard (per sender address and MAC, see FoundTable), each
// carrying the address it was heard from. Whatever arrives, the scan keeps a bounded amount: a
// LAN holds a handful of routers, and any host on it may answer.
#ifndef VELMORA_MNDP_SCAN_H_
#define VELMORA_MNDP_SCAN_H_

#include <chrono>
#include <cstdint>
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
// went out, however many answers arrive. Blocks the calling thread for that long. The port is a
// parameter only so tests can move it; the routers listen on 5678.
DiscoverResult Discover(std::chrono::milliseconds listenTime, uint16_t port = kDiscoveryPort);

}  // namespace velmora::mndp

#endif  // VELMORA_MNDP_SCAN_H_
