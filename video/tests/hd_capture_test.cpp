// Scene capture: span merging, pattern and palette de-duplication, the
// overflow rules that drop a frame, publishing, and the three slots handed
// between the producer and a reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "video/hd_capture.h"
#include "video/tests/vdp_harness.h"

using namespace vdp_test;

namespace {

// Drives the producer calls directly, the way the renderer and the machine do.
class Capture : public ::testing::Test {
 public:
  Harness h;  // 224 output lines
  // One opaque colour in all 256 entries, so lines that pass this palette unchanged have equal
  // palettes.
  std::vector<uint32_t> palette = std::vector<uint32_t>(256, 0xFF102030u);

  // The harness h is built with the fixture, before SetUp runs. Its vdp_init resets the capture,
  // so enabling has to come after it.
  void SetUp() override { hd_capture_enable(1); }
  void TearDown() override { hd_capture_enable(0); }

  // Margin 0, the whole width active, background and fill both index 5, display on,
  // shadow/highlight off. The width must stay the same for all lines of a frame, or the frame is
  // dropped.
  void begin(int line, uint32_t width = 320) {
    hd_capture_begin_line(h.vdp, line, width, 0, width, 5, 5, 1, 0);
  }
  // Line l with its spans and palette.
  void line(int l, const std::function<void()>& spans = {}, uint32_t width = 320) {
    // The order matters: spans count only between begin and end, and a palette that arrives before
    // hd_capture_end_line is ignored, which would leave the line incomplete.
    begin(l, width);
    if (spans) spans();
    hd_capture_end_line();
    hd_capture_palette_line(l, palette.data(), 256);
  }
  void frame(const std::function<void(int)>& spans = {}, int lines = 224) {
    // An empty function is passed on as an empty one. Wrapped in the lambda it would test as true
    // in line(), and calling it would throw std::bad_function_call.
    for (int l = 0; l < lines; ++l) line(l, spans ? [&] { spans(l); } : std::function<void()>());
  }
  // A plane pixel (list 0 unless given) of pattern row `row`.
  static void pixel(uint32_t x, uint32_t row, uint32_t column, uint32_t list = 0,
                    uint32_t colour_base = 16, uint32_t priority = 0, uint32_t flip = 0) {
    hd_capture_add_span(list, x, 1, row, column, flip, colour_base, priority, 255);
  }
  // A line record keeps a first index and a count for each list, two words apart from one list to
  // the next. The first index counts from the start of the whole frame's spans. The returned
  // pointer points into the job, so use it before releasing the job.
  static const HdSpan* list_spans(const HdFrameJob* job, int l, int list, uint32_t* count) {
    const uint32_t* w = job->line_records[l].words;
    *count = w[HD_LINE_COUNT_A + 2 * list];
    return &job->spans[w[HD_LINE_FIRST_A + 2 * list]];
  }
};

// Fixes the bit layout of a span as four 32-bit words. With the values set here word 2 is 3 +
// 0x500 + 0x10000 = 0x10503, and word 3 is 0x30 + 0x100 + 0xA50000 = 0xA50130. Reordering or
// resizing a field of HdSpan shows up here.
TEST_F(Capture, SpansPackAsFourWords) {
  HdSpan s{};
  s.x = 7;
  s.pattern = 9;
  s.count = 3;
  s.first_column = 5;
  s.flip = 1;
  s.colour_base = 0x30;
  s.priority = 1;
  s.mask = 0xA5;
  uint32_t w[4];
  std::memcpy(w, &s, sizeof w);
  EXPECT_EQ(w[0], 7u);
  EXPECT_EQ(w[1], 9u);
  EXPECT_EQ(w[2], 3u | 5u << 8 | 1u << 16);
  EXPECT_EQ(w[3], 0x30u | 1u << 8 | 0xA5u << 16);
}

// A pixel extends the previous span only if it follows it both on the line and in the pattern row,
// with the same row, palette, priority and flip. Each case changes one of these, or the length,
// against a first pixel at x 10, column 2.
TEST_F(Capture, AdjacentPlanePixelsMergeIntoSpans) {
  struct Case {
    const char* what;
    std::function<void()> second;  // after pixel(10, 0x12345678, column 2)
    // Expected span count of list 0 alone. A pixel sent to the other plane therefore leaves one
    // span of one pixel here.
    uint32_t spans;
    uint32_t first_count;
  } cases[] = {
      {"next column of the same row", [] { pixel(11, 0x12345678, 3); }, 1, 2},
      {"another tile", [] { pixel(11, 0x11111111, 3); }, 2, 1},
      {"same row, column not following", [] { pixel(11, 0x12345678, 4); }, 2, 1},
      {"a gap on the line", [] { pixel(12, 0x12345678, 3); }, 2, 1},
      {"another palette", [] { pixel(11, 0x12345678, 3, 0, 32); }, 2, 1},
      {"another priority", [] { pixel(11, 0x12345678, 3, 0, 16, 1); }, 2, 1},
      {"flipped", [] { pixel(11, 0x12345678, 3, 0, 16, 0, 1); }, 2, 1},
      {"the other plane", [] { pixel(11, 0x12345678, 3, 1); }, 1, 1},
      {"a run of 6 to 8 pixels",
       [] { hd_capture_add_span(0, 11, 5, 0x12345678, 3, 0, 16, 0, 255); }, 1, 6},
      {"beyond 8 pixels",
       [] {
         // Columns 3 to 7 follow column 2, so the first span grows to 1 + 5 = 6 pixels and covers
         // x 10 to 15.
         hd_capture_add_span(0, 11, 5, 0x12345678, 3, 0, 16, 0, 255);
         // The span so far ends at column 7, the last of the row. Column 0 does not follow it, so
         // x 16 opens a second span although the row value is the same.
         pixel(16, 0x12345678, 0);
       },
       2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frame([&](int) {
      pixel(10, 0x12345678, 2);
      c.second();
    });
    const HdFrameJob* job = hd_job_acquire();
    ASSERT_NE(job, nullptr);
    uint32_t n = 0;
    const HdSpan* s = list_spans(job, 3, 0, &n);
    EXPECT_EQ(n, c.spans);
    EXPECT_EQ(s[0].count, c.first_count);
    EXPECT_EQ(s[0].x, 10u);
    EXPECT_EQ(s[0].first_column, 2u);
    // A span holds an index into pattern_rows, not the row's pixels.
    EXPECT_EQ(job->pattern_rows[s[0].pattern], 0x12345678u);
    hd_job_release(job);
  }
}

// Sprite spans go in at x 40, 8 and 12 and come out as 8, 12 and 40. The first of the two
// neighbours covers x 8 to 11 and the next starts at 12 with the same row, palette and flip, yet
// they stay two spans, each with its own mask.
TEST_F(Capture, SpriteSpansStaySeparateAndSortByX) {
  frame([](int) {
    hd_capture_add_span(2, 40, 8, 0x11111111, 0, 0, 48, 1, 0x0F);
    hd_capture_add_span(2, 8, 4, 0x22222222, 4, 1, 32, 0, 0x03);
    hd_capture_add_span(2, 12, 4, 0x22222222, 0, 1, 32, 0, 0x0C);  // adjacent: not merged
    hd_capture_add_span(2, 20, 2, 0x33333333, 0, 0, 0, 0, 0);      // nothing drawn: ignored
  });
  const HdFrameJob* job = hd_job_acquire();
  ASSERT_NE(job, nullptr);
  uint32_t n = 0;
  const HdSpan* s = list_spans(job, 0, 2, &n);
  // Four spans were added. The one with mask 0 is not stored.
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(s[0].x, 8u);
  EXPECT_EQ(s[1].x, 12u);
  EXPECT_EQ(s[2].x, 40u);
  EXPECT_EQ(s[0].mask, 0x03u);
  EXPECT_EQ(s[0].flip, 1u);
  EXPECT_EQ(s[2].priority, 1u);
  EXPECT_EQ(s[2].colour_base, 48u);
  hd_job_release(job);
}

TEST_F(Capture, LineRecordAndOperators) {
  // Background and fill differ (0x21 and 0x22), and shadow/highlight is on, so a swap of these
  // arguments changes the record.
  hd_capture_begin_line(h.vdp, 0, 256, 0, 256, 0x21, 0x22, 1, 1);
  hd_capture_line_params(0, 77, 511);
  pixel(0, 0x10000000, 0);
  pixel(0, 0x20000000, 0, 1);
  hd_capture_pixel_flags(9, 0, 1);    // shadow operator with priority
  hd_capture_pixel_flags(10, 1, 0);   // highlight operator
  hd_capture_pixel_flags(300, 1, 0);  // beyond the line: ignored
  hd_capture_end_line();
  hd_capture_palette_line(0, palette.data(), 256);
  // The remaining lines repeat width 256, because a change of width within a frame drops it.
  for (int l = 1; l < 224; ++l) line(l, {}, 256);
  const HdFrameJob* job = hd_job_acquire();
  ASSERT_NE(job, nullptr);
  const uint32_t* w = job->line_records[0].words;
  // Words 10 to 15 are the first index and count of the three lists: 0,1 for plane A, 1,1 for
  // plane B and 2,0 for the sprites, which have none. Word 9 is compared with itself, so its value
  // is left open here.
  const uint32_t want[20] = {256, 0, 256, 0x21, 0x22, 1, 0, 77, 511, w[9], 0, 1, 1, 1, 2, 0, 0, 1, 0, 0};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(w[i], want[i]) << "word " << i;
  EXPECT_EQ(job->line_records[5].words[HD_LINE_OPERATORS], 5u * 64);
  // One word covers 8 pixels: shadow in bits 0-7, highlight in bits 8-15, priority in bits 16-23.
  // Pixel 9 is word 9 / 8 = 1, bit 1, which sets bits 1 and 17. Pixel 10 is bit 2 of the same
  // word, and as a highlight it sets bit 8 + 2 = 10.
  EXPECT_EQ(job->operators[1], (1u << 1) | (1u << 17) | (1u << 10));
  EXPECT_EQ(job->width, 256u);
  EXPECT_EQ(job->lines, 224u);
  EXPECT_EQ(job->lines_done, 224u);
  hd_job_release(job);
}

TEST_F(Capture, PatternRowsAreListedOncePerFrame) {
  auto spans = [](int l) {
    pixel(0, 0xABCDEF01, 0);                  // on every line
    pixel(8, 0x01000000u + uint32_t(l), 0);   // one per line
  };
  frame(spans);
  const HdFrameJob* job = hd_job_acquire();
  ASSERT_NE(job, nullptr);
  // The frame has 448 spans but 225 different rows: the shared one, and one for each line.
  EXPECT_EQ(job->new_pattern_count, 1u + 224u);
  uint32_t shared = job->spans[0].pattern;
  EXPECT_EQ(job->pattern_rows[shared], 0xABCDEF01u);
  for (int l = 0; l < 224; ++l) EXPECT_EQ(job->spans[job->line_records[l].words[HD_LINE_FIRST_A]].pattern, shared);
  hd_job_release(job);

  frame(spans);  // the next frame lists it again, under the same index
  job = hd_job_acquire();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->new_pattern_count, 1u + 224u);
  EXPECT_EQ(job->spans[0].pattern, shared);
  EXPECT_EQ(job->new_patterns[0], shared);
  hd_job_release(job);
}

TEST_F(Capture, PalettesAreSharedAndPadded) {
  // Lines 0-99 one palette, lines 100-223 each their own; 16 given colours.
  for (int l = 0; l < 224; ++l) {
    begin(l);
    hd_capture_end_line();
    std::vector<uint32_t> colours(16, 0xFF000000u | uint32_t(l >= 100 ? l : 0));
    hd_capture_palette_line(l, colours.data(), 16);
  }
  const HdFrameJob* job = hd_job_acquire();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->new_palette_count, 1u + 124u);
  const uint32_t first = job->line_records[0].words[HD_LINE_PALETTE];
  EXPECT_EQ(job->line_records[99].words[HD_LINE_PALETTE], first);
  EXPECT_NE(job->line_records[100].words[HD_LINE_PALETTE], first);
  const uint32_t* p = job->palettes[job->line_records[150].words[HD_LINE_PALETTE]];
  EXPECT_EQ(p[15], 0xFF000000u | 150u);
  // Entries past the 16 given ones are filled with opaque black.
  EXPECT_EQ(p[16], 0xFF000000u);
  EXPECT_EQ(p[255], 0xFF000000u);
  hd_job_release(job);
}

