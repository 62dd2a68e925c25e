// The setup commands this helper holds between configure requests: the ones being delivered
// right now, and the downloaded scripts of earlier tries that failed before any of the script
// could have run on a router. A setup link works once: the script behind it is kept here, in
// memory only, so that the owner can fix what went wrong (a password, a route) and send the same
// command again without going back to the dashboard.
#ifndef VELMORA_SERVICE_KEPT_SCRIPTS_H_
#define VELMORA_SERVICE_KEPT_SCRIPTS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace velmora {

inline constexpr std::size_t kMaxKeptScripts = 8;
inline constexpr std::chrono::milliseconds kKeptScriptLifetime = std::chrono::minutes(30);

// A downloaded script and when it was downloaded: it is kept until that time plus the lifetime.
struct DownloadedScript {
  std::string text;
  Clock::time_point downloaded;
};

// Every script leaves this store wiped: when it is handed out for a try, when it expires, when
// a newer one pushes it out and when the store is destroyed. A thread of the store's own wipes
// the expired ones at their time, not at the next request.
class KeptScripts {
 public:
  explicit KeptScripts(std::chrono::milliseconds lifetime = kKeptScriptLifetime);
  ~KeptScripts();
  KeptScripts(const KeptScripts&) = delete;
  KeptScripts& operator=(const KeptScripts&) = delete;

  enum class Claim {
    kBusy,  // a try with this link is under way; nothing was changed
    kKept,  // the link is now being tried, with the script kept for it
    kNone,  // the link is now being tried, with no script kept for it
  };

  // Starts a try with `link`, the exact setup link. For kKept the script is moved into `script`
  // and leaves the store: the caller wipes it, or hands it back with keep().
  Claim claim(const std::string& link, DownloadedScript& script);

  // Ends the try that claim started: with `link` free again, the same command may be tried.
  void release(const std::string& link);

  // Keeps `script` for `link` unless its lifetime is over, pushing out the oldest script when
  // the store is full. Takes the text out of `script` (which is left wiped) either way; false
  // when the script has expired already and was wiped.
  bool keep(const std::string& link, DownloadedScript& script);

  // Wipes every kept script.
  void clear();

  // Public for tests: how many scripts are kept now.
  std::size_t size();

 private:
  struct Entry {
    std::string link;
    DownloadedScript script;
  };

  void wipeExpired(Clock::time_point now);  // with mu_ held
  void erase(std::size_t i);                // with mu_ held
  void expireLoop();

  const std::chrono::milliseconds lifetime_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::vector<std::string> running_;  // links being tried now
  bool stopping_ = false;
  std::thread expirer_;
};

}  // namespace velmora

#endif  // VELMORA_SERVICE_KEPT_SCRIPTS_H_
