#include "mndp/link_local.h"

#include "platform/text.h"

namespace velmora::mndp {

namespace {

bool isLinkLocal(const Ipv6Bytes& address) {
  return address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
}

}  // namespace

std::optional<Ipv6Bytes> eui64LinkLocal(std::string_view mac) {
  // Six hex pairs separated by colons, as formatMAC writes them.
  if (mac.size() != 17)
    return std::nullopt;
  uint8_t bytes[6];
  for (size_t i = 0; i < 6; i++) {
    const int high = hexDigitValue(mac[i * 3]);
    const int low = hexDigitValue(mac[i * 3 + 1]);
    if (high < 0 || low < 0 || (i < 5 && mac[i * 3 + 2] != ':'))
      return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  // The universal/local bit of the first byte is inverted, and ff:fe goes in the middle.
  return Ipv6Bytes{0xfe,     0x80,     0,
                   0,        0,        0,
                   0,        0,        static_cast<uint8_t>(bytes[0] ^ 0x02),
                   bytes[1], bytes[2], 0xff,
                   0xfe,     bytes[3], bytes[4],
                   bytes[5]};
}

std::optional<boost::asio::ip::address_v6> linkLocalAddress(const Neighbour& n) {
  if (n.IPv6.empty() || n.InterfaceIndex == 0)
    return std::nullopt;
  for (const Ipv6Bytes& address : n.IPv6) {
    if (isLinkLocal(address))
      return boost::asio::ip::address_v6(address, n.InterfaceIndex);
  }
  std::optional<Ipv6Bytes> derived = eui64LinkLocal(n.MAC);
  if (!derived)
    return std::nullopt;
  return boost::asio::ip::address_v6(*derived, n.InterfaceIndex);
}

}  // namespace velmora::mndp
