#include "service/app.h"

#include "service/configure.h"
#include "service/discover.h"
#include "service/handoff.h"
#include "service/ping.h"
#include "web/local_only.h"
#include "web/page.h"

namespace velmora {

namespace {

// The page, never inside a frame of another site: such a site could lay its own content over
// the page and steer the user's clicks onto Configure.
void handleUnframedPage(Reply& w, const Request& r) {
  handlePage(w, r);
  if (w.status == 200) {
    w.setHeader("Content-Security-Policy", "frame-ancestors 'none'");
    w.setHeader("X-Frame-Options", "DENY");
  }
}

}  // namespace

RouteTable buildRouteTable() {
  RouteTable t;
  t.handle("/", localOnly(handleUnframedPage));
  t.handle("POST /api/discover", localOnly(handleDiscover, Acts::kYes), /*blocking=*/true);
  t.stream("GET /api/discover/events", localOnly(nullptr, Acts::kYes).guard, streamDiscover);
  t.handle("POST /api/configure", localOnly(handleConfigure, Acts::kYes), /*blocking=*/true);
  t.handle("/api/ping", localOnly(handlePing));
  t.handle("GET /setup", localOnly(handleSetup));
  t.handle("GET /api/handoff", localOnly(handleHandoff));
  return t;
}

}  // namespace velmora
