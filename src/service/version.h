// Who this program is, as the banner and "/api/ping" tell it.
#ifndef VELMORA_SERVICE_VERSION_H_
#define VELMORA_SERVICE_VERSION_H_

#include <string_view>

namespace velmora {

inline constexpr std::string_view helperVersion = "v0.5.5";
inline constexpr std::string_view kAppIdentity = "velmora-helper";

}  // namespace velmora

#endif  // VELMORA_SERVICE_VERSION_H_
