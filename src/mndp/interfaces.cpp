#include "mndp/interfaces.h"

namespace velmora::mndp {

namespace {

std::optional<Ipv4Bytes> ipv4Form(std::string_view bytes) {
  if (bytes.size() == 16) {
    for (size_t i = 0; i < 10; i++) {
      if (bytes[i] != '\0')
        return std::nullopt;
    }
    if (static_cast<uint8_t>(bytes[10]) != 0xff || static_cast<uint8_t>(bytes[11]) != 0xff)
      return std::nullopt;
    bytes.remove_prefix(12);
  }
  if (bytes.size() != 4)
    return std::nullopt;
  return Ipv4Bytes{static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(bytes[1]),
                   static_cast<uint8_t>(bytes[2]), static_cast<uint8_t>(bytes[3])};
}

// The leading one bits of `mask`.
int prefixLength(const Ipv4Bytes& mask) {
  int n = 0;
  for (uint8_t byte : mask) {
    for (int bit = 7; bit >= 0 && (byte >> bit & 1) != 0; bit--)
      n++;
    if (byte != 0xff)
      break;
  }
  return n;
}

}  // namespace

bool Ipv4Network::contains(const Ipv4Bytes& other) const {
  for (size_t i = 0; i < 4; i++) {
    if ((address[i] & mask[i]) != (other[i] & mask[i]))
      return false;
  }
  return true;
}

std::string Ipv4Network::text() const {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]) + "/" +
         std::to_string(prefixLength(mask));
}

std::optional<Ipv4Network> ipv4Network(std::string_view address, std::string_view mask) {
  auto a = ipv4Form(address);
  auto m = ipv4Form(mask);
  if (!a || !m)
    return std::nullopt;
  return Ipv4Network{*a, *m};
}

std::optional<Ipv4Bytes> broadcastAddr(std::string_view address, std::string_view mask) {
  std::optional<Ipv4Network> net = ipv4Network(address, mask);
  if (!net)
    return std::nullopt;
  Ipv4Bytes out;
  for (size_t i = 0; i < 4; i++)
    out[i] = static_cast<uint8_t>(net->address[i] | static_cast<uint8_t>(~net->mask[i]));
  return out;
}

}  // namespace velmora::mndp
