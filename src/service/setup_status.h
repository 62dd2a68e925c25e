// "GET /api/status": what the page needs to show a setup that outlives it. A reloaded tab or a
// second one learns whether a configure is running (on which router, for how long, by which
// route) and how the last one ended (its reply as the configure handler wrote it). It holds no
// password and no setup link; it is read by the page itself only (no CORS headers).
#ifndef VELMORA_SERVICE_SETUP_STATUS_H_
#define VELMORA_SERVICE_SETUP_STATUS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "web/http.h"

namespace velmora {

class SetupStatus {
 public:
  // A configure has passed its checks and starts its download; the number names it for the
  // calls below.
  uint64_t begin(std::string host);
  // The configure now tries the route named as Delivery::via names it ("api", "ssh").
  void tryRoute(uint64_t run, std::string_view via);
  // The configure has ended with this reply. Web addresses in it are taken out: a failed
  // download names the setup link, whose token would start the setup again.
  void end(uint64_t run, int httpStatus, std::string_view replyBody);

  // The status reply's members.
  void write(Reply& w) const;

 private:
  struct Run {
    std::string host;
    std::vector<std::string> routes;
    int64_t startedAt = 0;  // ms since 1970, for the page's own clock
    Clock::time_point start;
    int httpStatus = 0;
    std::string reply;  // JSON, as written
    int64_t endedAt = 0;
  };

  mutable std::mutex mu_;
  uint64_t nextRun_ = 1;
  std::map<uint64_t, Run> running_;
  std::optional<Run> last_;
};

// The route's handler over the app's one status.
void handleStatus(Reply& w, const Request& r, const SetupStatus& status);

// Public for tests: `text` with every http:// or https:// address replaced by "(setup link)".
std::string withoutLinks(std::string_view text);

}  // namespace velmora

#endif  // VELMORA_SERVICE_SETUP_STATUS_H_
