#include "service/typed_host.h"

#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

namespace velmora {

namespace {

bool isIPv6(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(text.substr(0, text.find('%')), ec);
  return !ec;
}

// A number of a dotted IPv4 address as the system resolvers read it: octal with a leading 0,
// decimal otherwise. Nothing when it is no such number.
std::optional<unsigned long> addressNumber(std::string_view part) {
  if (part.empty() || part.size() > 11)
    return std::nullopt;
  const bool octal = part.size() > 1 && part[0] == '0';
  unsigned long value = 0;
  for (char c : part) {
    if (c < '0' || c > (octal ? '7' : '9'))
      return std::nullopt;
    value = value * (octal ? 8 : 10) + static_cast<unsigned long>(c - '0');
  }
  return value;
}

// Digits and dots that no system reads as an IPv4 address: four numbers with one over 255,
// more than four, or an empty one. Shorter forms ("127.1", "2130706433") are left to the
// resolver, which takes them.
bool impossibleIPv4(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos)
    return false;
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  if (parts.size() > 4)
    return true;
  for (std::string_view part : parts) {
    std::optional<unsigned long> n = addressNumber(part);
    if (!n || (parts.size() == 4 && *n > 255))
      return true;
  }
  return false;
}

TypedHost problem(std::string text) {
  return TypedHost{"", std::move(text)};
}

}  // namespace

TypedHost readTypedHost(const std::string& typed) {
  std::string_view host = typed;
  if (host.find("://") != std::string_view::npos)
    return problem(kOnlyTheAddress);
  // "[192.0.2.10]", "[fe80::2%eth0]": the form an address takes inside a URL.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 != host.size())
      return problem(kOnlyTheAddress);  // "[fe80::2]:8728" and the like
    host = host.substr(1, close - 1);
  }
  if (host.find_first_of("[]") != std::string_view::npos)
    return problem(kOnlyTheAddress);
  // A colon belongs to an IPv6 address and nothing else: "192.0.2.10:8728" names a port.
  if (host.find(':') != std::string_view::npos && !isIPv6(host))
    return problem(kOnlyTheAddress);
  if (impossibleIPv4(host)) {
    return problem(std::string(host) +
                   " is not a possible IP address: each of its four numbers is at most 255. Check "
                   "the router's address, such as 192.168.88.1.");
  }
  return TypedHost{std::string(host), std::nullopt};
}

}  // namespace velmora
