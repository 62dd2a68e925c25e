// The dashboard hand-off: "GET /setup" keeps a setup command that the dashboard sends the
// browser with, and "GET /api/handoff" gives it to the setup page, once.
#ifndef VELMORA_SERVICE_HANDOFF_H_
#define VELMORA_SERVICE_HANDOFF_H_

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/http.h"

namespace velmora {

// The last accepted command, waiting for the page to collect it. The lock is held only for the
// store or the copy-and-empty, so each stored command is handed out at most once.
class PendingCommand {
 public:
  void store(std::string command);
  // The held command, leaving the slot empty ("" when there was none).
  std::string take();

 private:
  std::mutex mu_;
  std::string command_;
};

// The process's one slot, shared by the two handlers.
PendingCommand& pendingCommand();

// "GET /setup?cmd=...": 303 to "/" when the command carries an acceptable setup link, else 400.
void handleSetup(Reply& w, const Request& r);
// "GET /api/handoff": {"command": ...}, the kept command or "".
void handleHandoff(Reply& w, const Request& r);

// The same, on a slot of the caller's.
void handleSetupWith(PendingCommand& slot, Reply& w, const Request& r);
void handleHandoffWith(PendingCommand& slot, Reply& w, const Request& r);

// The first value of `name` in a form-encoded query ("+" is a space); a pair with a malformed
// escape is skipped. Nothing when no pair carries the name.
std::optional<std::string> formValue(std::string_view query, std::string_view name);

}  // namespace velmora

#endif  // VELMORA_SERVICE_HANDOFF_H_
