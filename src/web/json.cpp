/*
 * Builds JSON values and turns them into text by appending to one output string. The factories tag
 * a value with its kind, and encode() uses that tag to pick the one field to write, calling itself
 * for nested arrays and records. Strings and member names share one escaping routine, whose output
 * is also harmless inside HTML or a script. writeJSON ties this to a Reply, replacing its body and
 * status.
 */
#include "web/json.h"

#include "platform/text.h"

namespace velmora {

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::record(Members members) {
  JsonValue v;
  v.kind_ = Kind::kRecord;
  v.members_ = std::move(members);
  return v;
}

// The text is copied into the output as it stands, with no check or escaping, so the caller must
// pass one complete JSON value.
JsonValue JsonValue::raw(std::string encoded) {
  JsonValue v;
  v.kind_ = Kind::kRaw;
  v.text_ = std::move(encoded);
  return v;
}

void encodeJSONString(std::string_view s, std::string& out) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the ASCII test below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          appendHexByte(out, c);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            appendHexByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = validUTF8Length(s, i);
    if (n == 0) {
      // One replacement for each bad byte, then a fresh start at the next: the bytes FF FF give
      // two.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9: JavaScript reads them as line ends.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask above drops the lowest bit, so A8 and A9 both match; this picks between them.
      out += (s[i + 2] == static_cast<char>(0xA8)) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

void JsonValue::encode(std::string& out) const {
  switch (kind_) {
    case Kind::kString:
      encodeJSONString(text_, out);
      break;
    case Kind::kBool:
      out += bool_ ? "true" : "false";
      break;
    case Kind::kRaw:
      out += text_;
      break;
    case Kind::kArray:
      out += '[';
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0)
          out += ',';
        items_[i].encode(out);
      }
      out += ']';
      break;
    case Kind::kRecord:
      out += '{';
      // Members keep the order they were given in, and a repeated name is written twice.
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i > 0)
          out += ',';
        encodeJSONString(members_[i].first, out);
        out += ':';
        members_[i].second.encode(out);
      }
      out += '}';
      break;
  }
}

void writeJSON(Reply& w, int status, const JsonMap& value) {
  w.setHeader("Content-Type", "application/json");
  w.status = status;
  w.body.clear();
  w.body += '{';
  bool first = true;
  for (const auto& [key, v] : value) {  // std::map iterates in ascending byte order
    if (!first)
      w.body += ',';
    first = false;
    // Appends straight to the body, which is why it was cleared first.
    encodeJSONString(key, w.body);
    w.body += ':';
    v.encode(w.body);
  }
  w.body += "}\n";
}

}  // namespace velmora
