// The line capture, the frame end's roads, the double buffer, the switch
// words with their setters and environment decisions, and the cache reset.
#include <cstdio>
#include <cstring>

#include "enhance/tests/enhance_fixture.h"
#include "runtime/m68k.h"
#include "tests/support/existing_texts.h"

namespace {

using namespace enhance_test;

// Tests here draw lines by calling capture_scanline on the shared scratch machine, then look at
// capture_. Nothing ends a frame here; that is left to FrameEndTest.
class FrameCaptureTest : public EnhanceTest {
 protected:
  // The base SetUp has to run first, since this one then puts the scratch machine into a known
  // 320-wide state that each test may alter.
  void SetUp() override {
    EnhanceTest::SetUp();
    Machine& m = scratch_machine();
    plain_vdp(m.vdp);
    m.picture_width = 320;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 512; ++x) m.pixels.pixels[y][x] = 0xFF000000u | uint32_t(y << 12 | x);
  }
  // Runs the callback for lines first..last with the machine as it is.
  static void lines(int first, int last) {
    // Both ends are included, so lines(0, 0) draws one line. Registers changed between two calls
    // act like a change in the middle of a frame.
    for (int y = first; y <= last; ++y) capture_scanline(nullptr, &scratch_machine(), y);
  }
};

TEST_F(FrameCaptureTest, AWholeFrameIsCompleteAfterItsLastVisibleLine) {
  struct Case {
    bool v30;
    int last;
  };
  // The two register 1 values differ only in bit 3 (0x08), which selects 240 lines instead of 224,
  // so the last visible line is 239 or 223.
  for (const Case c : {Case{false, 223}, Case{true, 239}}) {
    Machine& m = scratch_machine();
    m.vdp.regs[1] = c.v30 ? 0x4C : 0x44;
    // Stopping one line short proves that complete flips exactly on the last line. The second case
    // starts with complete still 1 from the first, so its check for 0 also needs the new frame to
    // clear the flag.
    lines(0, c.last - 1);
    EXPECT_EQ(capture_->complete, 0);
    lines(c.last, c.last);
    EXPECT_EQ(capture_->complete, 1);
    EXPECT_EQ(capture_->visible_lines, c.last + 1);
    EXPECT_EQ(capture_->lines_seen, c.last + 1);
    EXPECT_EQ(capture_->bad, 0);
    EXPECT_EQ(capture_->width, 320);
    // Only the 320 visible pixels of 4 bytes are compared; the machine's own rows are 512 pixels
    // long.
    EXPECT_EQ(std::memcmp(capture_->lines[c.last], m.pixels.pixels[c.last], 320 * 4), 0);
    EXPECT_EQ(std::memcmp(&capture_->vdp, &m.vdp, sizeof(Vdp)), 0);
  }
}

TEST_F(FrameCaptureTest, AWidthOutsideTheRangeOrAChangeMarksTheFrameBad) {
  Machine& m = scratch_machine();
  // 256 wide from line 0, 320 from line 100 on.
  m.picture_width = 256;
  lines(0, 99);
  std::memset(capture_->lines[100], 0x5A, sizeof capture_->lines[100]);
  m.picture_width = 320;
  lines(100, 223);
  EXPECT_EQ(capture_->bad, 1);
  // complete and bad are independent: a bad frame still runs to its last line and counts as
  // complete, so a reader has to test both.
  EXPECT_EQ(capture_->complete, 1);
  EXPECT_EQ(capture_->lines[100][0], 0x5A5A5A5Au);
  EXPECT_EQ(capture_->lines[99][0], m.pixels.pixels[99][0]);

  // Wider than 320 at line 0: no row of the frame is copied.
  std::memset(capture_->lines, 0, sizeof capture_->lines);
  m.picture_width = 400;
  lines(0, 223);
  EXPECT_EQ(capture_->bad, 1);
  EXPECT_EQ(capture_->lines[0][0], 0u);
  EXPECT_EQ(capture_->lines[223][0], 0u);
}

