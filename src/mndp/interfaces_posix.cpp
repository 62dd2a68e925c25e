#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "mndp/interfaces.h"

namespace velmora::mndp {

namespace {

// The raw address bytes of an IPv4 or IPv6 socket address, or "" for any other family.
std::string addressBytes(const sockaddr* sa) {
  if (sa == nullptr)
    return "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  return "";
}

}  // namespace

bool listInterfaces(std::vector<NetworkInterface>* out) {
  out->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  // getifaddrs gives one entry per address; gather them per interface name, in the order the
  // names first appear.
  std::vector<std::string> names;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    size_t i = 0;
    while (i < names.size() && names[i] != a->ifa_name)
      i++;
    if (i == names.size()) {
      names.push_back(a->ifa_name);
      NetworkInterface ni;
      ni.index = if_nametoindex(a->ifa_name);
      ni.up = (a->ifa_flags & IFF_UP) != 0;
      ni.broadcast = (a->ifa_flags & IFF_BROADCAST) != 0;
      out->push_back(std::move(ni));
    }
    std::string address = addressBytes(a->ifa_addr);
    std::string mask = addressBytes(a->ifa_netmask);
    if (!address.empty() && address.size() == mask.size())
      (*out)[i].networks.push_back({std::move(address), std::move(mask)});
  }
  freeifaddrs(list);
  return true;
}

}  // namespace velmora::mndp
