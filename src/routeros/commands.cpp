// The commands that deliver a setup script through the API: log in, then store the script
// under a name, run it by that name and remove it again.
#include "platform/clock.h"
#include "routeros/client.h"

#include <algorithm>
#include <chrono>

#include "platform/text.h"

namespace velmora::routeros {

namespace {

std::string joined(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

}  // namespace

const Sentence* findTrap(const std::vector<Sentence>& sentences) {
  for (const auto& s : sentences) {
    if (!s.empty() && s[0] == "!trap")
      return &s;
  }
  return nullptr;
}

std::string trapMessage(const Sentence& sentence, std::string_view fallback) {
  constexpr std::string_view kPrefix = "=message=";
  for (const auto& word : sentence) {
    if (word.starts_with(kPrefix))
      return routerText(std::string_view(word).substr(kPrefix.size()));
  }
  return std::string(fallback);
}

std::optional<Error> Client::Login() {
  Answer r =
      send({"/login", joined("=name=", username), joined("=password=", password)}, timeouts.login);
  if (r.error)
    return r.error;
  // The router's own words on a refused login are not passed on.
  if (findTrap(r.sentences))
    return Error{"Wrong username or password for the router.", ErrorKind::kAuth};
  for (const auto& s : r.sentences) {
    if (!s.empty() && s[0] == "!done")
      return std::nullopt;
  }
  return Error{"The router rejected the login in a way we did not understand.",
               ErrorKind::kProtocol};
}

void Client::removeScript(std::string_view name) {
  using std::chrono::milliseconds;
  // One deadline for the find and the removals together: a router that removes slowly, or
  // answers with many ids, holds the delivery for no longer than this.
  const auto deadline = Clock::now() + timeouts.cleanup;
  auto left = [&deadline](milliseconds limit) {
    const auto rest = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::min(limit, rest);
  };

  Answer found =
      send({"/system/script/print", joined("?name=", name), "=.proplist=.id"}, left(timeouts.find));
  if (found.error)
    return;
  constexpr std::string_view kId = "=.id=";
  int removals = 0;
  for (const auto& s : found.sentences) {
    for (const auto& word : s) {
      if (!word.starts_with(kId))
        continue;
      const milliseconds time = left(timeouts.remove);
      if (removals == kMaxScriptRemovals || time.count() <= 0)
        return;
      send({"/system/script/remove", word}, time);
      removals++;
    }
  }
}

std::optional<Error> Client::RunScript(std::string_view script, std::string_view name) {
  const std::string scriptName(name.empty() ? kDefaultScriptName : name);

  // A script of this name may be left from an attempt that was cut short.
  removeScript(scriptName);

  Answer stored =
      send({"/system/script/add", joined("=name=", scriptName), joined("=source=", script)},
           timeouts.store);
  if (stored.error)
    return stored.error;
  if (const Sentence* trap = findTrap(stored.sentences))
    return Error{trapMessage(*trap, "Could not upload the setup script."), ErrorKind::kCommand};

  Answer ran =
      send({"/system/script/run", joined("=number=", scriptName)}, timeouts.run, Rows::kCounted);
  // The script leaves the router whatever the run's outcome.
  removeScript(scriptName);
  if (const Sentence* trap = findTrap(ran.sentences))
    return Error{trapMessage(*trap, "The setup script failed on the router."), ErrorKind::kCommand};
  // Closed once the run was asked for: not a service limited to other addresses but an
  // interrupted run, which must not be started again by another route.
  if (ran.closed)
    return Error{kClosedWhileRunning, ErrorKind::kProtocol};
  if (ran.error)
    return ran.error;
  return std::nullopt;
}

}  // namespace velmora::routeros
