#include "service/app.h"

#include "service/configure.h"
#include "service/discover.h"
#include "service/handoff.h"
#include "service/local_only.h"
#include "service/page.h"
#include "service/ping.h"

namespace velmora {

RouteTable buildRouteTable() {
  RouteTable t;
  t.handle("/", localOnly(handlePage));
  t.handle("POST /api/discover", localOnly(handleDiscover), /*blocking=*/true);
  t.handle("POST /api/configure", localOnly(handleConfigure), /*blocking=*/true);
  t.handle("/api/ping", localOnly(handlePing));
  t.handle("GET /setup", localOnly(handleSetup));
  t.handle("GET /api/handoff", localOnly(handleHandoff));
  return t;
}

}  // namespace velmora
