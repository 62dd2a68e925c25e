// The configure endpoint, "POST /api/configure": checks the request, downloads the setup script
// its command points to and delivers it to the chosen router, answering which route worked or
// why nothing did, and whether the same command can be sent again ("commandUsable" on every
// refusal). A script that failed before any of it can have reached a router is kept for the
// next try with the same command (kept_scripts.h). Blocks for the download and the delivery, so
// it runs on a thread of its own.
#ifndef VELMORA_SERVICE_CONFIGURE_H_
#define VELMORA_SERVICE_CONFIGURE_H_

#include "service/delivery.h"
#include "service/fetch_script.h"
#include "service/kept_scripts.h"
#include "service/setup_status.h"
#include "web/http.h"
#include "web/json.h"

namespace velmora {

// The route's handler, with the product's ports and time limits and the helper's kept scripts. A
// configure that passes its checks is recorded in `status` (when given) until its reply.
void handleConfigure(Reply& w, const Request& r, KeptScripts& kept, SetupStatus* status = nullptr);

// Public for tests: handleConfigure with other download and delivery settings.
void configureWith(Reply& w, const Request& r, const FetchOptions& fetch,
                   const DeliveryOptions& delivery, KeptScripts& kept,
                   SetupStatus* status = nullptr);

// Public for tests: the reply members "error" and "kind" for a failed delivery. Every delivery
// failure is an Error with a kind; the "kind" "error" of a failed download is written where the
// download fails.
JsonMap errorBody(const Error& err);

}  // namespace velmora

#endif  // VELMORA_SERVICE_CONFIGURE_H_
