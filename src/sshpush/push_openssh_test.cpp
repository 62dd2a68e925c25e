// Push against a real OpenSSH server: started on a loopback port with its own configuration
// and host key, inside a private mount namespace where /etc/shadow holds a test password for
// root (the machine's own file is never touched). A forced command stands in for the
// router's shell: it records the lines typed until "/quit" and prints the success marker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sshpush/push.h"

namespace velmora::sshpush {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kPassword = "router-secret";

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

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

class OpenSshServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: the server runs in a private mount namespace";
    if (::access(kSshd, X_OK) != 0)
      GTEST_SKIP() << "OpenSSH server not installed (" << kSshd << ")";
    char dir_template[] = "/tmp/velmora-sshd-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    port_ = freeLoopbackPort();

    ASSERT_EQ(
        std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host_key").string()).c_str()),
        0);
    std::string hash = commandOutput(std::string("openssl passwd -6 -salt velmora ") + kPassword);
    ASSERT_EQ(hash.rfind("$6$", 0), 0u) << hash;
    writeFile(dir_ / "shadow", "root:" + hash + ":19000:0:99999:7:::\n",
              fs::perms::owner_read | fs::perms::owner_write);
    writeFile(dir_ / "router-shell",
              "#!/bin/sh\n"
              "while IFS= read -r line; do\n"
              "  printf '%s\\n' \"$line\" >> " +
                  (dir_ / "typed").string() +
                  "\n"
                  "  [ \"$line\" = /quit ] && break\n"
                  "done\n"
                  "echo 'Velmora tunnel is up'\n"
                  "exit 3\n",
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    writeFile(dir_ / "sshd_config",
              "Port " + std::to_string(port_) + "\n" +
                  "ListenAddress 127.0.0.1\n"
                  "HostKey " +
                  (dir_ / "host_key").string() + "\n" +
                  "PidFile none\n"
                  "UsePAM no\n"
                  "PermitRootLogin yes\n"
                  "PasswordAuthentication yes\n"
                  "KbdInteractiveAuthentication no\n"
                  "PubkeyAuthentication no\n"
                  "AuthorizedKeysFile none\n"
                  "StrictModes no\n"
                  "ForceCommand " +
                  (dir_ / "router-shell").string() + "\n",
              fs::perms::owner_read | fs::perms::owner_write);

    // The mounts exist only in the server's own mount namespace.
    std::string inside = "mount --bind " + (dir_ / "shadow").string() +
                         " /etc/shadow && mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && "
                         "exec " +
                         kSshd + " -D -e -f " + (dir_ / "sshd_config").string();
    std::string log = (dir_ / "sshd.log").string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
               inside.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !accepts(port_); ++i)
      std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(accepts(port_)) << readFile(dir_ / "sshd.log");
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  Config config(const std::string& password) const {
    Config c;
    c.Host = "127.0.0.1";
    c.Port = port_;
    c.Username = "root";
    c.Password = password;
    c.Timeout = milliseconds(20000);
    return c;
  }

  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(OpenSshServer, PushesTheScriptAndReadsTheMarker) {
  const std::string script = "/ip address add \\\n    address=10.0.0.1/24\n/ip dns print";
  std::optional<Error> error = Push(config(kPassword), script);
  ASSERT_EQ(error, std::nullopt) << error->Message << "\n" << readFile(dir_ / "sshd.log");
  EXPECT_EQ(readFile(dir_ / "typed"),
            "/ip address add address=10.0.0.1/24\n/ip dns print\n\n/quit\n");

  // The host key recorded at the first contact is accepted at the next.
  fs::remove(dir_ / "typed");
  error = Push(config(kPassword), "/system identity print");
  EXPECT_EQ(error, std::nullopt) << error->Message;
}

TEST_F(OpenSshServer, WrongPassword) {
  std::optional<Error> error = Push(config("wrong"), "/system identity print");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Message, "Wrong username or password for the router.");
  EXPECT_EQ(kindWord(error->Kind), "auth");
}

}  // namespace
}  // namespace velmora::sshpush
