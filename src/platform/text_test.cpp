#include "platform/text.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "platform/port.h"

namespace velmora {
namespace {

using namespace std::string_literals;

TEST(RouterText, ValidUtf8StaysAsItIs) {
  const std::string kept[] = {
      "",
      "MikroTik",
      "B\u00fcro-Router",
      "\u041e\u0444\u0438\u0441",  // Cyrillic, written by a WinBox on a UTF-8 aware PC
      "Caf\u00e9 \u20ac 2 \U0001F600",
      "zero\0byte"s,
  };
  for (const std::string& text : kept)
    EXPECT_EQ(routerText(text), text);
}

struct Decoded {
  const char* name;
  std::string bytes;
  std::string text;
};

// What the PC's code page makes of text that is not UTF-8. Windows reads it in the system's ANSI
// code page, which these expectations take to be Windows-1252.
TEST(RouterText, OtherBytesAreReadInTheCodePage) {
  std::cout << "ANSI code page: " << ansiCodePage() << "\n";
  if (ansiCodePage() != 1252)
    GTEST_SKIP() << "this PC's ANSI code page is " << ansiCodePage() << ", not 1252";
  const Decoded cases[] = {
      {"German identity", "B\xfcro-Router", "B\u00fcro-Router"},
      {"Latin-1 letter and the euro sign", "Caf\xe9 \x80 2", "Caf\u00e9 \u20ac 2"},
      {"the 0x80 row", "\x8a\x93\x99\x9f", "\u0160\u201c\u2122\u0178"},
      {"bytes the code page leaves undefined", "a\x81\x8d\x8f\x90\x9d",
       "a\ufffd\ufffd\ufffd\ufffd\ufffd"},
      // Windows-1251 bytes are not readable as such, but stay distinct from each other.
      {"Cyrillic from a 1251 PC", "\xce\xf4\xe8\xf1", "\u00ce\u00f4\u00e8\u00f1"},
      // One invalid byte makes the whole text the code page's: the UTF-8-looking pair too.
      {"UTF-8 and code page mixed", "\xc3\xbc \xfc", "\u00c3\u00bc \u00fc"},
      {"cut UTF-8 sequence", "ab\xe2\x82", "ab\u00e2\u201a"},
      {"overlong form", "\xc0\xaf", "\u00c0\u00af"},
      {"surrogate", "\xed\xa0\x80", "\u00ed\u00a0\u20ac"},
      {"zero byte kept", "r\xff\0x"s, "r\u00ff\0x"s},
  };
  for (const Decoded& c : cases)
    EXPECT_EQ(routerText(c.bytes), c.text) << c.name;
}

}  // namespace
}  // namespace velmora
