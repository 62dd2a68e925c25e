/*
 * Runs tables of named cases through the script folding, the failure judge, the login-screen
 * finder and the marker search. The judge and the finder keep state between pieces, so their cases
 * are repeated with the text cut at each byte, and the answer must stay the same. Each such run
 * needs a new object, because a verdict or a found screen sticks once set. One more test floods
 * the judge and watches the memory it reports.
 */
#include "sshpush/shell_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <vector>

namespace velmora::sshpush {
namespace {

struct FoldCase {
  const char* name;
  std::string script;
  std::string folded;
};

TEST(FoldContinuations, JoinsContinuedLinesOnly) {
  // In the adjacent case, backslash, line feed, backslash, carriage return, line feed match as one
  // run, which holds two backslashes and so becomes two spaces. A backslash stays when something
  // other than blanks and a line end follows it, or when the script stops there. The bytes 0xff
  // and 0xfe are not valid UTF-8 and must not stop a match between them.
  const FoldCase cases[] = {
      {"space backslash newline", "/ip address add \\\n    address=10.0.0.1/24\n",
       "/ip address add address=10.0.0.1/24\n"},
      {"carriage return", "/ip address add \\\r\n    address=10.0.0.1/24\r\n",
       "/ip address add address=10.0.0.1/24\r\n"},
      {"tabs on both sides", "a\t\\ \t\n\t b", "a b"},
      {"no blanks", "a\\\nb", "a b"},
      {"several joins", "a \\\n b \\\n c\nd", "a b c\nd"},
      {"adjacent continuations, one space each", "a \\\n\\\r\n b", "a  b"},
      {"backslash inside a line stays", ":put \"a\\\\b\"\n/x\n", ":put \"a\\\\b\"\n/x\n"},
      {"backslash before text stays", "a \\ b\nc", "a \\ b\nc"},
      {"backslash at the very end stays", "a \\", "a \\"},
      {"lone carriage return is not a line end", "a \\\rb", "a \\\rb"},
      {"no continuations", "/system identity set name=r1\n/ip dns print\n",
       "/system identity set name=r1\n/ip dns print\n"},
      {"bytes outside UTF-8", "\xff \\\n  \xfe", "\xff \xfe"},
      {"empty", "", ""},
  };
  for (const FoldCase& c : cases)
    EXPECT_EQ(foldContinuations(c.script), c.folded) << c.name;
}

struct FailureCase {
  const char* name;
  std::string output;
  std::string line;
};

TEST(FirstFailure, FindsTheFirstErrorLineTrimmed) {
  // "failure without colon" passes because the keyword includes the colon. Where the last line has
  // no line feed, endLine does not run for it, and firstFailure answers from the line still being
  // gathered.
  const FailureCase cases[] = {
      {"RouterOS syntax error", "ok\r\n  SYNTAX ERROR (line 3)\r\nmore\r\n",
       "SYNTAX ERROR (line 3)"},
      {"first of several", "x\nfailure: duplicate address\nbad command name foo\n",
       "failure: duplicate address"},
      {"any letter case", "\tNo Such Item  \n", "No Such Item"},
      {"keyword anywhere in the line", "input does not match any value: bad command name\n",
       "input does not match any value: bad command name"},
      {"last line without a line feed", "fine\nexpected end; syntax error",
       "expected end; syntax error"},
      {"no failure", "Velmora tunnel is down\r\nfailure without colon\n", ""},
      {"empty", "", ""},
  };
  for (const FailureCase& c : cases)
    EXPECT_EQ(firstFailure(c.output), c.line) << c.name;
}

// Error lines as RouterOS consoles print them, and lines they print that are no errors.
TEST(FirstFailure, RealRouterOsLines) {
  // Keywords catch some of these and the line's beginning catches others. "expected item id (line
  // N column M)" has letters where a position wants digits, so the prefix "expected " alone makes
  // it fail.
  const char* const errors[] = {
      "syntax error (line 1 column 20)",
      "expected closing brace (line 660 column 82)",
      "bad command name routerboard (line 236 column 42)",
      "expected end of command (line 1 column 18)",
      "expected end of command (line 1 column 37)",
      "input does not match any value of value-name",
      "expected item id (line N column M)",
      "no such item",
      "failure: already have such entry",
      "invalid value for argument address",
      "ambiguous value of interface, more than one possible value matches",
      "no such command or directory (fetch)",
  };
  for (const char* line : errors) {
    EXPECT_EQ(firstFailure("/import velmora.rsc\r\n  " + std::string(line) + "\r\nmore\r\n"), line);
    EXPECT_EQ(firstFailure(line), line) << "without a line end";
    // The lines after it still run, the marker among them: the push failed all the same.
    OutputJudge judge;
    // endLine marks the judge failed at the first line feed, which ends the loop in add before the
    // marker's line is searched.
    judge.add(std::string(line) + "\r\nVelmora tunnel is up\r\n");
    EXPECT_FALSE(judge.succeeded()) << line;
    EXPECT_EQ(judge.firstFailure(), line);
  }
  const char* const others[] = {
      "[admin@MikroTik] > ",
      "[admin@CHR] <SAFE> ",
      "Do you want to see the software license? [Y/n]: ",
      "To remove this default configuration type \"r\" or hit any other key to continue.",
      "\r23:17:46 echo: system,error,critical login failure for user admin from 192.168.4.31 "
      "via api \x1b[K",
      "Velmora tunnel is down",
      "  flags: X - disabled, I - invalid; D - dynamic (line up)",
      "peer expected at 10.255.0.1 (line 1 column)",
      "Expected tunnel address: 10.255.0.2",
  };
  for (const char* line : others)
    EXPECT_EQ(firstFailure(std::string(line) + "\r\n"), "") << line;
}

struct Verdict {
  bool succeeded;
  std::string failure;
  bool operator==(const Verdict&) const = default;
};

// gtest uses this to print a mismatch; without it the struct would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << (v.succeeded ? "success" : "no success") << ", failure \"" << v.failure << "\"";
}

// Feeds one judge the pieces that end at the given cuts, then the rest; with no cuts the output
// goes in whole. Cuts must ascend and stay within the output: cut - from is unsigned and would
// wrap, and substr throws for a start past the end.
Verdict judgeInPieces(std::string_view output, const std::vector<size_t>& cuts,
                      size_t keepLimit = OutputJudge::kDefaultKeepLimit) {
  OutputJudge judge(keepLimit);
  size_t from = 0;
  for (size_t cut : cuts) {
    judge.add(output.substr(from, cut - from));
    from = cut;
  }
  judge.add(output.substr(from));
  return {judge.succeeded(), judge.firstFailure()};
}

struct JudgeCase {
  const char* name;
  std::string output;
  size_t keepLimit;
  Verdict verdict;
};

// Whole, cut in two at every byte, and one byte at a time: the verdict never depends on how
// the output arrives.
TEST(OutputJudge, SameVerdictHoweverTheOutputIsCut) {
  constexpr size_t kDefault = OutputJudge::kDefaultKeepLimit;
  const std::string longLine(100, 'x');
  const JudgeCase cases[] = {
      {"marker", "a\r\nVelmora tunnel is up\r\n", kDefault, {true, ""}},
      // The console runs each line on its own: a failing line is followed by the others, the
      // marker among them, and still decides.
      {"marker after a failure line",
       "failure: dup\r\nVelmora tunnel is up",
       kDefault,
       {false, "failure: dup"}},
      {"failure after the marker",
       "Velmora tunnel is up\r\nfailure: dup\r\n",
       kDefault,
       {true, ""}},
      {"marker after ordinary lines and a critical log line",
       "\r23:17:46 echo: system,error,critical login failure for user admin from 192.0.2.1 via "
       "api \x1b[K\r\nconfigured\r\nVelmora tunnel is up\r\n",
       kDefault,
       {true, ""}},
      {"marker across a line end", "Velmora tunnel is\nup\n", kDefault, {false, ""}},
      {"marker in other case", "velmora tunnel is up", kDefault, {false, ""}},
      {"first failure, trimmed",
       "ok\r\n  SYNTAX ERROR (line 3)\r\nbad command\r\n",
       kDefault,
       {false, "SYNTAX ERROR (line 3)"}},
      {"keyword on the last line without a line feed",
       "fine\n\tNo Such Item",
       kDefault,
       {false, "No Such Item"}},
      {"keywords never span lines", "bad\ncommand\nfailure\n:\n", kDefault, {false, ""}},
      // Kept only up to the limit, judged whole.
      {"failure after a line longer than the limit",
       longLine + "\nfailure: x\n",
       16,
       {false, "failure: x"}},
      {"keyword past the limit reports the line's beginning",
       "  abc" + longLine + "bad command\n",
       16,
       {false, "abc" + std::string(13, 'x')}},
      {"leading blanks are not kept",
       std::string(100, ' ') + "syntax error\r\n",
       16,
       {false, "syntax error"}},
      {"marker past the limit", longLine + longLine + "Velmora tunnel is up", 16, {true, ""}},
      {"position after other text",
       "ok\r\nunknown thing (line 12 column 7)\r\n",
       kDefault,
       {false, "unknown thing (line 12 column 7)"}},
      {"position after a false start",
       "a ((line 1 (line 22 column 3)\n",
       kDefault,
       {false, "a ((line 1 (line 22 column 3)"}},
      {"positions without digits or an end",
       "(line 1 column )\n(line  1 column 2)\n(line 1 column 2\n(line x column 2)\n",
       kDefault,
       {false, ""}},
      {"position past the limit reports the line's beginning",
       longLine + "(line 3 column 4)\n",
       16,
       {false, std::string(16, 'x')}},
      {"prefix after blanks",
       " \t expected end of command (line 1 column 18)\r\n",
       kDefault,
       {false, "expected end of command (line 1 column 18)"}},
      {"prefix longer than the limit",
       "input does not match any value\n",
       16,
       {false, "input does not m"}},
      {"prefix only at the line's beginning", "not expected here\n", kDefault, {false, ""}},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judgeInPieces(c.output, {}, c.keepLimit), c.verdict);
    std::vector<size_t> everyByte;
    // Includes 0 and the full size, where one of the two pieces is empty; add has to take that
    // without a change of verdict.
    for (size_t cut = 0; cut <= c.output.size(); ++cut) {
      ASSERT_EQ(judgeInPieces(c.output, {cut}, c.keepLimit), c.verdict) << "cut at " << cut;
      everyByte.push_back(cut);
    }
    // everyByte now holds 0, 1, 2 and so on up to the size, so the pieces are single bytes with an
    // empty one at both ends.
    EXPECT_EQ(judgeInPieces(c.output, everyByte, c.keepLimit), c.verdict);
  }
}

