#include "mndp/interfaces.h"

namespace velmora::mndp {

namespace {

std::optional<std::array<uint8_t, 4>> ipv4Form(std::string_view bytes) {
  if (bytes.size() == 16) {
    for (size_t i = 0; i < 10; i++) {
      if (bytes[i] != '\0') {
        return std::nullopt;
      }
    }
    if (static_cast<uint8_t>(bytes[10]) != 0xff || static_cast<uint8_t>(bytes[11]) != 0xff) {
      return std::nullopt;
    }
    bytes.remove_prefix(12);
  }
  if (bytes.size() != 4) {
    return std::nullopt;
  }
  return std::array<uint8_t, 4>{static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(bytes[1]),
                                static_cast<uint8_t>(bytes[2]), static_cast<uint8_t>(bytes[3])};
}

}  // namespace

std::optional<std::array<uint8_t, 4>> broadcastAddr(std::string_view address,
                                                    std::string_view mask) {
  auto a = ipv4Form(address);
  auto m = ipv4Form(mask);
  if (!a || !m) {
    return std::nullopt;
  }
  std::array<uint8_t, 4> out;
  for (size_t i = 0; i < 4; i++) {
    out[i] = static_cast<uint8_t>((*a)[i] | static_cast<uint8_t>(~(*m)[i]));
  }
  return out;
}

}  // namespace velmora::mndp
