// Text work around the router's shell: joining continued script lines before they are typed,
// and judging what the shell printed (the success marker, the first RouterOS error line).
#ifndef VELMORA_SSHPUSH_SHELL_OUTPUT_H_
#define VELMORA_SSHPUSH_SHELL_OUTPUT_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::sshpush {

// Joins every line that ends in a backslash with the next one: the blanks around the
// backslash, the line end and the next line's leading blanks become one space. A backslash
// that is not at the end of its line stays. Linear in the script's length.
std::string foldContinuations(std::string_view script);

// Judges what the shell prints while it arrives, holding a bounded amount of it whatever the
// router sends: whether the success marker arrived before any line that reports a RouterOS
// error, and else the first such line. The console runs each typed line on its own, so a
// failing line does not stop the lines after it, and the marker (the script's last line) can
// follow it. A line reports one when it holds "failure:", "syntax error", "no such item",
// "bad command" or a position such as "(line 236 column 42)" (in any letter case), or when it
// begins with "expected ", "input does not match", "invalid value", "ambiguous value" or "no such
// command" as RouterOS writes them. Lines end at line feeds; a carriage return before one stays
// with its line. The text may arrive in pieces of any size, split anywhere. Of each line only
// its first `keepLimit` bytes (after its leading white space) are held, so a failing line
// longer than that is reported by its beginning; it is still judged whole. Not thread-safe.
class OutputJudge {
 public:
  static constexpr size_t kDefaultKeepLimit = 1 << 20;

  explicit OutputJudge(size_t keepLimit = kDefaultKeepLimit) : keepLimit_(keepLimit) {}

  // Takes the next piece of the output.
  void add(std::string_view piece);

  // True once the success marker has arrived (with letter case) with no failing line before it.
  bool succeeded() const { return succeeded_; }

  // The first failing line, trimmed of white space, the unfinished last line included; empty
  // when there is none or when the marker came first. The bytes are the router's own: not
  // necessarily UTF-8.
  std::string firstFailure() const;

  // Public for tests: bytes allocated for the output.
  size_t heldBytes() const { return line_.capacity() + failure_.capacity(); }

 private:
  void findMarker(std::string_view piece);
  void findKeywords(std::string_view part);
  void takeLineHead(std::string_view part);
  bool scanWindow(std::string_view lowered, size_t fresh);
  bool positionStep(char c);
  void takeLinePart(std::string_view part);
  void endLine();

  size_t keepLimit_;
  bool succeeded_ = false;
  // The last bytes of the output, fewer than the marker holds, for a marker split between
  // pieces.
  std::string markerTail_;

  bool failed_ = false;  // failure_ holds the first failing line; nothing after it matters
  std::string failure_;
  std::string line_;       // the current line's kept beginning, without its leading white space
  bool lineBlank_ = true;  // nothing but white space so far
  bool lineFails_ = false;
  // The current line's first bytes after its leading white space, as many as the longest
  // failure prefix holds.
  static constexpr size_t kHeadBytes = 20;
  std::array<char, kHeadBytes> head_;
  size_t headSize_ = 0;
  // Progress through a "(line N column M)" in the current line: the pattern's characters
  // matched, and whether a run of its digits is under way.
  size_t positionAt_ = 0;
  bool positionDigits_ = false;
  // The last bytes of the current line, in lower case, for a keyword split between pieces.
  std::string keywordTail_;
};

// The screens with which RouterOS greets the first login after a reset, or the first login ever,
// and which wait for an answer before the console takes commands.
enum class LoginScreen {
  kNewPassword,           // "new password>", after "Change your password"
  kDefaultConfiguration,  // "To remove this default configuration type "r" ..."
  kLicence,  // "Do you want to see the software license? [Y/n]:", or an unlicensed router's
             // no-key notice that ends "Please press "Enter" to continue!"
};

// Looks for a login screen in what the console prints before anything is typed, in pieces of
// any size, split anywhere, in any letter case. Holds a few bytes whatever it is given.
class LoginScreenFinder {
 public:
  void add(std::string_view piece);
  // The first screen found, if any.
  std::optional<LoginScreen> found() const { return found_; }

 private:
  std::optional<LoginScreen> found_;
  std::string tail_;  // the last bytes given, lower-cased, for a phrase split between pieces
};

// Public for tests: the first line of `output` that reports a RouterOS error, trimmed of white
// space; empty when there is none (as OutputJudge judges it). Linear in the output's length.
std::string firstFailure(std::string_view output);

// Public for tests: true when the shell's output says the script has done its work.
bool hasSuccessMarker(std::string_view output);

// Compiles the continuation pattern; later calls only read it.
void compileShellPatterns();

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_SHELL_OUTPUT_H_
