#include "sshpush/host_keys.h"

namespace velmora::sshpush {

namespace asio = boost::asio;

std::string hostKeyAddress(const asio::ip::tcp::endpoint& peer) {
  const std::string port = std::to_string(peer.port());
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4())
    return address.to_string() + ":" + port;
  // No zone: interface names and indexes change between boots and adapters, while a
  // link-local address follows the router's MAC.
  std::string text = "[";
  text += asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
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
