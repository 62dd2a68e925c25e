// "/api/ping": tells the dashboard, the setup page and a second helper process that a helper
// runs here, and which version.
#ifndef VELMORA_SERVICE_PING_H_
#define VELMORA_SERVICE_PING_H_

#include <array>
#include <string_view>

#include "service/build_config.h"
#include "service/http.h"

namespace velmora {

// The dashboard's origins, which may read the ping across origins.
inline constexpr std::array<std::string_view, 5> allowedOrigins = {
    build::kWebOrigin, build::kWwwOrigin, build::kStagingOrigin, "http://localhost:3000",
    "http://127.0.0.1:3000"};

void handlePing(Reply& w, const Request& r);

}  // namespace velmora

#endif  // VELMORA_SERVICE_PING_H_
