// The IPv4 networks of the host's interfaces (listInterfaces in platform/port.h gives them as
// raw address and mask bytes), as the discovery scan needs them: the directed broadcast address
// it sends its requests to, and the networks it reports.
#ifndef VELMORA_MNDP_INTERFACES_H_
#define VELMORA_MNDP_INTERFACES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mndp {

using Ipv4Bytes = std::array<uint8_t, 4>;

// One IPv4 address of this host with its network mask.
struct Ipv4Network {
  Ipv4Bytes address;
  Ipv4Bytes mask;

  bool contains(const Ipv4Bytes& other) const;
  // "192.168.1.23/24"
  std::string text() const;

  bool operator==(const Ipv4Network&) const = default;
};

// An interface network in IPv4 form, or none when the address or the mask has none. 4 bytes
// are IPv4 as they are; 16 bytes of an IPv4-mapped IPv6 address give their last four.
std::optional<Ipv4Network> ipv4Network(std::string_view address, std::string_view mask);

// The directed broadcast address of a network (address OR NOT mask), or none when the address
// or the mask has no IPv4 form.
std::optional<Ipv4Bytes> broadcastAddr(std::string_view address, std::string_view mask);

}  // namespace velmora::mndp

#endif  // VELMORA_MNDP_INTERFACES_H_
