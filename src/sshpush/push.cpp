#include "sshpush/push.h"

#include <libssh/callbacks.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/text.h"
#include "sshpush/dial.h"
#include "sshpush/nonblocking.h"
#include "sshpush/session.h"
#include "sshpush/shell_output.h"

namespace velmora::sshpush {

namespace {

constexpr const char* kMessageNoSession = "Could not open a session on the router.";
constexpr const char* kMessageNoShell = "Could not start the router's shell.";
constexpr const char* kMessageLostWhileSending =
    "Lost the connection while sending the setup script.";
constexpr const char* kMessageStopped = "The router stopped responding while running the setup.";
constexpr const char* kMessageDidNotFinish =
    "The setup script did not finish on the router. Generate a new setup command in Velmora and "
    "paste it into the router's terminal in WinBox instead.";
constexpr std::string_view kLogout = "\n/quit\n";

// How long the console's greeting is read before anything is typed: until it has printed
// nothing for kGreetingQuiet, and no longer than kGreetingLimit in all.
constexpr std::chrono::milliseconds kGreetingQuiet{500};
constexpr std::chrono::milliseconds kGreetingLimit{2000};

// The router's failing line, in its own words, in a message that says what it means.
std::string ranInPart(const std::string& routerLine) {
  return "The setup script ran only in part on the router, which reported: \"" +
         routerText(routerLine) +
         "\". Check whether the router shows in the Velmora dashboard; if it does not, generate a "
         "new setup command there and paste it into the router's terminal in WinBox.";
}

std::string firstLoginSteps(LoginScreen screen) {
  const char* step = "a new password";
  if (screen == LoginScreen::kDefaultConfiguration)
    step = "its default configuration";
  else if (screen == LoginScreen::kLicence)
    step = "its licence";
  return std::string("The router asks for the steps of its first login (") + step +
         ") before it takes commands. Log in to it once with WinBox or WebFig, finish them, and "
         "try again. Nothing was typed into it, so the setup command still works.";
}

// What the shell printed, standard output and standard error alike, judged in the order it
// arrived. Only a bounded part of it is held, however much a router sends.
class CollectedOutput {
 public:
  void append(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    judge_.add(std::string_view(data, size));
    if (greeting_)
      screens_.add(std::string_view(data, size));
    received_ += size;
  }
  // Bytes received so far.
  size_t received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // The login screen that the greeting showed, if any; what arrives later is not looked at.
  std::optional<LoginScreen> endGreeting() {
    std::lock_guard<std::mutex> lock(mu_);
    greeting_ = false;
    return screens_.found();
  }
  bool succeeded() {
    std::lock_guard<std::mutex> lock(mu_);
    return judge_.succeeded();
  }
  std::string firstFailure() {
    std::lock_guard<std::mutex> lock(mu_);
    return judge_.firstFailure();
  }

 private:
  std::mutex mu_;
  OutputJudge judge_;
  bool greeting_ = true;  // nothing typed yet
  LoginScreenFinder screens_;
  size_t received_ = 0;
};

int collect(ssh_session, ssh_channel, void* data, uint32_t len, int /*is_stderr*/, void* userdata) {
  static_cast<CollectedOutput*>(userdata)->append(static_cast<const char*>(data), len);
  return static_cast<int>(len);
}

// The session's socket watched by a libssh event, which hands incoming packets to the
// channel's callbacks whatever state the channel is in.
class SessionEvent {
 public:
  explicit SessionEvent(ssh_session session) : session_(session), event_(ssh_event_new()) {
    if (event_ != nullptr && ssh_event_add_session(event_, session_) != SSH_OK) {
      ssh_event_free(event_);
      event_ = nullptr;
    }
  }
  ~SessionEvent() {
    if (event_ != nullptr) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
    }
  }
  SessionEvent(const SessionEvent&) = delete;
  SessionEvent& operator=(const SessionEvent&) = delete;

  bool ok() const { return event_ != nullptr; }
  // Handles what arrives within `ms` milliseconds. A failed connection shows in the session.
  void Poll(int ms) { ssh_event_dopoll(event_, ms); }

