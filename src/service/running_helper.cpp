#include "service/running_helper.h"

#include <curl/curl.h>

#include <memory>

#include "service/version.h"
#include "web/json_decode.h"

namespace velmora {

namespace {

// Replies to the probe are tiny; a peer that streams more is not a helper.
constexpr size_t kMaxReply = 64 * 1024;

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  if (body->size() + n > kMaxReply)
    return 0;
  body->append(data, n);
  return n;
}

}  // namespace

bool runningHelperAt(const std::string& base, std::chrono::milliseconds limit) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return false;
  std::string url = base + "/api/ping";
  std::string body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // the helper is on this machine
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK)
    return false;
  auto fields = decodeTextFields(body, {"app"});
  return fields && (*fields)[0] == kAppIdentity;
}

}  // namespace velmora
