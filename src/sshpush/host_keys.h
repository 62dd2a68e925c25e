// Trust on first use for router host keys: the first key a router presents at an address
// (host and port) is recorded; later connections to that address must present the same key.
// Records live as long as the process; no known_hosts file is read or written.
#ifndef VELMORA_SSHPUSH_HOST_KEYS_H_
#define VELMORA_SSHPUSH_HOST_KEYS_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::sshpush {

struct HostKey {
  std::string Type;   // algorithm name, such as "ssh-ed25519"
  std::string Bytes;  // the public key in the SSH wire format
};

class HostKeyStore {
 public:
  // Accepts `key` for `address` when there is no record yet (and records it) or when it
  // matches the record; otherwise returns the refusal's text. The look-up and the first
  // record are one step, so two first connections to one address agree on one key.
  std::optional<std::string> Check(const std::string& address, const HostKey& key);

 private:
  std::mutex mu_;
  std::map<std::string, HostKey> records_;
};

// The one store that every connection of the process shares.
HostKeyStore& processHostKeys();

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_HOST_KEYS_H_
