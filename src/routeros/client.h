// One router's API connection (TCP 8728, plain): connecting, one request-and-reply exchange at
// a time under an absolute deadline, and the commands that deliver a setup script (log in,
// store, run and remove it). Every failure comes back as an Error value.
//
//   auto c = routeros::Client::New(host, user, pass);
//   if (auto err = c.Connect(std::chrono::seconds(8))) { ... err->Kind ... }
//   if (auto err = c.Login()) { ... }
//   if (auto err = c.RunScript(script, "").error) { ... }
//   c.Close();
#ifndef VELMORA_ROUTEROS_CLIENT_H_
#define VELMORA_ROUTEROS_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dial.h"
#include "platform/error.h"
#include "routeros/codec.h"
#include "routeros/sentence_reader.h"

namespace velmora::routeros {

// The client's error is the delivery error of platform/error.h. Connect gives kRefused and
// kTimeout; an exchange kTimeout, kRestricted (closed before any reply) and kProtocol; Login
// kAuth; RunScript kCommand.
using Error = velmora::Error;
using ErrorKind = velmora::ErrorKind;

inline constexpr int kApiPort = 8728;
inline constexpr const char* kDefaultScriptName = "velmora-setup";

// Time limits of the command exchanges. Each covers the whole exchange: the request's write
// and every read of its reply.
struct Timeouts {
  std::chrono::milliseconds login{15000};
  std::chrono::milliseconds find{10000};
  std::chrono::milliseconds remove{10000};
  std::chrono::milliseconds store{20000};
  std::chrono::milliseconds run{60000};
  // The whole removal of a leftover script, its find and every removal together.
  std::chrono::milliseconds cleanup{10000};
};

// The router closed the connection after the request to run the script went out: it may have
// run in full, in part or not at all, so it is not sent again by another route.
inline constexpr const char* kClosedWhileRunning =
    "The router closed the connection while the setup script was running, so the script may "
    "have run in full or in part. Check in the Velmora dashboard whether the router is "
    "connected before you try again; trying again needs a new setup command.";

// The router ended the API session ("!fatal") in answer to the request to store the script: it
// has not run.
inline constexpr const char* kEndedBeforeStored =
    "The router ended the API session before the setup script was stored, so nothing ran on the "
    "router. Try again in a minute, or use the Velmora setup command in WinBox instead.";

// The run had not ended when its time limit passed: the script may still be running and is
// not removed under it.
inline constexpr const char* kStillRunning =
    "The setup script was still running on the router after 60 seconds and may yet finish. "
    "Check in the Velmora dashboard whether the router is connected before you try again; "
    "trying again needs a new setup command.";

// A leftover script is removed by at most this many ids: there is normally one, and a router
// that answers with many cannot make the clean-up go on and on.
inline constexpr int kMaxScriptRemovals = 4;

// What an exchange keeps of the "!re" rows of its reply. A script run is answered with one
// empty row per command the script ran: nothing reads them, and a long script sends hundreds
// of thousands, so that exchange only counts them.
enum class Rows { kKept, kCounted };

// What one exchange brought back: the sentences of its reply, and an error when the exchange
// failed before any of them arrived (then `sentences` is empty and `rowsCounted` 0).
struct Answer {
  std::vector<Sentence> sentences;  // without the word that tags them as this reply's
  size_t rowsCounted = 0;           // rows received and not kept (Rows::kCounted)
  bool written = false;             // the request went out whole
  bool closed = false;              // the connection closed or broke before the reply was over
  bool timedOut = false;            // the deadline passed before the reply was over
  std::optional<Error> error;
};

// Whether the setup script may still be stored on the router once RunScript or removeScript is
// over.
enum class Leftover {
  kNone,            // never stored, or removed again
  kStays,           // may be stored, and this connection could not remove it (a refused or
                    // unanswered removal, or a run that may still be going on)
  kConnectionGone,  // may be stored, and the connection was gone before it could be removed
};

// What RunScript did: an error when the delivery failed, and whether the script was left.
struct RunResult {
  Leftover leftover = Leftover::kNone;
  std::optional<Error> error;
};

class Client {
 public:
  // A client for port 8728, not connected yet.
  static Client New(std::string host, std::string username, std::string password);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Resolves `host` and opens the TCP connection, both within `timeout`, to an address that
  // `dialCheck` lets through. Call once. Kinds: kRefused, kTimeout, kProtocol.
  std::optional<Error> Connect(std::chrono::milliseconds timeout);

  // Closes the connection if there is one. Harmless to call again.
  void Close();

  bool connected() const { return conn_ != nullptr; }

  // Whether RunScript has begun to send the request that runs the script: from then on the
  // router may have run it, whole or in part, whatever the outcome says.
  bool runSent() const { return runSent_; }

  // Signs in with `username` and `password`. Kinds: kAuth, kProtocol and those of send.
  std::optional<Error> Login();

  // Stores `script` under `name` ("velmora-setup" when empty), runs it and removes it again.
  // Kinds: kCommand and those of send; kProtocol with kClosedWhileRunning when the connection
  // closed or broke, or the router ended the session, after the run was sent (the script may
  // have run); kTimeout with kStillRunning when the run had not ended in timeouts.run. The
  // script is removed after any outcome that may have left it stored, except a run that may
  // still be going on; `leftover` says whether that failed.
  RunResult RunScript(std::string_view script, std::string_view name);

  // Public for tests: one exchange: writes `words` as a sentence with a tag of its own and reads
  // until a reply sentence of that tag starting with "!done", or a "!fatal", all before `timeout`
  // has passed. Sentences of other tags (a late reply to an earlier request) are dropped. When the
  // connection fails or the deadline passes after some sentences arrived, those are returned
  // without an error. The commands above are built on it.
  Answer send(const Sentence& words, std::chrono::milliseconds timeout, Rows rows = Rows::kKept);

  // Removes the stored scripts called `name`, at most kMaxScriptRemovals of them and all within
  // timeouts.cleanup. kNone only when the router answered the search in full and every removal
  // without a refusal.
  Leftover removeScript(std::string_view name);

  std::string host;
  int port = kApiPort;
  std::string username;
  std::string password;
  Timeouts timeouts;
  // The addresses that Connect may dial; empty: every one.
  AddressCheck dialCheck;

 private:
  Client(std::string host, std::string username, std::string password);

  struct Connection;
  std::unique_ptr<Connection> conn_;  // null while not connected
  SentenceReader pending_;            // the unfinished sentence, kept from one exchange to the next
  uint64_t lastTag_ = 0;              // of the latest request
  bool runSent_ = false;
};

// Public for tests: the first sentence whose first word is "!trap", or null.
const Sentence* findTrap(const std::vector<Sentence>& sentences);

// Public for tests: the router's explanation in a "!trap" sentence: the text after "=message=" of
// its first word that starts so, or `fallback` when none does.
std::string trapMessage(const Sentence& sentence, std::string_view fallback);

}  // namespace velmora::routeros

#endif  // VELMORA_ROUTEROS_CLIENT_H_