TEST_F(FrameCaptureTest, OnlyTheCounterAutoIncrementAndDmaRegistersAreLeftOutOfTheRegisterHash) {
  Machine& m = scratch_machine();
  for (int r = 0; r < 24; ++r) {
    SCOPED_TRACE(r);
    plain_vdp(m.vdp);
    lines(0, 0);
    m.vdp.regs[r] ^= 0x55;
    lines(1, 1);
    // These seven registers do not decide how a line looks: the line interrupt counter (10), the
    // auto increment (15) and the DMA length and source (19 to 23). Games rewrite them in
    // mid-frame, and hashing them would report changes that are not visible.
    const bool ignored = r == 10 || r == 15 || (r >= 19 && r <= 23);
    EXPECT_EQ(capture_->regs_hash[0] == capture_->regs_hash[1], ignored);
  }
}

TEST_F(FrameCaptureTest, EachLineHashesTheHScrollEntryItsModeSelects) {
  Machine& m = scratch_machine();
  // The table fills the last 1024 bytes of VRAM, 256 entries of 4 bytes. a * 7 alone repeats every
  // 256 bytes; adding a >> 8 makes the four pages differ, so a hash taken at a wrong entry does
  // not match by accident.
  for (uint32_t a = 0xFC00; a < 0x10000; ++a) m.vdp.vram[a] = uint8_t(a * 7 + (a >> 8));
  struct Case {
    int mode, line;
    uint32_t address;
  };
  // Mode 0 uses entry 0 for the whole screen. Mode 1 uses the line's low three bits: 13 & 7 = 5,
  // so 20 bytes in. Mode 2 uses the first line of each group of eight: 8 and 15 both give 8 * 4 =
  // 32. Mode 3 has one entry per line: 13 * 4 = 52.
  const Case cases[] = {{0, 37, 0xFC00}, {1, 13, 0xFC00 + 5 * 4}, {2, 8, 0xFC00 + 32},
                        {2, 15, 0xFC00 + 32},  {3, 13, 0xFC00 + 13 * 4}};
  for (const Case& c : cases) {
    m.vdp.regs[11] = uint8_t(c.mode);
    lines(c.line, c.line);
    const uint8_t* bytes = &m.vdp.vram[c.address];
    EXPECT_EQ(capture_->hscroll_hash[c.line], video_hash(bytes, 4)) << c.mode << " " << c.line;
  }
  m.vdp.regs[11] = 2;
  lines(7, 16);
  EXPECT_NE(capture_->hscroll_hash[7], capture_->hscroll_hash[8]);
  EXPECT_EQ(capture_->hscroll_hash[8], capture_->hscroll_hash[15]);
  EXPECT_NE(capture_->hscroll_hash[15], capture_->hscroll_hash[16]);
}

TEST_F(FrameCaptureTest, TheVramHashFollowsChangesAnywhere) {
  static uint8_t vram[65536];
  for (uint32_t a = 0; a < 65536; ++a) vram[a] = uint8_t(a ^ (a >> 7));
  // The addresses cover the first and last byte, one in the middle, and both sides of the
  // 4096-byte border, where a hash built from blocks could miss a change.
  for (uint32_t at : {0u, 4095u, 4096u, 30000u, 65535u}) {
    vram[at] ^= 1;
    EXPECT_EQ(hash_vram(vram), video_hash(vram, 65536)) << at;
    // The second call sees unchanged memory and must give the same value, so a result remembered
    // from the first call has to equal a full hash.
    EXPECT_EQ(hash_vram(vram), video_hash(vram, 65536)) << at;
  }
}

// ---- start ----

Machine* create_empty_machine() {
  // Static storage keeps the zero-filled firmware and the empty registry alive after this function
  // returns. The caller owns the machine and must call machine_destroy and then delete; a failed
  // create frees it here and returns null.
  static std::vector<uint8_t> firmware(131072, 0);
  static const ImageDescriptor* const kNone[1] = {nullptr};
  static const ImageRegistry registry = {kNone, kNone, 0, 0, [] {}};
  Machine* m = new Machine();
  if (!machine_create(m, firmware.data(), firmware.size(), &registry)) {
    delete m;
    return nullptr;
  }
  return m;
}

