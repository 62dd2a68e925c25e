// winsock2.h must come before the IP helper headers.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "mndp/interfaces.h"

namespace velmora::mndp {

namespace {

// Interface types that carry broadcasts; point-to-point links, tunnels and loopback do not.
bool canBroadcast(IFTYPE type) {
  switch (type) {
    case IF_TYPE_ETHERNET_CSMACD:
    case IF_TYPE_ISO88025_TOKENRING:
    case IF_TYPE_IEEE80211:
    case IF_TYPE_IEEE1394:
      return true;
    default:
      return false;
  }
}

// A mask of `prefix` one bits over `size` bytes.
std::string prefixMask(unsigned prefix, size_t size) {
  std::string mask(size, '\0');
  for (size_t i = 0; i < size && prefix > 0; i++) {
    unsigned bits = prefix >= 8 ? 8 : prefix;
    mask[i] = static_cast<char>(0xff << (8 - bits));
    prefix -= bits;
  }
  return mask;
}

}  // namespace

bool listInterfaces(std::vector<NetworkInterface>* out) {
  out->clear();
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR)
    return false;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    NetworkInterface ni;
    // One index serves IPv4 and IPv6 alike: the arrival interface of a datagram and the zone
    // of a link-local address.
    ni.index = a->IfIndex;
    ni.up = a->OperStatus == IfOperStatusUp;
    ni.broadcast = canBroadcast(a->IfType);
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr)
        continue;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ni.networks.push_back({std::string(reinterpret_cast<const char*>(&in->sin_addr), 4),
                               prefixMask(u->OnLinkPrefixLength, 4)});
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ni.networks.push_back({std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16),
                               prefixMask(u->OnLinkPrefixLength, 16)});
      }
    }
    out->push_back(std::move(ni));
  }
  return true;
}

}  // namespace velmora::mndp
