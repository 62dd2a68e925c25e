#include "service/fetch_script.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/setup_link.h"
#include "web/http.h"

namespace velmora {

namespace {

constexpr std::string_view kExpiredLink =
    "That setup link has expired or was already used. Generate a new one in Velmora.";
// A script cut anywhere would run only in part and could leave the router half configured (an
// interface without its peer, a firewall rule without its exception): a longer one is refused
// before any router is contacted.
constexpr std::string_view kScriptTooLarge =
    "The setup script is larger than the helper accepts (1 MiB), so nothing was changed on the "
    "router.";

// libcurl's global set-up costs memory, so it waits for the first download.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one request of the redirect chain got back.
struct Hop {
  long status = 0;           // from the last status line seen
  bool headersDone = false;  // that reply's header block is complete
  std::string location;      // its first Location header, as given
  std::string body;          // kept only for status 200, at most kMaxScriptBytes
  bool tooLarge = false;     // the 200 body went on past kMaxScriptBytes
  bool stopped = false;      // we ended the transfer on purpose
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after an interim 1xx reply).
    hop->status = 0;
    hop->headersDone = false;
    hop->location.clear();
    size_t space = line.find(' ');
    for (size_t i = space + 1; space != line.npos && i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9')
        break;
      hop->status = hop->status * 10 + (line[i] - '0');
    }
  } else if (trim(line).empty()) {
    if (hop->status >= 200)
      hop->headersDone = true;
  } else {
    size_t colon = line.find(':');
    if (colon != line.npos && equalsIgnoreCase(line.substr(0, colon), "Location") &&
        hop->location.empty()) {
      hop->location = trim(line.substr(colon + 1));
    }
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  size_t length = size * count;
  // Only a 200 body is used; anything else is not read at all. Returning less than was given
  // ends the transfer, so the rest of a long body never crosses the wire.
  if (hop->status != 200) {
    hop->stopped = true;
    return 0;
  }
  // One byte past the cap is enough to know: the rest is never read.
  if (length > kMaxScriptBytes - hop->body.size()) {
    hop->tooLarge = true;
    hop->stopped = true;
    return 0;
  }
  hop->body.append(data, length);
  return length;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A URL in double quotes, with quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      appendHexByte(out, b);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The URL as shown in a failure: a password in it is masked.
std::string shownURL(boost::urls::url_view url) {
  if (!url.has_password())
    return std::string(url.buffer());
  boost::urls::url masked(url);
  masked.set_password("***");
  return std::string(masked.buffer());
}

FetchResult failure(std::string text) {
  return {"", std::move(text)};
}

// The shape of a failed request: Get "URL": cause.
FetchResult requestFailure(std::string_view url, std::string_view cause) {
  return failure("Get " + quoted(url) + ": " + std::string(cause));
}

// A request that got no reply from the service, which therefore cannot have used up the link:
// the owner's words for why, by libcurl's code, naming the host that was asked.
FetchResult unanswered(boost::urls::url_view url, CURLcode rc) {
  const std::string host(url.encoded_host());
  constexpr std::string_view kStillWorks =
      " then press Configure again: the setup command still works.";
  std::string text;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    text = "Velmora did not answer in time at " + host + ". Check this PC's internet connection,";
  } else if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR ||
             rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_CERTPROBLEM) {
    text = "The helper could not verify the certificate of Velmora's server at " + host +
           ", so it downloaded nothing. Check this PC's date and time, and that no security "
           "program or network intercepts secure connections,";
  } else {
    text = "The helper could not reach Velmora at " + host +
           " to download the setup script. Check this PC's internet connection,";
  }
  FetchResult result = failure(text + std::string(kStillWorks));
  result.linkUsable = true;
  return result;
}

std::string hostAndPort(boost::urls::url_view url) {
  std::string out(url.encoded_host());
  if (url.has_port())
    out += ":" + std::string(url.port());
  return out;
}

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

FetchResult fetchScript(std::string_view link, const FetchOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.budget;
  std::optional<boost::urls::url_view> parsedLink = parseSetupURL(link);
  if (!parsedLink)
    return failure("parse " + quoted(link) + ": invalid URL");
  boost::urls::url current(*parsedLink);

  initCurlOnce();
  // Declared before the handle, so they outlive it: the handle refers to each of them.
  Hop hop;
  std::unique_ptr<curl_slist, CurlCleanup> headers(
      curl_slist_append(nullptr, "Accept: text/plain"));
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl || !headers)
    return failure("The download could not be started.");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can undo
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Through an HTTPS proxy, the proxy's answer to CONNECT is not the service's reply.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Redirects are followed below, so that each target is judged before it is fetched.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  if (!options.caFile.empty())
    curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());

  // The guard sets no limit on the number of redirects: the budget ends a loop.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return unanswered(current, CURLE_OPERATION_TIMEDOUT);
    hop = Hop{};
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    CURLcode rc = curl_easy_perform(c);

    // A reply other than 200 counts once its headers are in: its body is never read.
    bool answered = rc == CURLE_OK || hop.stopped || (hop.headersDone && hop.status != 200);
    if (!answered) {
      if (hop.headersDone) {
        // The service sent the script and may count the link as used.
        return failure("The download of the setup script from " +
                       std::string(current.encoded_host()) +
                       " broke off. Generate a new setup command in Velmora and try again.");
      }
      return unanswered(current, rc);
    }

    if (isRedirect(hop.status) && !hop.location.empty()) {
      auto reference = boost::urls::parse_uri_reference(hop.location);
      boost::urls::url target;
      if (!reference || !boost::urls::resolve(current, *reference, target)) {
        return requestFailure(shownURL(current),
                              "failed to parse Location header " + quoted(hop.location));
      }
      target.remove_fragment();
      std::optional<boost::urls::url_view> checked = parseSetupURL(target.buffer());
      if (!checked)
        return requestFailure(hop.location, "the redirect target is not a valid URL");
      if (!allowedSetupURL(*checked)) {
        return requestFailure(hop.location,
                              "the setup link redirected off Velmora to " + hostAndPort(*checked));
      }
      current = target;
      continue;
    }
    if (hop.status == 200 && hop.tooLarge)
      return failure(std::string(kScriptTooLarge));
    if (hop.status == 200)
      return {std::move(hop.body), std::nullopt};
    if (hop.status == 404)
      return failure(std::string(kExpiredLink));
    FetchResult refused = failure("Velmora returned " + std::to_string(hop.status) +
                                  " when fetching the setup script.");
    refused.linkUsable = hop.status >= 500;  // the service failed before judging the link
    return refused;
  }
}

}  // namespace velmora
