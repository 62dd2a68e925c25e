// The settings of one SSH push: where the router is, how to log in, and how long to wait.
#ifndef VELMORA_SSHPUSH_CONFIG_H_
#define VELMORA_SSHPUSH_CONFIG_H_

#include <chrono>
#include <string>

#include "platform/dial.h"

namespace velmora::sshpush {

inline constexpr int kDefaultPort = 22;
inline constexpr std::chrono::milliseconds kDefaultTimeout{45000};
inline constexpr std::chrono::milliseconds kConnectTimeout{12000};
inline constexpr std::chrono::milliseconds kHandshakeTimeout{30000};

struct Config {
  std::string Host;  // host name, IPv4 address, or IPv6 address without brackets
  int Port = 0;      // 0 stands for 22
  std::string Username;
  std::string Password;  // may be empty
  // How long to wait for the router's shell to finish once the script is typed and the input
  // closed; opening the shell and typing the script get the same time again. 0 stands for 45
  // seconds.
  std::chrono::milliseconds Timeout{0};

  // Limits of the login; tests shorten them.
  // Resolving the name and establishing the TCP connection.
  std::chrono::milliseconds ConnectTimeout = kConnectTimeout;
  // The SSH handshake and the authentication, in all, once the TCP connection is up.
  std::chrono::milliseconds HandshakeTimeout = kHandshakeTimeout;

  // The addresses that the TCP connection may be made to; empty: every one.
  AddressCheck DialCheck;
};

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_CONFIG_H_