TEST_F(FrameCaptureTest, StartOpensTheSelfCheckOrCapturesForAWindowOnly) {
  // The fixture's capture is released so that a non-null frame_capture later can only come from
  // video_capture_start. Both pointers are cleared because they refer to the same block.
  std::free(frame_capture);
  frame_capture = capture_ = nullptr;
  Machine* m = create_empty_machine();
  ASSERT_NE(m, nullptr);
  struct Case {
    const char* check;  // SARVO_VIDEO_CHECK, null: unset
    int windowed;
    int result;
    bool capture;
    int layered;
    // Expected start of the stderr text, since some messages go on with a path. An empty string
    // means that nothing at all may be printed.
    const char* message;
  };
  const std::string csv = path("check.csv");
  const std::string missing = path("missing/check.csv");
  // An empty variable counts as unset. A window alone turns capture and layers on, and so does the
  // self-check without a window. When the file cannot be opened the result is 0, yet the capture
  // exists and the layers are on.
  const Case cases[] = {
      {nullptr, 0, 1, false, 0, ""},
      {"", 0, 1, false, 0, ""},
      {nullptr, 1, 1, true, 1, "[SARVO-VIDEO] high refresh: field layers on\n"},
      {csv.c_str(), 0, 1, true, 1, "[SARVO-VIDEO] self-check on -> "},
      {missing.c_str(), 0, 0, true, 1, "[SARVO-VIDEO] cannot open the self-check file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check ? c.check : "(unset)");
    set_variable("SARVO_VIDEO_CHECK", c.check);
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_capture_start(m, c.windowed), c.result);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(frame_capture != nullptr, c.capture);
    EXPECT_EQ(layered_output_on, c.layered);
    // rfind with position 0 matches only at the start of the text, so this is a starts-with test.
    if (c.message[0])
      EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    else
      EXPECT_EQ(err, "");
    // Each case must begin without an open file or a capture, or the next check of frame_capture
    // would see the one left by this case.
    close_files();
    std::free(frame_capture);
    frame_capture = nullptr;
  }
  EXPECT_EQ(read_text(csv), kVideoCheckHeader);
  // The length and the 27 columns are pinned because the row tests below address fields by index;
  // a column added or moved needs those indexes changed too.
  EXPECT_EQ(std::strlen(kVideoCheckHeader), 237u);
  EXPECT_EQ(split(kVideoCheckHeader, ',').size(), 27u);
  machine_destroy(m);
  delete m;
}

// ---- frame end ----

struct CsvRow {
  std::vector<std::string> fields;
  // at() throws on a short row and stoll on text that is not a number, so a malformed row fails
  // the test instead of reading as 0.
  long long at(size_t i) const { return std::stoll(fields.at(i)); }
};

// Tests here skip line drawing: capture_state fills the capture from a chosen Vdp, end_frame runs
// the frame end on it, and the results are read from the writers' set, the counters or the
// self-check rows.
class FrameEndTest : public EnhanceTest {
 protected:
  void open_check() {
    // Call this before end_frame in tests that read rows. ASSERT_EQ needs a void function, and a
    // failure leaves only this helper, not the calling test.
    ASSERT_EQ(open_video_check_file(path("check.csv").c_str()), 1);
  }
  std::vector<CsvRow> rows() {
    // The file is still open for writing, so rows may sit in the stdio buffer until they are
    // flushed. The loop below starts at 1 to pass over the header.
    std::fflush(video_check_file);
    std::vector<CsvRow> out;
    const std::vector<std::string> lines = split(read_text(path("check.csv")), '\n');
    for (size_t i = 1; i < lines.size(); ++i) out.push_back({split(lines[i], ',')});
    return out;
  }
  void end_frame(uint64_t frame = 5) {
    // The frame counter ends up in the first field of the row, which lets a test tell its rows
    // apart.
    scratch_machine().frame_counter = frame;
    video_frame_end(&scratch_machine());
  }
};

