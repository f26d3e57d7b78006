// The whole program, headless, on the test build: the console program draws
// its colour bars, plays its tones and reads the pad; the test reads back the
// dump folder, the WAV capture and every log the run wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "video/hd_gpu_png.h"
#include "run_program.h"
#include "tone_power.h"
#include "segacd/tests/disc_image_writer.h"

namespace {

// Two complete runs of the program, one without input and one with pad presses, are made once
// before the first test and shared by the tests as finished output. A run's constructor starts the
// program with its logs pointed into its own folder, and the tests then decode those files and
// check them against fixed values and against each other, above all the last log record against
// the final dump. Fixed offsets are used throughout, so a test asserts a file's size before
// indexing deep into it. The windowed test starts runs of its own and compares their picture with
// the plain run's.
constexpr uint64_t kFrames = 300;
// This start value differs from the standard 64-bit FNV offset basis, so a stock FNV-1a routine
// would not reproduce the hashes stored in the motion log.
constexpr uint64_t kBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kPrime = 0x100000001B3ull;

// Little-endian whatever the host: bytes 40 01 give 0x0140 = 320. Nothing checks the length, so
// the caller must know that the bytes are there.
uint32_t get16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t get32(const uint8_t* p) { return get16(p) | get16(p + 2) << 16; }
uint64_t get64(const uint8_t* p) { return get32(p) | uint64_t(get32(p + 4)) << 32; }

// Xors before it multiplies, modulo 2^64. The hash so far comes in as h, so pieces can be chained:
// hashing rows one after another gives the same value as hashing them as one block.
uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kPrime;
  return h;
}

struct Rgb {
  int r, g, b;
};
Rgb rgb(uint32_t p) { return {int(p >> 16 & 0xFF), int(p >> 8 & 0xFF), int(p & 0xFF)}; }

// One run of the program with every log on, in its own folder.
struct LoggedRun {
  TempPath dir{"run"};
  ProgramRun run;
  std::string path(const char* name) const { return dir.dir() + "/" + name; }
  std::vector<uint8_t> file(const char* name) const { return read_bytes(path(name)); }

  // The folder member is initialised before this body runs, so path() can already be used for the
  // arguments. The extra options go after the common ones.
  explicit LoggedRun(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--bios", E2E_FIRMWARE, "--disc", E2E_DISC, "--backup", path("game.brm"),
                                     "--headless", "--frames", std::to_string(kFrames), "--dump", path("dump"),
                                     "--wav", path("out.wav"), "--motion-log", path("motion.bin")};
    args.insert(args.end(), extra.begin(), extra.end());
    // These logs are switched on by environment variables, not by options. The snapshot interval
    // of 100 fits into 300 frames three times, which gives the three picture files the motion log
    // test opens.
    run = run_program(args, {"SARVO_RAMLOG=" + path("ram.bin"), "SARVO_SUBRAMLOG=" + path("subram.bin"),
                             "SARVO_RAMDIFF=" + path("ramdiff.bin"), "SARVO_CD_LOG=" + path("cd.csv"),
                             "SARVO_TIMING_LOG=" + path("timing.txt"), "SARVO_MOTION_SNAP_EVERY=100"});
  }

  // The dumped picture: 240 rows of 512 ARGB pixels.
  std::vector<uint32_t> picture() const {
    const std::vector<uint8_t> bytes = file("dump/frame.argb");
    std::vector<uint32_t> px(bytes.size() / 4);
    // Read as a little-endian word, each pixel becomes 0xAARRGGBB, the layout rgb() takes apart;
    // on disk the order is blue, green, red, alpha.
    for (size_t i = 0; i < px.size(); ++i) px[i] = get32(&bytes[4 * i]);
    return px;
  }
};

class EndToEnd : public ::testing::Test {
 protected:
  // googletest calls this once for the whole suite, so the tests share two runs instead of
  // starting the program again for each. Exit codes are not looked at here; the statistics test
  // asserts them.
  static void SetUpTestSuite() {
    plain_ = new LoggedRun({});
    // The 0x10 press has to be in force still at frame 300, because the picture test looks for its
    // yellow bar in the dump made at the end.
    pressed_ = new LoggedRun({"--pad", "100:1000:0x10", "--pad", "5:3:0x800"});
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete pressed_;
  }
  static LoggedRun* plain_;
  static LoggedRun* pressed_;
};
LoggedRun* EndToEnd::plain_ = nullptr;
LoggedRun* EndToEnd::pressed_ = nullptr;

