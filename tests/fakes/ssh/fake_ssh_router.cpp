/*
 * Runs an SSH server inside the test process that plays a router's login and shell as scripted by
 * its options, and records what each client did. An acceptor thread gives every accepted socket a
 * thread running serve(), which copies the current options, then either drops the client, stays
 * silent, or goes through key exchange, login, shell input and scripted output. Progress reaches
 * connections_ through update(), which also wakes waitForEnded(). The mutex mu_ guards the shared
 * lists and options, and each Live has its own for the socket; where both are held, mu_ is taken
 * first.
 */
#include "fake_ssh_router.h"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

// The fake reads logins through libssh's message interface, the one that also carries
// keyboard-interactive; its password accessor is marked deprecated in favour of callbacks.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace velmora::fakes {

namespace {

// Returns the private key as base64 text, the form serve() later imports, or an empty string when
// generating or exporting fails. The size of 2048 bits applies to RSA only; Ed25519 keys have a
// fixed size, so 0 is passed.
std::string newHostKey(HostKeyType type) {
  ssh_key key = nullptr;
  std::string text;
  const bool rsa = type == HostKeyType::kRsa;
  if (ssh_pki_generate(rsa ? SSH_KEYTYPE_RSA : SSH_KEYTYPE_ED25519, rsa ? 2048 : 0, &key) ==
      SSH_OK) {
    char* b64 = nullptr;
    if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64) == SSH_OK) {
      text = b64;
      ssh_string_free_char(b64);
    }
  }
  ssh_key_free(key);
  return text;
}

// The primes in the form of /etc/ssh/moduli: time, type 2 (a safe prime), tests 6, tries, size
// in bits less one, generator, prime. libssh's server chooses a line by the size it states and
// never one under 2048 bits, so the 1024-bit prime's line states 2047: the server then answers
// with it whatever the client asked for, as RouterOS does.
constexpr const char* kModuli1024 =
    "20160101000000 2 6 100 2047 2 "
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
    "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6"
    "F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF\n";
constexpr const char* kModuli2048 =
    "20160101000000 2 6 100 2047 2 "
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
    "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6"
    "F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A6916"
    "3FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C"
    "32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA95"
    "6AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF\n";

// A folder of its own holding one moduli file per prime; empty when it could not be made.
std::string writeModuli() {
  // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
  char dir[] = "/tmp/velmora-fake-ssh-XXXXXX";
  if (::mkdtemp(dir) == nullptr)
    return "";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before the folder's name is returned.
  std::ofstream(std::string(dir) + "/1024") << kModuli1024;
  std::ofstream(std::string(dir) + "/2048") << kModuli2048;
  return dir;
}

// Opens a listening socket on a numeric address; names are not looked up. Returns -1 on failure
// and leaves bound_port untouched. With port 0 the system picks a free port, which is why the real
// one is read back at the end.
int listenOn(const std::string& address, int port, int& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* ai = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &ai) != 0)
    return -1;
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a fixed port be bound again while connections of an earlier listener are still in
  // TIME_WAIT.
  if (fd >= 0)
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0)
      ::close(fd);
    freeaddrinfo(ai);
    return -1;
  }
  freeaddrinfo(ai);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The port lies in a family-specific structure and in network byte order.
  bound_port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// libssh may hand back null for a missing value, which std::string must not be built from.
std::string text(const char* s) {
  return s == nullptr ? std::string() : std::string(s);
}

// Where "/quit" ends a line of the typed input, scanning complete lines from `from`.
bool quitTyped(const std::string& typed, size_t& from) {
  // Advances from only past complete lines, so a line split between reads is looked at again once
  // finished. After "/qu" nothing matches and from stays 0; when "it\r\n" follows, the line
  // "/quit\r" loses its carriage return and matches.
  for (size_t nl = typed.find('\n', from); nl != std::string::npos; nl = typed.find('\n', from)) {
    std::string line = typed.substr(from, nl - from);
    from = nl + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line == "/quit")
      return true;
  }
  return false;
}

}  // namespace

// Makes each type of key on first use and keeps it for the whole process, so several fakes present
// the same host key and the cost of generating is paid once. Initialising a function's static is
// thread-safe, which matters as serving threads call this.
const std::string& processHostKey(HostKeyType type) {
  if (type == HostKeyType::kRsa) {
    static const std::string kRsa = newHostKey(HostKeyType::kRsa);
    return kRsa;
  }
  static const std::string kEd25519 = newHostKey(HostKeyType::kEd25519);
  return kEd25519;
}

