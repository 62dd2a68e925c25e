// libssh set up once, before GoogleTest starts any thread, in every test program that links
// this object library (also those that call none of its functions).
#include <gtest/gtest.h>

#include "sshpush/push.h"

namespace velmora::test_support {
namespace {

class SshEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { sshpush::Init(); }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SshEnvironment);

}  // namespace
}  // namespace velmora::test_support
