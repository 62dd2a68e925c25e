#include "service/setup_link.h"

#include <cstdlib>

#include <re2/re2.h>
#include <boost/url/parse.hpp>

#include "platform/text.h"
#include "service/build_config.h"
#include "web/http.h"

namespace velmora {

namespace {

// Compiled once and only read afterwards. Latin-1 so that \S works on bytes: in UTF-8 mode a
// byte that is not valid UTF-8 would stop a match.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const RE2& setupLinkPattern() {
  static const RE2 pattern(re2::StringPiece(kSetupLinkPattern.data(), kSetupLinkPattern.size()),
                           patternOptions());
  return pattern;
}

bool isValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5)
    return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// The host of `url` as compared by allowedSetupURL: no port, no user information, no brackets.
std::string setupURLHost(boost::urls::url_view url) {
  return std::string(url.encoded_host_address());
}

}  // namespace

std::optional<boost::urls::url_view> parseSetupURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return std::nullopt;
  boost::urls::url_view u = *parsed;
  // A percent-escaped host reads one way here and another way to the HTTP client.
  if (u.encoded_host().find('%') != std::string_view::npos)
    return std::nullopt;
  // An empty port ("h:/x") is allowed by the URL syntax; anything else must be a real port.
  if (u.has_port() && !u.port().empty() && !isValidPort(u.port()))
    return std::nullopt;
  // Boost.URL takes "https://h:12ab/x" as port 12 and path "ab/x".
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/')
    return std::nullopt;
  return u;
}

bool allowedSetupURL(boost::urls::url_view url) {
  std::string host = setupURLHost(url);
  if (equalsIgnoreCase(host, build::kApiHost))
    return url.scheme_id() == boost::urls::scheme::https;
  // Development and staging services often run on plain http, so the scheme is not tested.
  const char* extra = std::getenv("VELMORA_SETUP_HOST");
  return extra != nullptr && *extra != '\0' && equalsIgnoreCase(host, extra);
}

std::string ExtractSetupURL(std::string_view command) {
  re2::StringPiece match;
  if (!setupLinkPattern().Match(re2::StringPiece(command.data(), command.size()), 0, command.size(),
                                RE2::UNANCHORED, &match, 1)) {
    return "";
  }
  std::string_view link(match.data(), match.size());
  std::optional<boost::urls::url_view> url = parseSetupURL(link);
  if (!url || !allowedSetupURL(*url))
    return "";
  return std::string(link);
}

}  // namespace velmora
