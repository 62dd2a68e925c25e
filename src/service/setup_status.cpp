#include "service/setup_status.h"

#include <utility>

#include "platform/port.h"
#include "platform/text.h"
#include "service/version.h"
#include "web/json.h"

namespace velmora {

namespace {

int64_t msSince1970() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

JsonValue number(int64_t n) {
  return JsonValue::raw(std::to_string(n));
}

JsonValue texts(const std::vector<std::string>& items) {
  return JsonValue::array(std::vector<JsonValue>(items.begin(), items.end()));
}

// Where an address ends inside encoded JSON text: at a quote, a space or an escape other than
// \uXXXX (an "&" in the address is written \u0026 and belongs to it).
bool endsAddress(std::string_view text, size_t i) {
  char c = text[i];
  if (c == '"' || isAsciiSpace(c))
    return true;
  return c == '\\' && (i + 1 >= text.size() || text[i + 1] != 'u');
}

}  // namespace

uint64_t SetupStatus::begin(std::string host) {
  Run run;
  run.host = std::move(host);
  run.startedAt = msSince1970();
  run.start = Clock::now();
  std::lock_guard lock(mu_);
  uint64_t id = nextRun_++;
  running_.emplace(id, std::move(run));
  return id;
}

void SetupStatus::tryRoute(uint64_t run, std::string_view via) {
  std::lock_guard lock(mu_);
  auto it = running_.find(run);
  if (it != running_.end())
    it->second.routes.emplace_back(via);
}

void SetupStatus::end(uint64_t run, int httpStatus, std::string_view replyBody) {
  std::string reply = withoutLinks(trim(replyBody));
  std::lock_guard lock(mu_);
  auto it = running_.find(run);
  if (it == running_.end())
    return;
  it->second.httpStatus = httpStatus;
  it->second.reply = std::move(reply);
  it->second.endedAt = msSince1970();
  last_ = std::move(it->second);
  running_.erase(it);
}

void SetupStatus::write(Reply& w) const {
  JsonMap body{{"version", helperVersion}, {"system", kSystemName}};
  std::lock_guard lock(mu_);
  if (!running_.empty()) {
    // The latest one: a page shows one setup at a time.
    const Run& run = running_.rbegin()->second;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - run.start);
    body.emplace("running", JsonValue::record({{"host", run.host},
                                               {"startedAt", number(run.startedAt)},
                                               {"seconds", number(seconds.count())},
                                               {"routes", texts(run.routes)}}));
  }
  if (last_) {
    // A reply that is not a JSON object (none is) would break the page's reading of the rest.
    JsonValue reply = last_->reply.size() >= 2 && last_->reply.front() == '{'
                          ? JsonValue::raw(last_->reply)
                          : JsonValue::raw("{}");
    body.emplace("last", JsonValue::record({{"host", last_->host},
                                            {"startedAt", number(last_->startedAt)},
                                            {"endedAt", number(last_->endedAt)},
                                            {"routes", texts(last_->routes)},
                                            {"status", number(last_->httpStatus)},
                                            {"reply", std::move(reply)}}));
  }
  writeJSON(w, 200, body);
}

void handleStatus(Reply& w, const Request& r, const SetupStatus& status) {
  (void)r;
  status.write(w);
  // Each read is the state of that moment.
  w.setHeader("Cache-Control", "no-store");
}

std::string withoutLinks(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    if (startsWithIgnoreCase(rest, "http://") || startsWithIgnoreCase(rest, "https://")) {
      out += "(setup link)";
      while (i < text.size() && !endsAddress(text, i))
        ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace velmora