// A flood of short lines and of one endless line holds no more than the keep limit, and the
// marker at its end still counts.
TEST(OutputJudge, HoldsAtMostTheKeepLimit) {
  OutputJudge judge;
  std::string lines;
  while (lines.size() < 64 * 1024)
    lines += "/interface print detail: nothing to see here\r\n";
  // No line feed, so 512 of these make one line of 32 MiB; the default limit of 1 MiB is reached
  // after 16 of them.
  const std::string endless(64 * 1024, 'y');
  size_t most = 0;
  for (int i = 0; i < 512; ++i) {  // 32 MiB each
    judge.add(lines);
    // The peak is taken along the way because the judge lets go of its line when the marker
    // arrives.
    most = std::max(most, judge.heldBytes());
  }
  for (int i = 0; i < 512; ++i) {
    judge.add(endless);
    most = std::max(most, judge.heldBytes());
  }
  // The marker is split between pieces and stands far past the kept part of the line; it is found
  // through its own tail.
  judge.add("Velmora tunnel ");
  judge.add("is up\r\n");
  // The limit, and a few bytes of bookkeeping.
  EXPECT_LE(most, OutputJudge::kDefaultKeepLimit + 64);
  EXPECT_TRUE(judge.succeeded());

  // Once a failing line is found, the lines after it are not held either.
  OutputJudge failed;
  failed.add("failure: already have such address\r\n");
  for (int i = 0; i < 64; ++i)
    failed.add(endless);
  EXPECT_LE(failed.heldBytes(), 128u);
  EXPECT_EQ(failed.firstFailure(), "failure: already have such address");
}

