#include "service/handoff.h"

#include <utility>

#include "service/dashboard.h"
#include "service/setup_link.h"
#include "web/json.h"

namespace velmora {

void PendingCommand::store(Handoff handoff) {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = std::move(handoff);
}

Handoff PendingCommand::take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(held_, Handoff());
}

PendingCommand& pendingCommand() {
  static PendingCommand slot;
  return slot;
}

std::optional<std::string> formValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty())
      continue;
    size_t eq = pair.find('=');
    std::optional<std::string> key = percentDecode(pair.substr(0, eq), /*plusIsSpace=*/true);
    std::optional<std::string> value =
        percentDecode(eq == pair.npos ? std::string_view() : pair.substr(eq + 1),
                      /*plusIsSpace=*/true);
    if (!key || !value)
      continue;
    if (*key == name)
      return value;
  }
  return std::nullopt;
}

namespace {

// "scheme://authority" of a URL, or "" when it has no scheme. The authority is kept whole, so
// "https://velmora.example@evil.example/" is not taken for the dashboard.
std::string_view originOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return {};
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

// Whether the request was sent by a dashboard page: its Origin, or when it has none its
// Referer's origin, is one of allowedOrigins.
bool fromDashboard(const Request& r) {
  std::string_view origin = r.header("Origin");
  if (origin.empty())
    origin = originOf(r.header("Referer"));
  return !origin.empty() && isDashboardOrigin(origin);
}

}  // namespace

void handleSetupWith(PendingCommand& slot, Reply& w, const Request& r) {
  // Another site can also load this address as an image, a frame or a script, which the user
  // never sees happen. Browsers that send fetch metadata say what the request is for; only a
  // navigation of the whole tab may hand a command over.
  std::string_view destination = r.header("Sec-Fetch-Dest");
  if (!destination.empty() && destination != "document") {
    httpError(w, "Open the setup link in the browser itself, not inside another page.", 403);
    return;
  }
  std::string command = formValue(r.query, "cmd").value_or("");
  if (ExtractSetupURL(command).empty()) {
    httpError(w, "That link did not carry a valid Velmora setup command.", 400);
    return;
  }
  // The whole command is kept, not only the link: the page shows what the dashboard sent.
  slot.store(Handoff{std::move(command), fromDashboard(r)});
  redirect(w, r, "/", 303);
}

void handleHandoffWith(PendingCommand& slot, Reply& w, const Request&) {
  Handoff h = slot.take();
  writeJSON(w, 200, JsonMap{{"command", std::move(h.command)}, {"verified", h.verified}});
}

void handleSetup(Reply& w, const Request& r) {
  handleSetupWith(pendingCommand(), w, r);
}

void handleHandoff(Reply& w, const Request& r) {
  handleHandoffWith(pendingCommand(), w, r);
}

}  // namespace velmora
