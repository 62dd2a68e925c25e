// The router's address as the owner typed or picked it: brackets around it taken off, and the
// forms that can never be dialled (a URL, an address with a port, an IPv4 address with a number
// over 255) told apart with the owner's words for each, before anything is spent on them.
#ifndef VELMORA_SERVICE_TYPED_HOST_H_
#define VELMORA_SERVICE_TYPED_HOST_H_

#include <optional>
#include <string>

namespace velmora {

inline constexpr const char* kOnlyTheAddress =
    "Enter only the router's address, such as 192.168.88.1, without http:// or a port.";

struct TypedHost {
  std::string host;                    // what to dial: a name, or an address without brackets
  std::optional<std::string> problem;  // set when it can never be dialled; then `host` is empty
};

TypedHost readTypedHost(const std::string& typed);

}  // namespace velmora

#endif  // VELMORA_SERVICE_TYPED_HOST_H_
