// A fake router's SSH service for tests: a real SSH server on a real socket (libssh's server
// API) with password and keyboard-interactive login, an in-memory host key that a test can
// replace, the algorithms a RouterOS SSH server offers, and a shell without a pseudo-terminal
// that greets with the text a test chose (a first login's screens), records what was typed until
// "/quit" or the end of input, and answers with the output a test chose. Faults: close at once,
// stay silent, never end the shell.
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

enum class HostKeyType { kEd25519, kRsa };

// The one host key of each type that every fake of the process presents (until
// replaceHostKey): host keys are recorded by address and port, and the kernel may hand a later
// fake the port of an earlier one. A private key in base64, as libssh exports it.
const std::string& processHostKey(HostKeyType type);

// The prime that group exchange answers with.
enum class GroupExchangePrime {
  kSystem,   // libssh's choice from /etc/ssh/moduli, at least 2048 bits
  k1024Bit,  // RFC 2409 group 2, whatever the client asked for, as RouterOS without strong-crypto
  k2048Bit,  // RFC 3526 group 14
};

// What the server offers in its key exchange, comma-separated as in sshd_config; an empty list
// stands for libssh's own.
struct SshOffer {
  HostKeyType KeyType = HostKeyType::kEd25519;
  std::string KeyExchange;
  std::string HostKeyAlgorithms;
  std::string Ciphers;
  std::string Macs;
  GroupExchangePrime Prime = GroupExchangePrime::kSystem;
};

// RouterOS 6.x and 7.x as they ship (strong-crypto off): SHA-1 and MD5 MACs only, and group
// exchange answered with a 1024-bit prime. libssh's server drops hmac-md5 and ssh-dss from what
// it offers, having neither; the helper asks for neither.
inline const SshOffer kRouterOsDefaultOffer = {
    .KeyType = HostKeyType::kRsa,
    .KeyExchange =
        "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,"
        "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
    .HostKeyAlgorithms = "ssh-dss,ssh-rsa",
    .Ciphers = "aes128-ctr,aes192-ctr,aes256-ctr,aes128-cbc,aes192-cbc,aes256-cbc,3des-cbc",
    .Macs = "hmac-sha1,hmac-md5",
    .Prime = GroupExchangePrime::k1024Bit};
// RouterOS 7 with its host key switched to ed25519 (7.9 and later), otherwise as shipped.
inline const SshOffer kRouterOs7Ed25519Offer = {
    .KeyType = HostKeyType::kEd25519,
    .KeyExchange =
        "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,"
        "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
    .HostKeyAlgorithms = "ssh-ed25519",
    .Ciphers = "aes128-ctr,aes192-ctr,aes256-ctr,aes128-cbc,aes192-cbc,aes256-cbc,3des-cbc",
    .Macs = "hmac-sha1,hmac-md5",
    .Prime = GroupExchangePrime::k1024Bit};
// RouterOS with strong-crypto=yes.
inline const SshOffer kRouterOsStrongCryptoOffer = {
    .KeyType = HostKeyType::kRsa,
    .KeyExchange = "diffie-hellman-group-exchange-sha256",
    .HostKeyAlgorithms = "ssh-rsa",
    .Ciphers = "aes192-ctr,aes256-ctr,aes192-cbc,aes256-cbc",
    .Macs = "hmac-sha2-256",
    .Prime = GroupExchangePrime::k2048Bit};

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
  SshOffer Offer;

  std::string Greeting;  // printed as soon as the shell has started, before any input is read
  std::string Stdout = kRouterSuccessOutput;  // printed once the input has ended
  int StdoutRepeat = 1;                       // times Stdout is printed, one after the other
  std::string Stderr;
  int ExitStatus = 0;
  bool ShellNeverEnds = false;  // keep the session open after the output
  bool ReadsInput = true;       // false: a shell that stops reading, so the window fills
};

// What one connection saw.
struct FakeSshConnection {
  // The algorithms the key exchange settled on (client to server); empty when it failed.
  std::string Kex;
  std::string Cipher;
  std::string Mac;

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

  // A new host key (of the offer's type) for the connections that follow.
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
  std::string host_key_;    // set by replaceHostKey; empty: the process's key of the type
  std::string moduli_dir_;  // the primes of GroupExchangePrime, one file each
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
