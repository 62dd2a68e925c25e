#include "sshpush/shell_output.h"

#include <re2/re2.h>

#include <array>

namespace velmora::sshpush {

namespace {

// Blanks, one backslash, blanks, an optional carriage return, a line feed, blanks. Latin-1 so
// that bytes that are not valid UTF-8 never stop a match.
const RE2& continuationPattern() {
  static const RE2* const pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("[ \t]*\\\\[ \t]*\r?\n[ \t]*", options);
  }();
  return *pattern;
}

constexpr std::array<std::string_view, 4> kFailureKeywords = {"failure:", "syntax error",
                                                              "no such item", "bad command"};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

void compileShellPatterns() {
  continuationPattern();
}

std::string foldContinuations(std::string_view script) {
  // One pass: copy the text between matches, a space for each match. RE2::GlobalReplace
  // would do the same but wants a std::string to edit in place.
  const RE2& pattern = continuationPattern();
  std::string folded;
  folded.reserve(script.size());
  re2::StringPiece rest(script.data(), script.size());
  re2::StringPiece match;
  while (!rest.empty() && pattern.Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1)) {
    folded.append(rest.data(), static_cast<size_t>(match.data() - rest.data()));
    folded.push_back(' ');
    rest.remove_prefix(static_cast<size_t>(match.data() + match.size() - rest.data()));
  }
  folded.append(rest.data(), rest.size());
  return folded;
}

std::string firstFailure(std::string_view output) {
  std::string lowered;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = trim(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);

    lowered.assign(line);
    for (char& c : lowered) {
      c = lower(c);
    }
    for (std::string_view keyword : kFailureKeywords) {
      if (lowered.find(keyword) != std::string::npos) {
        return std::string(line);
      }
    }
  }
  return "";
}

bool hasSuccessMarker(std::string_view output) {
  return output.find(kSuccessMarker) != std::string_view::npos;
}

}  // namespace velmora::sshpush
