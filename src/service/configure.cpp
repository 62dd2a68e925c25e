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
#include "service/typed_host.h"
#include "web/json_decode.h"

namespace velmora {

namespace {

constexpr std::string_view kJsonType = "application/json";

bool markedAsJSON(std::string_view contentType) {
  return startsWithIgnoreCase(contentType, kJsonType);
}

// A refusal that spent nothing: the same command may be sent again.
void fail(Reply& w, const std::string& message) {
  writeJSON(w, 400, JsonMap{{"error", message}, {"commandUsable", true}});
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

// Records one try in the status from the moment it holds its command: the reply, whichever way
// the handler ends, is recorded as written when this goes out of scope.
class StatusRun {
 public:
  StatusRun(SetupStatus* status, const std::string& host, const Reply& w)
      : status_(status), w_(w), run_(status ? status->begin(host) : 0) {}
  ~StatusRun() {
    if (status_)
      status_->end(run_, w_.status, w_.body);
  }
  StatusRun(const StatusRun&) = delete;
  StatusRun& operator=(const StatusRun&) = delete;

  void tryRoute(const char* via) {
    if (status_)
      status_->tryRoute(run_, via);
  }

 private:
  SetupStatus* status_;
  const Reply& w_;
  uint64_t run_;
};

// Ends the try with a setup link on every path: the script, if it was not kept for a retry, is
// wiped, and the same command may be sent again.
class EndTryOnExit {
 public:
  EndTryOnExit(KeptScripts& kept, const std::string& link, DownloadedScript& script)
      : kept_(kept), link_(link), script_(script) {}
  ~EndTryOnExit() {
    wipe(script_.text);
    kept_.release(link_);
  }
  EndTryOnExit(const EndTryOnExit&) = delete;
  EndTryOnExit& operator=(const EndTryOnExit&) = delete;

 private:
  KeptScripts& kept_;
  const std::string& link_;
  DownloadedScript& script_;
};

}  // namespace

void handleConfigure(Reply& w, const Request& r, KeptScripts& kept, SetupStatus* status) {
  configureWith(w, r, FetchOptions{}, DeliveryOptions{}, kept, status);
}

void configureWith(Reply& w, const Request& r, const FetchOptions& fetch,
                   const DeliveryOptions& delivery, KeptScripts& kept, SetupStatus* status) {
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
  const std::string& typedHost = (*fields)[0];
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
  if (typedHost.empty()) {
    fail(w, "Choose a router first.");
    return;
  }
  // Everything about the host is judged before the download, which uses up the one-time link.
  const TypedHost typed = readTypedHost(typedHost);
  if (typed.problem) {
    fail(w, *typed.problem);
    return;
  }
  const std::string& host = typed.host;
  if (linkLocalWithoutZone(host)) {
    fail(w,
         "An IPv6 link-local address (fe80::\u2026) needs this PC's network interface after a % "
         "sign, as the scan lists it. Scan again and pick the router from the list.");
    return;
  }
  // The deliveries' dials check again what they resolve, in case the name has changed its
  // answer by then.
  if (!delivery.routersOnThisPc) {
    switch (judgeHost(host, routerAddressCheck(), Clock::now() + delivery.apiConnectTimeout)) {
      case HostVerdict::kNotRouter:
        fail(w, kCannotBeRouterMessage);
        return;
      case HostVerdict::kNotFound:
        fail(w, notFoundMessage(host));
        return;
      case HostVerdict::kMayBeRouter:
        break;
    }
  }

  // One try per command at a time: a second one could download the script or type it into a
  // router while the first is still under way.
  DownloadedScript script;
  const KeptScripts::Claim claim = kept.claim(link, script);
  if (claim == KeptScripts::Claim::kBusy) {
    writeJSON(w, 409,
              JsonMap{{"error",
                       "A setup with this command is already running. Wait for its result before "
                       "you press Configure again."},
                      {"kind", "busy"},
                      {"commandUsable", true}});
    return;
  }
  EndTryOnExit endTry(kept, link, script);
  // A page opened or reloaded meanwhile reads how this try goes from the status.
  StatusRun run(status, host, w);

  if (claim == KeptScripts::Claim::kNone) {
    FetchResult download = fetchScript(link, fetch);
    if (download.error) {
      writeJSON(w, 400,
                JsonMap{{"error", *download.error},
                        {"kind", "error"},
                        {"commandUsable", download.linkUsable}});
      return;
    }
    script.downloaded = Clock::now();
    script.text.swap(download.script);
    wipe(download.script);
  }

  DeliveryOptions watched = delivery;
  watched.onRoute = [&run](const char* via) { run.tryRoute(via); };
  Delivery done =
      configureRouter(host, username.empty() ? "admin" : username, password, script.text, watched);
  if (done.error) {
    // Kept for the same command when none of it can have reached the router.
    const bool usable = !done.scriptSent && kept.keep(link, script);
    JsonMap body = errorBody(*done.error);
    body.emplace("commandUsable", usable);
    writeJSON(w, 400, body);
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