// Many frames of distinct palettes recycle the table's entries, delete and
// rebuild hash slots; every published line must still find its own colours.
TEST_F(Capture, PaletteEntriesAreReusedAcrossFrames) {
  for (uint32_t f = 0; f < 12; ++f) {
    for (int l = 0; l < 224; ++l) {
      begin(l);
      hd_capture_end_line();
      // The frame number sits above bit 16 and the line number below it, so all 12 x 224 = 2,688
      // palettes differ and none can be found again from an earlier frame.
      std::vector<uint32_t> colours(256, f << 16 | uint32_t(l));
      hd_capture_palette_line(l, colours.data(), 256);
    }
    const HdFrameJob* job = hd_job_acquire();
    ASSERT_NE(job, nullptr) << f;
    ASSERT_EQ(job->new_palette_count, 224u);
    for (int l = 0; l < 224; ++l) {
      const uint32_t* p = job->palettes[job->line_records[l].words[HD_LINE_PALETTE]];
      ASSERT_EQ(p[0], f << 16 | uint32_t(l)) << "frame " << f << " line " << l;
      ASSERT_EQ(p[255], f << 16 | uint32_t(l));
    }
    hd_job_release(job);
  }
}

TEST_F(Capture, FrameIsPublishedOnlyWhenEveryLineHasSpansAndPalette) {
  for (int l = 0; l < 223; ++l) line(l);
  EXPECT_EQ(hd_job_acquire(), nullptr);
  begin(223);
  hd_capture_end_line();
  EXPECT_EQ(hd_job_acquire(), nullptr) << "line 223 has no palette yet";
  // This palette completes the last open line, and the call itself publishes the frame.
  hd_capture_palette_line(223, palette.data(), 256);
  const HdFrameJob* job = hd_job_acquire();
  ASSERT_NE(job, nullptr);
  const uint64_t first = job->sequence;
  hd_job_release(job);

  // A frame whose last palette never arrives stays unpublished; the previous
  // one remains until the next line 0 abandons the incomplete frame.
  for (int l = 0; l < 224; ++l) {
    begin(l);
    hd_capture_end_line();
    if (l != 100) hd_capture_palette_line(l, palette.data(), 256);
  }
  job = hd_job_acquire();
  ASSERT_NE(job, nullptr);
  // The incomplete frame has not replaced the earlier job, so readers still get the old sequence
  // number.
  EXPECT_EQ(job->sequence, first);
  hd_job_release(job);
  frame();
  job = hd_job_acquire();
  ASSERT_NE(job, nullptr);
  // The abandoned frame used up first + 1. Sequence numbers therefore rise but may have gaps.
  EXPECT_EQ(job->sequence, first + 2);
  hd_job_release(job);
}