TEST_F(EndToEnd, RunsAllFramesAndPrintsItsStatistics) {
  for (const LoggedRun* r : {plain_, pressed_}) {
    ASSERT_EQ(r->run.exit_code, 0) << r->run.err;
    EXPECT_NE(r->run.out.find("Sarvo frames=300 "), std::string::npos) << r->run.out;
    // Only the labels are searched for; the numbers printed after them are left open.
    for (const char* line : {"BIOS table services completed=", "Catalog lookup hits=", "Audio events=",
                             "Audio intervals delivered="})
      EXPECT_NE(r->run.out.find(line), std::string::npos) << line;
  }
}

TEST_F(EndToEnd, PictureShowsTheBarsAndFollowsThePad) {
  const std::vector<uint32_t> plain = plain_->picture(), pressed = pressed_->picture();
  ASSERT_EQ(plain.size(), 240u * 512u);
  ASSERT_EQ(pressed.size(), 240u * 512u);
  auto save = [](const LoggedRun* run, const std::vector<uint32_t>& rows) {
    std::vector<uint32_t> picture;
    // Cuts the visible 320 x 224 corner out of the dump's 512 x 240 pixels. The size assertions
    // above must come first, or these iterators could run past the end.
    for (uint32_t y = 0; y < 224; ++y)
      picture.insert(picture.end(), rows.begin() + y * 512, rows.begin() + y * 512 + 320);
    EXPECT_TRUE(png_write_rgb(run->path("frame_300.png"), picture.data(), 320, 224));
  };
  save(plain_, plain);
  save(pressed_, pressed);
  // Bars of 80 pixels: red (yellow while B is held), green, blue, white.
  for (int y : {0, 100, 223}) {
    // Samples lie well inside each bar, away from the edges at 80, 160 and 240. Thresholds are
    // used here, so the test does not depend on the exact level a full colour is turned into.
    const Rgb bar0 = rgb(plain[y * 512 + 40]), bar1 = rgb(plain[y * 512 + 120]);
    const Rgb bar2 = rgb(plain[y * 512 + 200]), bar3 = rgb(plain[y * 512 + 300]);
    EXPECT_TRUE(bar0.r > 200 && bar0.g < 40 && bar0.b < 40) << y;
    EXPECT_TRUE(bar1.g > 200 && bar1.r < 40 && bar1.b < 40) << y;
    EXPECT_TRUE(bar2.b > 200 && bar2.r < 40 && bar2.g < 40) << y;
    EXPECT_TRUE(bar3.r > 200 && bar3.g > 200 && bar3.b > 200) << y;
    const Rgb held = rgb(pressed[y * 512 + 40]);
    EXPECT_TRUE(held.r > 200 && held.g > 200 && held.b < 40) << y;
    // Only the first bar changes with the pad.
    for (int x = 80; x < 320; x += 7) EXPECT_EQ(plain[y * 512 + x], pressed[y * 512 + x]);
  }
  // Bar edges fall on the cell columns.
  EXPECT_NE(plain[100 * 512 + 79], plain[100 * 512 + 80]);
  // First and last pixel of the second bar: with the check before it, this pins the bar's left
  // edge to exactly x = 80.
  EXPECT_EQ(plain[100 * 512 + 80], plain[100 * 512 + 159]);
}

