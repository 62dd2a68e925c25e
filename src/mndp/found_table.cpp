#include "mndp/found_table.h"

#include <cstdint>
#include <utility>

namespace velmora::mndp {

namespace {

// Cuts a field to kMaxFieldBytes, backing off to the start of a UTF-8 sequence so that a
// character is not split.
void capField(std::string& text) {
  if (text.size() <= kMaxFieldBytes)
    return;
  size_t cut = kMaxFieldBytes;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80)
    cut--;
  text.resize(cut);
}

}  // namespace

const Neighbour* FoundTable::store(Neighbour n) {
  for (std::string* field : {&n.MAC, &n.Identity, &n.Version, &n.Platform, &n.Board, &n.IPv4,
                             &n.InterfaceName, &n.SoftwareID}) {
    capField(*field);
  }
  auto key = std::make_pair(n.MAC, n.IPv4);
  auto it = records_.find(key);
  if (it != records_.end()) {
    // The same interface again. A restart notice says only that the router is there: the
    // fuller answer heard before it stays whole.
    if (!announcesRestart(n) || announcesRestart(it->second))
      it->second = std::move(n);
    return &it->second;
  }
  auto sender = perSender_.find(n.IPv4);
  const size_t fromSender = sender == perSender_.end() ? 0 : sender->second;
  if (records_.size() >= kMaxNeighbours || fromSender >= kMaxNeighboursPerSender)
    return nullptr;
  perSender_[n.IPv4]++;
  return &records_.emplace(std::move(key), std::move(n)).first->second;
}

std::vector<Neighbour> FoundTable::take() {
  std::vector<Neighbour> out;
  out.reserve(records_.size());
  for (auto& [key, n] : records_)
    out.push_back(std::move(n));
  records_.clear();
  perSender_.clear();
  return out;
}

}  // namespace velmora::mndp
