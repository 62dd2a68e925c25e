// The helper's route table: the routes of the HTTP API, each behind the loopback guard.
#ifndef VELMORA_SERVICE_APP_H_
#define VELMORA_SERVICE_APP_H_

#include "service/kept_scripts.h"
#include "web/routes.h"

namespace velmora {

// `kept` holds the scripts kept for a retry; it outlives the table.
RouteTable buildRouteTable(KeptScripts& kept);

}  // namespace velmora

#endif  // VELMORA_SERVICE_APP_H_
