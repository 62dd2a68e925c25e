#include "mndp/parse.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/text.h"

namespace velmora::mndp {

namespace {

constexpr size_t kHeaderSize = 4;
constexpr size_t kEntryHeadSize = 4;  // type and length, 16 bits each, big-endian

uint16_t readU16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) |
                               static_cast<uint8_t>(bytes[at + 1]));
}

// A number of one to four bytes, big-endian; any other length gives none.
std::optional<uint32_t> readNumber(std::string_view value) {
  if (value.empty() || value.size() > 4)
    return std::nullopt;
  uint32_t n = 0;
  for (char c : value)
    n = (n << 8) | static_cast<uint8_t>(c);
  return n;
}

// Sets the field that an entry of `type` fills; other types change nothing. Names are read as
// routers write them (routerText): UTF-8, or the PC's code page that WinBox set them in.
void applyEntry(uint16_t type, std::string_view value, Neighbour* n) {
  switch (type) {
    case 1:
      n->MAC = formatMAC(value);
      break;
    case 5:
      n->Identity = routerText(value);
      break;
    case 7:
      n->Version = routerText(value);
      break;
    case 8:
      n->Platform = routerText(value);
      break;
    case 11:
      n->SoftwareID = std::string(value);
      break;
    case 12:
      n->Board = routerText(value);
      break;
    case 15:
      if (value.size() == 16 && n->IPv6.size() < kMaxIPv6PerAnswer) {
        Ipv6Bytes address;
        for (size_t i = 0; i < address.size(); i++)
          address[i] = static_cast<uint8_t>(value[i]);
        n->IPv6.push_back(address);
      }
      break;
    case 16:
      n->InterfaceName = routerText(value);
      break;
    case 17:
      n->IPv4 = formatIPv4(value);
      break;
    case 19:
      n->TTL = readNumber(value);
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<Neighbour> Parse(std::string_view datagram) {
  if (datagram.size() < kHeaderSize)
    return std::nullopt;
  Neighbour n;
  size_t entries = 0;
  size_t p = kHeaderSize;
  while (datagram.size() - p >= kEntryHeadSize) {
    uint16_t type = readU16(datagram, p);
    size_t length = readU16(datagram, p + 2);
    size_t valueStart = p + kEntryHeadSize;
    if (length > datagram.size() - valueStart) {
      break;  // cut off: the entries before it still count
    }
    applyEntry(type, datagram.substr(valueStart, length), &n);
    entries++;
    p = valueStart + length;
  }
  if (entries == 0 || (n.MAC.empty() && n.Identity.empty()))
    return std::nullopt;
  return n;
}

std::string formatMAC(std::string_view value) {
  if (value.size() != 6)
    return "";
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<uint8_t>(value[0]),
                static_cast<uint8_t>(value[1]), static_cast<uint8_t>(value[2]),
                static_cast<uint8_t>(value[3]), static_cast<uint8_t>(value[4]),
                static_cast<uint8_t>(value[5]));
  return text;
}

std::string formatIPv4(std::string_view value) {
  if (value.size() != 4)
    return "";
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<uint8_t>(value[0]),
                static_cast<uint8_t>(value[1]), static_cast<uint8_t>(value[2]),
                static_cast<uint8_t>(value[3]));
  return text;
}

}  // namespace velmora::mndp