// A connection's socket, shut down by stop() while its thread may still use it.
struct FakeSshRouter::Live {
  // Held both when shutting the socket down and when closing it, so stop() cannot act on a
  // descriptor number that has since been closed and reused.
  std::mutex mu;
  int fd = -1;
  bool closed = false;
};

// The acceptor thread starts last because it and the threads it spawns use the fields set before
// it. When listening fails, no thread is started.
FakeSshRouter::FakeSshRouter(FakeSshOptions options) : options_(std::move(options)) {
  ssh_init();
  moduli_dir_ = writeModuli();
  listen_fd_ = listenOn(options_.BindAddress, options_.Port, port_);
  if (listen_fd_ >= 0)
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeSshRouter::~FakeSshRouter() {
  // Joins the serving threads first, since they may still be reading the moduli files removed
  // below.
  stop();
  if (!moduli_dir_.empty()) {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(moduli_dir_, ignored);
  }
}

void FakeSshRouter::replaceHostKey() {
  HostKeyType type;
  {
    std::lock_guard<std::mutex> lock(mu_);
    type = options_.Offer.KeyType;
  }
  // Generated without the lock, as an RSA key can take a while and other threads need mu_
  // meanwhile. Connections that already copied their key keep it; later ones get the new key.
  std::string key = newHostKey(type);
  std::lock_guard<std::mutex> lock(mu_);
  host_key_ = key;
}

// Affects connections whose serve() has yet to take its copy; dialogues under way keep theirs. A
// new address or port has no effect, as these are read only by the constructor.
void FakeSshRouter::setOptions(const FakeSshOptions& options) {
  std::lock_guard<std::mutex> lock(mu_);
  options_ = options;
}

std::vector<FakeSshConnection> FakeSshRouter::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

// Counts every connection ended since the fake was created, not just those ending during the call:
// with one already ended, a count of 1 returns true at once and a count of 2 waits for another.
// Returns false on timeout.
bool FakeSshRouter::waitForEnded(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t ended = 0;
    for (const FakeSshConnection& c : connections_)
      ended += c.Ended ? 1 : 0;
    return ended >= count;
  });
}

void FakeSshRouter::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A repeated call, such as the destructor's after an explicit stop(), has nothing left to do.
    if (stopping_)
      return;
    stopping_ = true;
  }
  // With the acceptor gone, no further entry can be added to live_ or threads_, so the pass below
  // reaches every connection.
  if (acceptor_.joinable())
    acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting a socket down wakes a thread blocked on it; closing is left to that thread, which
    // still uses the descriptor.
    for (const std::shared_ptr<Live>& live : live_) {
      std::lock_guard<std::mutex> liveLock(live->mu);
      if (!live->closed)
        ::shutdown(live->fd, SHUT_RDWR);
    }
    threads.swap(threads_);
  }
  // Joined without mu_, because the serving threads need it to record their last changes and would
  // otherwise deadlock with this one.
  for (std::thread& t : threads)
    t.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void FakeSshRouter::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_)
        return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit makes the loop look at stopping_ regularly even when no client connects.
    if (::poll(&p, 1, 50) <= 0)
      continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    // One lock covers all the additions, so the same index fits live_ and connections_. The new
    // thread blocks on mu_ in serve() until they are complete.
    std::lock_guard<std::mutex> lock(mu_);
    auto live = std::make_shared<Live>();
    live->fd = fd;
    live_.push_back(live);
    connections_.emplace_back();
    size_t index = connections_.size() - 1;
    threads_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

