// Trust on first use for router host keys: the first key a router presents at an address
// (host and port) is recorded; later connections to that address must present the same key.
// The address is the one the connection reached, not the text the user typed, so that no
// spelling of a router's address gets a record of its own. Records live as long as the
// process; no known_hosts file is read or written.
#ifndef VELMORA_SSHPUSH_HOST_KEYS_H_
#define VELMORA_SSHPUSH_HOST_KEYS_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace velmora::sshpush {

struct HostKey {
  std::string type;   // algorithm name, such as "ssh-ed25519"
  std::string bytes;  // the public key in the SSH wire format
};

class HostKeyStore {
 public:
  // Accepts `key` for `address` when there is no record yet (and records it) or when it
  // matches the record; otherwise returns the refusal's text. The look-up and the first
  // record are one step, so two first connections to one address agree on one key.
  std::optional<std::string> check(const std::string& address, const HostKey& key);

 private:
  std::mutex mu_;
  std::map<std::string, HostKey> records_;
};

// The text a record is kept under for the far end `peer` of a connection: the numeric address
// and the port, "192.0.2.20:22" or "[2001:db8::1]:22". A link-local address is written without
// its zone ("[fe80::1]:22"), so a router keeps its record when this PC's interface that leads
// to it gets another name or index. An IPv4 address reached as an IPv4-mapped IPv6 one is
// written as IPv4.
std::string hostKeyAddress(const boost::asio::ip::tcp::endpoint& peer);

// The one store that every connection of the process shares.
HostKeyStore& processHostKeys();

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_HOST_KEYS_H_
