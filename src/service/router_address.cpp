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

// The addresses of this PC's own interfaces, IPv4 and IPv6 (without a zone), as they are now;
// none when they cannot be listed.
std::vector<asio::ip::address> thisPcAddresses() {
  std::vector<asio::ip::address> own;
  std::optional<std::vector<NetworkInterface>> interfaces = listInterfaces();
  if (!interfaces)
    return own;
  for (const NetworkInterface& ni : *interfaces) {
    for (const InterfaceNetwork& net : ni.networks) {
      if (net.address.size() == 4) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy(net.address.begin(), net.address.end(), bytes.begin());
        own.push_back(asio::ip::address_v4(bytes));
      } else if (net.address.size() == 16) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(net.address.begin(), net.address.end(), bytes.begin());
        own.push_back(asio::ip::address_v6(bytes));
      }
    }
  }
  return own;
}

}  // namespace

bool cannotBeRouter(const asio::ip::address& address) {
  const asio::ip::address plain = plainAddress(address);
  if (plain.is_v4())
    return cannotBeRouterV4(plain.to_v4());
  const asio::ip::address_v6 v6 = plain.to_v6();
  return v6.is_unspecified() || v6.is_loopback() || v6.is_multicast();
}

AddressCheck routerAddressCheck(std::vector<asio::ip::address> own) {
  for (asio::ip::address& address : own)
    address = plainAddress(address);
  auto shared = std::make_shared<const std::vector<asio::ip::address>>(std::move(own));
  return [shared](const asio::ip::address& address) {
    return !cannotBeRouter(address) &&
           std::find(shared->begin(), shared->end(), plainAddress(address)) == shared->end();
  };
}

AddressCheck routerAddressCheck() {
  return routerAddressCheck(thisPcAddresses());
}

bool cannotBeRouter(const std::string& address, const AddressCheck& check) {
  boost::system::error_code ec;
  asio::ip::address parsed = asio::ip::make_address(address, ec);
  return ec || !check(parsed);
}

bool cannotBeRouter(const std::string& host, const AddressCheck& check,
                    Clock::time_point deadline) {
  if (host.empty()) {
    return false;  // nothing to judge; the request is refused for that anyway
  }
  if (isLocalhostName(host))
    return true;
  if (isBracketedHost(host)) {
    return false;  // not for any resolver to read; the dial refuses it, alike on every system
  }
  boost::system::error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints = lookUp(host, 0, deadline, ec);
  if (ec)
    return false;
  return std::none_of(endpoints.begin(), endpoints.end(),
                      [&](const asio::ip::tcp::endpoint& e) { return check(e.address()); });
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
