// The JSON replies of the HTTP API. Replies are built as values and encoded here, with the
// escaping browsers and the dashboard rely on: keys of a map in ascending byte order, "<", ">"
// and "&" as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
#ifndef VELMORA_WEB_JSON_H_
#define VELMORA_WEB_JSON_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http.h"

namespace velmora {

class JsonValue {
 public:
  // Members of a record, written in the order given (unlike a JsonMap, which is sorted).
  using Members = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue(std::string text) : kind_(Kind::kString), text_(std::move(text)) {}
  JsonValue(std::string_view text) : kind_(Kind::kString), text_(text) {}
  JsonValue(const char* text) : kind_(Kind::kString), text_(text) {}
  JsonValue(bool b) : kind_(Kind::kBool), bool_(b) {}

  static JsonValue array(std::vector<JsonValue> items);
  static JsonValue record(Members members);
  // A value already encoded as JSON, written as it stands: a number, or a reply recorded as it
  // was written.
  static JsonValue raw(std::string encoded);

  // Appends the compact encoding of this value to `out`.
  void encode(std::string& out) const;

 private:
  enum class Kind { kString, kBool, kArray, kRecord, kRaw };
  JsonValue() = default;

  Kind kind_ = Kind::kString;
  std::string text_;
  bool bool_ = false;
  std::vector<JsonValue> items_;
  Members members_;
};

using JsonMap = std::map<std::string, JsonValue>;

// Public for tests: appends `s` as a quoted JSON string.
void encodeJSONString(std::string_view s, std::string& out);

// Writes a complete JSON reply: Content-Type application/json, the status, and the value in
// compact form followed by one line feed. The reply's keys come in ascending byte order, however
// the handler listed them; records inside it (a Neighbour) keep their own fixed order.
void writeJSON(Reply& w, int status, const JsonMap& value);

}  // namespace velmora

#endif  // VELMORA_WEB_JSON_H_
