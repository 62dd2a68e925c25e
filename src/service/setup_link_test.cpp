#include "service/setup_link.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "service/build_config.h"

namespace velmora {
namespace {

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefghijkl";  // 48
const std::string kPath = "/api/v1/public/router-setup/";

std::string link(std::string_view schemeAndAuthority, std::string_view token = kToken) {
  return std::string(schemeAndAuthority) + kPath + std::string(token) + ".rsc";
}

const std::string kApiLink = link("https://" + std::string(build::kApiHost));

// Sets VELMORA_SETUP_HOST for one test (nullptr: unset) and puts back what was there.
class SetupHostEnv {
 public:
  explicit SetupHostEnv(const char* value) {
    if (const char* old = std::getenv("VELMORA_SETUP_HOST"))
      saved_ = old;
    if (value)
      setenv("VELMORA_SETUP_HOST", value, 1);
    else
      unsetenv("VELMORA_SETUP_HOST");
  }
  ~SetupHostEnv() {
    if (saved_)
      setenv("VELMORA_SETUP_HOST", saved_->c_str(), 1);
    else
      unsetenv("VELMORA_SETUP_HOST");
  }

 private:
  std::optional<std::string> saved_;
};

struct LinkCase {
  const char* name;
  const char* env;  // VELMORA_SETUP_HOST, nullptr for unset
  std::string command;
  std::string want;  // "" for refused
};

TEST(ExtractSetupURL, Cases) {
  const std::string api(build::kApiHost);
  std::string upperApi = api;  // whatever host the build names
  for (char& c : upperApi)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upperToken = kToken;
  const LinkCase cases[] = {
      {"fetch line in quotes", nullptr,
       "/tool fetch url=\"" + kApiLink + "\" dst-path=velmora.rsc; /import velmora.rsc", kApiLink},
      {"text right after .rsc", nullptr, "x" + kApiLink + "more", kApiLink},
      {"scheme in capitals", nullptr,
       "/tool fetch url=\"" + link("HTTPS://" + api) + "\" dst-path=velmora.rsc", ""},
      {"host in capitals", nullptr, "url=\"" + link("https://" + upperApi) + "\"",
       link("https://" + upperApi)},
      {"token of 47", nullptr, link("https://" + api, kToken.substr(1)), ""},
      {"token of 49", nullptr, link("https://" + api, kToken + "x"), ""},
      {"token with a dash", nullptr, link("https://" + api, "-" + kToken.substr(1)), ""},
      {"http on the API host", nullptr, link("http://" + api), ""},
      {"port on the API host", nullptr, link("https://" + api + ":8443"),
       link("https://" + api + ":8443")},
      {"path ahead of the fixed part", nullptr, link("https://" + api + "/v2"),
       link("https://" + api + "/v2")},
      {"dev host over http", "localhost", link("http://localhost:3000"),
       link("http://localhost:3000")},
      {"dev host in other case", "LocalHost", link("http://localhost:3000"),
       link("http://localhost:3000")},
      {"variable with a port", "localhost:3000", link("http://localhost:3000"), ""},
      {"variable unset", nullptr, link("http://localhost:3000"), ""},
      {"variable empty", "", link("http://localhost:3000"), ""},
      {"variable does not widen the API host's scheme", api.c_str(), link("http://" + api), ""},
      {"dev host as IPv6 literal", "::1", link("http://[::1]:3000"), link("http://[::1]:3000")},
      {"first link refused, second not looked at", nullptr,
       link("https://evil.example") + " " + kApiLink, ""},
      {"API host as user information", nullptr, link("https://" + api + "@evil.example"), ""},
      {"user information on the API host", nullptr, link("https://evil.example@" + api),
       link("https://evil.example@" + api)},
      {"percent-escaped host", "evil.example", link("https://%65vil.example"), ""},
      {"port that is not a number", nullptr, link("https://" + api + ":12ab"), ""},
      {"port out of range", nullptr, link("https://" + api + ":99999"), ""},
      {"quote inside the host", nullptr, link("https://" + api + "\"x"), ""},
      {"shortest host wins", nullptr, link("https://" + api) + kPath + kToken + ".rsc", kApiLink},
      {"no link", nullptr, "/tool fetch url=\"https://example.com/setup.rsc\"", ""},
      {"empty", nullptr, "", ""},
      {"control and high bytes around", nullptr, "\x01\xff\xfe" + kApiLink + "\x80", kApiLink},
  };
  for (const LinkCase& c : cases) {
    SetupHostEnv env(c.env);
    EXPECT_EQ(ExtractSetupURL(c.command), c.want) << c.name;
  }
}

TEST(ExtractSetupURL, VariableIsReadAtEveryCall) {
  std::string dev = link("http://dev.velmora.test:3000");
  {
    SetupHostEnv env("dev.velmora.test");
    EXPECT_EQ(ExtractSetupURL(dev), dev);
  }
  {
    SetupHostEnv env("other.test");
    EXPECT_EQ(ExtractSetupURL(dev), "");
  }
}

TEST(ExtractSetupURL, LongNearMissTextIsJudged) {
  // Thousands of almost-links (one token character short) in several megabytes, then a real
  // one: RE2 keeps this linear, and only the leftmost full match counts.
  std::string nearMiss = link("https://" + std::string(build::kApiHost), kToken.substr(1)) + " ";
  std::string text;
  while (text.size() < 4 * 1024 * 1024)
    text += nearMiss;
  EXPECT_EQ(ExtractSetupURL(text), "");
  text += "\t" + kApiLink;
  EXPECT_EQ(ExtractSetupURL(text), kApiLink);
}

}  // namespace
}  // namespace velmora