 private:
  ssh_session session_;
  ssh_event event_;
};

enum class WriteOutcome { kWritten, kFailed, kTimedOut };

// Writes all of `text` as the remote window allows, handling incoming packets meanwhile. Sets
// `typed` once any byte has gone.
WriteOutcome writeAll(ssh_session session, ssh_channel channel, std::string_view text,
                      Clock::time_point deadline, bool& typed) {
  while (!text.empty()) {
    int n = ssh_channel_write(channel, text.data(), static_cast<uint32_t>(text.size()));
    if (n < 0)
      return WriteOutcome::kFailed;
    typed = typed || n > 0;
    text.remove_prefix(static_cast<size_t>(n));
    if (!text.empty() && !waitForSocket(session, deadline))
      return WriteOutcome::kTimedOut;
  }
  return WriteOutcome::kWritten;
}

bool ended(ssh_session session, ssh_channel channel) {
  return ssh_channel_is_closed(channel) || !ssh_is_connected(session);
}

// Reads what the console prints before anything is typed, until it has been quiet for a moment
// or the greeting's time is up, and returns the login screen it showed, if any. A router fresh
// from a reset, or never logged into, may greet with screens that wait for an answer (a new
// password, its default configuration, its licence): typed into them, the script's first lines
// would become the answers.
std::optional<LoginScreen> readGreeting(ssh_session session, ssh_channel channel,
                                        SessionEvent& event, CollectedOutput& output) {
  const Clock::time_point limit = Clock::now() + kGreetingLimit;
  Clock::time_point quietUntil = Clock::now() + kGreetingQuiet;
  size_t seen = output.received();
  while (!ended(session, channel)) {
    int ms = millisecondsLeft(std::min(limit, quietUntil), 100);
    if (ms == 0)
      break;
    event.Poll(ms);
    if (output.received() != seen) {
      seen = output.received();
      quietUntil = Clock::now() + kGreetingQuiet;
    }
  }
  return output.endGreeting();
}

// Opens the shell, types the script and waits for the shell to end. `timeout` bounds the
// typing (a router that stops reading cannot hold the push for ever) and, counted afresh once
// the input is closed, the wait for the shell to finish.
std::optional<Error> runInShell(ssh_session session, const std::string& script,
                                std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  const Error stopped{kMessageStopped, ErrorKind::kTimeout};
  CollectedOutput output;
  ssh_channel_callbacks_struct callbacks{};
  ssh_callbacks_init(&callbacks);
  callbacks.userdata = &output;
  callbacks.channel_data_function = collect;

  SessionEvent event(session);
  ChannelPtr channel(ssh_channel_new(session));
  if (!event.ok() || !channel || ssh_set_channel_callbacks(channel.get(), &callbacks) != SSH_OK)
    return Error{kMessageNoSession, ErrorKind::kProtocol};
  std::optional<int> rc = repeatUntilAnswered(
      session, deadline, SSH_AGAIN, [&] { return ssh_channel_open_session(channel.get()); });
  if (!rc)
    return stopped;
  if (*rc != SSH_OK)
    return Error{kMessageNoSession, ErrorKind::kProtocol};
  // A shell without a pseudo-terminal: the router then prints no prompts and no echo.
  rc = repeatUntilAnswered(session, deadline, SSH_AGAIN,
                           [&] { return ssh_channel_request_shell(channel.get()); });
  if (!rc)
    return stopped;
  if (*rc != SSH_OK)
    return Error{kMessageNoShell, ErrorKind::kProtocol};

  if (std::optional<LoginScreen> screen = readGreeting(session, channel.get(), event, output))
    return Error{firstLoginSteps(*screen), ErrorKind::kCommand};

  // From the first byte typed on, the script may have run.
  bool typed = false;
  auto afterTyping = [&typed](Error error) {
    error.scriptTyped = typed;
    return error;
  };
  // The joined script, then one line feed; written in two parts so the script is not copied
  // once more.
  WriteOutcome sent = writeAll(session, channel.get(), foldContinuations(script), deadline, typed);
  if (sent == WriteOutcome::kWritten)
    sent = writeAll(session, channel.get(), "\n", deadline, typed);
  switch (sent) {
    case WriteOutcome::kWritten:
      break;
    case WriteOutcome::kFailed:
      return afterTyping(Error{kMessageLostWhileSending, ErrorKind::kProtocol});
    case WriteOutcome::kTimedOut:
      return afterTyping(stopped);
  }

  // Logging out and closing the input may fail; what the shell printed still decides.
  writeAll(session, channel.get(), kLogout, deadline, typed);
  ssh_channel_send_eof(channel.get());

  deadline = Clock::now() + timeout;
  while (!ended(session, channel.get())) {
    int ms = millisecondsLeft(deadline, 100);
    if (ms == 0)
      return afterTyping(stopped);
    event.Poll(ms);
  }
  if (output.succeeded())
    return std::nullopt;
  std::string failure = output.firstFailure();
  if (!failure.empty())
    return afterTyping(Error{ranInPart(failure), ErrorKind::kCommand});
  return afterTyping(Error{kMessageDidNotFinish, ErrorKind::kCommand});
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    compileShellPatterns();
  });
}

std::optional<Error> Push(const Config& config, const std::string& script) {
  Init();
  Config resolved = config;
  if (resolved.Port == 0)
    resolved.Port = kDefaultPort;
  if (resolved.Timeout.count() == 0)
    resolved.Timeout = kDefaultTimeout;
  DialResult dialed = dial(resolved, processHostKeys());
  if (dialed.error)
    return dialed.error;
  return runInShell(dialed.session.get(), script, resolved.Timeout);
}

}  // namespace velmora::sshpush
