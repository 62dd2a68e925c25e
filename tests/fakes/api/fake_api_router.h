// A fake MikroTik router's API service for tests: it listens on a real TCP socket, speaks the
// API's word and sentence encoding, keeps a small script store, records every request sentence
// it receives, and can be told to misbehave in the ways real routers do (refuse, close, stall,
// trap, "!fatal", late answers, replies dribbled out in small writes). As a router does, it
// repeats a request's ".tag=" word on every sentence of its answer (not on "!fatal").
//
//   FakeApiConfig config;               // 127.0.0.1, any free port, user "admin", no password
//   config.trapRun = {true, "oops"};
//   FakeApiRouter fake(config);
//   ASSERT_EQ(fake.start(), std::nullopt);
//   ... connect a client to fake.address() : fake.port() ...
//   fake.received();                     // what the client sent
#ifndef VELMORA_TESTS_FAKES_API_FAKE_API_ROUTER_H_
#define VELMORA_TESTS_FAKES_API_FAKE_API_ROUTER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "routeros/codec.h"

namespace velmora::fakes {

using routeros::Sentence;

// A "!trap" answer in place of the normal one. `message`, when set, is sent as "=message=" +
// text; without it the trap sentence holds no message word.
struct TrapFault {
  bool enabled = false;
  std::optional<std::string> message;
};

struct FakeApiConfig {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal
  uint16_t port = 0;                  // 0: a free port the system picks
  std::string username = "admin";
  std::string password;

  // Faults. Exchanges are counted per connection from 0 (the first request, usually /login).
  bool refuse = false;          // nothing listens on the port
  bool closeAtOnce = false;     // accept each connection and close it before reading
  int closeAtExchange = -1;     // close instead of answering that request
  int silentFromExchange = -1;  // read that request and all later ones, answer none
  int fatalAtExchange = -1;     // answer that request with "!fatal" and close
  TrapFault trapLogin;          // refuse every login
  TrapFault trapAdd;            // refuse /system/script/add
  TrapFault trapRun;            // refuse /system/script/run
  TrapFault trapRemove;         // refuse /system/script/remove
  size_t writeChunk = 0;        // write each reply in pieces of this many bytes (0: at once)
  std::chrono::microseconds writeGap{0};  // pause between those pieces

  // Keep every request for received(). A long benchmark turns it off so that the fake does not
  // hold every request it was sent.
  bool recordRequests = true;

  // Scripts already in the store at start, by name; names may repeat, each gets its own ".id".
  std::vector<std::string> leftoverScripts;
  // Each answer to /system/script/remove is written this long after its request came.
  std::chrono::milliseconds removeDelay{0};
  // Answers written this long after their request came, by request; later requests wait
  // behind them.
  std::map<int, std::chrono::milliseconds> late;

  // A script run is answered as a router answers it: one empty "!re" per command the script
  // ran, then (RunEnd::kDone) "!done".
  size_t runRows = 0;
  // How the answer to a script run ends after its rows: with "!done"; with the connection
  // closed instead; with an untagged "!fatal" and the close, as a router ends a session; not at
  // all (the run goes on, later requests are still answered); with "!done" and then the close.
  enum class RunEnd { kDone, kClose, kFatal, kNever, kDoneThenClose };
  RunEnd runEnd = RunEnd::kDone;

  // Answers the first request with a reply that never ends, written until the client goes away:
  // lone zero bytes (empty sentences), or one sentence of one-byte words that never closes.
  enum class Flood { kNone, kEmptySentences, kOneByteWords };
  Flood flood = Flood::kNone;

  // Replaces the answer to one request: return the raw bytes to write (empty: write nothing),
  // or nullopt for the normal answer. It is given the request as sent, tag included (see
  // replyTo). Runs on the fake's own thread.
  std::function<std::optional<std::string>(int exchange, const Sentence& request)> rawReply;
};

// The bytes of `reply`, each sentence carrying the tag of `request` as a router repeats it
// (none when the request had none).
std::string replyTo(const Sentence& request, const std::vector<Sentence>& reply);

struct StoredScript {
  std::string id;  // "*1", "*2", ...
  std::string name;
  std::string source;
};

class FakeApiRouter {
 public:
  explicit FakeApiRouter(FakeApiConfig config = {});
  ~FakeApiRouter();
  FakeApiRouter(const FakeApiRouter&) = delete;
  FakeApiRouter& operator=(const FakeApiRouter&) = delete;

  // Binds and starts serving on a thread of its own. Returns the failure's text, if any.
  std::optional<std::string> start();
  // Stops serving and closes every connection. Called by the destructor.
  void stop();

  const std::string& address() const;
  uint16_t port() const;  // valid after start(), also with `refuse`

  std::vector<Sentence> received() const;     // every request sentence, in order of arrival,
                                              // without its tag
  std::vector<StoredScript> scripts() const;  // the store now
  std::vector<std::string> ran() const;       // sources of the scripts run, in order
  int connections() const;                    // connections accepted so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::fakes

#endif  // VELMORA_TESTS_FAKES_API_FAKE_API_ROUTER_H_
