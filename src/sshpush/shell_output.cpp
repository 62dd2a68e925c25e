#include "sshpush/shell_output.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "platform/text.h"

namespace velmora::sshpush {

namespace {

// Printed by the setup script once it has done its work; matched with letter case.
constexpr std::string_view kSuccessMarker = "Velmora tunnel is up";

// One continuation: blanks, one backslash, blanks, an optional carriage return, a line feed,
// blanks.
constexpr const char* kContinuation = "[ \t]*\\\\[ \t]*\r?\n[ \t]*";

// A run of continuations that follow each other without a gap. Each holds exactly one
// backslash, so a run stands for as many continuations as it holds backslashes; matching
// runs finds the same continuations as matching them one by one, in one search per run.
// Latin-1 so that bytes that are not valid UTF-8 never stop a match.
const RE2& continuationRunPattern() {
  static const RE2* const kPattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(std::string("(?:") + kContinuation + ")+", options);
  }();
  return *kPattern;
}

constexpr std::array<std::string_view, 4> kFailureKeywords = {"failure:", "syntax error",
                                                              "no such item", "bad command"};

// Bytes of a line kept back for a keyword split between pieces: one less than the longest.
constexpr size_t kKeywordOverlap = [] {
  size_t longest = 0;
  for (std::string_view keyword : kFailureKeywords)
    longest = std::max(longest, keyword.size());
  return longest - 1;
}();

// What each byte may begin: 1 + the index of the failure keyword that begins with it, a
// position (kOpensPosition), or nothing (0). The keywords begin with letters of their own.
constexpr unsigned char kOpensPosition = kFailureKeywords.size() + 1;
constexpr std::array<unsigned char, 256> kBeginsWithByte = [] {
  std::array<unsigned char, 256> table{};
  for (size_t k = 0; k < kFailureKeywords.size(); ++k) {
    table[static_cast<unsigned char>(kFailureKeywords[k].front())] =
        static_cast<unsigned char>(k + 1);
  }
  table['('] = kOpensPosition;
  return table;
}();
static_assert(std::count_if(kBeginsWithByte.begin(), kBeginsWithByte.end(),
                            [](unsigned char k) { return k != 0; }) == kFailureKeywords.size() + 1,
              "each failure keyword begins with a letter of its own");

// Where RouterOS says an error stands: "(line 236 column 42)"; '#' is a run of digits.
constexpr std::string_view kPosition = "(line # column #)";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// How RouterOS begins the lines of errors that name no keyword: "expected end of command (line
// 1 column 18)", "input does not match any value of value-name", "invalid value for argument
// address", "ambiguous value of interface", "no such command or directory (fetch)". Matched
// with letter case, at the line's first byte that is not white space.
constexpr std::array<std::string_view, 5> kFailurePrefixes = {
    "expected ", "input does not match", "invalid value", "ambiguous value", "no such command"};

bool beginsWithFailurePrefix(std::string_view head) {
  for (std::string_view prefix : kFailurePrefixes) {
    if (head.starts_with(prefix))
      return true;
  }
  return false;
}

// What each login screen prints, lower-cased (the quotes are RouterOS's own).
struct ScreenPhrase {
  std::string_view text;
  LoginScreen screen;
};
constexpr std::array<ScreenPhrase, 6> kScreenPhrases = {{
    {"new password>", LoginScreen::kNewPassword},
    {"change your password", LoginScreen::kNewPassword},
    {"remove this default configuration", LoginScreen::kDefaultConfiguration},
    {"see the software license", LoginScreen::kLicence},
    {"has no software key", LoginScreen::kLicence},
    {"press \"enter\" to continue", LoginScreen::kLicence},
}};

constexpr size_t kScreenOverlap = [] {
  size_t longest = 0;
  for (const ScreenPhrase& phrase : kScreenPhrases)
    longest = std::max(longest, phrase.text.size());
  return longest - 1;
}();

}  // namespace

void LoginScreenFinder::add(std::string_view piece) {
  if (found_)
    return;
  std::string window = tail_;
  window.reserve(tail_.size() + piece.size());
  for (char c : piece)
    window += asciiLower(c);
  for (const ScreenPhrase& phrase : kScreenPhrases) {
    if (window.find(phrase.text) != std::string::npos) {
      found_ = phrase.screen;
      return;
    }
  }
  tail_ = window.substr(window.size() - std::min(window.size(), kScreenOverlap));
}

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

void OutputJudge::add(std::string_view piece) {
  // The console runs each line on its own, so lines after a failing one still run and the
  // marker may follow it. The first of the two to arrive decides.
  while (!succeeded_ && !failed_ && !piece.empty()) {
    size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    findMarker(part);
    if (succeeded_) {
      line_ = std::string();
      return;
    }
    takeLinePart(part);
    if (end == std::string_view::npos)
      break;
    endLine();
    piece.remove_prefix(end + 1);
  }
}

void OutputJudge::findMarker(std::string_view piece) {
  if (markerTail_.size() + piece.size() < kSuccessMarker.size()) {
    markerTail_.append(piece);  // too short for the marker yet (short lines, mostly)
    return;
  }
  const size_t overlap = kSuccessMarker.size() - 1;
  // A marker that begins in the bytes before this piece ends within its first `overlap` bytes.
  char joined[2 * kSuccessMarker.size()];
  size_t size = markerTail_.copy(joined, overlap);
  size += piece.copy(joined + size, overlap);
  if (hasSuccessMarker(std::string_view(joined, size)) || hasSuccessMarker(piece)) {
    succeeded_ = true;
    return;
  }
  if (piece.size() >= overlap) {
    markerTail_.assign(piece.substr(piece.size() - overlap));
  } else {
    markerTail_.append(piece);
    markerTail_.erase(0, markerTail_.size() - std::min(markerTail_.size(), overlap));
  }
}

