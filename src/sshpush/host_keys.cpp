#include "sshpush/host_keys.h"

#include "platform/dial.h"

namespace velmora::sshpush {

namespace asio = boost::asio;

std::string hostKeyAddress(const asio::ip::tcp::endpoint& peer) {
  // No zone: a link-local address follows the router's MAC, its zone this PC's interface.
  const asio::ip::address address = plainAddress(peer.address());
  const std::string port = std::to_string(peer.port());
  if (address.is_v4())
    return address.to_string() + ":" + port;
  std::string text = "[";
  text += address.to_string();
  text += "]:";
  text += port;
  return text;
}

std::optional<std::string> HostKeyStore::check(const std::string& address, const HostKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, recorded] = records_.try_emplace(address, key);
  if (recorded)
    return std::nullopt;
  if (it->second.type == key.type && it->second.bytes == key.bytes)
    return std::nullopt;
  // A changed key may be a different device answering at that address; the record stays.
  return "The router's host key differs from the one recorded for " + address +
         "; the connection was stopped.";
}

HostKeyStore& processHostKeys() {
  static HostKeyStore store;
  return store;
}

}  // namespace velmora::sshpush
