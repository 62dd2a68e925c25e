// Decoding of one MNDP datagram into a Neighbour. Pure functions: no state, no input or output,
// safe to call from any number of threads.
#ifndef VELMORA_MNDP_PARSE_H_
#define VELMORA_MNDP_PARSE_H_

#include <optional>
#include <string>
#include <string_view>

#include "mndp/neighbour.h"

namespace velmora::mndp {

// Walks the entries of `datagram` (a 4-byte header, then type/length/value entries). Returns the
// router it describes, or none when it describes none: a router needs at least one complete
// entry and a MAC or an identity. Never reads outside `datagram`.
std::optional<Neighbour> Parse(std::string_view datagram);

// Six bytes as "00:0C:42:AB:CD:EF"; any other length gives "".
std::string formatMAC(std::string_view value);

// Public for tests: four bytes as "192.168.88.1"; any other length gives "".
std::string formatIPv4(std::string_view value);

}  // namespace velmora::mndp

#endif  // VELMORA_MNDP_PARSE_H_
