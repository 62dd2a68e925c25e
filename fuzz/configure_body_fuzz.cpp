// The configure request's body: whatever arrives, decoding either fails or yields the four text
// fields, which survive a round trip through the reply encoder (the encoder writes invalid
// UTF-8 as U+FFFD, so only valid text comes back byte for byte); and the handler's checks before
// any download answer 400 with a JSON error and never crash. Bodies that would pass those
// checks are not handed to the handler, so nothing is ever downloaded or dialled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/configure.h"
#include "service/setup_link.h"
#include "web/json.h"
#include "web/json_decode.h"

namespace {

const std::vector<std::string_view> kNames = {"host", "username", "password", "command"};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size())
      return false;
    for (size_t k = 1; k <= n; k++) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto fields = velmora::decodeTextFields(body, kNames);
  if (!fields)
    return 0;
  if (fields->size() != kNames.size())
    abort();

  // What was decoded, written as a reply, reads back the same.
  velmora::Reply encoded;
  velmora::writeJSON(encoded, 200,
                     velmora::JsonMap{{"host", (*fields)[0]},
                                      {"username", (*fields)[1]},
                                      {"password", (*fields)[2]},
                                      {"command", (*fields)[3]}});
  auto again = velmora::decodeTextFields(encoded.body, kNames);
  if (!again)
    abort();
  for (size_t i = 0; i < kNames.size(); i++) {
    if ((*again)[i] != (*fields)[i] && validUTF8((*fields)[i]))
      abort();
  }

  // Only bodies that the handler turns away before the download reach it.
  if (!velmora::ExtractSetupURL((*fields)[3]).empty() && !(*fields)[0].empty())
    return 0;
  velmora::Request r;
  r.method = "POST";
  r.target = r.path = "/api/configure";
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  velmora::Reply w;
  static velmora::KeptScripts* kept = new velmora::KeptScripts;  // never destroyed, as in a run
  velmora::handleConfigure(w, r, *kept);
  if (w.status != 400 || w.body.find("\"error\":") == std::string::npos)
    abort();
  return 0;
}