TEST_F(FrameEndTest, AnIncompleteCaptureIsSkippedAndBreaksContinuity) {
  open_check();
  Vdp v;
  textured_vdp(v);
  capture_state(*capture_, v);
  end_frame();
  ASSERT_EQ(writing_set().layers_valid, 1);
  EXPECT_EQ(previous_field.valid, 1);
  // Each round starts from a good capture and spoils one thing: complete, bad, or a line count
  // that does not match the visible height.
  for (int kind = 0; kind < 3; ++kind) {
    capture_state(*capture_, v);
    if (kind == 0) capture_->complete = 0;
    if (kind == 1) capture_->bad = 1;
    if (kind == 2) capture_->lines_seen = 100;
    // The flags are raised by hand so that the zeros below must come from the frame end and not
    // from an earlier round.
    writing_set().layers_valid = writing_set().picture_valid = writing_set().glide_valid = 1;
    end_frame();
    EXPECT_EQ(writing_set().layers_valid, 0);
    EXPECT_EQ(writing_set().glide_valid, 0);
    EXPECT_EQ(writing_set().picture_valid, 0);
    EXPECT_EQ(previous_field.valid, 0);
    EXPECT_EQ(previous_sprites_usable, 0);
  }
  EXPECT_EQ(frames_skipped, 3u);
  // Only the good frame before the loop wrote a row; skipped frames leave none.
  EXPECT_EQ(rows().size(), 1u);
  // The next built frame is a cut.
  capture_state(*capture_, v);
  end_frame();
  EXPECT_EQ(rows().back().at(10), 1);
}

// The self-check file replaces only an earlier self-check file (also one
// cut short) or an empty file: its rows of frames the builder took and of
// frames it refused. Any other file is named and kept.
TEST_F(FrameEndTest, TheSelfCheckFileReplacesOnlyAnEarlierSelfCheckFile) {
  open_check();
  Vdp v;
  textured_vdp(v);
  capture_state(*capture_, v);
  end_frame(5);
  set_scroll(v, 3, -2, 3, -2);
  capture_state(*capture_, v);
  end_frame(6);
  v.regs[11] = 0x03;  // line scroll: refused by the builder
  capture_state(*capture_, v);
  // The file now holds the header and three rows: a first frame, a scrolled one the builder took,
  // and a refused one. They serve as the genuine text for the cases below.
  end_frame(7);
  close_files();
  const std::string csv = path("check.csv");
  const std::string own = read_text(csv);
  const std::vector<std::string> lines = split(own, '\n');
  ASSERT_EQ(lines.size(), 4u) << own;
  EXPECT_EQ(split(lines[2], ',').at(8), "1") << lines[2];  // taken
  // These are fields 8 to 26, which the builder would have filled: nine zeros, four times -1, then
  // six zeros.
  const std::string refused = ",0,0,0,0,0,0,0,0,0,-1,-1,-1,-1,0,0,0,0,0,0";
  ASSERT_GT(lines[3].size(), refused.size());
  EXPECT_EQ(lines[3].substr(lines[3].size() - refused.size()), refused);
  // The two texts added here are a table with a foreign header, and the real header with a row
  // that has one field too many.
  const std::vector<ExistingText> cases =
      existing_texts(own, 7, {"frame,width,height,notes\n1,320,224,fine\n", lines[0] + "\n" + lines[1] + ",extra\n"});
  for (const ExistingText& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // file is opened again. Binary mode keeps them exact.
    std::ofstream(csv, std::ios::binary) << c.bytes;
    testing::internal::CaptureStderr();
    const int opened = open_video_check_file(csv.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, c.replaced ? 1 : 0);
    close_files();
    if (c.replaced) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(read_text(csv), kVideoCheckHeader);
    } else {
      EXPECT_EQ(err, "[SARVO-VIDEO] cannot open the self-check file " + csv +
                         ": it is not a video self-check file\n");
      EXPECT_EQ(read_text(csv), c.bytes) << "the user's file was changed";
    }
  }
}

