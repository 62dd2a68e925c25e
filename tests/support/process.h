// A child process for end-to-end tests: started with its output captured, waited for with a
// time-out, and ended by its own pid when the test is done with it.
#ifndef VELMORA_TESTS_SUPPORT_PROCESS_H_
#define VELMORA_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test_support {

class Process {
 public:
  // Starts `argv[0]` (looked up on PATH) with the current environment plus `env` ("NAME=value"
  // entries override). Standard input is empty; standard output and error are captured.
  static std::optional<Process> start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();  // kills the child if it still runs

  pid_t pid() const { return pid_; }

  // Reads output until `text` has appeared on standard output or the time-out passes.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);

  // Waits for the child to end; returns its exit status, or nullopt after the time-out (or
  // when it was ended by a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);

  void kill();

  const std::string& out() { return out_; }
  const std::string& err() { return err_; }

 private:
  Process() = default;
  void pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

// The helper program under test: VELMORA_HELPER when set (velmora-helper.exe for the Windows
// program), else the one of this build tree.
std::string helperBinary();

// True when the helper under test is the Windows program, run under Wine.
bool helperUnderWine();

// The command that runs `program` (by default the helper under test): a Windows program goes
// through tests/e2e/wine-run, which gives it a wineserver of its own in the caller's network
// namespace.
std::vector<std::string> helperCommand(const std::string& program = helperBinary());

// Writes `dir`/xdg-open, a stand-in for the system's URL opener that runs the shell text
// `script`, so that tests never open a browser.
void writeUrlOpener(const std::filesystem::path& dir, const std::string& script);

// Starts the helper under test inside the network namespace named `netns`, with `dir` (where
// writeUrlOpener put its stand-in) first on PATH and `env` besides. With `hosts`, the helper
// sees that file as its /etc/hosts (bound over it in a mount namespace of its own) and a name
// server on its own loopback, where none listens: every other name fails at once, as an unknown
// name does with a name server that answers.
std::optional<Process> startHelperInNamespace(const std::string& netns,
                                              const std::filesystem::path& dir,
                                              const std::vector<std::string>& env = {},
                                              const std::filesystem::path& hosts = {});

}  // namespace velmora::test_support

#endif  // VELMORA_TESTS_SUPPORT_PROCESS_H_
