// A fake router's SSH service for tests: a real SSH server on a real socket (libssh's server
// API) with password and keyboard-interactive login, an in-memory host key that a test can
// replace, and a shell without a pseudo-terminal that records what was typed until "/quit" or
// the end of input and answers with the output a test chose. Faults: close at once, stay
// silent, never end the shell.
#ifndef VELMORA_TESTS_FAKES_SSH_FAKE_SSH_ROUTER_H_
#define VELMORA_TESTS_FAKES_SSH_FAKE_SSH_ROUTER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::fakes {

// Output of the setup script on a router, for tests to pick from.
inline constexpr const char* kRouterSuccessOutput = "Velmora tunnel is up\r\n";
inline constexpr const char* kRouterSyntaxErrorOutput = "  SYNTAX ERROR (line 3)\r\n";

struct FakeSshOptions {
  std::string BindAddress = "127.0.0.1";
  int Port = 0;  // 0: the system picks one

  std::string Username = "admin";
  std::string Password = "secret";
  bool OfferPassword = true;
  bool OfferKeyboardInteractive = false;
  int Questions = 1;             // questions in the keyboard-interactive batch
  bool EmptyBatchFirst = false;  // a batch without questions before the questions
  bool EmptyBatchLast = false;   // a batch without questions after the right answers

  // kCloseAtOnce: the connection is closed before the banner; kSilent: nothing is ever sent.
  enum class Handshake { kNormal, kCloseAtOnce, kSilent };
  Handshake OnConnect = Handshake::kNormal;

  std::string Stdout = kRouterSuccessOutput;  // printed once the input has ended
  int StdoutRepeat = 1;                       // times Stdout is printed, one after the other
  std::string Stderr;
  int ExitStatus = 0;
  bool ShellNeverEnds = false;  // keep the session open after the output
  bool ReadsInput = true;       // false: a shell that stops reading, so the window fills
};

// What one connection saw.
struct FakeSshConnection {
  std::vector<std::string> Methods;               // login methods tried, in order
  std::vector<std::string> Passwords;             // by the password method
  std::vector<std::vector<std::string>> Answers;  // keyboard-interactive, per batch
  bool PtyRequested = false;
  bool ShellStarted = false;
  std::string Typed;   // everything read from the shell's input
  bool Ended = false;  // the connection is over (closed by the client or at stop())
};

class FakeSshRouter {
 public:
  // Listens at once; check ok(). Calls ssh_init itself.
  explicit FakeSshRouter(FakeSshOptions options = {});
  ~FakeSshRouter();
  FakeSshRouter(const FakeSshRouter&) = delete;
  FakeSshRouter& operator=(const FakeSshRouter&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }

  // A new host key (same type) for the connections that follow.
  void replaceHostKey();
  // Changes what later connections get.
  void setOptions(const FakeSshOptions& options);

  std::vector<FakeSshConnection> connections() const;
  // Waits until `count` connections have ended; false on time-out.
  bool waitForEnded(size_t count, std::chrono::milliseconds timeout) const;

  // Closes every connection and stops listening. The destructor calls it.
  void stop();

 private:
  struct Live;
  void acceptLoop();
  void serve(int fd, size_t index);
  void update(size_t index, const std::function<void(FakeSshConnection&)>& change);

  FakeSshOptions options_;
  std::string host_key_;  // private key, base64
  int listen_fd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<FakeSshConnection> connections_;
  std::vector<std::shared_ptr<Live>> live_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace velmora::fakes

#endif  // VELMORA_TESTS_FAKES_SSH_FAKE_SSH_ROUTER_H_
