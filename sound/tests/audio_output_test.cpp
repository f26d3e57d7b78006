/*
 * Drives the audio output through its public calls: FM and PSG blocks go into audio_submit_frame,
 * and the results are read back from the frame tap, from the WAV file on disk or from the state
 * behind audio_output_state. A block is mixed only while a capture or a device is open, so the
 * mixing tests open one first. The output is process-wide; the fixture therefore resets log, tap
 * and volume before a test, then stops the capture, closes the device and deletes the file after
 * it. Device tests run on SDL's dummy driver.
 */
#include "sound/audio_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sound/wav.h"
#include "tests/support/file_size_limit.h"

namespace {

struct TapLog {
  int calls = 0;
  std::vector<int16_t> block;
  double rate = 0;
};
// A global, because the tap is a plain function pointer with no user argument that could carry a
// log. SetUp replaces it, so the counts start from 0 in each test.
TapLog g_log;

void logging_tap(int16_t* block, uint64_t frames, double rate) {
  g_log.calls += 1;
  // Blocks are interleaved stereo, so 3733 frames give 7466 values. The copy lets a test look at
  // the block after audio_submit_frame has returned.
  g_log.block.assign(block, block + 2 * frames);
  g_log.rate = rate;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing file yields an empty vector, just as an empty file does; a caller that needs the
  // difference must also test for the path.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is cast first because a byte of 128 or more shifted by 24 does not fit a signed
  // int. Nothing checks the length here, so assert the file size before reading fields.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class AudioOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SDL looks the driver up when its audio subsystem starts, so the variable has to be set
    // before the call below.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }
  void SetUp() override {
    g_log = TapLog{};
    // audio_close clears the tap, so it has to be installed again for each test.
    audio_set_frame_tap(logging_tap);
    audio_set_volume(100);
    // The test's name is part of the file name, so tests run in parallel processes do not
    // overwrite each other's captures.
    path = std::string(SARVO_BUILD_DIR) + "/audio_output_test_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wav";
  }
  void TearDown() override {
    wav_capture_stop();
    audio_close();
    audio_set_volume(100);
    std::remove(path.c_str());
  }
  std::string path;
};

TEST_F(AudioOutputTest, VolumeToGain) {
  // The gain is volume x 256 / 100, truncated: 1 gives 2.56 and so 2. Volumes outside 0 to 100 are
  // clamped first, so 150 acts as 100 and -5 as 0.
  const int cases[][2] = {{100, 256}, {50, 128}, {1, 2}, {0, 0}, {150, 256}, {-5, 0}};
  for (const auto& c : cases) {
    audio_set_volume(c[0]);
    EXPECT_EQ(audio_output_state().gain, c[1]) << c[0];
  }
}

TEST_F(AudioOutputTest, NothingHappensWithoutDeviceOrCapture) {
  int16_t psg[4] = {800, 800, 800, 800};
  audio_submit_frame(0, 0, nullptr, 0, psg, 4);
  EXPECT_EQ(g_log.calls, 0);
  ASSERT_EQ(wav_capture_start(path.c_str()), 0);
  audio_submit_frame(0, 0, nullptr, 0, psg, 0);  // an empty block
  EXPECT_EQ(g_log.calls, 0);
}

// A capture into nothing (the benchmarks' and fuzz targets' way to run the
// mix without a device) taps every block as a capture does and leaves no
// file, while the null device stays refused as a capture's file.
TEST_F(AudioOutputTest, ACaptureIntoNothingTapsEveryBlock) {
  int16_t psg[4] = {800, 800, 800, 800};
  ASSERT_EQ(wav_capture_discard(), 0) << std::strerror(errno);
  audio_submit_frame(0, 0, nullptr, 0, psg, 4);
  EXPECT_EQ(g_log.calls, 1);
  wav_capture_stop();
  const WavCaptureResult r = wav_capture_result();
  EXPECT_EQ(r.outcome, WAV_CAPTURE_COMPLETE);
  // Four stereo frames of two 16-bit samples are 16 bytes; the count is kept even though no file
  // is written.
  EXPECT_EQ(r.data_bytes, 16u);
  char reason[256] = "";
  EXPECT_EQ(wav_capture_start("/dev/null", reason, sizeof(reason)), -1);
  EXPECT_STREQ(reason, "it is not a regular file");
}

TEST_F(AudioOutputTest, MixStretchesFmOverThePsgBlock) {
  ASSERT_EQ(wav_capture_start(path.c_str()), 0);
  std::vector<int16_t> psg(3733), fm(2 * 888);
  for (int i = 0; i < 3733; ++i) psg[i] = i % 2 ? -9 : -7;
  // The left side rises and the right side falls, so swapped channels or a wrong FM frame both
  // show up in the comparison below.
  for (int f = 0; f < 888; ++f) fm[2 * f] = static_cast<int16_t>(f), fm[2 * f + 1] = static_cast<int16_t>(32767 - f);
  audio_submit_frame(5, 0, fm.data(), 888, psg.data(), 3733);
  ASSERT_EQ(g_log.calls, 1);
  EXPECT_DOUBLE_EQ(g_log.rate, 223721.0);
  ASSERT_EQ(g_log.block.size(), 2u * 3733);
  for (int i = 0; i < 3733; ++i) {
    // Each PSG frame takes the FM frame at the same fraction of the block, without interpolation:
    // frame 10 uses 10 x 888 / 3733 = 2, and the last one, 3732, uses 887.
    const int f = i * 888 / 3733;
    const int p = i % 2 ? -1 : 0;  // -9 / 8 and -7 / 8, truncated toward zero
    ASSERT_EQ(g_log.block[2 * i], f + p) << i;
    ASSERT_EQ(g_log.block[2 * i + 1], std::min(32767 - f + p, 32767)) << i;
  }
  // Without FM (null or empty) both sides are PSG / 8.
  for (const int16_t* f : {static_cast<const int16_t*>(nullptr), static_cast<const int16_t*>(fm.data())}) {
    // The second pass hands over a valid pointer with a count of 0, which must be treated like
    // null and not read.
    audio_submit_frame(6, 0, f, 0, psg.data(), 3733);
    EXPECT_EQ(g_log.block[0], 0);
    EXPECT_EQ(g_log.block[2], -1);
    EXPECT_EQ(g_log.block[3], -1);
  }
}

TEST_F(AudioOutputTest, WavCaptureHeaderAndData) {
  ASSERT_EQ(wav_capture_start(path.c_str()), 0);
  std::vector<int16_t> psg(1000);
  // Multiples of 8 survive the mixer's division by 8 exactly, so frame i comes out as i - 500 on
  // both sides.
  for (int i = 0; i < 1000; ++i) psg[i] = static_cast<int16_t>(8 * (i - 500));
  audio_submit_frame(0, 0, nullptr, 0, psg.data(), 1000);
  audio_submit_frame(1, 0, nullptr, 0, psg.data(), 500);
  testing::internal::CaptureStderr();
  wav_capture_stop();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[audio] WAV capture stopped: 6000 bytes\n");

  const std::vector<uint8_t> file = read_file(path);
  ASSERT_EQ(file.size(), 44u + 6000u);
  uint8_t expected[kWavHeaderBytes];
  wav_make_header(expected, 6000);
  EXPECT_EQ(std::memcmp(file.data(), expected, 44), 0);
  EXPECT_EQ(std::memcmp(file.data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own first 8 bytes: 44 + 6000 - 8 = 6036. The byte rate below is
  // 223721 x 4 = 894884.
  EXPECT_EQ(le32(file, 4), 6036u);
  EXPECT_EQ(std::memcmp(file.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(le32(file, 16), 16u);
  EXPECT_EQ(le32(file, 20), 1u | 2u << 16);  // PCM, two channels
  EXPECT_EQ(le32(file, 24), 223721u);
  EXPECT_EQ(le32(file, 28), 894884u);
  EXPECT_EQ(le32(file, 32), 4u | 16u << 16);  // block align 4, 16 bits
  EXPECT_EQ(std::memcmp(file.data() + 36, "data", 4), 0);
  EXPECT_EQ(le32(file, 40), 6000u);
  // Frame 10 of the first block: left = right = 8 x (10 - 500) / 8.
  EXPECT_EQ(static_cast<int16_t>(file[44 + 40] | file[45 + 40] << 8), -490);
  EXPECT_EQ(static_cast<int16_t>(file[46 + 40] | file[47 + 40] << 8), -490);
}

TEST_F(AudioOutputTest, StartingASecondCaptureFinishesTheFirst) {
  const std::string second = path + ".second.wav";
  ASSERT_EQ(wav_capture_start(path.c_str()), 0);
  int16_t psg[8] = {80, 80, 80, 80, 80, 80, 80, 80};
  audio_submit_frame(0, 0, nullptr, 0, psg, 8);
  testing::internal::CaptureStderr();
  ASSERT_EQ(wav_capture_start(second.c_str()), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  // The order of the two messages shows that the first file is completed before the second is
  // opened. Its 8 frames make 32 bytes of data, 76 with the header.
  EXPECT_EQ(log, "[audio] WAV capture stopped: 32 bytes\n[audio] WAV capture started: " + second + "\n");
  const std::vector<uint8_t> first = read_file(path);
  ASSERT_EQ(first.size(), 76u);
  EXPECT_EQ(le32(first, 40), 32u);
  wav_capture_stop();
  EXPECT_EQ(read_file(second).size(), 44u);
  // TearDown removes only `path`, so the extra file is deleted here.
  std::remove(second.c_str());
  EXPECT_EQ(wav_capture_start("/nonexistent-folder/x.wav"), -1);
}

// A capture whose writes fail keeps the whole frames that reached the file
// under a header that counts them, or is removed when none did. The start
// never waits on a FIFO, never writes to a device or through a link and
// never empties a read-only file.
TEST_F(AudioOutputTest, WavCaptureAfterAFailedWrite) {
  int16_t psg[16];
  for (int i = 0; i < 16; ++i) psg[i] = static_cast<int16_t>(8 * (i + 1));
  struct Case {
    const char* name;
    rlim_t limit;        // file size limit while the capture runs
    int outcome;
    uint32_t kept;       // sample bytes in the file afterwards
  };
  const Case cases[] = {
      {"room for 10 frames and a half", 44 + 42, WAV_CAPTURE_INCOMPLETE, 40},
      {"room for the header only", 44, WAV_CAPTURE_REMOVED, 0},
      {"no room for the header", 30, WAV_CAPTURE_REMOVED, 0},
      {"room for everything", 44 + 128, WAV_CAPTURE_COMPLETE, 128},
  };
  for (const Case& c : cases) {
    {
      // The inner block ends the limit before the file is read back and checked.
      FileSizeLimit limit(c.limit);
      // The start reports success even when the limit leaves no room for the header; the failure
      // appears only in the result after the stop.
      ASSERT_EQ(wav_capture_start(path.c_str()), 0) << c.name;
      audio_submit_frame(0, 0, nullptr, 0, psg, 16);
      audio_submit_frame(1, 0, nullptr, 0, psg, 16);  // nothing more is written after a failure
      wav_capture_stop();
    }
    const WavCaptureResult r = wav_capture_result();
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.data_bytes, c.kept) << c.name;
    const std::vector<uint8_t> file = read_file(path);
    if (c.outcome == WAV_CAPTURE_REMOVED) {
      EXPECT_TRUE(file.empty()) << c.name;
      // An empty read does not prove removal, since read_file also returns nothing for a file of
      // zero length.
      EXPECT_NE(access(path.c_str(), F_OK), 0) << c.name << ": the file is still there";
      continue;
    }
    if (c.outcome == WAV_CAPTURE_INCOMPLETE) {
      // Room for 42 data bytes holds ten frames of 4 bytes and half of another. The half is cut
      // off, so 40 bytes remain and the header says 40.
      EXPECT_EQ(r.error, EFBIG) << c.name;
      ASSERT_EQ(file.size(), 44u + c.kept) << c.name;
      EXPECT_EQ(le32(file, 40), c.kept) << c.name;
      EXPECT_EQ(le32(file, 4), c.kept + 36) << c.name;
      EXPECT_EQ(file[44 + 36] | file[45 + 36] << 8, 10) << c.name;  // frame 9: 8 x 10 / 8
    }
  }


  // A device, a FIFO (no reader: nothing waits), a link and a read-only file
  // are refused with the reason, and nothing of them changes.
  const std::string fifo = path + ".fifo", link = path + ".link";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // refusals are tried.
  std::ofstream(path, std::ios::binary) << "RIFF kept";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  const struct {
    std::string target;
    const char* reason;
  } refused[] = {{"/dev/full", "it is not a regular file"},
                 {fifo, "it is not a regular file"},
                 {link, "it is a symbolic link"},
                 {path, "it is read-only (its owner may not write it)"}};
  for (const auto& r : refused) {
    // The mode changes only when this entry's turn comes. The link entry before it points to the
    // same file, which is still writable then, so that refusal can only be about the link.
    if (r.target == path) {
      ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    }
    char reason[256] = "";
    EXPECT_EQ(wav_capture_start(r.target.c_str(), reason, sizeof(reason)), -1) << r.target;
    EXPECT_STREQ(reason, r.reason) << r.target;
  }
  std::remove(fifo.c_str());
  std::remove(link.c_str());
  const std::vector<uint8_t> kept = read_file(path);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "RIFF kept");
}

TEST_F(AudioOutputTest, DeviceOpenPushCloseWithTheDummyDriver) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(audio_open(223721), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  const AudioOutput& out = audio_output_state();
  ASSERT_NE(out.device, 0u);
  EXPECT_EQ(out.bridge_ready, 1u);
  EXPECT_EQ(out.output_running, 1u);
  EXPECT_EQ(out.bridge.config.input_rate, 223721.0);
  EXPECT_EQ(out.bridge.config.preroll_ms, 200.0);
  EXPECT_EQ(out.bridge.capacity, 53727);
  // The device may settle on a rate of its own, so the expected log line is built from the rate
  // actually obtained.
  const int device_rate = static_cast<int>(out.bridge.config.output_rate);
  EXPECT_NE(log.find("[audio] DRC bridge: 223721 Hz internal -> " + std::to_string(device_rate) +
                     " Hz device (preroll 200 ms, conceal on)\n"),
            std::string::npos)
      << log;

  std::vector<int16_t> psg(3733, 800);
  // A headless block is mixed and tapped but not pushed, and leaves the clock.
  audio_submit_frame(0, 0, nullptr, 0, psg.data(), 3733);
  EXPECT_EQ(g_log.calls, 1);
  // SDL runs the callback on another thread, and it shares the bridge; the lock keeps it out while
  // the statistics are read.
  SDL_LockAudioDevice(out.device);
  RabStats st;
  rab_stats(&out.bridge, &st);
  SDL_UnlockAudioDevice(out.device);
  EXPECT_EQ(st.frames_in, 0u);
  EXPECT_EQ(out.last_realtime_counter, 0u);

  // A real-time block is pushed; at volume 0 the device gets silence while
  // the capture keeps the full mix.
  ASSERT_EQ(wav_capture_start(path.c_str()), 0);
  audio_set_volume(0);
  audio_submit_frame(1, 1, nullptr, 0, psg.data(), 3733);
  EXPECT_NE(out.last_realtime_counter, 0u);
  SDL_LockAudioDevice(out.device);
  rab_stats(&out.bridge, &st);
  SDL_UnlockAudioDevice(out.device);
  EXPECT_EQ(st.frames_in, 3733u);
  // The volume applies to the device's float copy alone: the file still holds 800 / 8 = 100.
  for (int i = 0; i < 2 * 3733; ++i) ASSERT_EQ(out.float_block[i], 0.0f);
  wav_capture_stop();
  const std::vector<uint8_t> file = read_file(path);
  ASSERT_EQ(file.size(), 44u + 4 * 3733);
  EXPECT_EQ(file[44] | file[45] << 8, 100);

  // Pausing and resuming start the bridge afresh.
  audio_set_running(0);
  EXPECT_EQ(out.output_running, 0u);
  audio_set_running(1);
  EXPECT_EQ(out.output_running, 1u);
  SDL_LockAudioDevice(out.device);
  rab_stats(&out.bridge, &st);
  SDL_UnlockAudioDevice(out.device);
  EXPECT_EQ(st.frames_in, 0u);

  audio_close();
  EXPECT_EQ(out.device, 0u);
  EXPECT_EQ(out.bridge_ready, 0u);
  EXPECT_EQ(out.frame_tap, nullptr);
  EXPECT_EQ(out.bridge.ring, nullptr);
  // A callback after closing writes silence.
  uint8_t buffer[64];
  // A non-zero fill makes a callback that leaves the buffer untouched fail the check.
  std::memset(buffer, 0x55, sizeof(buffer));
  audio_device_callback(nullptr, buffer, sizeof(buffer));
  for (uint8_t b : buffer) ASSERT_EQ(b, 0);
}

}  // namespace

namespace {

TEST_F(AudioOutputTest, TraceReportsOwnershipAtClose) {
  setenv("GENESIS_AUDIO_BUFFER_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  const int opened = audio_open(223721);
  // The setting is taken at opening and still holds at close. It is removed before the assertion,
  // so a failed open cannot pass it on to later tests.
  unsetenv("GENESIS_AUDIO_BUFFER_TRACE");
  ASSERT_EQ(opened, 0);
  std::vector<int16_t> psg(3733, 800);
  audio_submit_frame(0, 1, nullptr, 0, psg.data(), 3733);
  audio_submit_frame(1, 1, nullptr, 0, psg.data(), 3733);
  // The reset clears the bridge's frame count and the real-time clock, yet the trace totals
  // survive it: the log at close still reports the two blocks as prepared.
  audio_reset_bridge();
  const AudioOutput& out = audio_output_state();
  SDL_LockAudioDevice(out.device);
  RabStats st;
  rab_stats(&out.bridge, &st);
  SDL_UnlockAudioDevice(out.device);
  EXPECT_EQ(st.frames_in, 0u);
  EXPECT_EQ(out.last_realtime_counter, 0u);
  audio_close();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[audio device] driver=dummy rate="), std::string::npos) << log;
  EXPECT_NE(log.find("[audio buffer ownership] prepared=2 fallback=0 prepare_us="), std::string::npos) << log;
  EXPECT_NE(log.find("[audio callback ownership] callbacks="), std::string::npos) << log;
}

}  // namespace