struct ScreenCase {
  const char* name;
  std::string greeting;
  std::optional<LoginScreen> screen;
};

// What routers print at a first login, and what they print at any other; found however the
// greeting is cut.
TEST(LoginScreenFinder, FindsTheScreensOfAFirstLogin) {
  // The no-key notice and the new-password greeting each hold two phrases of the same screen, so
  // either one gives the same answer. "The following default configuration" is not enough by
  // itself: the phrase begins with "remove this".
  const ScreenCase cases[] = {
      {"licence question",
       "Do you want to see the software license? [Y/n]: ", LoginScreen::kLicence},
      {"no-key notice of an unlicensed CHR",
       "ROUTER HAS NO SOFTWARE KEY\n----------------------------\nYou have 21h2m to configure "
       "the router to be remotely accessible,\nand to enter the key by pasting it in a Telnet "
       "window or in Winbox.\nTurn off the device to stop the timer.\nSee www.mikrotik.com/key "
       "for more details.\n\nCurrent installation \"software ID\": 0000-0000\nPlease press "
       "\"Enter\" to continue!",
       LoginScreen::kLicence},
      {"new password after a reset",
       "\r\nChange your password (Ctrl-C to skip)\r\n\r\nnew password> ",
       LoginScreen::kNewPassword},
      {"new password prompt alone", "new password>", LoginScreen::kNewPassword},
      {"default configuration",
       "The following default configuration has been installed on your router:\r\n...\r\nTo "
       "remove this default configuration type \"r\" or hit any other key to continue.\r\n",
       LoginScreen::kDefaultConfiguration},
      {"nothing", "", std::nullopt},
      {"prompt", "\r\n\r\n[admin@MikroTik] > ", std::nullopt},
      {"safe-mode prompt", "[admin@CHR] <SAFE> ", std::nullopt},
      {"banner and critical log line",
       "  MikroTik RouterOS 7.23.2 (c) 1999-2026       https://www.mikrotik.com/\r\n\r\n"
       "\r23:17:46 echo: system,error,critical login failure for user admin from 192.0.2.1 "
       "via api \x1b[K\r\n",
       std::nullopt},
  };
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut <= c.greeting.size(); ++cut) {
      LoginScreenFinder finder;
      // The longest phrase, "remove this default configuration", has 33 bytes and the finder keeps
      // 32 between pieces, so even a cut just before its last letter leaves enough for the second
      // piece to complete it.
      finder.add(std::string_view(c.greeting).substr(0, cut));
      finder.add(std::string_view(c.greeting).substr(cut));
      ASSERT_EQ(finder.found(), c.screen) << "cut at " << cut;
    }
  }
}

// The search is a plain find over the whole text, so what stands around the marker does not
// matter, but a line feed in place of one of its spaces does.
TEST(SuccessMarker, MatchesWithLetterCase) {
  EXPECT_TRUE(hasSuccessMarker("a\r\nVelmora tunnel is up\r\n"));
  EXPECT_TRUE(hasSuccessMarker("...Velmora tunnel is up!"));
  EXPECT_FALSE(hasSuccessMarker("velmora tunnel is up\r\n"));
  EXPECT_FALSE(hasSuccessMarker("VELMORA TUNNEL IS UP"));
  EXPECT_FALSE(hasSuccessMarker("Velmora tunnel is\nup"));
}

}  // namespace
}  // namespace velmora::sshpush
