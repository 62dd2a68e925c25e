// The route table: which method and path reach which handler. A pattern is an optional method,
// a space, and a path. A GET pattern also takes HEAD; a pattern without a method takes every
// method; a path other than "/" matches only itself, and "/" takes every path that nothing
// else takes, so every request reaches some handler.
#ifndef VELMORA_WEB_ROUTES_H_
#define VELMORA_WEB_ROUTES_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace velmora {

// Decides whether a request may reach a route's handler: true to go on, false when it has
// written the refusal into the reply. Quick and never blocking: the front runs it on its own
// thread, before a blocking handler is given a thread, so that refused requests never crowd
// out the ones that pass.
using Guard = std::function<bool(Reply&, const Request&)>;

// A handler with the guard in front of it (none: every request reaches it).
struct GuardedHandler {
  GuardedHandler(Handler h) : handler(std::move(h)) {}
  GuardedHandler(Guard g, Handler h) : guard(std::move(g)), handler(std::move(h)) {}

  Guard guard;
  Handler handler;
};

struct Route {
  std::string method;  // empty: every method
  std::string path;
  Guard guard;  // empty: none
  Handler handler;
  // A handler that blocks (network work with long deadlines) runs on a thread of its own so
  // that it never holds up other connections.
  bool blocking = false;
  // Set for an event stream: the front runs it, not `handler`, on a thread of its own, as it
  // runs a blocking handler, and sends what it writes as "text/event-stream".
  StreamHandler stream;

  // Public for tests: runs the guard (if any) and, when it lets the request through, the
  // handler, both on the calling thread, as the front does for a quick route.
  void serve(Reply& w, const Request& r) const;
};

class RouteTable {
 public:
  void handle(std::string_view pattern, GuardedHandler handler, bool blocking = false);
  // An event stream behind `guard`.
  void stream(std::string_view pattern, Guard guard, StreamHandler handler);

  // The route for a request's method and (decoded) path: an entry whose method and path both
  // match; failing that, one without a method whose path matches; failing that, "/". Returns
  // null only when "/" was never registered.
  const Route* match(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// The clean form of a path: doubled slashes, "." and ".." segments removed, a trailing slash
// kept. A request whose path differs from its clean form is redirected there.
std::string cleanPath(std::string_view path);

// Whether `path` is its own clean form (a leading slash, no empty, "." or ".." segment), which
// nearly every request's path is; cheaper than comparing it with cleanPath's answer.
bool isCleanPath(std::string_view path);

// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view path);

}  // namespace velmora

#endif  // VELMORA_WEB_ROUTES_H_
