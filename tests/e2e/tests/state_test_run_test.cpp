// The state tests on the whole program: the self-test and the two halves of
// the restart test, run headless on the test build while its sub CPU, Z80,
// FM, PSG and PCM are busy, with the slot file's fingerprint checked against
// sha256sum of the program itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "run_program.h"
#include "segacd/tests/disc_image_writer.h"
#include "services/tests/sha256sum_tool.h"

namespace {

constexpr size_t kWorkRamAt = 88 + 1650040;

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
                        "--frames", std::to_string(frames), "--wav", path("out.wav")},
                       env);
  }
  std::string slot_file(int slot) const { return dir.dir() + "/states/sarvo_state_" + std::to_string(slot) + ".bin"; }
};

TEST_F(StateTestRuns, SelfTestPassesWithSoundAndBothCpusBusy) {
  const ProgramRun r = run(700, {"SARVO_STATE_SELFTEST=60:300,400:200"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[SARVO-STATE] self-test: 2 point(s), sound checked\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[SARVO-STATE] point 1: captured frame 60, "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[SARVO-STATE]   restored to frame 60 in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[SARVO-STATE] point 1 (frame 60, 300 frames): PASS\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[SARVO-STATE] point 2 (frame 400, 200 frames): PASS\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("DIFFERS"), std::string::npos) << r.err;
  const size_t verdict = r.err.find("[SARVO-STATE] self-test PASSED (sound frames checked: ");
  ASSERT_NE(verdict, std::string::npos) << r.err;
  EXPECT_GT(std::stoull(r.err.substr(verdict + 54)), 1000000ull);
  // The run ends with the verdict, before its frame limit.
  EXPECT_NE(r.out.find("Sarvo frames=600 "), std::string::npos) << r.out;
}

TEST_F(StateTestRuns, RestartTestReplaysTheSlotInASecondProcess) {
  const std::string digests = path("digests.bin");
  const ProgramRun save = run(360, {"SARVO_STATE_RESTART_TEST=save:60:300:3:" + digests});
  ASSERT_EQ(save.exit_code, 0) << save.err;
  EXPECT_NE(save.err.find("[SARVO-SLOTS] restart test: save slot 3 (" + dir.dir() + "/states)\n"),
            std::string::npos)
      << save.err;
  EXPECT_NE(save.err.find("[SARVO-SLOTS] saved slot 3 at frame 60, recorded 300 frames\n"), std::string::npos)
      << save.err;
  EXPECT_EQ(read_bytes(digests).size(), 32u + 300u * 136u);

  // The slot file carries the fingerprint of this very program.
  std::vector<uint8_t> slot = read_bytes(slot_file(3));
  ASSERT_GT(slot.size(), kWorkRamAt + 65536);
  EXPECT_EQ(hex_of(slot.data() + 8, 32), sha256sum_with_layout_tag(SARVO_TEST_PROGRAM, dir.dir()));

  const ProgramRun load = run(400, {"SARVO_STATE_RESTART_TEST=load:3:" + digests});
  ASSERT_EQ(load.exit_code, 0) << load.err;
  EXPECT_NE(load.err.find("[SARVO-SLOTS] frame 1: State 3 loaded\n"), std::string::npos) << load.err;
  EXPECT_NE(load.err.find("[SARVO-SLOTS]   capture after the load identical to the file (" +
                          std::to_string(slot.size()) + " bytes)\n"),
            std::string::npos)
      << load.err;
  EXPECT_NE(load.err.find("[SARVO-SLOTS] restart replay (frame 60, 300 frames): PASS\n"), std::string::npos)
      << load.err;

  // One byte of the work RAM that the slot restores changed (the CRC-32
  // follows it): the replay differs and the test fails.
  slot[kWorkRamAt + 0x200] ^= 0x01;
  const uint32_t crc = crc32(slot.data() + 88, slot.size() - 88);
  std::memcpy(slot.data() + 72, &crc, 4);
  ASSERT_TRUE(write_bytes(slot_file(3), slot));
  const ProgramRun corrupted = run(400, {"SARVO_STATE_RESTART_TEST=load:3:" + digests});
  EXPECT_EQ(corrupted.exit_code, 5) << corrupted.err;
  EXPECT_NE(corrupted.err.find("[SARVO-SLOTS]   frame 61 differs: main_ram"), std::string::npos) << corrupted.err;
  EXPECT_NE(corrupted.err.find("[SARVO-SLOTS] restart replay (frame 60, 300 frames): FAIL, "), std::string::npos)
      << corrupted.err;
}

// A frame limit that would end a half before its verdict fails the run.
TEST_F(StateTestRuns, FrameLimitsThatCutTheTestShortFail) {
  const std::string digests = path("digests.bin");
  const ProgramRun refused = run(300, {"SARVO_STATE_RESTART_TEST=save:60:300:3:" + digests});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("[SARVO-SLOTS] --frames must be at least 360 for this restart test\n"),
            std::string::npos)
      << refused.err;
  ASSERT_EQ(run(360, {"SARVO_STATE_RESTART_TEST=save:60:300:3:" + digests}).exit_code, 0);
  const ProgramRun cut = run(200, {"SARVO_STATE_RESTART_TEST=load:3:" + digests});
  EXPECT_EQ(cut.exit_code, 5);
  EXPECT_NE(cut.err.find("[SARVO-SLOTS] --frames must be at least 360 for this restart test\n"), std::string::npos)
      << cut.err;
  const ProgramRun selftest = run(360, {"SARVO_STATE_SELFTEST=60:300"});
  EXPECT_EQ(selftest.exit_code, 2);
  EXPECT_NE(selftest.err.find("[SARVO-STATE] --frames must be above 360 for this self-test\n"), std::string::npos)
      << selftest.err;
}

}  // namespace
