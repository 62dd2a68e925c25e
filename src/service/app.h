// The helper's route table: the routes of the HTTP API, each behind the loopback guard.
#ifndef VELMORA_SERVICE_APP_H_
#define VELMORA_SERVICE_APP_H_

#include "web/routes.h"

namespace velmora {

RouteTable buildRouteTable();

}  // namespace velmora

#endif  // VELMORA_SERVICE_APP_H_
