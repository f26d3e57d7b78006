// The state tests on the whole program: the self-test and the two halves of
// the restart test, run headless on the test build in its busy mode (Start
// held at power-on: sub CPU, Z80, FM, PSG and PCM at work), with the slot
// file's fingerprint checked against sha256sum of the program itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "run_program.h"
#include "runtime/machine.h"
#include "segacd/tests/disc_image_writer.h"
#include "services/tests/sha256sum_tool.h"

namespace {

constexpr size_t kWorkRamAt = 88 + 1650040;
// Frames recorded and replayed after a capture; sanitizer builds run the
// program some ten times slower and replay fewer.
#ifdef E2E_SANITIZED
constexpr uint64_t kSpan = 60;
#else
constexpr uint64_t kSpan = 300;
#endif
constexpr uint64_t kSaveFrame = 60;
const std::string kSpanText = std::to_string(kSpan);
const std::string kEndText = std::to_string(kSaveFrame + kSpan);

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

class StateTestRuns : public ::testing::Test {
 protected:
  TempPath dir{"states"};
  std::string path(const char* name) const { return dir.dir() + "/" + name; }
  ProgramRun run(uint64_t frames, const std::vector<std::string>& env) const {
    return run_program({"--bios", E2E_FIRMWARE, "--disc", E2E_DISC, "--backup", path("game.brm"), "--headless",
                        "--frames", std::to_string(frames), "--wav", path("out.wav"), "--pad", "0:2:0x80"},
                       env);
  }
  std::string slot_file(int slot) const { return dir.dir() + "/states/sarvo_state_" + std::to_string(slot) + ".bin"; }
};

TEST_F(StateTestRuns, SelfTestPassesWithSoundAndBothCpusBusy) {
  const uint64_t second = kSaveFrame + kSpan + 40, end = second + kSpan / 2;
  const std::string plan = "60:" + kSpanText + "," + std::to_string(second) + ":" + std::to_string(kSpan / 2);
  const ProgramRun r = run(end + 100, {"SARVO_STATE_SELFTEST=" + plan});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[SARVO-STATE] self-test: 2 point(s), sound checked\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[SARVO-STATE] point 1: captured frame 60, "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[SARVO-STATE]   restored to frame 60 in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[SARVO-STATE] point 1 (frame 60, " + kSpanText + " frames): PASS\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[SARVO-STATE] point 2 (frame " + std::to_string(second) + ", " + std::to_string(kSpan / 2) +
                       " frames): PASS\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("DIFFERS"), std::string::npos) << r.err;
  const size_t verdict = r.err.find("[SARVO-STATE] self-test PASSED (sound frames checked: ");
  ASSERT_NE(verdict, std::string::npos) << r.err;
  EXPECT_GT(std::stoull(r.err.substr(verdict + 54)), 1000ull * kSpan);
  // The run ends with the verdict, before its frame limit; the sub CPU and
  // the Z80 ran.
  EXPECT_NE(r.out.find("Sarvo frames=" + std::to_string(end) + " "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" nativeSub=0 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" nativeZ80=0 "), std::string::npos) << r.out;
}

TEST_F(StateTestRuns, RestartTestReplaysTheSlotInASecondProcess) {
  const std::string digests = path("digests.bin");
  const ProgramRun save = run(kSaveFrame + kSpan, {"SARVO_STATE_RESTART_TEST=save:60:" + kSpanText + ":3:" + digests});
  ASSERT_EQ(save.exit_code, 0) << save.err;
  EXPECT_NE(save.err.find("[SARVO-SLOTS] restart test: save slot 3 (" + dir.dir() + "/states)\n"),
            std::string::npos)
      << save.err;
  EXPECT_NE(save.err.find("[SARVO-SLOTS] saved slot 3 at frame 60, recorded " + kSpanText + " frames\n"),
            std::string::npos)
      << save.err;
  EXPECT_EQ(read_bytes(digests).size(), 32u + kSpan * 136u);

  // The slot file carries the fingerprint of this very program.
  std::vector<uint8_t> slot = read_bytes(slot_file(3));
  ASSERT_GT(slot.size(), kWorkRamAt + 65536);
  EXPECT_EQ(hex_of(slot.data() + 8, 32), sha256sum_with_layout_tag(SARVO_TEST_PROGRAM, dir.dir()));

  const ProgramRun load = run(kSaveFrame + kSpan + 40, {"SARVO_STATE_RESTART_TEST=load:3:" + digests});
  ASSERT_EQ(load.exit_code, 0) << load.err;
  EXPECT_NE(load.err.find("[SARVO-SLOTS] frame 1: State 3 loaded\n"), std::string::npos) << load.err;
  EXPECT_NE(load.err.find("[SARVO-SLOTS]   capture after the load identical to the file (" +
                          std::to_string(slot.size()) + " bytes)\n"),
            std::string::npos)
      << load.err;
  EXPECT_NE(load.err.find("[SARVO-SLOTS] restart replay (frame 60, " + kSpanText + " frames): PASS\n"),
            std::string::npos)
      << load.err;

  const std::vector<uint8_t> saved = slot;
  const auto seal = [](std::vector<uint8_t>* image) {
    const uint32_t crc = crc32(image->data() + 88, image->size() - 88);
    std::memcpy(image->data() + 72, &crc, 4);
  };

  // The Z80 is held by the main CPU's bus request at frame 60. A held Z80's
  // RAM is not looked at (the main CPU may be loading a new program into
  // it), so moved where no code lies (NOPs from 0x0100 run into its counter
  // at 0x1100, or off its window from 0x3FFF) the state loads, and the game
  // stops once the main CPU gives the bus back.
  constexpr size_t kMachineAt = 88;
  ASSERT_EQ(saved[kMachineAt + offsetof(Machine, genesis_bus) + offsetof(GenesisBus, z80_busreq)], 1);
  for (const uint16_t pc : {0x0100, 0x0066, 0x1000, 0x3FFF}) {
    SCOPED_TRACE(pc);
    std::vector<uint8_t> moved = saved;
    std::memcpy(moved.data() + kMachineAt + offsetof(Machine, z80) + offsetof(Z80Context, registers) +
                    offsetof(Z80Registers, pc),
                &pc, 2);
    seal(&moved);
    ASSERT_TRUE(write_bytes(slot_file(3), moved));
    const ProgramRun stopped = run(kSaveFrame + kSpan + 40, {"SARVO_STATE_RESTART_TEST=load:3:" + digests});
    EXPECT_EQ(stopped.exit_code, 3) << stopped.err;
    EXPECT_NE(stopped.err.find("[SARVO-SLOTS] frame 1: State 3 loaded\n"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("Native execution stopped"), std::string::npos) << stopped.err;
  }

  // One byte of the work RAM that the slot restores changed (the CRC-32
  // follows it): the replay differs and the test fails.
  slot = saved;
  slot[kWorkRamAt + 0x200] ^= 0x01;
  seal(&slot);
  ASSERT_TRUE(write_bytes(slot_file(3), slot));
  const ProgramRun corrupted = run(kSaveFrame + kSpan + 40, {"SARVO_STATE_RESTART_TEST=load:3:" + digests});
  EXPECT_EQ(corrupted.exit_code, 5) << corrupted.err;
  EXPECT_NE(corrupted.err.find("[SARVO-SLOTS]   frame 61 differs: main_ram"), std::string::npos) << corrupted.err;
  EXPECT_NE(corrupted.err.find("[SARVO-SLOTS] restart replay (frame 60, " + kSpanText + " frames): FAIL, "),
            std::string::npos)
      << corrupted.err;
}

// A frame limit that would end a half before its verdict fails the run.
TEST_F(StateTestRuns, FrameLimitsThatCutTheTestShortFail) {
  const std::string digests = path("digests.bin");
  const std::string save = "SARVO_STATE_RESTART_TEST=save:60:" + kSpanText + ":3:" + digests;
  const std::string needs = "[SARVO-SLOTS] --frames must be at least " + kEndText + " for this restart test\n";
  const ProgramRun refused = run(kSaveFrame + kSpan - 1, {save});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find(needs), std::string::npos) << refused.err;
  ASSERT_EQ(run(kSaveFrame + kSpan, {save}).exit_code, 0);
  const ProgramRun cut = run(kSaveFrame + kSpan / 2, {"SARVO_STATE_RESTART_TEST=load:3:" + digests});
  EXPECT_EQ(cut.exit_code, 5);
  EXPECT_NE(cut.err.find(needs), std::string::npos) << cut.err;
  const ProgramRun selftest = run(kSaveFrame + kSpan, {"SARVO_STATE_SELFTEST=60:" + kSpanText});
  EXPECT_EQ(selftest.exit_code, 2);
  EXPECT_NE(selftest.err.find("[SARVO-STATE] --frames must be above " + kEndText + " for this self-test\n"),
            std::string::npos)
      << selftest.err;
}

}  // namespace
