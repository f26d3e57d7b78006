// Log rules that a normal run does not reach: the RAM-diff block rule, the
// first logged frame, the text logs' earlier files, the empty picture's
// hash, the QA write trace and the dump file's path limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/file_checks.h"
#include "host/logs.h"
#include "runtime/machine.h"
#include "segacd/cdd.h"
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

std::string text_of(const std::string& path) {
  const std::vector<uint8_t> bytes = read_all(path);
  return std::string(bytes.begin(), bytes.end());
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

// The CD and timing logs replace only an earlier log of their own: what
// the program writes (also cut short by a crash or a full disk), or an
// empty file. Any other file is the user's: it is named and kept, and the
// run goes on without the log.
TEST_F(LogFiles, TextLogsReplaceOnlyAnEarlierLogOfTheirOwn) {
  // The CD log as its writer writes it.
  const std::string cd = dir_ + "/cd.csv";
  setenv("SARVO_CD_LOG", cd.c_str(), 1);
  ::testing::internal::CaptureStderr();
  open_diagnostic_logs(&machine);
  ::testing::internal::GetCapturedStderr();
  machine.cd_hardware.cdd.status = CDD_SEEKING;
  machine.cd_hardware.cdd.lba = -150;
  cd_log_frame(&machine, 1);
  machine.frame_counter = 12;
  machine.cd_hardware.cdd.status = CDD_PLAYING;
  machine.cd_hardware.cdd.lba = 4500;
  machine.cd_hardware.sectors_read = 75;
  machine.cd_hardware.audio_sectors = 3;
  cd_log_frame(&machine, 0);
  close_diagnostic_logs();
  unsetenv("SARVO_CD_LOG");
  const std::string cd_log = text_of(cd);
  ASSERT_EQ(cd_log,
            "frame,status,lba,seeking,data_sectors,cdda_sectors,pic_changed,width\n"
            "0,2,-150,1,0,0,1,320\n12,1,4500,0,75,3,0,320\n");
  // The timing log's lines in the formats of its writers.
  char frame_line[256], audio_line[64], present_line[64];
  std::snprintf(frame_line, sizeof(frame_line), kTimingFrameLine, 7ull, 1234567890ull, 12ull, 3400ull, 5ull,
                9000ull, 8000ull);
  std::snprintf(audio_line, sizeof(audio_line), kTimingAudioLine, 7ull, 250ull);
  std::snprintf(present_line, sizeof(present_line), kTimingPresentLine, 1234571000ull, 16667.4, 1, 0);
  const std::string timing_log = std::string(audio_line) + frame_line + present_line + audio_line;
  const std::string plumber = "I will call the plumber on Monday.\n";

  struct Log {
    const char* variable;
    const char* what;
    const char* opened;  // the start-up's line
    const char* fresh;   // what a new log holds
  };
  const Log kCd = {"SARVO_CD_LOG", "a CD log", "[SARVO-CD] disc log -> ",
                   "frame,status,lba,seeking,data_sectors,cdda_sectors,pic_changed,width\n"};
  const Log kTiming = {"SARVO_TIMING_LOG", "a timing log", "[SARVO-PRESENT] timing log -> ", ""};
  struct Case {
    const Log& log;
    std::string bytes;
    bool replaced;
  };
  const Case cases[] = {
      {kCd, cd_log, true},
      {kCd, cd_log.substr(0, cd_log.size() - 4), true},  // cut short
      {kCd, "", true},
      {kCd, plumber, false},
      {kCd, "frame,status,lba,disc\n1,2,3,Sarvo\n", false},
      {kCd, cd_log + "0,2,-150,1\n", false},  // a row of another CSV
      {kCd, cd_log + plumber, false},
      {kTiming, timing_log, true},
      {kTiming, timing_log.substr(0, timing_log.size() - 2), true},
      {kTiming, "", true},
      {kTiming, plumber, false},
      {kTiming, "F is for Friday\n", false},
      {kTiming, "A 1 2 3\n", false},
      {kTiming, timing_log + plumber, false},
  };
  const std::string path = dir_ + "/earlier.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.log.variable) + " over: " + c.bytes);
    forget_run_files();  // each case a run of its own
    std::ofstream(path, std::ios::binary) << c.bytes;
    setenv(c.log.variable, path.c_str(), 1);
    ::testing::internal::CaptureStderr();
    open_diagnostic_logs(&machine);
    const std::string err = ::testing::internal::GetCapturedStderr();
    close_diagnostic_logs();
    unsetenv(c.log.variable);
    if (c.replaced) {
      EXPECT_EQ(err, c.log.opened + path + "\n");
      EXPECT_EQ(text_of(path), c.log.fresh);
    } else {
      EXPECT_EQ(err, std::string(c.log.variable) + " " + path + ": it is not " + c.log.what +
                         "; the run goes on without it\n");
      EXPECT_EQ(text_of(path), c.bytes) << "the user's file was changed";
    }
  }
  forget_run_files();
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
