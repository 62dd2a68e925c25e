// Text work around the router's shell: joining continued script lines before they are typed,
// and judging what the shell printed (the success marker, the first RouterOS error line).
#ifndef VELMORA_SSHPUSH_SHELL_OUTPUT_H_
#define VELMORA_SSHPUSH_SHELL_OUTPUT_H_

#include <string>
#include <string_view>

namespace velmora::sshpush {

// Printed by the setup script once it has done its work; matched with letter case.
inline constexpr std::string_view kSuccessMarker = "Velmora tunnel is up";

// Joins every line that ends in a backslash with the next one: the blanks around the
// backslash, the line end and the next line's leading blanks become one space. A backslash
// that is not at the end of its line stays. Linear in the script's length.
std::string foldContinuations(std::string_view script);

// The first line of `output` that reports a RouterOS error ("failure:", "syntax error",
// "no such item", "bad command", in any letter case), trimmed of white space; empty when
// there is none. Lines end at line feeds. Linear in the output's length.
std::string firstFailure(std::string_view output);

// True when the shell's output says the script has done its work.
bool hasSuccessMarker(std::string_view output);

// Compiles the continuation pattern; later calls only read it.
void compileShellPatterns();

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_SHELL_OUTPUT_H_
