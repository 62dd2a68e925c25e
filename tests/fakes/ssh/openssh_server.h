// A stock OpenSSH server standing in for a router: sshd with its own configuration and the
// process's ed25519 host key, started in the calling thread's network namespace (a private one:
// it listens on a fixed port) and inside a private mount namespace where /etc/shadow holds a
// test password for root (the machine's own file is never touched). A forced command stands
// in for the router's shell: it records the lines typed until "/quit" and prints the success
// marker. Needs root and /usr/sbin/sshd.
#ifndef VELMORA_TESTS_FAKES_SSH_OPENSSH_SERVER_H_
#define VELMORA_TESTS_FAKES_SSH_OPENSSH_SERVER_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fakes/made.h"

namespace velmora::fakes {

// The algorithms one key exchange settled on (client to server), as sshd logs them.
struct SettledAlgorithms {
  std::string Kex;
  std::string HostKey;
  std::string Cipher;
  std::string Mac;  // "<implicit>" for a cipher that authenticates itself
};

class OpenSshServer {
 public:
  static constexpr const char* kUser = "root";
  static constexpr const char* kPassword = "router-secret";

  // Why no server can be started here, or nothing when one can.
  static std::optional<std::string> unavailable();

  // Starts sshd on `address`:`port` and waits until it accepts connections.
  static Made<OpenSshServer> start(const std::string& address = "127.0.0.1", int port = 22);
  ~OpenSshServer();  // stops sshd and removes its folder

  OpenSshServer(const OpenSshServer&) = delete;
  OpenSshServer& operator=(const OpenSshServer&) = delete;

  // The lines typed into the shell since the start or the last clearTyped().
  std::string typed() const;
  void clearTyped() const;
  // What sshd logged.
  std::string log() const;
  // What the last key exchange in the log settled on.
  SettledAlgorithms settled() const;

 private:
  OpenSshServer() = default;

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace velmora::fakes

#endif  // VELMORA_TESTS_FAKES_SSH_OPENSSH_SERVER_H_