// Finds the record by index each time, since connections_ may move its elements as it grows. The
// change runs with mu_ held, so it must not call anything that locks mu_ again.
void FakeSshRouter::update(size_t index, const std::function<void(FakeSshConnection&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(connections_[index]);
  changed_.notify_all();
}

namespace {

// The key exchange that `session` settled on. libssh 0.10 names every one but group exchange,
// which is then the one on offer when only one is.
std::string kexName(ssh_session session, const SshOffer& offer) {
  if (const char* name = ssh_get_kex_algo(session))
    return name;
  // With several exchanges on offer the choice cannot be told, so the result is empty.
  return offer.KeyExchange.find(',') == std::string::npos ? offer.KeyExchange : "";
}

// Restricts what the server offers to `offer`; false when libssh refuses a list.
bool restrictOffer(ssh_bind bind, const SshOffer& offer, const std::string& moduliDir) {
  // libssh sets each direction separately; the single cipher list and the single MAC list apply to
  // both.
  const std::pair<ssh_bind_options_e, const std::string*> lists[] = {
      {SSH_BIND_OPTIONS_KEY_EXCHANGE, &offer.KeyExchange},
      {SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, &offer.HostKeyAlgorithms},
      {SSH_BIND_OPTIONS_CIPHERS_C_S, &offer.Ciphers},
      {SSH_BIND_OPTIONS_CIPHERS_S_C, &offer.Ciphers},
      {SSH_BIND_OPTIONS_HMAC_C_S, &offer.Macs},
      {SSH_BIND_OPTIONS_HMAC_S_C, &offer.Macs},
  };
  for (const auto& [option, list] : lists) {
    // An empty list leaves libssh's default in place.
    if (!list->empty() && ssh_bind_options_set(bind, option, list->c_str()) != SSH_OK) {
      std::fprintf(stderr, "fake SSH router: libssh refused the list %s\n", list->c_str());
      return false;
    }
  }
  if (offer.Prime == GroupExchangePrime::kSystem)
    return true;
  const std::string file =
      moduliDir + (offer.Prime == GroupExchangePrime::k1024Bit ? "/1024" : "/2048");
  // Without a moduli folder this fails instead of falling back to the system's primes, which would
  // not be the size a test asked for.
  return !moduliDir.empty() &&
         ssh_bind_options_set(bind, SSH_BIND_OPTIONS_MODULI, file.c_str()) == SSH_OK;
}

// One connection's dialogue after the key exchange: login, session, shell. Returns the shell
// channel, or nullptr when the client went away first.
struct Dialogue {
  // Refers to the copy owned by serve(), so the script stays the same for the whole connection.
  const FakeSshOptions& options;
  ssh_session session;
  std::function<void(const std::function<void(FakeSshConnection&)>&)> record;
  // Keyboard-interactive progress: the batch being answered, whether the right answers came,
  // and whether the user name of the request was right (responses carry none).
  int batch = 0;
  bool answered = false;
  bool interactiveUserOk = false;

  int methods() const {
    return (options.OfferPassword ? SSH_AUTH_METHOD_PASSWORD : 0) |
           (options.OfferKeyboardInteractive ? SSH_AUTH_METHOD_INTERACTIVE : 0);
  }

  // The refusal names the methods on offer, so the client can tell what else to try.
  void refuse(ssh_message msg) const {
    ssh_message_auth_set_methods(msg, methods());
    ssh_message_reply_default(msg);
  }

  // A count of 0 sends a batch without prompts, which the client still has to answer. Zero in echo
  // asks the client to hide what is typed.
  void askQuestions(ssh_message msg, int count) const {
    std::vector<const char*> prompts(static_cast<size_t>(count), "Password: ");
    std::vector<char> echo(static_cast<size_t>(count), 0);
    ssh_message_auth_interactive_request(msg, "", "", static_cast<unsigned>(count), prompts.data(),
                                         echo.data());
  }

  // Handles one login message; true once the user is in.
  bool login(ssh_message msg) {
    const bool userOk = text(ssh_message_auth_user(msg)) == options.Username;
    switch (ssh_message_subtype(msg)) {
      case SSH_AUTH_METHOD_PASSWORD: {
        if (!options.OfferPassword)
          break;
        std::string password = text(ssh_message_auth_password(msg));
        // Recorded before the check, so refused passwords show up as well.
        record([&](FakeSshConnection& c) {
          c.Methods.push_back("password");
          c.Passwords.push_back(password);
        });
        if (userOk && password == options.Password) {
          ssh_message_auth_reply_success(msg, 0);
          return true;
        }
        break;
      }
      case SSH_AUTH_METHOD_INTERACTIVE: {
        if (!options.OfferKeyboardInteractive)
          break;
        // A fresh request, as opposed to a response, starts the exchange over, dropping progress
        // from an earlier attempt.
        if (!ssh_message_auth_kbdint_is_response(msg)) {
          record([](FakeSshConnection& c) { c.Methods.push_back("keyboard-interactive"); });
          batch = 0;
          answered = false;
          interactiveUserOk = userOk;
          askQuestions(msg, options.EmptyBatchFirst ? 0 : options.Questions);
          return false;
        }
        std::vector<std::string> answers;
        int n = ssh_userauth_kbdint_getnanswers(session);
        for (int i = 0; i < n; ++i)
          answers.push_back(text(ssh_userauth_kbdint_getanswer(session, static_cast<unsigned>(i))));
        record([&](FakeSshConnection& c) { c.Answers.push_back(answers); });
        // With both empty batches and one question, the first response has no answers and leads to
        // the question. A right answer then sets answered and brings the last empty batch, whose
        // response finds answered already true and succeeds.
        bool empty_batch = options.EmptyBatchFirst && batch == 0;
        ++batch;
        if (empty_batch) {
          askQuestions(msg, options.Questions);
          return false;
        }
        if (!answered) {
          // The number of answers must match exactly and each one must equal the password.
          answered = static_cast<int>(answers.size()) == options.Questions;
          for (const std::string& a : answers)
            answered = answered && a == options.Password;
          // A wrong user name is still asked the questions and is refused only after answering,
          // just like a wrong password.
          answered = answered && interactiveUserOk;
          if (answered && options.EmptyBatchLast) {
            askQuestions(msg, 0);
            return false;
          }
        }
        if (answered) {
          ssh_message_auth_reply_success(msg, 0);
          return true;
        }
        break;
      }
      default:
        break;
    }
    refuse(msg);
    return false;
  }

  ssh_channel untilShell() {
    bool in = false;
    ssh_channel channel = nullptr;
    for (;;) {
      ssh_message msg = ssh_message_get(session);
      // No message is not an end in itself; the dialogue goes on until the session is
      // disconnected.
      if (msg == nullptr) {
        if (!ssh_is_connected(session))
          return nullptr;
        continue;
      }
      int type = ssh_message_type(msg);
      int subtype = ssh_message_subtype(msg);
      bool shell = false;
      // login() stands on the left of the || so that it runs, and replies, even when the user is
      // already in; a later failed attempt does not undo the login.
      if (type == SSH_REQUEST_AUTH) {
        in = login(msg) || in;
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && in &&
                 channel == nullptr) {
        // Reached only after login and for the first session channel. Any other open request gets
        // libssh's default reply in the last branch.
        channel = ssh_message_channel_request_open_reply_accept(msg);
      } else if (type == SSH_REQUEST_CHANNEL && channel != nullptr &&
                 subtype == SSH_CHANNEL_REQUEST_PTY) {
        record([](FakeSshConnection& c) { c.PtyRequested = true; });
        ssh_message_channel_request_reply_success(msg);
      } else if (type == SSH_REQUEST_CHANNEL && channel != nullptr &&
                 subtype == SSH_CHANNEL_REQUEST_SHELL) {
        ssh_message_channel_request_reply_success(msg);
        shell = true;
      } else {
        ssh_message_reply_default(msg);
      }
      ssh_message_free(msg);
      // Checked after the message is freed, so returning the channel does not leak it.
      if (shell) {
        record([](FakeSshConnection& c) { c.ShellStarted = true; });
        return channel;
      }
    }
  }

  // Reads the shell's input until "/quit" or its end; false when the client went away.
  bool readInput(ssh_channel channel) {
    std::string typed;
    // Start of the first line not yet complete, carried from one quitTyped() call to the next.
    size_t scanned = 0;
    char buf[16384];
    for (;;) {
      int n = ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 100);
      if (n > 0) {
        typed.append(buf, static_cast<size_t>(n));
        record([&](FakeSshConnection& c) { c.Typed.append(buf, static_cast<size_t>(n)); });
        if (quitTyped(typed, scanned))
          return true;
        continue;
      }
      // A read of 0 bytes may just be the 100 ms timeout, so the channel's state decides whether
      // to go on.
      if (n < 0 || ssh_channel_is_closed(channel) || !ssh_is_connected(session))
        return false;
      // Closing the input without "/quit" counts as a finished script too, and the caller still
      // sends its output.
      if (ssh_channel_is_eof(channel))
        return true;
    }
  }

  // Waits until the client closes the connection (or stop() shuts it down). An event drives
  // the session: channel reads stop looking at the socket once the input has ended.
  void untilClientLeaves() {
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, session);
    while (ssh_is_connected(session)) {
      // The 100 ms limit lets the loop check the connection again even when nothing arrives.
      if (ssh_event_dopoll(event, 100) == SSH_ERROR)
        break;
    }
    // The session is taken out of the event before the event is freed, and serve() frees the
    // session only afterwards.
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
  }
};

}  // namespace

