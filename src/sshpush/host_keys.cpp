#include "sshpush/host_keys.h"

#ifdef _WIN32
#include <winsock2.h>

#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace velmora::sshpush {

namespace {

std::string ipv4Text(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

std::string hostKeyAddress(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &peer, sizeof v4);
    return ipv4Text(v4.sin_addr) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (peer.ss_family != AF_INET6)
    return "";
  sockaddr_in6 v6;
  std::memcpy(&v6, &peer, sizeof v6);
  const std::string port = std::to_string(ntohs(v6.sin6_port));
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.sin6_addr.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    in_addr v4;
    std::memcpy(&v4, v6.sin6_addr.s6_addr + sizeof kMappedPrefix, sizeof v4);
    return ipv4Text(v4) + ":" + port;
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  // No zone: interface names and indexes change between boots and adapters, while a
  // link-local address follows the router's MAC.
  std::string address = "[";
  address += text;
  address += "]:";
  address += port;
  return address;
}

std::optional<std::string> HostKeyStore::check(const std::string& address, const HostKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, recorded] = records_.try_emplace(address, key);
  if (recorded)
    return std::nullopt;
  if (it->second.Type == key.Type && it->second.Bytes == key.Bytes)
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