TEST_F(EndToEnd, WavHoldsThePsgToneAndTheFmNote) {
  const std::vector<uint8_t> wav = plain_->file("out.wav");
  ASSERT_GE(wav.size(), 44u);
  ASSERT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
  ASSERT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(get16(&wav[20]), 1u);  // PCM
  EXPECT_EQ(get16(&wav[22]), 2u);  // stereo
  EXPECT_EQ(get16(&wav[34]), 16u);
  const double rate = get32(&wav[24]);
  const uint32_t data_bytes = get32(&wav[40]);
  ASSERT_EQ(std::memcmp(&wav[36], "data", 4), 0);
  // The data chunk must end the file exactly. A length field that was never filled in, or bytes
  // after the samples, would fail here.
  ASSERT_EQ(wav.size(), 44u + data_bytes);
  // About five seconds of sound for 300 frames (one frame is held back).
  const double seconds = data_bytes / 4.0 / rate;
  // 300 / 59.92 is about 5.007 seconds. The tolerance of 0.1 s is about six frames, so the one
  // held back fits in easily.
  EXPECT_NEAR(seconds, kFrames / 59.92, 0.1);

  // One second from the middle of the run, left channel.
  std::vector<double> left;
  // Counts stereo sample frames of 4 bytes, left channel first. At a rate of 48,000 the window
  // would be frames 96,000 to 143,999, which is the third second of about five.
  const size_t first = static_cast<size_t>(rate * 2);
  for (size_t i = first; i < first + static_cast<size_t>(rate); ++i)
    left.push_back(static_cast<int16_t>(get16(&wav[44 + 4 * i])));
  // The PSG square wave at 3,579,545 / (32 x 254) = 440.4 Hz and the FM note
  // at F-number 0x43B, block 5: 0x43B x 53,267 x 16 / 2^20 = 880.2 Hz (a
  // frequency the square wave's odd harmonics leave free). Each is the
  // loudest frequency around it and stands well above the quiet band between.
  const auto peak = [&](double from, double to) {
    // With one second of samples, tones about 1 Hz apart can be told from each other, so steps of
    // 0.5 Hz do not jump over a peak. In silence nothing exceeds 0 and the frequency stays 0,
    // which fails the checks below.
    double best = 0, best_hz = 0;
    for (double hz = from; hz <= to; hz += 0.5) {
      const double p = tone_power(left, rate, hz);
      if (p > best) best = p, best_hz = hz;
    }
    return std::pair<double, double>(best_hz, best);
  };
  // Neither band contains the other tone, and the square wave's third harmonic, near 1,321 Hz,
  // lies above both.
  const auto [psg_hz, psg_power] = peak(300, 600);
  const auto [fm_hz, fm_power] = peak(750, 1000);
  EXPECT_NEAR(psg_hz, 440.4, 1.0);
  EXPECT_NEAR(fm_hz, 880.2, 1.0);
  // The reference comes from the same samples, so the factor of 100 holds whatever the output
  // volume is.
  const double quiet = tone_power(left, rate, 660.0);
  EXPECT_GT(psg_power, 100.0 * quiet);
  EXPECT_GT(fm_power, 100.0 * quiet);
}

TEST_F(EndToEnd, DumpFolderHoldsTheTenFiles) {
  const struct {
    const char* name;
    size_t size;
  } files[] = {{"main-ram.bin", 65536}, {"sub-prg.bin", 524288}, {"word-ram.bin", 262144},
               {"backup-ram.bin", 8192}, {"z80-ram.bin", 8192},  {"vram.bin", 65536},
               {"vdp-registers.bin", 24}, {"cram9.be16", 128},    {"vsram.be16", 80},
               {"frame.argb", 491520}};
  // The sizes follow from the contents: the picture is 240 x 512 x 4 = 491,520 bytes, and the
  // colour memory is 64 entries of two bytes.
  for (const auto& f : files) EXPECT_EQ(plain_->file((std::string("dump/") + f.name).c_str()).size(), f.size) << f.name;
  const std::vector<uint8_t> regs = plain_->file("dump/vdp-registers.bin");
  EXPECT_EQ(regs[1], 0x44);
  EXPECT_EQ(regs[2], 0x30);
  EXPECT_EQ(regs[12], 0x81);
  const std::vector<uint8_t> cram = plain_->file("dump/cram9.be16");
  EXPECT_EQ(cram[2] << 8 | cram[3], 0x000E);  // entry 1, high byte first
  // Entry 4, at bytes 8 and 9. Red is in the lowest of the three digits, so 0x000E is full red and
  // 0x0EEE is white.
  EXPECT_EQ(cram[8] << 8 | cram[9], 0x0EEE);
}

