/*
 * Stores the routes, picks one for a request, and normalises and escapes paths. handle and stream
 * append to one vector, which match scans in order of registration. match returns a pointer into
 * that vector, so registering another route afterwards can leave it dangling; finish registering
 * first.
 */
#include "web/routes.h"

#include <algorithm>

#include "platform/text.h"

namespace velmora {

void Route::serve(Reply& w, const Request& r) const {
  if (!guard || guard(w, r))
    handler(w, r);
}

void RouteTable::handle(std::string_view pattern, GuardedHandler handler, bool blocking) {
  Route route;
  size_t space = pattern.find(' ');
  if (space == std::string_view::npos) {
    route.path = pattern;
  } else {
    route.method = pattern.substr(0, space);
    route.path = pattern.substr(space + 1);
  }
  route.guard = std::move(handler.guard);
  route.handler = std::move(handler.handler);
  route.blocking = blocking;
  routes_.push_back(std::move(route));
}

void RouteTable::stream(std::string_view pattern, Guard guard, StreamHandler handler) {
  // handle appends at the end, so back() on the next line is the route just made.
  handle(pattern, GuardedHandler(std::move(guard), nullptr), /*blocking=*/true);
  routes_.back().stream = std::move(handler);
}

const Route* RouteTable::match(std::string_view method, std::string_view path) const {
  auto methodMatches = [&](const Route& r) {
    return r.method == method || (r.method == "GET" && method == "HEAD");
  };
  const Route* anyMethod = nullptr;
  const Route* root = nullptr;
  for (const Route& r : routes_) {
    // Noted before the path test, because this entry must be found whatever path was asked for.
    if (r.path == "/" && r.method.empty())
      root = &r;
    if (r.path != path)
      continue;
    if (!r.method.empty() && methodMatches(r))
      return &r;
    // Only remembered, not returned: a later entry that names the method still takes precedence.
    if (r.method.empty() && anyMethod == nullptr)
      anyMethod = &r;
  }
  return anyMethod != nullptr ? anyMethod : root;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/')
    return false;
  // The bound includes path.size() so that the empty segment after a trailing slash is visited and
  // accepted. In "/a//b" the empty segment ends at index 3, before the end of the path, so it is
  // refused.
  for (size_t i = 1; i <= path.size();) {
    size_t next = std::min(path.find('/', i), path.size());
    std::string_view segment = path.substr(i, next - i);
    if (segment == "." || segment == ".." || (segment.empty() && next != path.size()))
      return false;
    i = next + 1;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  if (path.empty())
    return "/";
  // Walk the segments, keeping a stack of the ones that stay.
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos)
      next = path.size();
    std::string_view segment = path.substr(i, next - i);
    if (segment == "..") {
      // With nothing left to drop, ".." is ignored, so a path cannot climb above the root.
      if (!kept.empty())
        kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    i = next + 1;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  // Returning here keeps "//" from becoming "/" plus a second slash below.
  if (out.empty())
    return "/";
  if (path.back() == '/')
    out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  // Expects decoded text: "%" is escaped too, so "%20" would come out as "%2520".
  for (unsigned char c : path) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendHexByte(out, c, HexCase::kUpper);
    }
  }
  return out;
}

}  // namespace velmora
