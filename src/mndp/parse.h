// Decoding of one MNDP datagram into a Neighbour. Pure functions: no state, no input or output,
// safe to call from any number of threads.
#ifndef VELMORA_MNDP_PARSE_H_
#define VELMORA_MNDP_PARSE_H_

#include <string>
#include <string_view>

#include "mndp/neighbour.h"

namespace velmora::mndp {

// Walks the entries of `datagram` (a 4-byte header, then type/length/value entries) and fills
// `*out`. Returns true when the datagram describes a router: at least one complete entry and a
// MAC or an identity. When it returns false, `*out` is all empty. Never reads outside
// `datagram`.
bool Parse(std::string_view datagram, Neighbour* out);

// Six bytes as "00:0C:42:AB:CD:EF"; any other length gives "".
std::string formatMAC(std::string_view value);

// Four bytes as "192.168.88.1"; any other length gives "".
std::string formatIPv4(std::string_view value);

}  // namespace velmora::mndp

#endif  // VELMORA_MNDP_PARSE_H_
