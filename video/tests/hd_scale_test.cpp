// Internal scale of the HD renderer: the setting, overridden by
// GENESIS_INTERNAL_SCALE when that is a plain number in 1..64.
#include <gtest/gtest.h>

#include <cstdlib>

#include "video/hd_gpu.h"

namespace {

TEST(InternalScale, SettingAndEnvironmentOverride) {
  struct Case {
    const char* env;  // null: unset
    uint32_t requested;
    uint32_t expected;
  } cases[] = {
      {nullptr, 3, 3},  {nullptr, 0, 1},  {nullptr, 65, 1}, {nullptr, 64, 64},
      {"8", 2, 8},      {"64", 1, 64},    {"1", 5, 1},      {"0", 3, 3},
      {"65", 3, 3},     {"2x", 3, 3},     {"", 3, 3},       {"-2", 3, 3},
      {" 8", 3, 3},     {"99999999999999999999", 3, 3},
  };
  for (const Case& c : cases) {
    if (c.env)
      setenv("GENESIS_INTERNAL_SCALE", c.env, 1);
    else
      unsetenv("GENESIS_INTERNAL_SCALE");
    EXPECT_EQ(hd_resolve_internal_scale(c.requested), c.expected)
        << (c.env ? c.env : "(unset)") << " requested " << c.requested;
  }
  unsetenv("GENESIS_INTERNAL_SCALE");
}

}  // namespace
