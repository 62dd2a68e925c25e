// The Velmora dashboard as the helper knows it: the web origins its pages come from.
#ifndef VELMORA_SERVICE_DASHBOARD_H_
#define VELMORA_SERVICE_DASHBOARD_H_

#include <algorithm>
#include <array>
#include <string_view>

#include "service/build_config.h"

namespace velmora {

// The dashboard's origins. Its pages may read the ping across origins, and a command it hands
// over is taken as the dashboard's. Named without the k of other constants: the rest of the
// system knows it by this name.
inline constexpr std::array<std::string_view, 5> allowedOrigins = {
    build::kWebOrigin, build::kWwwOrigin, build::kStagingOrigin, "http://localhost:3000",
    "http://127.0.0.1:3000"};

// Whether `origin` is one of allowedOrigins.
inline bool isDashboardOrigin(std::string_view origin) {
  return std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) != allowedOrigins.end();
}

}  // namespace velmora

#endif  // VELMORA_SERVICE_DASHBOARD_H_