TEST_F(EndToEnd, MotionLogRecordsEveryFrame) {
  const std::vector<uint8_t> log = plain_->file("motion.bin");
  ASSERT_GE(log.size(), 16u);
  EXPECT_EQ(std::memcmp(log.data(), "SARMOT1\0", 8), 0);
  EXPECT_EQ(get16(&log[8]), 1792u);
  EXPECT_EQ(log[10], 0);
  EXPECT_EQ(log[11], 0);
  EXPECT_EQ(get32(&log[12]), 0u);
  // 16 + 300 x 1,792 = 537,616 bytes. This has to be an assertion, since the loop and the
  // last-record checks index on the strength of it.
  ASSERT_EQ(log.size(), 16u + kFrames * 1792u);
  for (uint64_t i = 0; i < kFrames; ++i) {
    const uint8_t* r = &log[16 + i * 1792];
    // Frame numbers start at 1 while records are indexed from 0, so record 0 belongs to frame 1.
    ASSERT_EQ(get32(r), i + 1);
    EXPECT_EQ(get16(r + 4), 320u);
    EXPECT_EQ(get16(r + 6), 224u);
  }
  // The last record against the dump of the same frame.
  const uint8_t* last = &log[16 + (kFrames - 1) * 1792];
  const std::vector<uint8_t> regs = plain_->file("dump/vdp-registers.bin");
  const std::vector<uint8_t> vram = plain_->file("dump/vram.bin");
  const std::vector<uint8_t> cram = plain_->file("dump/cram9.be16");
  const std::vector<uint8_t> frame = plain_->file("dump/frame.argb");
  // The compared fields of a record are the registers at 8, two pieces of video memory at 112 and
  // 1,008, the colours at 1,648 and two hashes at 1,776 and 1,784, which end it at 1,792. Bytes 32
  // to 111 are not compared here.
  EXPECT_EQ(std::memcmp(last + 8, regs.data(), 24), 0);
  EXPECT_EQ(std::memcmp(last + 112, &vram[0xFC00], 896), 0);
  EXPECT_EQ(std::memcmp(last + 1008, &vram[0xF800], 640), 0);
  // The log stores colours low byte first and the dump high byte first, so a plain memcmp would
  // fail: 0x000E is 0E 00 in the log and 00 0E in the dump.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(get16(last + 1648 + 2 * i), uint32_t(cram[2 * i] << 8 | cram[2 * i + 1]));
  uint64_t picture = kBasis;
  // A dumped row takes 2,048 bytes, but only its first 1,280, the 320 visible pixels, go into the
  // hash, and only 224 of the 240 rows.
  for (int y = 0; y < 224; ++y) picture = fnv(picture, &frame[y * 2048], 320 * 4);
  EXPECT_EQ(get64(last + 1776), picture);
  EXPECT_EQ(get64(last + 1784), fnv(kBasis, vram.data(), vram.size()));

  // Snapshots every 100 frames, named with six digits.
  for (const char* name : {"motion.bin-000100.ppm", "motion.bin-000200.ppm", "motion.bin-000300.ppm"}) {
    const std::vector<uint8_t> ppm = plain_->file(name);
    const std::string head = "P6\n320 224\n255\n";
    ASSERT_EQ(ppm.size(), head.size() + 320u * 224u * 3u) << name;
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + head.size()), head);
    // Pixel (40, 100) of the final picture, inside the red bar. Its red value can stand for all
    // three snapshots because this run has no pad input to change the bar.
    const uint32_t p = get32(&frame[100 * 2048 + 40 * 4]);
    EXPECT_EQ(ppm[head.size() + (100 * 320 + 40) * 3], p >> 16 & 0xFF);
  }
}

TEST_F(EndToEnd, RamLogsRecordEveryFrame) {
  const std::vector<uint8_t> main_ram = plain_->file("dump/main-ram.bin");
  const std::vector<uint8_t> prg = plain_->file("dump/sub-prg.bin");

  const std::vector<uint8_t> ram = plain_->file("ram.bin");
  // A record is 8 bytes of header and 0x1A00 = 6,656 bytes of memory, 6,664 in all. The logged
  // range starts at 0xE600 and so reaches exactly to the end of the 64 KB.
  ASSERT_EQ(ram.size(), 16u + kFrames * 6664u);
  EXPECT_EQ(std::memcmp(ram.data(), "SARRAM1\0", 8), 0);
  EXPECT_EQ(get32(&ram[8]), 0xE600u);
  EXPECT_EQ(get32(&ram[12]), 0x1A00u);
  for (uint64_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(get32(&ram[16 + i * 6664]), i + 1);
    EXPECT_EQ(get16(&ram[16 + i * 6664 + 4]), 320u);
  }
  EXPECT_EQ(std::memcmp(&ram[16 + (kFrames - 1) * 6664 + 8], &main_ram[0xE600], 0x1A00), 0);

  const std::vector<uint8_t> sub = plain_->file("subram.bin");
  // Unlike the other log, this one has no file header: each record carries its own mark, with 16
  // bytes in front of 8,192 bytes of memory.
  ASSERT_EQ(sub.size(), kFrames * 8208u);
  for (uint64_t i = 0; i < kFrames; ++i) {
    const uint8_t* r = &sub[i * 8208];
    ASSERT_EQ(std::memcmp(r, "SSR1", 4), 0);
    EXPECT_EQ(get32(r + 4), i + 1);
    EXPECT_EQ(get32(r + 8), 0u);  // never a battle screen
    EXPECT_EQ(get16(r + 12), 0u);
    EXPECT_EQ(get16(r + 14), 0u);
  }
  EXPECT_EQ(std::memcmp(&sub[(kFrames - 1) * 8208 + 16], &prg[0x2E000], 8192), 0);

  const std::vector<uint8_t> diff = plain_->file("ramdiff.bin");
  size_t at = 0;
  for (uint64_t i = 0; i < kFrames; ++i) {
    // Records vary in length, so the position is only known by walking them in order. The 20
    // header bytes must be inside the file before any of them is read.
    ASSERT_LE(at + 20, diff.size());
    ASSERT_EQ(std::memcmp(&diff[at], "SRD1", 4), 0);
    EXPECT_EQ(get32(&diff[at + 4]), i + 1);
    const uint32_t n = get32(&diff[at + 16]);
    // The count at offset 16 gives the number of 5-byte entries: with n = 2 the next record starts
    // 30 bytes on. Widening n first keeps the product from wrapping at 32 bits.
    at += 20 + 5 * size_t(n);
  }
  // Ending exactly at the file size shows that the last record is complete and nothing follows it.
  EXPECT_EQ(at, diff.size());
}

