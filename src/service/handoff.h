// The dashboard hand-off: "GET /setup" keeps a setup command that the dashboard sends the
// browser with, and "GET /api/handoff" gives it to the setup page, once.
#ifndef VELMORA_SERVICE_HANDOFF_H_
#define VELMORA_SERVICE_HANDOFF_H_

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace velmora {

// A command handed over, and whether the page that sent the browser with it was the
// dashboard's (its origin one of allowedOrigins). Any web site can send the browser to
// "/setup"; the page warns about a command that did not come from the dashboard.
struct Handoff {
  std::string command;
  bool verified = false;
};

// The last accepted command, waiting for the page to collect it. The lock is held only for the
// store or the copy-and-empty, so each stored command is handed out at most once.
class PendingCommand {
 public:
  void store(Handoff handoff);
  // The held command, leaving the slot empty (an empty, unverified one when there was none).
  Handoff take();

 private:
  std::mutex mu_;
  Handoff held_;
};

// Public for tests: the process's one slot, shared by the two handlers.
PendingCommand& pendingCommand();

// "GET /setup?cmd=...": 303 to "/" when the command carries an acceptable setup link, else 400;
// 403 when the browser says the request is not a navigation of the whole tab (an image or a
// frame of another page).
void handleSetup(Reply& w, const Request& r);
// "GET /api/handoff": {"command": ..., "verified": ...}, the kept command or "" (then false).
void handleHandoff(Reply& w, const Request& r);

// Public for tests: the same, on a slot of the caller's.
void handleSetupWith(PendingCommand& slot, Reply& w, const Request& r);
void handleHandoffWith(PendingCommand& slot, Reply& w, const Request& r);

// Public for tests: the first value of `name` in a form-encoded query ("+" is a space); a pair with
// a malformed escape is skipped. Nothing when no pair carries the name.
std::optional<std::string> formValue(std::string_view query, std::string_view name);

}  // namespace velmora

#endif  // VELMORA_SERVICE_HANDOFF_H_
