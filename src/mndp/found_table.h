// The records of one discovery scan: one per sender address and MAC (per sender address alone
// when the answer has no MAC). A newer answer replaces an older one whole, except that a
// router's restart notice never replaces a fuller answer. A sender's answers never touch
// another sender's records: any host may answer with a router's MAC, and the router's own
// record must stay. Whatever arrives, the table stays small: a LAN holds a handful of routers,
// and any host on it may answer, with as many MACs as it likes.
#ifndef VELMORA_MNDP_FOUND_TABLE_H_
#define VELMORA_MNDP_FOUND_TABLE_H_

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mndp/neighbour.h"

namespace velmora::mndp {

// Records kept in all; answers with further keys are dropped once it is full.
inline constexpr size_t kMaxNeighbours = 256;
// Public for tests: records kept for one sender address, so that one host answering with endless
// MACs cannot crowd out the routers that answer after it. A router answers once for each interface
// that heard the request.
inline constexpr size_t kMaxNeighboursPerSender = 32;
// Public for tests: the longest text kept for a field, in bytes: far above any identity, board,
// version or interface name a router sends. Longer texts are cut at a character boundary.
inline constexpr size_t kMaxFieldBytes = 255;

class FoundTable {
 public:
  // Stores `n`, heard from the address in its IPv4 field, with each field cut to
  // kMaxFieldBytes. Returns the record as the table now holds it (it stays where it is until
  // take), or null when the table dropped `n`.
  const Neighbour* store(Neighbour n);

  size_t size() const { return records_.size(); }

  // The records, ordered by MAC and then sender address as text; the table is left empty.
  std::vector<Neighbour> take();

 private:
  std::map<std::pair<std::string, std::string>, Neighbour> records_;  // by MAC and sender
  std::map<std::string, size_t> perSender_;
};

}  // namespace velmora::mndp

#endif  // VELMORA_MNDP_FOUND_TABLE_H_
