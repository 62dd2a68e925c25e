#include "openssh_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_ssh_router.h"

namespace velmora::fakes {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSshd = "/usr/sbin/sshd";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p))
      out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

bool accepts(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The text after `key` on the last log line that holds it, up to the next blank.
std::string lastValue(const std::string& log, const std::string& key) {
  size_t at = log.rfind(key);
  if (at == std::string::npos)
    return "";
  at += key.size();
  return log.substr(at, log.find_first_of(" \r\n", at) - at);
}

}  // namespace

std::optional<std::string> OpenSshServer::unavailable() {
  if (::geteuid() != 0)
    return "needs root: the server runs in a private mount namespace";
  if (::access(kSshd, X_OK) != 0)
    return std::string("OpenSSH server not installed (") + kSshd + ")";
  return std::nullopt;
}

Made<OpenSshServer> OpenSshServer::start(const std::string& address, int port) {
  ssh_init();  // for the host key
  Made<OpenSshServer> made;
  if (std::optional<std::string> why = unavailable()) {
    made.error = why;
    return made;
  }
  char dirTemplate[] = "/tmp/velmora-sshd-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) {
    made.error = "cannot make a folder for sshd";
    return made;
  }
  std::unique_ptr<OpenSshServer> server(new OpenSshServer);
  server->dir_ = dirTemplate;
  const fs::path& dir = server->dir_;

  writeFile(dir / "host_key", processHostKey(HostKeyType::kEd25519) + "\n",
            fs::perms::owner_read | fs::perms::owner_write);
  std::string hash = commandOutput(std::string("openssl passwd -6 -salt velmora ") + kPassword);
  if (hash.rfind("$6$", 0) != 0) {
    made.error = "openssl passwd: " + hash;
    return made;
  }
  writeFile(dir / "shadow", std::string(kUser) + ":" + hash + ":19000:0:99999:7:::\n",
            fs::perms::owner_read | fs::perms::owner_write);
  writeFile(dir / "router-shell",
            "#!/bin/sh\n"
            "while IFS= read -r line; do\n"
            "  printf '%s\\n' \"$line\" >> " +
                (dir / "typed").string() +
                "\n"
                "  [ \"$line\" = /quit ] && break\n"
                "done\n"
                "echo 'Velmora tunnel is up'\n"
                "exit 3\n",
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  writeFile(dir / "sshd_config",
            "Port " + std::to_string(port) + "\n" + "ListenAddress " + address + "\n" + "HostKey " +
                (dir / "host_key").string() + "\n" +
                "PidFile none\n"
                "UsePAM no\n"
                "PermitRootLogin yes\n"
                "PasswordAuthentication yes\n"
                "KbdInteractiveAuthentication no\n"
                "PubkeyAuthentication no\n"
                "AuthorizedKeysFile none\n"
                "StrictModes no\n"
                "LogLevel DEBUG1\n"
                "ForceCommand " +
                (dir / "router-shell").string() + "\n",
            fs::perms::owner_read | fs::perms::owner_write);

  // The mounts exist only in the server's own mount namespace.
  const std::string inside = "mount --bind " + (dir / "shadow").string() +
                             " /etc/shadow && mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && "
                             "exec " +
                             kSshd + " -D -e -f " + (dir / "sshd_config").string();
  const std::string log = (dir / "sshd.log").string();
  server->pid_ = ::fork();
  if (server->pid_ < 0) {
    made.error = "fork failed";
    return made;
  }
  if (server->pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             inside.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // sshd may take a while to start on a busy machine; it exits at once on a bad set-up.
  for (int i = 0; i < 400 && !accepts(address, port); ++i) {
    if (::waitpid(server->pid_, nullptr, WNOHANG) == server->pid_) {
      server->pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!accepts(address, port)) {
    made.error = "sshd did not start:\n" + server->log();
    return made;
  }
  made.value = std::move(server);
  return made;
}

OpenSshServer::~OpenSshServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string OpenSshServer::typed() const {
  return readFile(dir_ / "typed");
}

void OpenSshServer::clearTyped() const {
  std::error_code ignored;
  fs::remove(dir_ / "typed", ignored);
}

std::string OpenSshServer::log() const {
  return readFile(dir_ / "sshd.log");
}

SettledAlgorithms OpenSshServer::settled() const {
  const std::string text = log();
  return {lastValue(text, "kex: algorithm: "), lastValue(text, "kex: host key algorithm: "),
          lastValue(text, "kex: client->server cipher: "),
          lastValue(text.substr(0, text.rfind("kex: server->client")), "MAC: ")};
}

}  // namespace velmora::fakes
