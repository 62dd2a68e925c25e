// Finding the setup link inside a pasted setup command, and deciding which hosts a setup link
// (or a redirect while downloading its script) may point to.
#ifndef VELMORA_SERVICE_SETUP_LINK_H_
#define VELMORA_SERVICE_SETUP_LINK_H_

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

namespace velmora {

// Public for tests: the setup-link pattern, as RE2 syntax.
inline constexpr std::string_view kSetupLinkPattern =
    R"(https?://\S+?/api/v1/public/router-setup/[A-Za-z0-9]{48}\.rsc)";

// The setup link in `command`, exactly as written there, or "" when the command holds none or
// its first link is not on an allowed host. Only the first link is looked at. Empty text, not an
// absent value, stands for "none": that is the contract the handlers are written to, and every
// rejection is alike to them (they word their own message).
std::string ExtractSetupURL(std::string_view command);

// Whether a link or redirect target may be fetched: the API host over https, or the host named
// by VELMORA_SETUP_HOST (read at every call) over any scheme.
bool allowedSetupURL(boost::urls::url_view url);

// Parses an absolute URL, refusing what curl would read differently from Boost.URL: a port that
// is not a number up to 65535 and a percent-escaped host. Empty when it does not parse.
std::optional<boost::urls::url_view> parseSetupURL(std::string_view text);

}  // namespace velmora

#endif  // VELMORA_SERVICE_SETUP_LINK_H_
