// Small ASCII text helpers shared by the protocol code and the service.
#ifndef VELMORA_PLATFORM_TEXT_H_
#define VELMORA_PLATFORM_TEXT_H_

#include <string>
#include <string_view>

namespace velmora {

// Space, tab, line feed, vertical tab, form feed or carriage return.
bool isAsciiSpace(char c);

// `c` with A-Z turned into a-z; every other byte as it is.
char asciiLower(char c);
std::string asciiLower(std::string_view s);

bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix);

// `s` without ASCII white space at either end.
std::string_view trim(std::string_view s);

enum class HexCase { kLower, kUpper };

// Appends the two hex digits of `byte`: "0a", or "0A" with HexCase::kUpper.
void appendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower);

// The value of one hex digit, either case, or -1 for any other byte.
int hexDigitValue(char c);

}  // namespace velmora

#endif  // VELMORA_PLATFORM_TEXT_H_