void OutputJudge::findKeywords(std::string_view part) {
  // Lower-cased in blocks behind the line's previous bytes, so that a keyword split between
  // pieces is found and nothing the size of a piece is copied.
  constexpr size_t kBlock = 4096;
  char window[kKeywordOverlap + kBlock];
  while (!part.empty() && !lineFails_) {
    size_t n = std::min(part.size(), kBlock);
    size_t size = keywordTail_.copy(window, kKeywordOverlap);
    for (size_t i = 0; i < n; ++i)
      window[size++] = asciiLower(part[i]);
    const std::string_view lowered(window, size);
    lineFails_ = scanWindow(lowered, size - n);
    keywordTail_.assign(lowered.substr(size - std::min(size, kKeywordOverlap)));
    part.remove_prefix(n);
  }
}

// True when `lowered` holds a failure keyword, or when its bytes from `fresh` on (those no
// earlier window held) complete a position. One pass: a keyword is tried only where its first
// letter stands, the position pattern only from an opening parenthesis on.
bool OutputJudge::scanWindow(std::string_view lowered, size_t fresh) {
  size_t fed = fresh;  // the bytes before it have been through the position pattern
  auto feedPosition = [&](size_t from) {
    while (from < lowered.size()) {
      const bool found = positionStep(lowered[from++]);
      fed = from;
      if (found)
        return true;
      if (positionAt_ == 0)
        break;
    }
    return false;
  };
  if (positionAt_ != 0 && feedPosition(fresh))
    return true;
  for (size_t i = 0; i < lowered.size(); ++i) {
    const unsigned k = kBeginsWithByte[static_cast<unsigned char>(lowered[i])];
    if (k == 0)
      continue;
    if (k == kOpensPosition) {
      if (i >= fed && feedPosition(i))
        return true;
      continue;
    }
    const std::string_view keyword = kFailureKeywords[k - 1];
    if (lowered.substr(i, keyword.size()) == keyword)
      return true;
  }
  return false;
}

// Takes one byte of the line into the position pattern; true when it completes one. The
// pattern holds its opening parenthesis only at the front, so after a mismatch only the
// mismatched byte can begin a new one.
bool OutputJudge::positionStep(char c) {
  for (;;) {
    if (positionDigits_) {
      if (isDigit(c))
        return false;
      positionDigits_ = false;
      ++positionAt_;
    }
    const char want = kPosition[positionAt_];
    if (want == '#' ? isDigit(c) : c == want) {
      positionDigits_ = want == '#';
      if (!positionDigits_ && ++positionAt_ == kPosition.size())
        return true;
      return false;
    }
    if (positionAt_ == 0)
      return false;
    positionAt_ = 0;
  }
}

// Keeps more of the line's first bytes after its leading white space (`part`, not empty, has
// none before it) while the head has room, and judges them by the prefixes.
void OutputJudge::takeLineHead(std::string_view part) {
  static_assert(std::all_of(kFailurePrefixes.begin(), kFailurePrefixes.end(),
                            [](std::string_view p) { return p.size() <= kHeadBytes; }),
                "the line's head holds every prefix");
  headSize_ += part.copy(head_.data() + headSize_, head_.size() - headSize_);
  if (!lineFails_)
    lineFails_ = beginsWithFailurePrefix(std::string_view(head_.data(), headSize_));
}

void OutputJudge::takeLinePart(std::string_view part) {
  if (!lineFails_)
    findKeywords(part);
  if (lineBlank_) {
    while (!part.empty() && isAsciiSpace(part.front()))
      part.remove_prefix(1);
    lineBlank_ = part.empty();
  }
  if (headSize_ < head_.size() && !part.empty())
    takeLineHead(part);
  part = part.substr(0, keepLimit_ - line_.size());
  if (line_.size() + part.size() > line_.capacity()) {
    // Grown by hand so that the allocation never passes the limit.
    line_.reserve(std::min(keepLimit_, std::max(2 * line_.capacity(), line_.size() + part.size())));
  }
  line_.append(part);
}

void OutputJudge::endLine() {
  if (lineFails_) {
    failed_ = true;
    failure_.assign(trim(line_));
    line_ = std::string();
  } else {
    line_.clear();
  }
  keywordTail_.clear();
  markerTail_.clear();  // the marker never spans a line end
  lineBlank_ = true;
  headSize_ = 0;
  positionAt_ = 0;
  positionDigits_ = false;
}

std::string OutputJudge::firstFailure() const {
  if (succeeded_)
    return "";
  if (failed_)
    return failure_;
  if (lineFails_)
    return std::string(trim(line_));
  return "";
}

std::string firstFailure(std::string_view output) {
  OutputJudge judge;
  judge.add(output);
  return judge.firstFailure();
}

bool hasSuccessMarker(std::string_view output) {
  return output.find(kSuccessMarker) != std::string_view::npos;
}

}  // namespace velmora::sshpush
