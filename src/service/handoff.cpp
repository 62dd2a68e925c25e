#include "service/handoff.h"

#include <utility>

#include "service/json.h"
#include "service/setup_link.h"

namespace velmora {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes one form-encoded name or value. Fails on a "%" not followed by two hex digits.
std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size())
        return std::nullopt;
      int high = hexValue(s[i + 1]);
      int low = hexValue(s[i + 2]);
      if (high < 0 || low < 0)
        return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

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
    std::optional<std::string> key = formUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        formUnescape(eq == pair.npos ? std::string_view() : pair.substr(eq + 1));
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