TEST_F(FrameEndTest, TheChangeMaskNamesWhatChangedWhileTheLinesWereDrawn) {
  open_check();
  struct Case {
    const char* name;
    void (*change)(Vdp&);
    int mask;
    int first_line;
  };
  // Mask bits: 1 for registers, 2 for VSRAM, 4 for CRAM, 8 for the horizontal scroll entry.
  // Registers left out of the hash give mask 0.
  const Case cases[] = {
      {"cram after line 100", [](Vdp& v) { v.cram[3] ^= 0x0E; }, 4, 0},
      {"registers 10, 15, 19-23 only",
       [](Vdp& v) {
         v.regs[10] ^= 1;
         v.regs[15] ^= 4;
         v.regs[19] ^= 9;
         v.regs[23] ^= 2;
       },
       0, -1},
      {"register 7", [](Vdp& v) { v.regs[7] ^= 3; }, 1, 0},
      {"vsram", [](Vdp& v) { v.vsram[1] ^= 5; }, 2, 0},
      {"hscroll entry", [](Vdp& v) { v.vram[0xFC03] ^= 1; }, 8, 0},
  };
  uint64_t frame = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vdp before, after;
    textured_vdp(before);
    after = before;
    c.change(after);
    // Lines 0..100 drawn before the change, the rest after it; the frame
    // ends with the changed state.
    capture_state(*capture_, after);
    Vdp drawn = before;
    // capture_state filled the hashes from the changed state; these lines are overwritten with
    // hashes of the old one, as if drawn before the change.
    for (int y = 0; y <= 100; ++y) {
      capture_->regs_hash[y] = hash_registers(drawn);
      capture_->vsram_hash[y] = hash_vsram(drawn);
      capture_->cram_hash[y] = hash_cram(drawn);
      capture_->hscroll_hash[y] = hash_hscroll_entry(drawn, y);
    }
    end_frame(++frame);
    const CsvRow row = rows().back();
    EXPECT_EQ(row.at(4), c.mask);
    EXPECT_EQ(row.at(5), c.first_line);
    // Each case has a mask of its own, so each counter stands at exactly 1.
    EXPECT_EQ(change_mask_frames[c.mask], 1u);
  }
  // Four of the five cases have a mask other than 0; the one with ignored registers does not
  // count.
  EXPECT_EQ(mid_frame_change_frames, 4u);
}

TEST_F(FrameEndTest, TheSelfCheckRowComparesAFreshRenderAndCountsByWidth) {
  open_check();
  Vdp v;
  textured_vdp(v, false);  // 256 wide
  capture_state(*capture_, v);
  end_frame(7);
  capture_state(*capture_, v);
  capture_->lines[50][10] ^= 0x00010000;  // one pixel the render does not give
  capture_->lines[60][20] ^= 0xFF000000;  // alpha counts as well
  end_frame(8);
  const std::vector<CsvRow> r = rows();
  ASSERT_EQ(r.size(), 2u);
  for (const CsvRow& row : r) ASSERT_EQ(row.fields.size(), 27u);
  EXPECT_EQ(r[0].at(0), 7);
  EXPECT_EQ(r[0].at(1), 256);
  EXPECT_EQ(r[0].at(2), 224);
  EXPECT_EQ(r[0].at(6), 0);  // diff_rows
  EXPECT_EQ(r[0].at(7), 0);  // diff_px
  EXPECT_EQ(r[1].at(6), 2);
  EXPECT_EQ(r[1].at(7), 2);
  EXPECT_EQ(frames_256, 2u);
  EXPECT_EQ(exact_256, 1u);
  EXPECT_EQ(frames_320, 0u);
  EXPECT_EQ(frames_checked, 2u);
  EXPECT_EQ(frames_exact, 1u);
  // The self-check softens every whole frame.
  EXPECT_EQ(writing_set().picture_valid, 1);
}

