// Whatever is pasted, a link that comes back is a piece of the input that the setup-link
// pattern matches whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <re2/re2.h>

#include "service/setup_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RE2* const kPattern = [] {
    setenv("VELMORA_SETUP_HOST", "localhost", 1);
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(std::string(velmora::kSetupLinkPattern), options);
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string link = velmora::ExtractSetupURL(text);
  if (link.empty())
    return 0;
  if (text.find(link) == std::string_view::npos)
    abort();
  if (!RE2::FullMatch(link, *kPattern))
    abort();
  return 0;
}
