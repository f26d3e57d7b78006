// The CPU composition of a captured frame equals the renderer's picture
// pixel for pixel, and it refuses jobs it cannot draw.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "video/hd_gpu.h"
#include "video/tests/hd_scenes.h"

using namespace vdp_test;

namespace {

// Capture is on before each test body and off again in TearDown, which gtest runs even after a
// fatal assertion, so no test leaves it on for the next.
class Compose : public ::testing::Test {
 protected:
  void SetUp() override { hd_capture_enable(1); }
  void TearDown() override { hd_capture_enable(0); }
};

TEST_F(Compose, EqualsTheRendererOnEveryScene) {
  for (HdScene& s : hd_scenes()) {
    SCOPED_TRACE(s.name);
    hd_capture_enable(1);  // the scene's vdp_init reset the capture
    uint32_t width = 0;
    std::vector<uint32_t> native = render_scene(s, &width);
    const HdFrameJob* job = hd_job_acquire();
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(job->width, width);
    ASSERT_EQ(job->lines, uint32_t(s.lines));
    // Each row gets three spare pixels filled with a marker. For width 320 the rows start at 0,
    // 323 and 646, which catches a composer that ignores the stride or writes past the width.
    std::vector<uint32_t> composed(size_t(width + 3) * job->lines, 0x12345678u);
    ASSERT_EQ(compose_captured_line(job, composed.data(), width + 3), 1);
    int mismatches = 0;
    for (uint32_t y = 0; y < job->lines; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        uint32_t want = native[size_t(y) * width + x], got = composed[size_t(y) * (width + 3) + x];
        // All mismatches are counted but only the first five are printed, so one wrong layer does
        // not flood the log.
        if (want != got && ++mismatches <= 5)
          ADD_FAILURE() << "x " << x << " y " << y << " want " << std::hex << want << " got " << got;
      }
      EXPECT_EQ(composed[size_t(y) * (width + 3) + width], 0x12345678u) << "beyond the width";
    }
    EXPECT_EQ(mismatches, 0);
    // The scenes draw shadow and highlight operators, with and without priority.
    uint32_t seen = 0;
    // Words of all lines are merged with OR, so a byte passes if it is nonzero anywhere in the
    // frame. Without this check the picture could match with no operators in it.
    for (uint32_t i = 0; i < job->lines * HD_OPERATOR_WORDS; ++i) seen |= job->operators[i];
    EXPECT_NE(seen & 0xFF, 0u);
    EXPECT_NE(seen & 0xFF00, 0u);
    EXPECT_NE(seen & 0xFF0000, 0u);
    hd_job_release(job);
  }
}

TEST_F(Compose, RefusesJobsItCannotDraw) {
  auto job = std::make_unique<HdFrameJob>();
  std::memset(job.get(), 0, sizeof(HdFrameJob));
  job->valid = 1;
  job->width = 4;
  job->lines = 1;
  // The base job is one line of four backdrop pixels with no spans. It must compose first,
  // otherwise the refusals below would prove nothing about the single field each case changes.
  job->line_records[0].words[HD_LINE_WIDTH] = 4;
  job->line_records[0].words[HD_LINE_ACTIVE_WIDTH] = 4;
  job->line_records[0].words[HD_LINE_BACKDROP] = 3;
  job->palettes[0][3] = 0xFF0000FFu;
  uint32_t out[8] = {};
  ASSERT_EQ(compose_captured_line(job.get(), out, 4), 1);
  EXPECT_EQ(out[3], 0xFF0000FFu);

  struct Case {
    const char* what;
    void (*change)(HdFrameJob*);
    uint32_t stride;
  } cases[] = {
      {"stride below the width", [](HdFrameJob*) {}, 3},
      {"not valid", [](HdFrameJob* j) { j->valid = 0; }, 4},
      {"width 0", [](HdFrameJob* j) { j->width = 0; }, 4},
      {"width 513", [](HdFrameJob* j) { j->width = 513; }, 600},
      {"481 lines", [](HdFrameJob* j) { j->lines = 481; }, 4},
      {"a line of another width", [](HdFrameJob* j) { j->line_records[0].words[HD_LINE_WIDTH] = 5; }, 4},
      {"palette beyond the table", [](HdFrameJob* j) { j->line_records[0].words[HD_LINE_PALETTE] = 1024; }, 4},
      {"operators beyond the array",
       [](HdFrameJob* j) { j->line_records[0].words[HD_LINE_OPERATORS] = 30720; }, 4},
      {"a span range beyond the spans", [](HdFrameJob* j) { j->line_records[0].words[HD_LINE_COUNT_B] = 1; }, 4},
      {"a span of 0 pixels", [](HdFrameJob* j) { j->span_count = 1; }, 4},
      {"a span past the line",
       [](HdFrameJob* j) {
         // The span covers x 2 to 4 and ends at 5, one past the width of 4. The line's own counts
         // stay 0, so the span must be checked although no line refers to it.
         j->span_count = 1;
         j->spans[0].x = 2;
         j->spans[0].count = 3;
       },
       4},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one change from reaching the next case and leaves the base job
    // intact for the checks after the loop.
    HdFrameJob* copy = static_cast<HdFrameJob*>(std::malloc(sizeof(HdFrameJob)));
    ASSERT_NE(copy, nullptr);
    std::memcpy(copy, job.get(), sizeof(HdFrameJob));
    c.change(copy);
    EXPECT_EQ(compose_captured_line(copy, out, c.stride), 0) << c.what;
    std::free(copy);
  }
  EXPECT_EQ(compose_captured_line(nullptr, out, 4), 0);
  job->lines = 0;
  EXPECT_EQ(compose_captured_line(job.get(), nullptr, 4), 1) << "no lines: nothing to write";
}

}  // namespace