void FakeSshRouter::serve(int fd, size_t index) {
  std::shared_ptr<Live> live;
  FakeSshOptions options;
  std::string hostKey;
  {
    // Copies everything the connection needs under one lock, so a later setOptions() or
    // replaceHostKey() cannot change it halfway.
    std::lock_guard<std::mutex> lock(mu_);
    live = live_[index];
    options = options_;
    hostKey = host_key_.empty() ? processHostKey(options.Offer.KeyType) : host_key_;
  }
  auto record = [this, index](const std::function<void(FakeSshConnection&)>& change) {
    update(index, change);
  };
  auto closeSocket = [&] {
    std::lock_guard<std::mutex> lock(live->mu);
    // The flag and the close change together under the lock, so stop() sees either an open
    // descriptor or one marked closed.
    if (!live->closed) {
      live->closed = true;
      ::close(fd);
    }
  };

  if (options.OnConnect == FakeSshOptions::Handshake::kCloseAtOnce) {
    closeSocket();
  } else if (options.OnConnect == FakeSshOptions::Handshake::kSilent) {
    char buf[4096];
    // Discards whatever arrives and never answers, until the client closes or stop() shuts the
    // socket down.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    closeSocket();
  } else {
    ssh_bind bind = ssh_bind_new();
    ssh_session session = ssh_new();
    ssh_key key = nullptr;
    bool noConfig = false;
    // Keeps libssh from reading the machine's server configuration, so the offer does not vary
    // with the host.
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &noConfig);
    ssh_pki_import_privkey_base64(hostKey.c_str(), nullptr, nullptr, nullptr, &key);
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns it now
    // The lists go on the bind first because accepting hands its settings on to the session.
    if (restrictOffer(bind, options.Offer, moduli_dir_) &&
        ssh_bind_accept_fd(bind, session, fd) == SSH_OK) {
      // In seconds; it bounds how long libssh's blocking calls wait for a client that has gone
      // quiet.
      long timeout = 10;
      ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
      Dialogue d{options, session, record};
      ssh_set_auth_methods(session, d.methods());
      if (ssh_handle_key_exchange(session) == SSH_OK) {
        record([&](FakeSshConnection& c) {
          c.Kex = kexName(session, options.Offer);
          c.Cipher = text(ssh_get_cipher_in(session));
          c.Mac = text(ssh_get_hmac_in(session));
        });
        if (ssh_channel channel = d.untilShell()) {
          if (!options.Greeting.empty()) {
            ssh_channel_write(channel, options.Greeting.data(),
                              static_cast<uint32_t>(options.Greeting.size()));
          }
          // When input is not read, the client gets no more than the greeting and the connection
          // stays up until it leaves.
          if (options.ReadsInput && d.readInput(channel)) {
            // A Stdout of 4 bytes with StdoutRepeat 3 sends 12 bytes; a failed write ends the
            // repetition early.
            for (int i = 0; i < options.StdoutRepeat && !options.Stdout.empty(); i++) {
              if (ssh_channel_write(channel, options.Stdout.data(),
                                    static_cast<uint32_t>(options.Stdout.size())) < 0) {
                break;
              }
            }
            if (!options.Stderr.empty()) {
              ssh_channel_write_stderr(channel, options.Stderr.data(),
                                       static_cast<uint32_t>(options.Stderr.size()));
            }
            if (!options.ShellNeverEnds) {
              // The exit status has to go out while the channel is open, so it precedes the end of
              // output and the close.
              ssh_channel_request_send_exit_status(channel, options.ExitStatus);
              ssh_channel_send_eof(channel);
              ssh_channel_close(channel);
            }
          }
          // Keeps the session alive until the client has gone; tearing it down right after the
          // writes could cut off output still on its way.
          d.untilClientLeaves();
          ssh_channel_free(channel);
        }
      }
    }
    {
      // libssh closes the socket with the session.
      std::lock_guard<std::mutex> lock(live->mu);
      // The lock is held until the session is freed, so stop() cannot touch the descriptor while
      // libssh is releasing it.
      live->closed = true;
      ssh_disconnect(session);
      ssh_free(session);
    }
    ssh_bind_free(bind);
  }
  // Comes after all handling on every path, so a thread woken from waitForEnded() finds the record
  // complete.
  record([](FakeSshConnection& c) { c.Ended = true; });
}

}  // namespace velmora::fakes
