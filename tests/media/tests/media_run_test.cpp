// The program built by the synthetic media build, run headless: the main CPU
// boots the synthetic firmware, unpacks and starts the sub CPU's programs and
// loads and starts the Z80 driver; its picture shows five bars, each in its
// colour when its stage ran (grey when not), and the driver's FM note sounds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "images/media/media_table.h"
#include "run_program.h"
#include "tone_power.h"
#include "segacd/tests/disc_image_writer.h"
#include "video/hd_gpu_png.h"

namespace {

constexpr int kFrames = 120;

uint32_t get16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t get32(const uint8_t* p) { return get16(p) | get16(p + 2) << 16; }

struct ProgramOutput {
  TempPath dir{"run"};
  ProgramRun run;
  std::string path(const char* name) const { return dir.dir() + "/" + name; }
  ProgramOutput() {
    run = run_program({"--bios", MEDIA_SYNTHETIC_DIR "/firmware.bin", "--disc", MEDIA_SYNTHETIC_DIR "/disc.sgcdimg",
                       "--backup", path("game.brm"), "--headless", "--frames", std::to_string(kFrames), "--dump",
                       path("dump"), "--wav", path("out.wav")});
  }
};

class SyntheticMediaRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { run_ = new ProgramOutput(); }
  static void TearDownTestSuite() { delete run_; }
  static ProgramOutput* run_;
};
ProgramOutput* SyntheticMediaRun::run_ = nullptr;

TEST_F(SyntheticMediaRun, RunsEveryFrameWithoutAMissOrAFault) {
  ASSERT_EQ(run_->run.exit_code, 0) << run_->run.err;
  EXPECT_NE(run_->run.out.find("Sarvo frames=" + std::to_string(kFrames) + " "), std::string::npos) << run_->run.out;
}

TEST_F(SyntheticMediaRun, PictureShowsEveryStageRan) {
  const std::vector<uint8_t> bytes = read_bytes(run_->path("dump/frame.argb"));
  ASSERT_EQ(bytes.size(), 240u * 512u * 4u);
  std::vector<uint32_t> px(bytes.size() / 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = get32(&bytes[4 * i]);
  std::vector<uint32_t> picture;
  for (uint32_t y = 0; y < 224; ++y) picture.insert(picture.end(), px.begin() + y * 512, px.begin() + y * 512 + 320);
  EXPECT_TRUE(png_write_rgb(run_->path("frame.png"), picture.data(), 320, 224));
  // Bars of 64 pixels: the main program, the sub CPU, the unpacked programs,
  // the Z80 stub, the Z80 driver.
  const struct {
    const char* stage;
    bool r, g, b;
  } bars[] = {{"main CPU", true, false, false},
              {"sub CPU started", false, true, false},
              {"sub programs unpacked", false, false, true},
              {"Z80 stub", true, true, false},
              {"Z80 driver", true, true, true}};
  for (int y : {0, 111, 223})
    for (int k = 0; k < 5; ++k) {
      const uint32_t p = px[y * 512 + 64 * k + 32];
      const int r = p >> 16 & 0xFF, g = p >> 8 & 0xFF, b = p & 0xFF;
      const bool want[3] = {bars[k].r, bars[k].g, bars[k].b};
      const int got[3] = {r, g, b};
      for (int c = 0; c < 3; ++c)
        EXPECT_TRUE(want[c] ? got[c] > 200 : got[c] < 40)
            << bars[k].stage << " at row " << y << ": " << std::hex << p << " (grey 0x666666 means it failed)";
    }
  EXPECT_EQ(px[100 * 512 + 63], px[100 * 512 + 0]);
  EXPECT_NE(px[100 * 512 + 63], px[100 * 512 + 64]);
}

TEST_F(SyntheticMediaRun, TheZ80DriversNoteSounds) {
  const std::vector<uint8_t> wav = read_bytes(run_->path("out.wav"));
  ASSERT_GE(wav.size(), 44u);
  const double rate = get32(&wav[24]);
  const size_t samples = (wav.size() - 44) / 4;
  ASSERT_GT(samples, size_t(rate / 2));
  // The last half second, left channel.
  std::vector<double> left;
  for (size_t i = samples - size_t(rate / 2); i < samples; ++i)
    left.push_back(static_cast<int16_t>(get16(&wav[44 + 4 * i])));
  // The note at F-number 0x43B, block 5: about 880 Hz.
  const double note = tone_power(left, rate, 880.3), off = tone_power(left, rate, 620.0);
  EXPECT_GT(note, 100.0 * off) << note << " " << off;
}

TEST(SyntheticMediaBuild, ReportListsEveryImageOfTheTable) {
  media::Table table;
  std::string error;
  ASSERT_TRUE(media::load_table(MEDIA_TABLE, &table, &error)) << error;
  const std::string report = read_text_file(MEDIA_OUTPUT_DIR "/media_report.txt");
  ASSERT_FALSE(report.empty());
  for (const media::ImageBlock& b : table.images)
    EXPECT_NE(report.find(b.name + " "), std::string::npos) << b.name << " is not in the report";
}

}  // namespace
