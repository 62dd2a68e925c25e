// winsock2.h must come before the IP helper headers.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/zone.h"

namespace velmora {

// Windows writes a zone as the interface's index; a name such as "Ethernet" is not one.
uint32_t zoneIndex(std::string_view zone) {
  std::optional<uint32_t> index = zoneNumber(zone);
  if (!index)
    return 0;
  NET_LUID luid;
  return ConvertInterfaceIndexToLuid(*index, &luid) == NO_ERROR ? *index : 0;
}

}  // namespace velmora
