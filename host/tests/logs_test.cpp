// Log rules that a normal run does not reach: the RAM-diff block rule, the
// first logged frame, the empty picture's hash, the QA write trace and the
// dump file's path limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/logs.h"
#include "runtime/machine.h"
#include "tests/support/temp_dir.h"

namespace {

Machine machine;  // plain record; the logs only read it

std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return out;
}

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    std::memset(&machine, 0, sizeof(machine));
    machine.picture_width = 320;
    machine.picture_height = 224;
  }
  void TearDown() override {
    unsetenv("SARVO_RAMDIFF");
    unsetenv("SARVO_MOTION_FROM");
    unsetenv("SARVO_MOTION_SNAP_EVERY");
    close_diagnostic_logs();
    motion_log_close();
  }
  TestTempDir temp_{"logs"};
  std::string dir_;
};

TEST_F(LogFiles, RamDiffRecordsFewChangesAndAbsorbsBusyBlocks) {
  const std::string path = dir_ + "/diff.bin";
  setenv("SARVO_RAMDIFF", path.c_str(), 1);
  ::testing::internal::CaptureStderr();
  open_diagnostic_logs(&machine);
  ::testing::internal::GetCapturedStderr();

  machine.frame_counter = 1;
  machine.cd_hardware.word_ram[0x10] = 0x42;  // one byte: one entry
  for (int i = 0; i < 9; ++i) machine.cd_hardware.prg_ram[0x1000 + i] = 1;  // nine: absorbed
  ram_diff_log_frame(&machine, 7);
  machine.frame_counter = 2;
  machine.cd_hardware.prg_ram[0x1000] = 2;  // against the absorbed content: one entry
  ram_diff_log_frame(&machine, 0);
  close_diagnostic_logs();

  const std::vector<uint8_t> log = read_all(path);
  ASSERT_EQ(log.size(), 2 * 20u + 2 * 5u);
  EXPECT_EQ(std::memcmp(log.data(), "SRD1", 4), 0);
  EXPECT_EQ(get32(&log[4]), 1u);
  EXPECT_EQ(get32(&log[8]), 7u);
  EXPECT_EQ(get32(&log[16]), 1u);
  EXPECT_EQ(get32(&log[20]), 0x800010u);
  EXPECT_EQ(log[24], 0x42);
  const uint8_t* second = &log[25];
  EXPECT_EQ(get32(second + 4), 2u);
  EXPECT_EQ(get32(second + 16), 1u);
  EXPECT_EQ(get32(second + 20), 0x1000u);
  EXPECT_EQ(second[24], 2);
}

TEST_F(LogFiles, MotionLogStartsAtTheChosenFrame) {
  const std::string path = dir_ + "/motion.bin";
  setenv("SARVO_MOTION_FROM", "100", 1);
  setenv("SARVO_MOTION_SNAP_EVERY", "1", 1);
  ASSERT_EQ(motion_log_open(path.c_str(), 1), 1);
  for (uint64_t f = 98; f <= 101; ++f) {
    machine.frame_counter = f;
    motion_log_frame(&machine);
  }
  EXPECT_EQ(motion_log_close(), 1);
  const std::vector<uint8_t> log = read_all(path);
  ASSERT_EQ(log.size(), 16u + 2 * (1792u + 65536u));
  EXPECT_EQ(log[10], 1);
  EXPECT_EQ(get32(&log[12]), 1u);
  EXPECT_EQ(get32(&log[16]), 100u);
  EXPECT_EQ(get32(&log[16 + 1792 + 65536]), 101u);
  EXPECT_TRUE(read_all(path + "-000099.ppm").empty());
  EXPECT_FALSE(read_all(path + "-000100.ppm").empty());
  EXPECT_FALSE(read_all(path + "-000101.ppm").empty());
}

TEST_F(LogFiles, MotionLogThatCannotBeOpened) {
  EXPECT_EQ(motion_log_open((dir_ + "/missing/m.bin").c_str(), 0), 0);
  EXPECT_EQ(motion_log_close(), 1);  // nothing open
}

TEST(PictureHash, EmptyPictureGivesTheBasis) {
  static uint32_t rows[240][512];
  EXPECT_EQ(picture_hash(rows, 320, 0), kPictureHashBasis);
  EXPECT_EQ(picture_hash(rows, 0, 224), kPictureHashBasis);
  EXPECT_NE(picture_hash(rows, 1, 1), kPictureHashBasis);
}

TEST(QaTrace, PrintsTheWriteOnOneLine) {
  std::memset(&machine, 0, sizeof(machine));
  machine.frame_counter = 5;
  const uint8_t bytes[2] = {0x12, 0xAB};
  ::testing::internal::CaptureStdout();
  qa_trace_write(&machine, "ram", 0x1F0, bytes, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "QA write frame=5 space=ram offset=1F0 bytes=12AB\n");
}

TEST(DumpFile, RefusesPathsOfFourThousandCharacters) {
  const std::string folder(4090, 'a');
  EXPECT_EQ(write_dump_file(folder.c_str(), "main-ram.bin", "x", 1), 0);
}

}  // namespace
