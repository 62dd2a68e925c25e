#include "service/local_only.h"

#include <array>
#include <optional>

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

}  // namespace

std::string_view hostWithoutPort(std::string_view hostport) {
  return splitHost(hostport).value_or(hostport);
}

Handler localOnly(Handler next) {
  return [next = std::move(next)](Reply& w, const Request& r) {
    std::string_view host = hostWithoutPort(r.host);
    for (std::string_view name : kLoopbackNames) {
      if (host == name) {
        next(w, r);
        return;
      }
    }
    httpError(w, "Unrecognised host.", 421);
  };
}

}  // namespace velmora
