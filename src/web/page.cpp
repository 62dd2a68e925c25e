/*
 * Serves the setup page for exactly "/", since a "/" route also receives unmatched paths.
 */
#include "web/page.h"

#include <string>

namespace velmora {

void handlePage(Reply& w, const Request& r) {
  if (r.path != "/") {
    notFound(w);
    return;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.status = 200;
  w.body.assign(setupPage());
}

}  // namespace velmora
