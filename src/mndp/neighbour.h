// One router interface heard by discovery: what its MNDP answer said about it, and the address
// it was heard from. The first seven fields are what the user is shown, each text, empty when
// the answer did not carry it; the rest tell routers apart inside a scan and are not shown.
#ifndef VELMORA_MNDP_NEIGHBOUR_H_
#define VELMORA_MNDP_NEIGHBOUR_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::mndp {

using Ipv6Bytes = std::array<uint8_t, 16>;

// IPv6 addresses kept from one answer. A router announces the address of the interface it
// answers on (RouterOS 7 its link-local one); an answer that lists more is not believed further.
inline constexpr size_t kMaxIPv6PerAnswer = 4;

struct Neighbour {
  std::string MAC;       // "4C:5E:0C:9A:00:01"
  std::string Identity;  // the router's name, bytes as sent
  std::string Version;   // RouterOS version, e.g. "7.14.2 (stable)"
  std::string Platform;  // "MikroTik"
  std::string Board;     // model name
  std::string IPv4;      // dotted decimal; the scan puts the sender's address here
  std::string InterfaceName;

  // The router's software id, bytes as sent: the same on every interface of one router and
  // different between routers, also between two of one model and name.
  std::string SoftwareID;
  // Seconds the answer stays valid, when it says. A router that restarts announces itself with
  // 0 and little else (its MAC and addresses).
  std::optional<uint32_t> TTL = std::nullopt;
  // The IPv6 addresses the answer announced, in its order, at most kMaxIPv6PerAnswer.
  std::vector<Ipv6Bytes> IPv6 = {};
  // The index of this PC's interface that the answer arrived on, 0 when the system did not
  // say: the zone of the router's link-local address.
  uint32_t InterfaceIndex = 0;

  bool operator==(const Neighbour&) const = default;
};

// True for the short announcement of a router that restarts.
inline bool announcesRestart(const Neighbour& n) {
  return n.TTL == 0u;
}

}  // namespace velmora::mndp

#endif  // VELMORA_MNDP_NEIGHBOUR_H_
