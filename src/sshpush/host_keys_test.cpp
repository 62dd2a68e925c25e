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
  EXPECT_EQ(store.Check("192.168.88.1:22", kKeyA), std::nullopt);
  EXPECT_EQ(store.Check("192.168.88.1:22", kKeyA), std::nullopt);

  std::optional<std::string> refusal = store.Check("192.168.88.1:22", kKeyB);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->find("host key differs from the one recorded for 192.168.88.1:22"),
            std::string::npos);
  // Nothing in it may read as a login failure or a refused connection.
  EXPECT_EQ(refusal->find("unable to authenticate"), std::string::npos);
  EXPECT_EQ(refusal->find("refused"), std::string::npos);

  // The refused key did not replace the record.
  EXPECT_TRUE(store.Check("192.168.88.1:22", kKeyB).has_value());
  EXPECT_EQ(store.Check("192.168.88.1:22", kKeyA), std::nullopt);
}

TEST(HostKeyStore, SameBytesOfAnotherTypeDiffer) {
  HostKeyStore store;
  ASSERT_EQ(store.Check("r:22", kKeyA), std::nullopt);
  EXPECT_TRUE(store.Check("r:22", HostKey{"ssh-rsa", kKeyA.Bytes}).has_value());
}

TEST(HostKeyStore, EachAddressHasItsOwnRecord) {
  HostKeyStore store;
  EXPECT_EQ(store.Check("192.168.88.1:22", kKeyA), std::nullopt);
  EXPECT_EQ(store.Check("192.168.88.1:2222", kKeyB), std::nullopt);
  EXPECT_EQ(store.Check("[fe80::1]:22", kKeyB), std::nullopt);
}

TEST(HostKeyStore, ConcurrentFirstConnectionsAgreeOnOneKey) {
  HostKeyStore store;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      HostKey key{"ssh-ed25519", "key-" + std::to_string(i)};
      if (!store.Check("10.0.0.1:22", key)) {
        ++accepted;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(accepted.load(), 1);
}

}  // namespace
}  // namespace velmora::sshpush
