// Helpers shared by the SSH delivery tests: the library set-up before any test thread, and
// running a piece of a test inside a private network namespace of its own.
#ifndef VELMORA_SSHPUSH_TEST_SUPPORT_H_
#define VELMORA_SSHPUSH_TEST_SUPPORT_H_

#include <functional>
#include <string>
#include <vector>

namespace velmora::sshpush::testing {

// Runs `body` on a thread of its own that has left the machine's network namespace for a new
// one with its loopback interface up; each command in `setup` (for the `ip` tool, say) runs
// there first. Returns an empty text, or why it could not run (for GTEST_SKIP).
std::string runInPrivateNetwork(const std::vector<std::string>& setup,
                                const std::function<void()>& body);

}  // namespace velmora::sshpush::testing

#endif  // VELMORA_SSHPUSH_TEST_SUPPORT_H_
