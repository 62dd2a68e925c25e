#include "sshpush/shell_output.h"

#include <gtest/gtest.h>

namespace velmora::sshpush {
namespace {

struct FoldCase {
  const char* name;
  std::string script;
  std::string folded;
};

TEST(FoldContinuations, JoinsContinuedLinesOnly) {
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
  for (const FoldCase& c : cases) {
    EXPECT_EQ(foldContinuations(c.script), c.folded) << c.name;
  }
}

struct FailureCase {
  const char* name;
  std::string output;
  std::string line;
};

TEST(FirstFailure, FindsTheFirstErrorLineTrimmed) {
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
  for (const FailureCase& c : cases) {
    EXPECT_EQ(firstFailure(c.output), c.line) << c.name;
  }
}

TEST(SuccessMarker, MatchesWithLetterCase) {
  EXPECT_TRUE(hasSuccessMarker("a\r\nVelmora tunnel is up\r\n"));
  EXPECT_TRUE(hasSuccessMarker("...Velmora tunnel is up!"));
  EXPECT_FALSE(hasSuccessMarker("velmora tunnel is up\r\n"));
  EXPECT_FALSE(hasSuccessMarker("VELMORA TUNNEL IS UP"));
  EXPECT_FALSE(hasSuccessMarker("Velmora tunnel is\nup"));
}

}  // namespace
}  // namespace velmora::sshpush
