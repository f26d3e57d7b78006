// The per-frame tests of the frame loop: the sampled picture signature with
// the fast-read factor it drives, and the battle-screen test.
#include <gtest/gtest.h>

#include <cstring>

#include "host/frame_loop.h"
#include "host/game_settings.h"
#include "host/logs.h"
#include "runtime/machine.h"
#include "segacd/cdd.h"

namespace {

Machine machine;  // plain record; the tests only read it

// Resets the shared machine and the signature globals before each test, because
// update_picture_signature carries its state in them from call to call and the results would
// otherwise depend on the test order.
class FrameTests : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&machine, 0, sizeof(machine));
    machine.picture_width = 320;
    machine.picture_height = 224;
    picture_signature = 0;
    signature_repeats = 0;
    fast_read_multiplier = 1;
  }
  // The frozen-picture test ends with this global set, so it is cleared for whatever runs next.
  void TearDown() override { fast_reads_on_frozen_screen = false; }
};

TEST_F(FrameTests, SignatureSamplesEveryFourthPixelOfEverySecondLine) {
  const uint64_t blank = picture_signature_of(&machine);
  machine.pixels.pixels[1][0] = 0xFF123456;  // odd line: not sampled
  machine.pixels.pixels[0][1] = 0xFF123456;  // x = 1: not sampled
  EXPECT_EQ(picture_signature_of(&machine), blank);
  machine.pixels.pixels[2][4] = 0xFF123456;
  EXPECT_NE(picture_signature_of(&machine), blank);
  machine.pixels.pixels[2][4] = 0;
  // With steps of 4 across and 2 down, the last sampled column is 320 - 4 = 316 and the last
  // sampled line is 224 - 2 = 222.
  machine.pixels.pixels[222][316] = 1;  // last sampled position of 320 x 224
  EXPECT_NE(picture_signature_of(&machine), blank);
  machine.picture_height = 0;
  EXPECT_EQ(picture_signature_of(&machine), kPictureHashBasis);
}

TEST_F(FrameTests, FrozenPictureSpeedsTheDriveOnlyWhenAllowed) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    fast_reads_on_frozen_screen = allowed;
    // Each pass starts from a cleared signature and its own pixel value, so its first call must
    // see a new picture.
    picture_signature = 0;
    machine.pixels.pixels[0][0] = allowed ? 7 : 8;
    EXPECT_EQ(update_picture_signature(&machine), 1);  // new picture
    EXPECT_EQ(fast_read_multiplier, 1u);
    // Repeats 1..3 keep the normal speed, the fourth repeat raises it.
    for (uint32_t repeat = 1; repeat <= 5; ++repeat) {
      EXPECT_EQ(update_picture_signature(&machine), 0);
      EXPECT_EQ(signature_repeats, repeat);
      EXPECT_EQ(fast_read_multiplier, allowed && repeat > 3 ? 3u : 1u) << repeat;
    }
    // One flipped bit in a sampled pixel is enough to end the freeze: 8 becomes 9, and 7 becomes
    // 6.
    machine.pixels.pixels[0][0] ^= 1;
    EXPECT_EQ(update_picture_signature(&machine), 1);
    EXPECT_EQ(signature_repeats, 0u);
    EXPECT_EQ(fast_read_multiplier, 1u);
  }
}

TEST_F(FrameTests, BattleScreenTest) {
  const struct {
    const char* name;
    uint32_t width;
    uint16_t hscroll;
    uint16_t vsram0;
    uint16_t vsram1;
    int battle;
  } cases[] = {
      {"battle layout", 256, 0, 0, 0x010, 1},
      {"high scroll bits ignored", 256, 0xFC00, 0x400, 0x410, 1},
      {"wide picture", 320, 0, 0, 0x010, 0},
      {"scrolled horizontally", 256, 1, 0, 0x010, 0},
      {"scrolled vertically", 256, 0, 0x008, 0x018, 0},
      {"other plane offset", 256, 0, 0, 0x011, 0},
  };
  machine.vdp.regs[13] = 0x3F;  // table at 0xFC00
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine.picture_width = c.width;
    // The scroll word is stored high byte first. Only its low ten bits count: 0xFC00 gives 0, just
    // as 0x400 and 0x410 in the vertical values give 0 and 0x010, so that row still matches.
    machine.vdp.vram[0xFC00] = static_cast<uint8_t>(c.hscroll >> 8);
    machine.vdp.vram[0xFC01] = static_cast<uint8_t>(c.hscroll);
    machine.vdp.vsram[0] = c.vsram0;
    machine.vdp.vsram[1] = c.vsram1;
    EXPECT_EQ(battle_screen_test(&machine), c.battle);
  }
}

}  // namespace
