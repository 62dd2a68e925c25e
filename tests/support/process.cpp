#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

extern char** environ;

namespace velmora::test_support {

std::optional<Process> Process::start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& entry : env)
    vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> envStrings;
  for (auto& [name, entry] : vars)
    envStrings.push_back(entry);
  std::vector<char*> envp;
  for (std::string& s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args)
    argp.push_back(s.data());
  argp.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return std::nullopt;
  if (pipe2(err, O_CLOEXEC) != 0)
    return std::nullopt;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_adddup2(&files, err[1], 2);
  // Descriptors the test program inherited (from ctest, say) are not the child's business.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  Process p;
  int rc = posix_spawnp(&p.pid_, argp[0], &files, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  close(out[1]);
  close(err[1]);
  p.outFd_ = out[0];
  p.errFd_ = err[0];
  if (rc != 0)
    return std::nullopt;
  return p;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      outFd_(other.outFd_),
      errFd_(other.errFd_),
      exited_(other.exited_),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  other.pid_ = -1;
  other.outFd_ = other.errFd_ = -1;
}

Process::~Process() {
  kill();
  if (outFd_ >= 0)
    close(outFd_);
  if (errFd_ >= 0)
    close(errFd_);
}

void Process::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0)
    return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
      continue;
    ssize_t n = read(fds[i].fd, buf, sizeof(buf));
    if (n > 0)
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    if (n == 0) {
      close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (outFd_ < 0 && errFd_ < 0))
      return false;
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
  return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    pump(std::chrono::milliseconds(20));
  }
  // Collect what is left in the pipes (a grandchild may hold them open: give up after a while).
  for (int i = 0; i < 20 && (outFd_ >= 0 || errFd_ >= 0); ++i)
    pump(std::chrono::milliseconds(100));
  if (!WIFEXITED(status_))
    return std::nullopt;
  return WEXITSTATUS(status_);
}

void Process::kill() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    exited_ = true;
  }
}

std::string helperBinary() {
  const char* chosen = getenv("VELMORA_HELPER");
  return chosen != nullptr && *chosen != '\0' ? chosen : VELMORA_HELPER_BINARY;
}

bool helperUnderWine() {
  return helperBinary().ends_with(".exe");
}

std::vector<std::string> helperCommand(const std::string& program) {
  if (program.ends_with(".exe"))
    return {VELMORA_WINE_RUN, program};
  return {program};
}

void writeUrlOpener(const std::filesystem::path& dir, const std::string& script) {
  std::ofstream opener(dir / "xdg-open");
  opener << "#!/bin/sh\n" << script << "\n";
  opener.close();
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
}

std::optional<Process> startHelperInNamespace(const std::string& netns,
                                              const std::filesystem::path& dir,
                                              const std::vector<std::string>& env,
                                              const std::filesystem::path& hosts) {
  std::vector<std::string> argv = {"ip", "netns", "exec", netns};
  if (!hosts.empty()) {
    const std::filesystem::path resolver = hosts.parent_path() / "resolv.conf";
    std::ofstream(resolver) << "nameserver 127.0.0.1\n";
    for (const char* word : {"unshare", "-m", "--", "sh", "-c",
                             "mount --bind \"$0\" /etc/hosts && mount --bind \"$1\" "
                             "/etc/resolv.conf && shift && exec \"$@\""})
      argv.push_back(word);
    argv.push_back(hosts.string());
    argv.push_back(resolver.string());
  }
  for (const std::string& word : helperCommand())
    argv.push_back(word);
  std::vector<std::string> fullEnv = {"PATH=" + dir.string() + ":" + getenv("PATH")};
  fullEnv.insert(fullEnv.end(), env.begin(), env.end());
  return Process::start(argv, fullEnv);
}

}  // namespace velmora::test_support
