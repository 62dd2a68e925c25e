#include "service/router_address.h"

#include <algorithm>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/bracketed_host.h"
#include "platform/text.h"
#include "platform/zone.h"

namespace velmora {

namespace asio = boost::asio;

namespace {

bool notARouterV4(const asio::ip::address_v4& a) {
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

}  // namespace

bool notARouterAddress(const asio::ip::address& address) {
  if (address.is_v4())
    return notARouterV4(address.to_v4());
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return notARouterV4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return v6.is_unspecified() || v6.is_loopback() || v6.is_multicast();
}

bool hostIsNotARouter(const std::string& host) {
  if (host.empty()) {
    return false;  // nothing to judge; the resolver would read it as this host
  }
  if (isLocalhostName(host))
    return true;
  if (isBracketedHost(host)) {
    return false;  // not for any resolver to read; the dial refuses it, alike on every system
  }
  // The numeric reading of the system's resolver, which the API client and the SSH connect
  // both go through: it takes forms that a strict parser refuses, such as "127.1".
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(
      host, "0", asio::ip::resolver_base::numeric_host | asio::ip::resolver_base::numeric_service,
      ec);
  if (ec) {
    return false;  // a name, or nothing the resolver reads as an address
  }
  return std::any_of(results.begin(), results.end(), [](const auto& entry) {
    return notARouterAddress(entry.endpoint().address());
  });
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
