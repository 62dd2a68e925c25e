// Small text helpers shared by the protocol code and the service, and the one reading of text
// that a router sent.
#ifndef VELMORA_PLATFORM_TEXT_H_
#define VELMORA_PLATFORM_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// The two per-byte helpers are inline: the shell-output judge calls them on every byte it reads,
// and out of line they halved its speed (sshpush_bench: 781 against 367 MB/s).

// Space, tab, line feed, vertical tab, form feed or carriage return.
inline bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `c` with A-Z turned into a-z; every other byte as it is.
inline char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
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

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when it is not valid (overlong
// forms, surrogates and code points above U+10FFFF count as invalid).
size_t validUTF8Length(std::string_view s, size_t i);

bool isValidUTF8(std::string_view s);

// Text that a router sent, as UTF-8: its names (identity, version, platform, board, interface
// name), its API trap messages and its console lines. RouterOS stores a name as the bytes it
// was given, and WinBox gives them in the PC's Windows code page, not in UTF-8. Valid UTF-8
// stays as it is; any other text is read in this PC's ANSI code page (decodeAnsiText in
// port.h), so that "B\xfcro-Router" shows as "Büro-Router" and two such routers can be told
// apart. Bytes the code page leaves undefined become U+FFFD.
std::string routerText(std::string_view bytes);

}  // namespace velmora

#endif  // VELMORA_PLATFORM_TEXT_H_