TEST_F(EndToEnd, TextLogsHaveOneLinePerFrame) {
  const std::string cd = read_text_file(plain_->path("cd.csv"));
  std::vector<std::string> lines;
  // Only text closed by a newline counts as a line, so a last line cut short is dropped and the
  // count below fails.
  for (size_t p = 0, e; (e = cd.find('\n', p)) != std::string::npos; p = e + 1) lines.push_back(cd.substr(p, e - p));
  ASSERT_EQ(lines.size(), kFrames + 1);
  EXPECT_EQ(lines[0], "frame,status,lba,seeking,data_sectors,cdda_sectors,pic_changed,width");
  for (uint64_t i = 1; i <= kFrames; ++i) {
    unsigned long long frame = 0, data = 0, audio = 0;
    unsigned status = 0, width = 0;
    int lba = 0, seeking = 0, changed = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%llu,%u,%d,%d,%llu,%llu,%d,%u", &frame, &status, &lba, &seeking, &data,
                          &audio, &changed, &width),
              8)
        << lines[i];
    EXPECT_EQ(frame, i);
    EXPECT_EQ(width, 320u);
    if (i == 1) {
      EXPECT_EQ(changed, 1);
    }
  }
  // The picture settles: the last frames repeat their signature.
  EXPECT_EQ(lines.back().substr(lines.back().size() - 6), ",0,320");

  const std::string timing = read_text_file(plain_->path("timing.txt"));
  uint64_t audio_lines = 0;
  for (size_t p = 0, e; (e = timing.find('\n', p)) != std::string::npos; p = e + 1) {
    unsigned long long frame = 0, us = 0;
    ASSERT_EQ(std::sscanf(timing.c_str() + p, "A %llu %llu", &frame, &us), 2);
    // The counter doubles as the expected frame number, so a gap, a repeat or a wrong order fails.
    // The time itself is only parsed, not judged.
    EXPECT_EQ(frame, ++audio_lines);
  }
  EXPECT_EQ(audio_lines, kFrames);
}

// A windowed run on SDL's offscreen display: frames on the worker thread
// (the shown picture is the copy of the previous frame) and on the main
// thread give the same machine picture as the headless run. The display
// driver's own libraries keep allocations until exit, so leak reports are
// off for these runs (the headless runs keep them).
TEST_F(EndToEnd, WindowedRunOnAnOffscreenDisplay) {
  const std::string worker_line = "[SARVO-PRESENT] game frames run on a worker thread\n";
  for (const char* game_thread : {"1", "0"}) {
    SCOPED_TRACE(game_thread);
    // Settings and backup files go into a new folder for each round, so the second round cannot
    // pick up what the first one left.
    TempPath dir("w");
    const ProgramRun run = run_program(
        {"--bios", E2E_FIRMWARE, "--disc", E2E_DISC, "--backup", dir.dir() + "/b.brm", "--settings",
         dir.dir() + "/s.ini", "--frames", "30", "--dump", dir.dir() + "/dump"},
        {"SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy", "SNG_TEST_HIDDEN=1", "ASAN_OPTIONS=detect_leaks=0",
         std::string("SARVO_GAME_THREAD=") + game_thread});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("Sarvo frames=30 "), std::string::npos);
    // Checks both directions: the line must be there with the setting 1 and must be absent with 0.
    EXPECT_EQ(run.err.find(worker_line) != std::string::npos, game_thread[0] == '1') << run.err;
    const std::vector<uint8_t> frame = read_bytes(dir.dir() + "/dump/frame.argb");
    // This run stops at frame 30 and the plain one at 300. They can match byte for byte only
    // because the picture stands still without pad input.
    EXPECT_EQ(frame, plain_->file("dump/frame.argb"));
  }
}

}  // namespace
