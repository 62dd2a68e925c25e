#include "sshpush/dial.h"

#include "platform/dial.h"
#include "platform/port.h"
#include "sshpush/nonblocking.h"

namespace velmora::sshpush {

namespace {

// The router owner's words for the failures that libssh reports alike.
constexpr const char* kMessageAuth = "Wrong username or password for the router.";
constexpr const char* kMessageRefused =
    "The router refused the SSH connection — SSH may be disabled.";
constexpr const char* kMessageNoAnswer =
    "The router did not respond. Check it is powered on and you are on its WiFi.";
constexpr const char* kMessageEndedBeforeLogin =
    "The router ended the SSH connection before the login was over. In WinBox check that IP "
    "\u2192 Services \u2192 ssh is enabled and its Available From field is clear.";

// Fixed so that one router always presents the same key type to us: left to itself libssh
// would move the key types it finds in known_hosts files to the front.
constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "rsa-sha2-512,rsa-sha2-256,ssh-rsa";

// Key exchanges and MACs, best first. RouterOS as it ships (strong-crypto off) offers only
// hmac-sha1 and hmac-md5, and for the key exchange group exchange, group14-sha1 and group1-sha1;
// its group exchange answers with a 1024-bit prime, which libssh refuses. So hmac-sha1 comes
// last and group14-sha1 before group exchange, which a router with strong-crypto (group exchange
// with a 2048-bit prime only) still gets. The price is SHA-1 in the MAC and in the exchange hash,
// paid only with a router that offers nothing better; a modern server settles on what libssh's
// own lists would give. hmac-md5, group1-sha1, 3des and none are never offered.
constexpr const char* kKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,"
    "diffie-hellman-group-exchange-sha256";
constexpr const char* kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,"
    "hmac-sha1";

// A failure known only by its text. The words that mark a rejected login or a refused
// connection decide even here (a router may say them as it disconnects); anything else is
// shown as it is.
Error protocolError(std::string text) {
  if (text.find("unable to authenticate") != std::string::npos)
    return Error{kMessageAuth, ErrorKind::kAuth};
  if (text.find("refused") != std::string::npos)
    return Error{kMessageRefused, ErrorKind::kRefused};
  return Error{std::move(text), ErrorKind::kProtocol};
}

Error noAnswer() {
  return Error{kMessageNoAnswer, ErrorKind::kTimeout};
}

// A handshake or login that libssh gave up on. Its own text names sockets and algorithms, with
// the system's error text inside, which tells a router owner nothing; the words that mark a
// rejected login or a refused connection still decide the kind.
Error endedBeforeLogin(ssh_session session) {
  Error error = protocolError(ssh_get_error(session));
  if (error.Kind == ErrorKind::kProtocol)
    error.Message = kMessageEndedBeforeLogin;
  return error;
}

// Bytes of a base64 text; libssh hands public keys out only in this form.
std::string decodeBase64(const std::string& text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      continue;  // padding
    }
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

std::optional<HostKey> serverHostKey(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK)
    return std::nullopt;
  KeyPtr key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK)
    return std::nullopt;
  HostKey hostKey{ssh_key_type_to_char(ssh_key_type(key.get())), decodeBase64(b64)};
  ssh_string_free_char(b64);
  return hostKey;
}

bool setOptions(ssh_session session, const Config& config) {
  int processConfig = 0;
  int port = config.Port;
  // libssh is handed the connection ready made and uses the host only as a name. It takes a
  // zone only as an interface name and refuses an index ("fe80::1%12", as Windows writes every
  // zone), so the zone stays out.
  const std::string host = config.Host.substr(0, config.Host.find('%'));
  return ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str()) == 0 &&
         ssh_options_set(session, SSH_OPTIONS_PORT, &port) == 0 &&
         ssh_options_set(session, SSH_OPTIONS_USER, config.Username.c_str()) == 0 &&
         ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) == 0 &&
         ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, kNullDevice) == 0 &&
         ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNullDevice) == 0 &&
         ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms) == 0 &&
         ssh_options_set(session, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchanges) == 0 &&
         ssh_options_set(session, SSH_OPTIONS_HMAC_C_S, kMacs) == 0 &&
         ssh_options_set(session, SSH_OPTIONS_HMAC_S_C, kMacs) == 0;
}

// How one login method ended.
enum class Outcome { kAccepted, kRejected, kTimedOut, kFailed };

Outcome outcomeOf(std::optional<int> rc) {
  if (!rc)
    return Outcome::kTimedOut;
  switch (*rc) {
    case SSH_AUTH_SUCCESS:
      return Outcome::kAccepted;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:  // another factor wanted: we have no other
      return Outcome::kRejected;
    default:
      return Outcome::kFailed;
  }
}

Outcome tryPassword(ssh_session session, const std::string& password, Clock::time_point deadline) {
  return outcomeOf(repeatUntilAnswered(session, deadline, SSH_AUTH_AGAIN, [&] {
    return ssh_userauth_password(session, nullptr, password.c_str());
  }));
}

