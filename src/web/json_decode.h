// Reading JSON bodies the way the helper's peers expect: only the first value counts (what
// follows it is ignored), and an object's keys are matched to field names exactly or, failing
// that, without regard to letter case.
#ifndef VELMORA_WEB_JSON_DECODE_H_
#define VELMORA_WEB_JSON_DECODE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Decodes the first JSON value of `body` into text fields named `names`. The value must be an
// object or null; each member whose key names a field must hold a string or null (null leaves
// the field as it was); other members are ignored; a later member overrides an earlier one.
// Fields that nothing sets are empty. Returns nullopt when the body does not decode so.
std::optional<std::vector<std::string>> decodeTextFields(
    std::string_view body, const std::vector<std::string_view>& names);

}  // namespace velmora

#endif  // VELMORA_WEB_JSON_DECODE_H_
