#include "sshpush/host_keys.h"

namespace velmora::sshpush {

std::optional<std::string> HostKeyStore::Check(const std::string& address, const HostKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, recorded] = records_.try_emplace(address, key);
  if (recorded) {
    return std::nullopt;
  }
  if (it->second.Type == key.Type && it->second.Bytes == key.Bytes) {
    return std::nullopt;
  }
  // A changed key may be a different device answering at that address; the record stays.
  return "The router's host key differs from the one recorded for " + address +
         "; the connection was stopped.";
}

HostKeyStore& processHostKeys() {
  static HostKeyStore store;
  return store;
}

}  // namespace velmora::sshpush
