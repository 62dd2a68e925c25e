#include <net/if.h>

#include <string>

#include "platform/zone.h"

namespace velmora {

uint32_t zoneIndex(std::string_view zone) {
  if (zone.empty() || zone.size() >= IF_NAMESIZE)
    return 0;
  if (std::optional<uint32_t> index = zoneNumber(zone)) {
    char name[IF_NAMESIZE];
    return if_indextoname(*index, name) != nullptr ? *index : 0;
  }
  const std::string name(zone);
  return if_nametoindex(name.c_str());
}

}  // namespace velmora
