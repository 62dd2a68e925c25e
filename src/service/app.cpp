#include "service/app.h"

#include <memory>

#include "service/configure.h"
#include "service/discover.h"
#include "service/handoff.h"
#include "service/ping.h"
#include "service/setup_status.h"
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

RouteTable buildRouteTable(KeptScripts& kept) {
  RouteTable t;
  // Shared by the configure handler, which records each setup, and the status route, which
  // tells the page; it lives as long as the routes do.
  auto status = std::make_shared<SetupStatus>();
  t.handle("/", localOnly(handleUnframedPage));
  t.handle("POST /api/discover", localOnly(handleDiscover, Acts::kYes), /*blocking=*/true);
  t.stream("GET /api/discover/events", localOnly(nullptr, Acts::kYes).guard, streamDiscover);
  t.handle("POST /api/configure",
           localOnly([&kept, status](
                         Reply& w, const Request& r) { handleConfigure(w, r, kept, status.get()); },
                     Acts::kYes),
           /*blocking=*/true);
  t.handle("GET /api/status",
           localOnly([status](Reply& w, const Request& r) { handleStatus(w, r, *status); }));
  t.handle("/api/ping", localOnly(handlePing));
  t.handle("GET /setup", localOnly(handleSetup));
  t.handle("GET /api/handoff", localOnly(handleHandoff));
  return t;
}

}  // namespace velmora
