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

bool firstWordIs(const Answer& a, std::string_view word) {
  return std::any_of(a.sentences.begin(), a.sentences.end(),
                     [word](const Sentence& s) { return !s.empty() && s[0] == word; });
}

// The router ends the whole session with "!fatal" and closes the connection after it.
bool endedByFatal(const Answer& a) {
  return firstWordIs(a, "!fatal");
}

bool endedByDone(const Answer& a) {
  return firstWordIs(a, "!done");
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

Leftover Client::removeScript(std::string_view name) {
  using std::chrono::milliseconds;
  // One deadline for the find and the removals together: a router that removes slowly, or
  // answers with many ids, holds the delivery for no longer than this.
  const auto deadline = Clock::now() + timeouts.cleanup;
  auto left = [&deadline](milliseconds limit) {
    const auto rest = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::min(limit, rest);
  };
  // An exchange that did not end in "!done" without a refusal leaves the script where it was.
  auto outcome = [](const Answer& a) {
    if (a.closed || endedByFatal(a))
      return Leftover::kConnectionGone;
    if (a.error || findTrap(a.sentences) || !endedByDone(a))
      return Leftover::kStays;
    return Leftover::kNone;
  };

  Answer found =
      send({"/system/script/print", joined("?name=", name), "=.proplist=.id"}, left(timeouts.find));
  if (const Leftover searched = outcome(found); searched != Leftover::kNone)
    return searched;
  constexpr std::string_view kId = "=.id=";
  int removals = 0;
  for (const auto& s : found.sentences) {
    for (const auto& word : s) {
      if (!word.starts_with(kId))
        continue;
      const milliseconds time = left(timeouts.remove);
      if (removals == kMaxScriptRemovals || time.count() <= 0)
        return Leftover::kStays;
      const Leftover removed = outcome(send({"/system/script/remove", word}, time));
      if (removed != Leftover::kNone)
        return removed;
      removals++;
    }
  }
  return Leftover::kNone;
}

RunResult Client::RunScript(std::string_view script, std::string_view name) {
  const std::string scriptName(name.empty() ? kDefaultScriptName : name);

  // A script of this name may be left from an attempt that was cut short. A connection found
  // gone here takes no script: the store below fails on it.
  const bool goneBeforeStore = removeScript(scriptName) == Leftover::kConnectionGone;

  Answer stored =
      send({"/system/script/add", joined("=name=", scriptName), joined("=source=", script)},
           timeouts.store);
  if (const Sentence* trap = findTrap(stored.sentences)) {
    return {Leftover::kNone,
            Error{trapMessage(*trap, "Could not upload the setup script."), ErrorKind::kCommand}};
  }
  // Nothing ran, but a router that had the whole request may have stored the script before the
  // exchange failed.
  if (endedByFatal(stored))
    return {Leftover::kConnectionGone, Error{kEndedBeforeStored, ErrorKind::kCommand}};
  if (stored.error && (!stored.written || goneBeforeStore))
    return {Leftover::kNone, std::move(stored.error)};
  if (stored.error) {
    return {stored.closed ? Leftover::kConnectionGone : removeScript(scriptName),
            std::move(stored.error)};
  }

  runSent_ = true;
  Answer ran =
      send({"/system/script/run", joined("=number=", scriptName)}, timeouts.run, Rows::kCounted);
  // A trap that came before a close still speaks for itself.
  if (const Sentence* trap = findTrap(ran.sentences)) {
    return {
        removeScript(scriptName),
        Error{trapMessage(*trap, "The setup script failed on the router."), ErrorKind::kCommand}};
  }
  // Closed or ended by the router once the run was asked for: not a service limited to other
  // addresses but an interrupted run, which must not be started again by another route. The
  // connection is gone, so the script is for another connection to remove.
  if (ran.closed || endedByFatal(ran))
    return {Leftover::kConnectionGone, Error{kClosedWhileRunning, ErrorKind::kProtocol}};
  // Still running, or stuck: removing the script under a run could cut it off halfway.
  if (ran.timedOut)
    return {Leftover::kStays, Error{kStillRunning, ErrorKind::kTimeout}};
  // The script leaves the router whatever the run's outcome.
  return {removeScript(scriptName), std::move(ran.error)};
}

}  // namespace velmora::routeros