TEST_F(FrameEndTest, AFrameTheBuilderRefusesStillWritesItsRow) {
  open_check();
  Vdp v;
  textured_vdp(v);
  v.regs[1] |= 0x08;  // 240 lines
  capture_state(*capture_, v);
  end_frame(3);
  const std::vector<CsvRow> r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].at(2), 240);
  EXPECT_EQ(r[0].fields.size(), 27u);
  std::string suffix;
  // Fields 0 to 7 hold the frame number, size, change and difference results, which do not need
  // the builder. From field 8 on, a refused frame has the fixed filler values.
  for (size_t i = 8; i < r[0].fields.size(); ++i) suffix += "," + r[0].fields[i];
  EXPECT_EQ(suffix, ",0,0,0,0,0,0,0,0,0,-1,-1,-1,-1,0,0,0,0,0,0");
  EXPECT_EQ(field_frames, 0u);
}

TEST_F(FrameEndTest, RoadsWithoutTheSelfCheck) {
  Vdp v;
  textured_vdp(v);
  struct Case {
    const char* name;
    int fast_forward, shown, layers;
    int layers_valid, picture_valid;
  };
  const Case cases[] = {
      {"normal: layers, no picture", 0, 1, 1, 1, 0},
      {"fast-forward, shown: softened picture", 1, 1, 1, 0, 1},
      {"fast-forward, not shown: nothing", 1, 0, 1, 0, 0},
      {"layered frames off: nothing, not even softening", 0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Softening is on in each case, so a missing picture comes from the road taken and not from
    // level 0.
    set_soften_level(2);
    set_video_fast_forward(c.fast_forward);
    set_frame_shown(c.shown);
    set_video_enhancement_flags(c.layers, 1, 1);
    capture_state(*capture_, v);
    LayeredFrameSet& s = writing_set();
    // No flip happens in this loop, so each case writes the same set. The picture flag is cleared
    // by hand; layers_valid stays 1 after the first case and the frame end has to clear it.
    s.picture_valid = 0;
    end_frame();
    EXPECT_EQ(s.layers_valid, c.layers_valid);
    EXPECT_EQ(s.picture_valid, c.picture_valid);
    if (c.fast_forward) {
      // Fast-forward drops the plane history and the camera position, so later frames cannot blend
      // with frames from before it.
      EXPECT_EQ(plane_history_index, -1);
      EXPECT_EQ(s.camera_x.base, 0.0);
    }
  }
}

TEST_F(FrameEndTest, TheFlipHandsTheWrittenSetToTheReaders) {
  Vdp v;
  textured_vdp(v);
  v.regs[1] |= 0x08;  // 240 lines: refused, so softened
  set_soften_level(1);
  capture_state(*capture_, v);
  end_frame();
  ASSERT_EQ(writing_set().picture_valid, 1);
  EXPECT_EQ(enhanced_picture(320, 240), nullptr);  // still the writers' set
  video_flip();
  EXPECT_EQ(enhanced_picture(320, 240), &finished_set().picture[0][0]);
  // The picture is offered only when both width and height match the stored frame exactly.
  EXPECT_EQ(enhanced_picture(256, 240), nullptr);
  EXPECT_EQ(enhanced_picture(320, 224), nullptr);

  // A frame built as layers offers no full picture.
  textured_vdp(v);
  capture_state(*capture_, v);
  end_frame();
  video_flip();
  EXPECT_EQ(finished_set().layers_valid, 1);
  EXPECT_EQ(enhanced_picture(320, 224), nullptr);

  // A flip without a frame end clears what the set would hand over.
  writing_set().layers_valid = writing_set().picture_valid = 1;
  video_flip();
  EXPECT_EQ(finished_set().layers_valid, 0);
  EXPECT_EQ(finished_set().picture_valid, 0);
}

TEST_F(FrameEndTest, WithoutACaptureNothingIsBuiltAndNothingOffered) {
  std::free(frame_capture);
  frame_capture = capture_ = nullptr;
  // Three rounds take both sets of the double buffer through the writing and the finished role, so
  // stale flags in either would be seen.
  for (int i = 0; i < 3; ++i) {
    writing_set().layers_valid = writing_set().picture_valid = 1;
    end_frame();
    video_flip();
    EXPECT_EQ(frame_built, 0);
    EXPECT_EQ(finished_set().layers_valid, 0);
    EXPECT_EQ(enhanced_picture(320, 224), nullptr);
  }
  reset_enhancement_caches();  // no capture: still fine
}

// ---- switches ----

TEST_F(EnhanceTest, SettersStoreFlagsAndClampTheSoftenLevel) {
  struct Case {
    int field, dither, glide;
    int32_t expected[3];
  };
  // Any value other than 0 is stored as 1, negative ones included: -3, 2 and 7 all become 1.
  const Case cases[] = {{0, 0, 0, {0, 0, 0}}, {-3, 2, 1, {1, 1, 1}}, {1, 0, 7, {1, 0, 1}}};
  for (const Case& c : cases) {
    set_video_enhancement_flags(c.field, c.dither, c.glide);
    EXPECT_EQ(field_layers_on, c.expected[0]);
    EXPECT_EQ(dither_blend_switch, c.expected[1]);
    EXPECT_EQ(sprite_glide_switch, c.expected[2]);
  }
  const int levels[][2] = {{7, 3}, {-5, 0}, {2, 2}, {0, 0}, {3, 3}};
  for (const auto& l : levels) {
    set_soften_level(l[0]);
    EXPECT_EQ(soften_level, l[1]);
  }
  set_steady_camera(-2);
  EXPECT_EQ(steady_camera_switch, 1);
  set_gentle_start(5);
  EXPECT_EQ(gentle_start, 1);
  set_frame_shown(0);
  EXPECT_EQ(frame_shown, 0);
  set_video_fast_forward(9);
  EXPECT_EQ(fast_forward, 1);
}

TEST_F(EnhanceTest, FlagSwitchesAreDecidedOnceFromTheirVariables) {
  struct Case {
    const char* value;  // null: unset
    int expected;
    bool reported;  // neither 0 nor 1: a line says so
  };
  // "00" reads as 0. Text that is not a number, such as "off", keeps the default of on and is
  // reported, so it does not switch the glide off.
  const Case cases[] = {{nullptr, 1, false}, {"0", 0, false}, {"00", 0, false}, {"1", 1, false},
                        {"", 1, false},      {"off", 1, true}, {"yes", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    set_variable("SARVO_SPRITE_GLIDE", c.value);
    // -1 means undecided; only then does decide_sprite_glide read the variable.
    sprite_glide_switch = -1;
    testing::internal::CaptureStderr();
    decide_sprite_glide();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sprite_glide_switch, c.expected);
    const std::string line = c.expected ? "[SARVO-VIDEO] sprite glide on\n"
                                        : "[SARVO-VIDEO] sprite glide off (SARVO_SPRITE_GLIDE=0)\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("is neither 0 nor 1") != std::string::npos, c.reported) << err;
    // Decided: the variable is not read again.
    setenv("SARVO_SPRITE_GLIDE", c.expected ? "0" : "1", 1);
    testing::internal::CaptureStderr();
    decide_sprite_glide();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sprite_glide_switch, c.expected);
  }
  // A setter before the first use leaves the variable unread.
  setenv("SARVO_DITHER_BLEND", "0", 1);
  dither_blend_switch = -1;
  // The setter stores 1 while the variable says 0. The blend below is the first use, and it must
  // neither read the variable nor print a decision.
  set_video_enhancement_flags(1, 1, 1);
  testing::internal::CaptureStderr();
  LayeredFrameSet& s = writing_set();
  blend_field_dither(s, 320);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("dither blending"), std::string::npos);
  EXPECT_EQ(dither_blend_switch, 1);
}