// Answers every question of every round with the password; a round without questions gets
// an empty list of answers.
Outcome tryKeyboardInteractive(ssh_session session, const std::string& password,
                               Clock::time_point deadline) {
  auto step = [&] { return ssh_userauth_kbdint(session, nullptr, nullptr); };
  std::optional<int> rc = repeatUntilAnswered(session, deadline, SSH_AUTH_AGAIN, step);
  while (rc && *rc == SSH_AUTH_INFO) {
    int questions = ssh_userauth_kbdint_getnprompts(session);
    for (int i = 0; i < questions; ++i) {
      if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), password.c_str()) < 0)
        return Outcome::kFailed;
    }
    rc = repeatUntilAnswered(session, deadline, SSH_AUTH_AGAIN, step);
  }
  return outcomeOf(rc);
}

// Password first, then keyboard-interactive, each at most once and only when the router
// offers it (its offer is read again after each rejection).
std::optional<Error> authenticate(ssh_session session, const std::string& password,
                                  Clock::time_point deadline) {
  Outcome outcome = outcomeOf(repeatUntilAnswered(
      session, deadline, SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(session, nullptr); }));
  if (outcome == Outcome::kRejected) {
    if (ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_PASSWORD)
      outcome = tryPassword(session, password, deadline);
  }
  if (outcome == Outcome::kRejected) {
    if (ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_INTERACTIVE)
      outcome = tryKeyboardInteractive(session, password, deadline);
  }
  switch (outcome) {
    case Outcome::kAccepted:
      return std::nullopt;
    case Outcome::kRejected:
      return Error{kMessageAuth, ErrorKind::kAuth};
    case Outcome::kTimedOut:
      return noAnswer();
    case Outcome::kFailed:
      break;
  }
  return endedBeforeLogin(session);
}

}  // namespace

std::string dialAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos)
    return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

DialResult dial(const Config& config, HostKeyStore& hostKeys) {
  DialResult result;
  const std::string address = dialAddress(config.Host, config.Port);

  if (isBracketedHost(config.Host)) {
    result.error = protocolError("Could not look up " + address + ": " + kBracketedHostLookupError);
    return result;
  }
  auto connection = std::make_unique<Connection>();
  boost::system::error_code ec = velmora::dial(
      connection->io, connection->socket, config.Host, static_cast<uint16_t>(config.Port),
      Clock::now() + config.ConnectTimeout, config.DialCheck);
  if (isRefusedAddress(ec)) {
    result.error = Error{kCannotBeRouterMessage, ErrorKind::kProtocol};
    return result;
  }
  if (ec == boost::asio::error::connection_refused) {
    result.error = Error{kMessageRefused, ErrorKind::kRefused};
    return result;
  }
  if (ec == boost::asio::error::timed_out) {
    result.error = noAnswer();
    return result;
  }
  if (ec) {
    result.error = Error{dialFailureMessage(ec, config.Host), ErrorKind::kProtocol};
    return result;
  }

  ssh_session raw = ssh_new();
  if (raw == nullptr) {
    result.error = protocolError("Could not set up the SSH connection.");
    return result;
  }
  socket_t fd = connection->socket.native_handle();  // a SOCKET on Windows
  // However the user wrote the router's address, its key is checked under the address reached.
  boost::system::error_code peerError;
  const boost::asio::ip::tcp::endpoint peer = connection->socket.remote_endpoint(peerError);
  SessionPtr session(raw, SessionCloser{std::move(connection)});
  if (peerError || !setOptions(session.get(), config) ||
      ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd) != 0) {
    result.error = protocolError("Could not set up the SSH connection.");
    return result;
  }
  const std::string reached = hostKeyAddress(peer);
  ssh_set_blocking(session.get(), 0);
  const Clock::time_point deadline = Clock::now() + config.HandshakeTimeout;
  std::optional<int> rc = repeatUntilAnswered(session.get(), deadline, SSH_AGAIN,
                                              [&] { return ssh_connect(session.get()); });
  if (!rc) {
    result.error = noAnswer();
    return result;
  }
  if (*rc != SSH_OK) {
    result.error = endedBeforeLogin(session.get());
    return result;
  }

  // The key exchange is over and nothing has been sent on its strength yet.
  std::optional<HostKey> key = serverHostKey(session.get());
  if (!key) {
    result.error = protocolError("The router's host key could not be read.");
    return result;
  }
  if (std::optional<std::string> refusal = hostKeys.check(reached, *key)) {
    result.error = protocolError(*refusal);
    return result;
  }

  if (std::optional<Error> error = authenticate(session.get(), config.Password, deadline)) {
    result.error = std::move(error);
    return result;
  }
  result.session = std::move(session);
  return result;
}

}  // namespace velmora::sshpush
