#include "service/configure.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secure_zero.h"
#include "platform/text.h"
#include "service/router_address.h"
#include "service/setup_link.h"
#include "web/json_decode.h"

namespace velmora {

namespace {

constexpr std::string_view kJsonType = "application/json";

bool markedAsJSON(std::string_view contentType) {
  return startsWithIgnoreCase(contentType, kJsonType);
}

void fail(Reply& w, const std::string& message) {
  writeJSON(w, 400, JsonMap{{"error", message}});
}

// Zeroes the decoded fields, the password among them, when the request ends, on every path.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::optional<std::vector<std::string>>& fields) : fields_(fields) {}
  ~WipeOnExit() {
    if (fields_) {
      for (std::string& field : *fields_)
        wipe(field);
    }
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::optional<std::vector<std::string>>& fields_;
};

}  // namespace

void handleConfigure(Reply& w, const Request& r) {
  configureWith(w, r, FetchOptions{}, DeliveryOptions{});
}

void configureWith(Reply& w, const Request& r, const FetchOptions& fetch,
                   const DeliveryOptions& delivery) {
  if (!markedAsJSON(r.header("Content-Type"))) {
    writeJSON(w, 415, JsonMap{{"error", "Expected a JSON request."}});
    return;
  }

  // A body cut short by the front's size cap never decodes as a whole.
  std::optional<std::vector<std::string>> fields;
  WipeOnExit wipeFields(fields);
  if (!r.bodyTooLarge)
    fields = decodeTextFields(r.body, {"host", "username", "password", "command"});
  if (!fields) {
    fail(w, "Could not read the request.");
    return;
  }
  const std::string& host = (*fields)[0];
  const std::string& username = (*fields)[1];
  const std::string& password = (*fields)[2];
  const std::string& command = (*fields)[3];

  // The command is looked at before the host, so a page that sends neither is told about the
  // command first.
  const std::string link = ExtractSetupURL(command);
  if (link.empty()) {
    fail(w,
         "That doesn't look like a Velmora setup command. Copy the whole line from the "
         "dashboard.");
    return;
  }
  if (host.empty()) {
    fail(w, "Choose a router first.");
    return;
  }
  // Before the download, which uses up the one-time link. The deliveries' dials check again
  // what they resolve, in case the name has changed its answer by then.
  if (!delivery.routersOnThisPc &&
      cannotBeRouter(host, routerAddressCheck(), Clock::now() + delivery.apiConnectTimeout)) {
    fail(w, kCannotBeRouterMessage);
    return;
  }

  if (linkLocalWithoutZone(host)) {
    fail(w,
         "An IPv6 link-local address (fe80::\u2026) needs this PC's network interface after a % "
         "sign, as the scan lists it. Scan again and pick the router from the list.");
    return;
  }

  FetchResult download = fetchScript(link, fetch);
  if (download.error) {
    writeJSON(w, 400, JsonMap{{"error", *download.error}, {"kind", "error"}});
    return;
  }

  Delivery done = configureRouter(host, username.empty() ? "admin" : username, password,
                                  download.script, delivery);
  if (done.error) {
    writeJSON(w, 400, errorBody(*done.error));
    return;
  }
  JsonMap ok{{"ok", true}, {"via", done.via}};
  if (!done.warning.empty())
    ok.emplace("warning", done.warning);
  writeJSON(w, 200, ok);
}

JsonMap errorBody(const Error& err) {
  return JsonMap{{"error", err.Message}, {"kind", kindWord(err.Kind)}};
}

}  // namespace velmora