TEST_F(EnhanceTest, SoftenLevelIsReadWithOneRuleWhoeverReadsItFirst) {
  struct Case {
    const char* value;
    int level;
    bool reported;
  };
  // The levels fit the first byte minus '0', clamped to 0..3: "x" is 120 - 48 = 72, so 3; "-1"
  // starts with 45, giving -3, so 0; "10" gives 1. The last text starts with 0xC3, negative as a
  // signed char, so 0. Unset or empty means 1.
  const Case cases[] = {{nullptr, 1, false}, {"", 1, false},  {"0", 0, false}, {"2", 2, false},
                        {"3", 3, false},     {"7", 3, true},  {"9", 3, true},  {"x", 3, true},
                        {"-1", 0, true},     {"10", 1, true}, {"\xC3\xA9", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    for (int reader = 0; reader < 2; ++reader) {
      set_variable("SARVO_SOFTEN", c.value);
      // Back to undecided, so each of the two readers is in turn the first to read the variable.
      soften_level = -1;
      testing::internal::CaptureStderr();
      // The softened full picture and the builder's plane B softening.
      if (reader == 0) {
        // The level must be decided even when the capture is bad.
        capture_->bad = 1;
        soften_picture(*capture_);
      } else {
        soften_plane_b_layers(writing_set(), 320);
      }
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(soften_level, c.level) << reader;
      if (c.reported && reader == 0) {
        EXPECT_NE(err.find("is not a level 0..3; using"), std::string::npos) << err;
      }
    }
  }
  // After a setter the variable is never read.
  setenv("SARVO_SOFTEN", "3", 1);
  set_soften_level(0);
  soften_picture(*capture_);
  EXPECT_EQ(soften_level, 0);
}

TEST_F(FrameEndTest, ResetLeavesNoLayerPictureOrHistory) {
  Vdp v;
  textured_vdp(v);
  set_soften_level(1);
  set_steady_camera(1);
  party_follow_switch = 1;
  for (int i = 0; i < 3; ++i) {
    // The scroll moves by 2 each frame, so the camera has a change other than 0 and the zeros
    // after the reset mean something.
    set_scroll(v, -2 * i, 0, -2 * i, 0);
    capture_state(*capture_, v);
    end_frame();
    video_flip();
  }
  ASSERT_EQ(finished_set().layers_valid, 1);
  ASSERT_NE(finished_set().camera_x.change, 0.0);
  const double follow = finished_set().follow_x.change;
  // A whole capture is waiting when the reset comes, so the reset has to discard it as well.
  capture_state(*capture_, v);
  // The second pass checks that a reset on top of a reset changes nothing and is allowed.
  for (int twice = 0; twice < 2; ++twice) {
    reset_enhancement_caches();
    for (const LayeredFrameSet& s : layered_frame_sets) {
      EXPECT_EQ(s.layers_valid, 0);
      EXPECT_EQ(s.glide_valid, 0);
      EXPECT_EQ(s.picture_valid, 0);
      EXPECT_EQ(s.camera_x.base, 0.0);
      EXPECT_EQ(s.camera_x.change, 0.0);
    }
    EXPECT_EQ(finished_set().follow_x.change, follow);  // kept
    EXPECT_EQ(previous_field.valid, 0);
    EXPECT_EQ(previous_sprites_usable, 0);
    EXPECT_EQ(plane_history_index, -1);
    for (const PlaneHistorySlot& slot : plane_history) EXPECT_EQ(slot.used, 0);
    EXPECT_EQ(camera_smoothers[0].trail, 0.0);
    EXPECT_EQ(camera_smoothers[0].history_count, 0);
    EXPECT_EQ(capture_->complete, 0);
    EXPECT_EQ(capture_->lines_seen, 0);
  }
  LayerDraw list[22];
  EXPECT_EQ(build_blend_draw_list(list, 22, 320, 224, 1.0), 0);
  // The frame in progress is skipped; the next built one is a cut into slot 0.
  end_frame();
  EXPECT_EQ(frames_skipped, 1u);
  capture_state(*capture_, v);
  end_frame();
  EXPECT_EQ(plane_history_index, 0);
  // One cut is the first frame of the test, the other the first frame built after the reset.
  EXPECT_EQ(camera_cuts, 2u);
}

}  // namespace
