// The build fingerprint is the SHA-256 of this executable followed by the
// layout tag, as the system's sha256sum computes it.
#include <gtest/gtest.h>

#include "services/build_fingerprint.h"
#include "services/tests/sha256sum_tool.h"
#include "services/tests/state_fixture.h"

namespace {

TEST(BuildFingerprint, IsTheSha256OfTheExecutableAndTheLayoutTag) {
  TestTempDir folder{"states"};
  uint8_t tag[kLayoutTagBytes];
  state_layout_tag(tag);
  start_fingerprint_thread();
  ASSERT_EQ(obtain_build_fingerprint(), 1);
  EXPECT_EQ(build_fingerprint.thread, nullptr);
  const std::string expected =
      sha256sum_with_layout_tag("/proc/" + std::to_string(getpid()) + "/exe", folder.path());
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(hex_of(build_fingerprint.digest, 32), expected);
  EXPECT_EQ(hex_of(tag, 16), "782d190000000000087b0f0000000000");
  // Computed once: asking again gives the same digest without a thread.
  start_fingerprint_thread();
  EXPECT_EQ(build_fingerprint.thread, nullptr);
  ASSERT_EQ(obtain_build_fingerprint(), 1);
  EXPECT_EQ(hex_of(build_fingerprint.digest, 32), expected);
}

}  // namespace
