// IPv6 zones: which of this PC's interfaces a link-local address (fe80::/10) is reached
// through. The same link-local address can exist on every link, so it means nothing without
// one. Linux writes the interface's name ("fe80::1%eth0"), Windows its index ("fe80::1%12").
#ifndef VELMORA_PLATFORM_ZONE_H_
#define VELMORA_PLATFORM_ZONE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

// The index of this PC's interface that `zone` names, or 0 when it names none. Linux takes a
// name ("eth0") or an index ("3"), Windows an index alone, as each system writes zones itself.
uint32_t zoneIndex(std::string_view zone);

// `zone` read as an interface index: decimal digits only, 1 to 4294967295. Shared by the
// systems' zoneIndex.
inline std::optional<uint32_t> zoneNumber(std::string_view zone) {
  if (zone.empty() || zone.size() > 10)
    return std::nullopt;
  uint64_t n = 0;
  for (char c : zone) {
    if (c < '0' || c > '9')
      return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0 || n > UINT32_MAX)
    return std::nullopt;
  return static_cast<uint32_t>(n);
}

}  // namespace velmora

#endif  // VELMORA_PLATFORM_ZONE_H_
