#include "web/local_only.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/json.h"

namespace velmora {

namespace {

// The standard split of "host:port". An IPv6 literal must be bracketed and loses its
// brackets; the port is not validated. Fails (nullopt) for a text without a colon, a bracketed
// literal without a port, and more than one colon outside brackets.
std::optional<std::string_view> splitHost(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' may stand from j on, no ']' from k on
  if (s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon)
      return std::nullopt;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return std::nullopt;
  }
  if (s.find('[', j) != std::string_view::npos)
    return std::nullopt;
  if (s.find(']', k) != std::string_view::npos)
    return std::nullopt;
  return host;
}

constexpr std::array<std::string_view, 4> kLoopbackNames = {"127.0.0.1", "localhost", "::1",
                                                            "[::1]"};

// The host part of a host text: the standard host-and-port split, or the whole text when it
// does not split.
std::string_view hostWithoutPort(std::string_view hostport) {
  return splitHost(hostport).value_or(hostport);
}

// Whether `origin` is the helper's own page: "http://127.0.0.1:<port>" or
// "http://localhost:<port>".
bool isOwnOrigin(std::string_view origin, uint16_t port) {
  std::string_view rest;
  for (std::string_view own : {"http://127.0.0.1:", "http://localhost:"}) {
    if (origin.substr(0, own.size()) == own)
      rest = origin.substr(own.size());
  }
  return !rest.empty() && rest == std::to_string(port);
}

}  // namespace

GuardedHandler localOnly(Handler next, Acts acts) {
  Guard guard = [acts](Reply& w, const Request& r) {
    std::string_view host = hostWithoutPort(r.host);
    if (std::find(kLoopbackNames.begin(), kLoopbackNames.end(), host) == kLoopbackNames.end()) {
      httpError(w, "Unrecognised host.", 421);
      return false;
    }
    // Browsers always name the page behind a cross-site POST; requests without an Origin come
    // from programs on this PC, which need no browser to reach the helper anyway.
    std::string_view origin = r.header("Origin");
    // A GET from the page itself names no Origin (an EventSource of its own), but browsers say
    // where any request comes from in Sec-Fetch-Site: "same-origin", or "none" when the user
    // typed the address.
    std::string_view site = r.header("Sec-Fetch-Site");
    bool otherSite = (!origin.empty() && !isOwnOrigin(origin, r.localPort)) ||
                     (!site.empty() && site != "same-origin" && site != "none");
    if (acts == Acts::kYes && otherSite) {
      writeJSON(w, 403, JsonMap{{"error", "Requests from other web sites are not allowed."}});
      return false;
    }
    return true;
  };
  return GuardedHandler(std::move(guard), std::move(next));
}

}  // namespace velmora
