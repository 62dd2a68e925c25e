#include "service/handoff.h"

#include <utility>

#include "service/json.h"
#include "service/setup_link.h"

namespace velmora {

void PendingCommand::store(std::string command) {
  std::lock_guard<std::mutex> lock(mu_);
  command_ = std::move(command);
}

std::string PendingCommand::take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(command_, std::string());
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

void handleSetupWith(PendingCommand& slot, Reply& w, const Request& r) {
  std::string command = formValue(r.query, "cmd").value_or("");
  if (ExtractSetupURL(command).empty()) {
    httpError(w, "That link did not carry a valid Velmora setup command.", 400);
    return;
  }
  // The whole command is kept, not only the link: the page shows what the dashboard sent.
  slot.store(std::move(command));
  redirect(w, r, "/", 303);
}

void handleHandoffWith(PendingCommand& slot, Reply& w, const Request&) {
  writeJSON(w, 200, {{"command", slot.take()}});
}

void handleSetup(Reply& w, const Request& r) {
  handleSetupWith(pendingCommand(), w, r);
}

void handleHandoff(Reply& w, const Request& r) {
  handleHandoffWith(pendingCommand(), w, r);
}

}  // namespace velmora
