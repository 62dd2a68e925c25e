#include "sshpush/shell_output.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace velmora::sshpush {

namespace {

// One continuation: blanks, one backslash, blanks, an optional carriage return, a line feed,
// blanks.
constexpr const char* kContinuation = "[ \t]*\\\\[ \t]*\r?\n[ \t]*";

// A run of continuations that follow each other without a gap. Each holds exactly one
// backslash, so a run stands for as many continuations as it holds backslashes; matching
// runs finds the same continuations as matching them one by one, in one search per run.
// Latin-1 so that bytes that are not valid UTF-8 never stop a match.
const RE2& continuationRunPattern() {
  static const RE2* const pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(std::string("(?:") + kContinuation + ")+", options);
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
  continuationRunPattern();
}

std::string foldContinuations(std::string_view script) {
  const RE2& pattern = continuationRunPattern();
  std::string folded;
  folded.reserve(script.size());
  const re2::StringPiece text(script.data(), script.size());
  size_t copied = 0;  // script[0, copied) has been handled
  re2::StringPiece run;
  while (copied < script.size() &&
         pattern.Match(text, copied, text.size(), RE2::UNANCHORED, &run, 1)) {
    size_t start = static_cast<size_t>(run.data() - script.data());
    folded.append(script.substr(copied, start - copied));
    folded.append(static_cast<size_t>(std::count(run.begin(), run.end(), '\\')), ' ');
    copied = start + run.size();
  }
  folded.append(script.substr(copied));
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
