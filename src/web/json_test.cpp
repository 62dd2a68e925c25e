/*
 * Pins the exact bytes of the JSON encoder's output, from single strings up to whole replies.
 * Strings go straight through encodeJSONString; replies go through writeJSON into a Reply whose
 * status, headers and body are then compared.
 */
#include "web/json.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

std::string encoded(std::string_view s) {
  std::string out;
  encodeJSONString(s, out);
  return out;
}

TEST(JsonTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x80x", R"("\ufffd\ufffdx")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases)
    EXPECT_EQ(encoded(c.in), c.out) << c.in;
}

TEST(JsonTest, ReplyIsOneLineWithSortedKeys) {
  Reply w;
  // A type set beforehand must be replaced, not joined by a second header, hence the count of 1
  // below.
  w.setHeader("Content-Type", "text/plain");
  writeJSON(w, 409, {{"error", "a<b & c"}});
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.body, "{\"error\":\"a\\u003cb \\u0026 c\"}\n");

  Reply sorted;
  // Byte order puts "Z" (0x5a) before "ok" (0x6f), and the two-byte key starting with 0xc3 after
  // all the ASCII ones.
  writeJSON(sorted, 200, {{"via", "api"}, {"ok", true}, {"Z", false}, {"\xc3\xa9", "x"}});
  EXPECT_EQ(sorted.body, "{\"Z\":false,\"ok\":true,\"via\":\"api\",\"\xc3\xa9\":\"x\"}\n");
}

TEST(JsonTest, RecordsKeepTheirOrderInsideArrays) {
  Reply w;
  // Sorted keys would start with identity, so mac in front shows that the record's own order was
  // kept.
  JsonValue router = JsonValue::record({{"mac", "M"}, {"identity", "I"}, {"ipv4", ""}});
  writeJSON(w, 200, {{"routers", JsonValue::array({router, router})}});
  EXPECT_EQ(w.body,
            "{\"routers\":[{\"mac\":\"M\",\"identity\":\"I\",\"ipv4\":\"\"},"
            "{\"mac\":\"M\",\"identity\":\"I\",\"ipv4\":\"\"}]}\n");
  Reply empty;
  writeJSON(empty, 200, {{"routers", JsonValue::array({})}});
  EXPECT_EQ(empty.body, "{\"routers\":[]}\n");
}

}  // namespace
}  // namespace velmora
