#include "service/ping.h"

#include <string>

#include "service/dashboard.h"
#include "service/version.h"
#include "web/json.h"

namespace velmora {

void handlePing(Reply& w, const Request& r) {
  std::string_view origin = r.header("Origin");
  if (isDashboardOrigin(origin)) {
    w.setHeader("Access-Control-Allow-Origin", std::string(origin));
    w.setHeader("Vary", "Origin");
  }
  if (r.method == "OPTIONS") {
    // The dashboard's preflight asks for the private-network permission.
    w.setHeader("Access-Control-Allow-Methods", "GET, OPTIONS");
    w.setHeader("Access-Control-Allow-Private-Network", "true");
    w.status = 204;
    return;
  }
  // The answer never changes: encode it once.
  static const Reply kAnswer = [] {
    Reply encoded;
    writeJSON(encoded, 200, {{"app", kAppIdentity}, {"version", helperVersion}});
    return encoded;
  }();
  for (const HeaderField& h : kAnswer.headers)
    w.setHeader(h.name, h.value);
  w.status = kAnswer.status;
  w.body = kAnswer.body;
}

}  // namespace velmora
