// "/api/ping": tells the dashboard, the setup page and a second helper process that a helper
// runs here, and which version.
#ifndef VELMORA_SERVICE_PING_H_
#define VELMORA_SERVICE_PING_H_

#include "web/http.h"

namespace velmora {

void handlePing(Reply& w, const Request& r);

}  // namespace velmora

#endif  // VELMORA_SERVICE_PING_H_
