#include "fakes/netns/netns.h"

#include <fcntl.h>
#include <net/if.h>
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

// Runs the commands in turn; the first one that fails ends the run and is named.
std::optional<std::string> runAll(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& argv : commands) {
    if (int status = runCommand(argv); status != 0)
      return "command failed (" + std::to_string(status) + "): " + joined(argv);
  }
  return std::nullopt;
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

Made<NetNamespace> NetNamespace::create(const std::string& tag) {
  std::string name = "vt-" + tag + "-" + std::to_string(getpid()) + "-" +
                     std::to_string(namespaceCounter.fetch_add(1));
  if (auto error = runAll({{"ip", "netns", "add", name}}))
    return {nullptr, error};
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  if (auto error = runAll({{"ip", "-n", name, "link", "set", "lo", "up"}}))
    return {nullptr, error};
  return {std::move(ns), std::nullopt};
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

std::optional<std::string> NetNamespace::addAddress(const std::string& device,
                                                    const std::string& cidr) const {
  return runAll({{"ip", "-n", name_, "addr", "add", cidr, "dev", device}});
}

std::optional<std::string> NetNamespace::addLinkLocal(const std::string& device,
                                                      const std::string& address) const {
  return runAll({{"ip", "-n", name_, "addr", "add", address + "/64", "dev", device, "nodad"}});
}

unsigned NetNamespace::interfaceIndex(const std::string& device) const {
  unsigned index = 0;
  run([&] { index = if_nametoindex(device.c_str()); });
  return index;
}

std::optional<std::string> NetNamespace::setDefaultRoute(const std::string& gateway) const {
  return runAll({{"ip", "-n", name_, "route", "replace", "default", "via", gateway}});
}

std::optional<std::string> NetNamespace::addUnansweredAddress() const {
  return runAll({
      {"ip", "-n", name_, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
      {"ip", "-n", name_, "addr", "add", "198.51.100.1/24", "dev", "v0"},
      {"ip", "-n", name_, "link", "set", "v0", "up"},
      {"ip", "-n", name_, "link", "set", "v1", "up"},
      {"ip", "-n", name_, "neigh", "replace", kUnansweredAddress, "lladdr", "02:00:5e:00:53:02",
       "dev", "v0", "nud", "permanent"},
  });
}

VethPair connectVeth(const NetNamespace& a, const std::string& addressA, const NetNamespace& b,
                     const std::string& addressB) {
  // Device names are at most 15 characters and must be unique on the machine while the pair
  // is being made in the caller's namespace.
  static std::atomic<int> counter{0};
  std::string base = "vt" + std::to_string(getpid()) + "x" + std::to_string(counter.fetch_add(1));
  VethPair pair{base + "a", base + "b", std::nullopt};
  std::vector<std::vector<std::string>> commands = {{"ip", "link", "add", pair.deviceA, "netns",
                                                     a.name(), "type", "veth", "peer", "name",
                                                     pair.deviceB, "netns", b.name()}};
  if (!addressA.empty())
    commands.push_back({"ip", "-n", a.name(), "addr", "add", addressA, "dev", pair.deviceA});
  if (!addressB.empty())
    commands.push_back({"ip", "-n", b.name(), "addr", "add", addressB, "dev", pair.deviceB});
  commands.push_back({"ip", "-n", a.name(), "link", "set", pair.deviceA, "up"});
  commands.push_back({"ip", "-n", b.name(), "link", "set", pair.deviceB, "up"});
  pair.error = runAll(commands);
  return pair;
}

std::optional<std::string> TestLan::create() {
  Made<NetNamespace> madePc = NetNamespace::create("pc");
  if (madePc.error)
    return madePc.error;
  Made<NetNamespace> madeLan = NetNamespace::create("lan");
  if (madeLan.error)
    return madeLan.error;
  pc = std::move(madePc.value);
  lan = std::move(madeLan.value);
  VethPair veth =
      connectVeth(*pc, std::string(kPcAddress) + "/24", *lan, std::string(kLanAddress) + "/24");
  if (veth.error)
    return veth.error;
  pcDevice = veth.deviceA;
  lanDevice = veth.deviceB;
  return pc->setDefaultRoute(kLanAddress);
}

std::optional<std::string> TestLan::addRouterAddress(const std::string& address) const {
  return lan->addAddress(lanDevice, address + "/24");
}

}  // namespace velmora::fakes
