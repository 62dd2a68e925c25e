#include "service/router_address.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "platform/port.h"
#include "platform/text.h"

namespace velmora {

namespace asio = boost::asio;

namespace {

bool cannotBeRouterV4(const asio::ip::address_v4& a) {
  const uint32_t bits = a.to_uint();
  return (bits >> 24) == 0 || a.is_loopback() || a.is_multicast() ||
         a == asio::ip::address_v4::broadcast();
}

bool isLocalhostName(std::string_view name) {
  std::string host = asciiLower(name);
  if (!host.empty() && host.back() == '.')
    host.pop_back();
  constexpr std::string_view kName = "localhost";
  constexpr std::string_view kUnder = ".localhost";
  return host == kName || (host.size() > kUnder.size() &&
                           host.compare(host.size() - kUnder.size(), kUnder.size(), kUnder) == 0);
}

// The IPv4 address inside an IPv6 address of a form that carries one: IPv4-compatible
// (::a.b.c.d), IPv4-translated (::ffff:0:a.b.c.d), NAT64 (64:ff9b::a.b.c.d) and 6to4
// (2002:aabb:ccdd::/48). Systems and gateways may hand such an address to the IPv4 address
// inside, which can be this PC's loopback.
std::optional<asio::ip::address_v4> carriedIPv4(const asio::ip::address_v6& v6) {
  const asio::ip::address_v6::bytes_type b = v6.to_bytes();
  auto zeros = [&](size_t from, size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](unsigned char c) { return c == 0; });
  };
  auto v4At = [&](size_t at) {
    return asio::ip::address_v4({b[at], b[at + 1], b[at + 2], b[at + 3]});
  };
  if (zeros(0, 12))
    return v4At(12);
  if (zeros(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0)
    return v4At(12);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(4, 12))
    return v4At(12);
  if (b[0] == 0x20 && b[1] == 0x02)
    return v4At(2);
  return std::nullopt;
}

// This PC as a router's address must not lead to it.
struct ThisPc {
  std::vector<asio::ip::address> addresses;  // its own and its IPv4 networks' broadcasts
  std::vector<uint32_t> loopbackZones;
};

// This PC as it is now; nothing when its interfaces cannot be listed.
ThisPc thisPc() {
  ThisPc pc;
  std::optional<std::vector<NetworkInterface>> interfaces = listInterfaces();
  if (!interfaces)
    return pc;
  for (const NetworkInterface& ni : *interfaces) {
    for (const InterfaceNetwork& net : ni.networks) {
      if (net.address.size() == 4) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy(net.address.begin(), net.address.end(), bytes.begin());
        const asio::ip::address_v4 own(bytes);
        pc.addresses.push_back(own);
        if (own.is_loopback())
          pc.loopbackZones.push_back(ni.index);
        // A network of two addresses or one (/31, /32) has no broadcast address.
        if (net.mask.size() == 4 && ni.broadcast) {
          asio::ip::address_v4::bytes_type mask;
          std::copy(net.mask.begin(), net.mask.end(), mask.begin());
          const uint32_t hostBits = ~asio::ip::address_v4(mask).to_uint();
          if (hostBits > 1)
            pc.addresses.push_back(asio::ip::address_v4(own.to_uint() | hostBits));
        }
      } else if (net.address.size() == 16) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(net.address.begin(), net.address.end(), bytes.begin());
        const asio::ip::address_v6 own(bytes);
        pc.addresses.push_back(own);
        if (own.is_loopback())
          pc.loopbackZones.push_back(ni.index);
      }
    }
  }
  return pc;
}

}  // namespace

bool cannotBeRouter(const asio::ip::address& address) {
  const asio::ip::address plain = plainAddress(address);
  if (plain.is_v4())
    return cannotBeRouterV4(plain.to_v4());
  const asio::ip::address_v6 v6 = plain.to_v6();
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast())
    return true;
  const std::optional<asio::ip::address_v4> carried = carriedIPv4(v6);
  return carried && cannotBeRouterV4(*carried);
}

AddressCheck routerAddressCheck(std::vector<asio::ip::address> own,
                                std::vector<uint32_t> loopbackZones) {
  for (asio::ip::address& address : own)
    address = plainAddress(address);
  auto pc = std::make_shared<const ThisPc>(ThisPc{std::move(own), std::move(loopbackZones)});
  return [pc](const asio::ip::address& address) {
    if (address.is_v6() && std::find(pc->loopbackZones.begin(), pc->loopbackZones.end(),
                                     address.to_v6().scope_id()) != pc->loopbackZones.end()) {
      return false;
    }
    return !cannotBeRouter(address) && std::find(pc->addresses.begin(), pc->addresses.end(),
                                                 plainAddress(address)) == pc->addresses.end();
  };
}

AddressCheck routerAddressCheck() {
  ThisPc pc = thisPc();
  return routerAddressCheck(std::move(pc.addresses), std::move(pc.loopbackZones));
}

bool cannotBeRouter(const std::string& address, const AddressCheck& check) {
  boost::system::error_code ec;
  asio::ip::address parsed = asio::ip::make_address(address, ec);
  return ec || !check(parsed);
}

HostVerdict judgeHost(const std::string& host, const AddressCheck& check,
                      Clock::time_point deadline) {
  if (host.empty()) {
    return HostVerdict::kMayBeRouter;  // nothing to judge; the request is refused for that anyway
  }
  if (isLocalhostName(host))
    return HostVerdict::kNotRouter;
  if (isBracketedHost(host)) {
    return HostVerdict::kMayBeRouter;  // for no resolver to read; the dial refuses it everywhere
  }
  boost::system::error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints = lookUp(host, 0, deadline, ec);
  if (ec == asio::error::timed_out)
    return HostVerdict::kMayBeRouter;
  if (ec)
    return isLookupFailure(ec) ? HostVerdict::kNotFound : HostVerdict::kMayBeRouter;
  const bool none =
      std::none_of(endpoints.begin(), endpoints.end(),
                   [&](const asio::ip::tcp::endpoint& e) { return check(e.address()); });
  return none ? HostVerdict::kNotRouter : HostVerdict::kMayBeRouter;
}

bool linkLocalWithoutZone(const std::string& host) {
  if (isBracketedHost(host)) {
    return false;  // Winsock's parser would strip the brackets; the dial refuses it instead
  }
  const size_t percent = host.find('%');
  boost::system::error_code ec;
  const asio::ip::address_v6 address = asio::ip::make_address_v6(host.substr(0, percent), ec);
  if (ec || !address.is_link_local())
    return false;
  return percent == std::string::npos || zoneIndex(std::string_view(host).substr(percent + 1)) == 0;
}

}  // namespace velmora
