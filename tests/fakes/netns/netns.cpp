#include "fakes/netns/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>

extern char** environ;

namespace velmora::fakes {

namespace {

std::atomic<int> namespaceCounter{0};

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) {
    if (!s.empty())
      s += ' ';
    s += a;
  }
  return s;
}

bool runOrExplain(const std::vector<std::string>& argv, std::string* error) {
  int status = runCommand(argv);
  if (status != 0) {
    *error = "command failed (" + std::to_string(status) + "): " + joined(argv);
    return false;
  }
  return true;
}

}  // namespace

bool canMakeNamespaces() {
  return geteuid() == 0;
}

int runCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<NetNamespace> NetNamespace::create(const std::string& tag, std::string* error) {
  std::string name = "vt-" + tag + "-" + std::to_string(getpid()) + "-" +
                     std::to_string(namespaceCounter.fetch_add(1));
  if (!runOrExplain({"ip", "netns", "add", name}, error))
    return nullptr;
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  if (!runOrExplain({"ip", "-n", name, "link", "set", "lo", "up"}, error))
    return nullptr;
  return ns;
}

NetNamespace::~NetNamespace() {
  runCommand({"ip", "netns", "delete", name_});
}

int NetNamespace::exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return runCommand(full);
}

bool NetNamespace::enter() const {
  int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

bool NetNamespace::run(const std::function<void()>& fn) const {
  bool entered = false;
  std::thread t([&] {
    entered = enter();
    if (entered)
      fn();
  });
  t.join();
  return entered;
}

bool NetNamespace::addAddress(const std::string& device, const std::string& cidr,
                              std::string* error) const {
  return runOrExplain({"ip", "-n", name_, "addr", "add", cidr, "dev", device}, error);
}

bool NetNamespace::setDefaultRoute(const std::string& gateway, std::string* error) const {
  return runOrExplain({"ip", "-n", name_, "route", "replace", "default", "via", gateway}, error);
}

bool NetNamespace::addUnansweredAddress(std::string* error) const {
  return runOrExplain(
             {"ip", "-n", name_, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
             error) &&
         addAddress("v0", "198.51.100.1/24", error) &&
         runOrExplain({"ip", "-n", name_, "link", "set", "v0", "up"}, error) &&
         runOrExplain({"ip", "-n", name_, "link", "set", "v1", "up"}, error) &&
         runOrExplain({"ip", "-n", name_, "neigh", "replace", kUnansweredAddress, "lladdr",
                       "02:00:5e:00:53:02", "dev", "v0", "nud", "permanent"},
                      error);
}

bool connectVeth(const NetNamespace& a, const std::string& addressA, const NetNamespace& b,
                 const std::string& addressB, std::string* deviceA, std::string* deviceB,
                 std::string* error) {
  // Device names are at most 15 characters and must be unique on the machine while the pair
  // is being made in the caller's namespace.
  static std::atomic<int> counter{0};
  std::string base = "vt" + std::to_string(getpid()) + "x" + std::to_string(counter.fetch_add(1));
  *deviceA = base + "a";
  *deviceB = base + "b";
  if (!runOrExplain({"ip", "link", "add", *deviceA, "netns", a.name(), "type", "veth", "peer",
                     "name", *deviceB, "netns", b.name()},
                    error)) {
    return false;
  }
  if (!addressA.empty() && !a.addAddress(*deviceA, addressA, error))
    return false;
  if (!addressB.empty() && !b.addAddress(*deviceB, addressB, error))
    return false;
  return runOrExplain({"ip", "-n", a.name(), "link", "set", *deviceA, "up"}, error) &&
         runOrExplain({"ip", "-n", b.name(), "link", "set", *deviceB, "up"}, error);
}

bool TestLan::create(std::string* error) {
  pc = NetNamespace::create("pc", error);
  if (!pc)
    return false;
  lan = NetNamespace::create("lan", error);
  if (!lan)
    return false;
  return connectVeth(*pc, std::string(kPcAddress) + "/24", *lan, std::string(kLanAddress) + "/24",
                     &pcDevice, &lanDevice, error) &&
         pc->setDefaultRoute(kLanAddress, error);
}

bool TestLan::addRouterAddress(const std::string& address, std::string* error) const {
  return lan->addAddress(lanDevice, address + "/24", error);
}

}  // namespace velmora::fakes
