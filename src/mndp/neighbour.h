// One router interface heard by discovery: what its MNDP answer said about it, and the address
// it was heard from. Every field is text, empty when the answer did not carry it.
#ifndef VELMORA_MNDP_NEIGHBOUR_H_
#define VELMORA_MNDP_NEIGHBOUR_H_

#include <string>

namespace velmora::mndp {

struct Neighbour {
  std::string MAC;       // "4C:5E:0C:9A:00:01"
  std::string Identity;  // the router's name, bytes as sent
  std::string Version;   // RouterOS version, e.g. "7.14.2 (stable)"
  std::string Platform;  // "MikroTik"
  std::string Board;     // model name
  std::string IPv4;      // dotted decimal; the scan puts the sender's address here
  std::string InterfaceName;

  bool operator==(const Neighbour&) const = default;
};

}  // namespace velmora::mndp

#endif  // VELMORA_MNDP_NEIGHBOUR_H_
