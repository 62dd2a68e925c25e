#include "sshpush/host_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmora::sshpush {
namespace {

const HostKey kKeyA{"ssh-ed25519", std::string("\x00\x00\x00\x0bssh-ed25519AAAA", 19)};
const HostKey kKeyB{"ssh-ed25519", std::string("\x00\x00\x00\x0bssh-ed25519BBBB", 19)};

TEST(HostKeyStore, TrustsTheFirstKeyAndRefusesAnother) {
  HostKeyStore store;
  EXPECT_EQ(store.check("192.168.88.1:22", kKeyA), std::nullopt);
  EXPECT_EQ(store.check("192.168.88.1:22", kKeyA), std::nullopt);

  std::optional<std::string> refusal = store.check("192.168.88.1:22", kKeyB);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->find("host key differs from the one recorded for 192.168.88.1:22"),
            std::string::npos);
  // Nothing in it may read as a login failure or a refused connection.
  EXPECT_EQ(refusal->find("unable to authenticate"), std::string::npos);
  EXPECT_EQ(refusal->find("refused"), std::string::npos);

  // The refused key did not replace the record.
  EXPECT_TRUE(store.check("192.168.88.1:22", kKeyB).has_value());
  EXPECT_EQ(store.check("192.168.88.1:22", kKeyA), std::nullopt);
}

TEST(HostKeyStore, SameBytesOfAnotherTypeDiffer) {
  HostKeyStore store;
  ASSERT_EQ(store.check("r:22", kKeyA), std::nullopt);
  EXPECT_TRUE(store.check("r:22", HostKey{"ssh-rsa", kKeyA.bytes}).has_value());
}

TEST(HostKeyStore, EachAddressHasItsOwnRecord) {
  HostKeyStore store;
  EXPECT_EQ(store.check("192.168.88.1:22", kKeyA), std::nullopt);
  EXPECT_EQ(store.check("192.168.88.1:2222", kKeyB), std::nullopt);
  EXPECT_EQ(store.check("[fe80::1]:22", kKeyB), std::nullopt);
}

boost::asio::ip::tcp::endpoint peer(const char* host, int port, uint32_t scope = 0) {
  boost::asio::ip::address address = boost::asio::ip::make_address(host);
  if (address.is_v6()) {
    boost::asio::ip::address_v6 v6 = address.to_v6();
    v6.scope_id(scope);
    address = v6;
  }
  return {address, static_cast<uint16_t>(port)};
}

TEST(HostKeyAddress, OneTextPerRouterAddressAndPort) {
  EXPECT_EQ(hostKeyAddress(peer("192.0.2.20", 22)), "192.0.2.20:22");
  EXPECT_EQ(hostKeyAddress(peer("::ffff:192.0.2.20", 22)), "192.0.2.20:22");
  EXPECT_EQ(hostKeyAddress(peer("192.0.2.20", 2222)), "192.0.2.20:2222");
  EXPECT_EQ(hostKeyAddress(peer("2001:db8:0:0::1", 22)), "[2001:db8::1]:22");
  // Only the mapped form is IPv4; a compatible-looking address is not.
  EXPECT_EQ(hostKeyAddress(peer("::c000:214", 22)), "[::192.0.2.20]:22");
  // A link-local address is one router whichever interface of this PC leads to it: its zone
  // changes between boots, the address follows the router's MAC.
  EXPECT_EQ(hostKeyAddress(peer("fe80::764d:28ff:fe91:d2f", 22, 3)),
            "[fe80::764d:28ff:fe91:d2f]:22");
  EXPECT_EQ(hostKeyAddress(peer("fe80::1", 22, 3)), hostKeyAddress(peer("fe80::1", 22, 12)));
}

TEST(HostKeyStore, ConcurrentFirstConnectionsAgreeOnOneKey) {
  HostKeyStore store;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      HostKey key{"ssh-ed25519", "key-" + std::to_string(i)};
      if (!store.check("10.0.0.1:22", key))
        ++accepted;
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(accepted.load(), 1);
}

}  // namespace
}  // namespace velmora::sshpush
