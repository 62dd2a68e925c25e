#include "sshpush/test_support.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "sshpush/push.h"

namespace velmora::sshpush::testing {

namespace {

// libssh is set up once, before GoogleTest starts any thread.
class SshEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Init(); }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SshEnvironment);

}  // namespace

std::string runInPrivateNetwork(const std::vector<std::string>& setup,
                                const std::function<void()>& body) {
  if (::geteuid() != 0) {
    return "needs root to create a network namespace";
  }
  std::string problem;
  // A network namespace belongs to a thread; commands started from it inherit it.
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      problem = "unshare(CLONE_NEWNET) failed";
      return;
    }
    std::vector<std::string> commands = {"ip link set lo up"};
    commands.insert(commands.end(), setup.begin(), setup.end());
    for (const std::string& command : commands) {
      if (std::system(command.c_str()) != 0) {
        problem = "could not run: " + command;
        return;
      }
    }
    body();
  });
  worker.join();
  return problem;
}

}  // namespace velmora::sshpush::testing