// Each failure drops the frame being captured and withdraws the published one.
TEST_F(Capture, OverflowsAndInconsistenciesDropTheFrame) {
  struct Case {
    const char* what;
    std::function<void(Capture&, int)> at_line_5;
  } cases[] = {
      {"585 spans in one list",
       [](Capture&, int) {
         for (uint32_t i = 0; i < 585; ++i) hd_capture_add_span(2, i % 320, 1, i, 0, 0, 0, 0, 1);
       }},
      {"a line of another width", [](Capture& c, int) { c.begin(5, 256); }},
      {"a line beyond the frame", [](Capture& c, int) { c.begin(224); }},
      {"more than 8 pixels", [](Capture&, int) { hd_capture_add_span(0, 0, 9, 1, 0, 0, 0, 0, 255); }},
      {"past the end of the row", [](Capture&, int) { hd_capture_add_span(0, 0, 4, 1, 5, 0, 0, 0, 255); }},
      {"past the end of the line", [](Capture&, int) { hd_capture_add_span(0, 318, 4, 1, 0, 0, 0, 0, 255); }},
      {"a margin wider than the line",
       [](Capture& c, int) { hd_capture_begin_line(c.h.vdp, 5, 320, 321, 0, 0, 0, 1, 0); }},
      {"explicit abort", [](Capture&, int) { hd_capture_abort(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A complete frame is published first, so that there is a job for the failure to withdraw.
    frame();
    const HdFrameJob* held = hd_job_acquire();
    ASSERT_NE(held, nullptr);
    hd_job_release(held);
    for (int l = 0; l < 224; ++l) {
      line(l, [&] {
        if (l == 5) c.at_line_5(*this, l);
      });
      if (l == 5) {
        EXPECT_EQ(hd_job_acquire(), nullptr) << "the published job is withdrawn";
      }
    }
    EXPECT_EQ(hd_job_acquire(), nullptr);
    frame();  // a later complete frame is published again
    const HdFrameJob* job = hd_job_acquire();
    ASSERT_NE(job, nullptr);
    hd_job_release(job);
  }
}

TEST_F(Capture, FrameSpanCapacityDropsTheFrame) {
  // 480 lines of 3 x 584 spans exceed the frame's 280,320 spans at line 160.
  h.reg(12, 0x06);  // interlace mode 3: 448 output lines
  frame(
      [](int) {
        for (uint32_t list = 0; list < 3; ++list)
          for (uint32_t i = 0; i < 584; ++i) hd_capture_add_span(list, i % 320, 1, i & 7, 0, 0, 0, 0, 1);
      },
      448);
  EXPECT_EQ(hd_job_acquire(), nullptr);
}

TEST_F(Capture, FullPatternTableDropsTheFrame) {
  // 67,200 distinct pattern rows in one frame: more than the table holds.
  frame([](int l) {
    // l x 300 + i gives a different row for each span. 300 spans a line and 67,200 a frame stay
    // below both span limits, which leaves the pattern table as the one that runs out.
    for (uint32_t i = 0; i < 300; ++i) hd_capture_add_span(2, i, 1, uint32_t(l) * 300 + i, 0, 0, 0, 0, 1);
  });
  EXPECT_EQ(hd_job_acquire(), nullptr);
  // The full table does not block later frames: the entries belong to an earlier frame now and can
  // be used again.
  frame([](int l) { pixel(0, uint32_t(l), 0); });
  const HdFrameJob* job = hd_job_acquire();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->new_pattern_count, 224u);
  hd_job_release(job);
}

TEST_F(Capture, PaletteForALineNotCapturedIsIgnored) {
  begin(0);
  hd_capture_palette_line(0, palette.data(), 256);  // before its spans
  hd_capture_end_line();
  hd_capture_palette_line(1, palette.data(), 256);  // a line not begun
  hd_capture_palette_line(0, palette.data(), 257);  // too many colours
  hd_capture_palette_line(0, nullptr, 256);
  for (int l = 1; l < 224; ++l) line(l);
  EXPECT_EQ(hd_job_acquire(), nullptr) << "line 0 never got a palette";
}

TEST_F(Capture, OffMeansEveryCallIsIgnored) {
  hd_capture_enable(0);
  frame([](int) { pixel(0, 1, 0); });
  EXPECT_FALSE(hd_capture_line_active());
  EXPECT_EQ(hd_job_acquire(), nullptr);
  hd_capture_enable(1);
  frame();
  const HdFrameJob* job = hd_job_acquire();
  ASSERT_NE(job, nullptr);
  hd_job_release(job);
  hd_capture_enable(0);
  EXPECT_EQ(hd_job_acquire(), nullptr) << "turning it off withdraws the published job";
}

TEST_F(Capture, LinesOfAnotherVdpAreIgnored) {
  Harness other;
  hd_capture_enable(1);  // other's vdp_init reset the capture
  for (int l = 0; l < 224; ++l) {
    line(l);
    hd_capture_begin_line(other.vdp, l == 0 ? 1 : l, 320, 0, 320, 0, 0, 1, 0);
    EXPECT_FALSE(hd_capture_line_active());
  }
  const HdFrameJob* job = hd_job_acquire();
  ASSERT_NE(job, nullptr);
  hd_job_release(job);
}

// With one slot held by a reader, the producer has two left: the one published last and the one it
// writes next. They swap with each frame.
TEST_F(Capture, HeldJobStaysWhileTheOtherTwoSlotsTakeNewFrames) {
  auto mark = [](int l) { pixel(0, 0x1000u + uint32_t(l), 0); };
  frame(mark);
  const HdFrameJob* held = hd_job_acquire();
  ASSERT_NE(held, nullptr);
  const uint64_t held_sequence = held->sequence;
  std::vector<const HdFrameJob*> seen;
  for (int f = 0; f < 6; ++f) {
    frame(mark);
    const HdFrameJob* job = hd_job_acquire();
    ASSERT_NE(job, nullptr);
    EXPECT_NE(job, held);
    // No frame is dropped while a job is held, so the numbers follow on without a gap.
    EXPECT_EQ(job->sequence, held_sequence + 1 + uint64_t(f));
    seen.push_back(job);
    hd_job_release(job);
  }
  EXPECT_NE(seen[0], seen[1]) << "the two free slots alternate";
  EXPECT_EQ(seen[0], seen[2]);
  // Six frames later the held job still has its own contents.
  EXPECT_EQ(held->sequence, held_sequence);
  EXPECT_EQ(held->lines_done, 224u);
  // Two readers of one job, then release: the slot is used again.
  const HdFrameJob* a = hd_job_acquire();
  const HdFrameJob* b = hd_job_acquire();
  EXPECT_EQ(a, b);
  hd_job_release(a);
  hd_job_release(b);
  hd_job_release(held);
  hd_job_release(held);  // one release too many does nothing
  hd_job_release(reinterpret_cast<const HdFrameJob*>(&seen));  // not a job: ignored
  bool reused = false;
  // With all slots free again, the formerly held one has to come up within three frames.
  for (int f = 0; f < 3; ++f) {
    frame(mark);
    const HdFrameJob* job = hd_job_acquire();
    ASSERT_NE(job, nullptr);
    reused |= job == held;
    hd_job_release(job);
  }
  EXPECT_TRUE(reused);
}

// A producer thread captures frames while a reader thread takes and checks
// them: a held job never changes under its reader.
TEST_F(Capture, SlotsHandFramesBetweenThreads) {
  std::atomic<bool> done{false};
  std::atomic<int> checked{0};
  std::thread reader([&] {
    while (!done.load()) {
      const HdFrameJob* job = hd_job_acquire();
      // Nothing is published until the producer finishes its first frame, so the reader just tries
      // again.
      if (!job) continue;
      // Every line of a frame carries the frame's mark.
      const uint64_t seq = job->sequence;
      const uint32_t mark = job->pattern_rows[job->spans[0].pattern] / 1000;
      bool consistent = job->valid && job->lines_done == 224;
      for (int l = 0; l < 224 && consistent; ++l) {
        const HdSpan& s = job->spans[job->line_records[l].words[HD_LINE_FIRST_A]];
        consistent = job->pattern_rows[s.pattern] == mark * 1000 + uint32_t(l) % 7 &&
                     job->line_records[l].words[HD_LINE_BACKDROP] == mark % 64;
      }
      EXPECT_TRUE(consistent) << "frame " << seq;
      // Read again after all lines were checked, to catch a slot rewritten in the meantime.
      EXPECT_EQ(job->sequence, seq);
      hd_job_release(job);
      checked.fetch_add(1);
    }
  });
  for (uint32_t mark = 1; mark <= 200; ++mark) {
    for (int l = 0; l < 224; ++l) {
      hd_capture_begin_line(h.vdp, l, 320, 0, 320, uint8_t(mark % 64), 0, 1, 0);
      pixel(0, mark * 1000 + uint32_t(l) % 7, 0);
      hd_capture_end_line();
      hd_capture_palette_line(l, palette.data(), 256);
    }
  }
  while (checked.load() < 50) std::this_thread::yield();
  // The last job stays published after the producer's loop, so the reader can still reach 50
  // checks. The flag has to be set before join, or the reader would loop forever.
  done.store(true);
  reader.join();
}

// ---- Deduplication table on its own, with a small capacity ----

class Dedupe : public ::testing::Test {
 protected:
  // Twice as many hash slots as entries, so even with all four entries in use some slots hold no
  // live key.
  static constexpr uint32_t kEntries = 4, kSlots = 8;
  DedupeEntry entries[kEntries] = {};
  uint32_t slots[kSlots] = {};
  uint32_t data[kEntries] = {};
  // The table works on the fixture's arrays, with one data word for each entry. Google Test builds
  // a new fixture for each test, so every test starts with an empty table.
  DedupeTable table{entries, slots, data, kEntries, kSlots, 1, 0, 0};

  // The value serves as both hash and data, and sequence plays the part of the frame number.
  // Returns the entry's index, or -1 when no entry can be taken.
  int32_t put(uint32_t value, uint64_t sequence, bool* is_new) {
    return hd_dedupe_find_or_insert(&table, value, &value, sequence, is_new);
  }
};

TEST_F(Dedupe, FindsStoresAndReusesEntries) {
  bool is_new = false;
  int32_t a = put(10, 1, &is_new);
  EXPECT_TRUE(is_new);
  EXPECT_EQ(put(10, 1, &is_new), a);
  EXPECT_FALSE(is_new);
  // The key keeps its entry across frames. is_new reports the first use in a frame, not the
  // creation of the entry.
  EXPECT_EQ(put(10, 2, &is_new), a);
  EXPECT_TRUE(is_new) << "first use in a new frame";
  for (uint32_t v = 11; v < 14; ++v) ASSERT_GE(put(v, 2, &is_new), 0);
  // 10, 11, 12 and 13 were all used in frame 2, and an entry used in the current frame may not be
  // recycled.
  EXPECT_EQ(put(99, 2, &is_new), -1) << "every entry is used by this frame";
  // Frame 3 uses 20 and 21: the entries of frame 2 are recycled round-robin.
  int32_t b = put(20, 3, &is_new);
  int32_t c = put(21, 3, &is_new);
  EXPECT_GE(b, 0);
  EXPECT_GE(c, 0);
  EXPECT_NE(b, c);
  // Recycling an entry takes its old key out of the hash, which leaves a slot marked deleted.
  const uint32_t deleted = table.deleted;
  EXPECT_GE(deleted, 1u);
  EXPECT_EQ(put(20, 3, &is_new), b);
  EXPECT_FALSE(is_new);
  // 20 and 21 took the two oldest entries (those of 10 and 11); 12 and 13 are
  // still found where they were.
  EXPECT_EQ(b, a);
  EXPECT_EQ(data[b], 20u);
  EXPECT_EQ(data[c], 21u);
  for (uint32_t v : {12u, 13u}) {
    int32_t i = put(v, 3, &is_new);
    EXPECT_EQ(data[i], v);
    // 12 and 13 were stored in frame 2, so in frame 3 they count as new once more.
    EXPECT_TRUE(is_new);
  }
  EXPECT_EQ(table.deleted, deleted) << "finding stores nothing";
}

// Both keys have hash 5, so the lookup must compare the data as well. Trusting the hash alone
// would give two different pattern rows or palettes the same entry.
TEST_F(Dedupe, KeysOfEqualValueWithOtherDataAreDistinct) {
  uint32_t one = 1, two = 2;
  bool is_new = false;
  int32_t a = hd_dedupe_find_or_insert(&table, 5, &one, 1, &is_new);
  int32_t b = hd_dedupe_find_or_insert(&table, 5, &two, 1, &is_new);
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_new);
  EXPECT_EQ(hd_dedupe_find_or_insert(&table, 5, &one, 1, &is_new), a);
}

TEST_F(Dedupe, RehashClearsDeletedSlots) {
  bool is_new = false;
  // Each frame brings four unseen values, such as 200 to 203 in frame 2, so from frame 2 on every
  // insertion recycles an entry and deleted slots build up.
  for (uint64_t f = 1; f <= 6; ++f)
    for (uint32_t v = 0; v < kEntries; ++v) ASSERT_GE(put(uint32_t(f * 100 + v), f, &is_new), 0);
  EXPECT_GE(table.deleted, kSlots / 4);
  hd_dedupe_rehash(&table);
  EXPECT_EQ(table.deleted, 0u);
  uint32_t live = 0;
  // A slot value of 0 is empty and 0xFFFFFFFF is deleted. Anything else refers to an entry.
  for (uint32_t s : slots) live += (s != 0 && s != 0xFFFFFFFFu);
  EXPECT_EQ(live, kEntries);
  for (uint32_t v = 0; v < kEntries; ++v) {
    // 600 to 603 were stored in frame 6 and are looked up in the same frame, so the rebuilt hash
    // must find them as already used.
    int32_t i = put(600 + v, 6, &is_new);
    ASSERT_GE(i, 0);
    EXPECT_FALSE(is_new);
    EXPECT_EQ(data[i], 600 + v);
  }
}

}  // namespace
