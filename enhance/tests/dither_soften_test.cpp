// Dither and see-through checker detection and blending, plane B softening
// and the softened full picture.
#include "enhance/tests/enhance_fixture.h"

namespace {

using namespace enhance_test;

constexpr uint32_t A = 0xFF102030u, B = 0xFF405060u, C = 0xFF7080A0u, D = 0xFFC0C0C0u;
// The mean of A and B byte by byte: 0x10 and 0x40 give 0x28.
constexpr uint32_t kAverageAB = 0xFF283848u;

class DitherTest : public EnhanceTest {
 protected:
  void SetUp() override {
    EnhanceTest::SetUp();
    // Lets a colour paired with a transparent pixel count as a run; some tests turn it off midway.
    shadow_blend_switch = 1;
    // The image is static and keeps what the test before left in it.
    std::memset(image_, 0, sizeof image_);
  }
  // Rows of a picture image (row stride 320) from the top-left corner.
  void put(int row, std::vector<uint32_t> pixels, int column = 0) {
    for (size_t i = 0; i < pixels.size(); ++i) image_[row][column + int(i)] = pixels[i];
  }
  std::vector<uint32_t> row(int r, int from, int count) const {
    return std::vector<uint32_t>(&image_[r][from], &image_[r][from + count]);
  }
  static uint32_t image_[240][320];
};
uint32_t DitherTest::image_[240][320];

// In a run each pixel differs from the one before and equals the one two places back. In C A B A B
// D A B the run is columns 1 to 4; the last A B is too short to count.
TEST_F(DitherTest, RunsAlternateStrictlyBetweenTwoColoursForFourPixelsOrMore) {
  struct Case {
    std::vector<uint32_t> pixels;
    std::vector<uint8_t> mask;
  };
  const Case cases[] = {
      {{A, B, A, C}, {0, 0, 0, 0}},
      {{A, B, A, B, B}, {1, 1, 1, 1, 0}},
      {{A, B, A, B, A}, {1, 1, 1, 1, 1}},
      {{A, B, A, B, A, C}, {1, 1, 1, 1, 1, 0}},
      {{C, A, B, A, B, D, A, B}, {0, 1, 1, 1, 1, 0, 0, 0}},
      {{A, A ^ 0x01000000, A, A ^ 0x01000000}, {1, 1, 1, 1}},  // alpha alone differs
      {{A, B, A}, {0, 0, 0}},
      {{A, 0, A, 0}, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    uint8_t mask[16];
    // Filled with 7 so that both a missing 0 inside the width and a write beyond it would show.
    std::memset(mask, 7, sizeof mask);
    mark_dither_runs(c.pixels.data(), int(c.pixels.size()), mask);
    EXPECT_EQ(std::vector<uint8_t>(mask, mask + c.pixels.size()), c.mask);
    EXPECT_EQ(mask[c.pixels.size()], 7);  // nothing beyond the width
  }
  // Without see-through blending a pair with a transparent colour is no run.
  shadow_blend_switch = 0;
  const uint32_t see_through[4] = {A, 0, A, 0};
  uint8_t mask[4];
  mark_dither_runs(see_through, 4, mask);
  EXPECT_EQ(std::vector<uint8_t>(mask, mask + 4), std::vector<uint8_t>(4, 0));
}

TEST_F(DitherTest, CheckersAndStripesOfTwoColoursBecomeTheirAverage) {
  for (const bool stripes : {false, true}) {
    std::memset(image_, 0, sizeof image_);
    put(0, {A, B, A, B});
    put(1, stripes ? std::vector<uint32_t>{A, B, A, B} : std::vector<uint32_t>{B, A, B, A});
    // Set back to 0 so that the 8 counted below come from this round's two rows of four pixels
    // alone.
    dither_blend_pixels = 0;
    blend_dither_picture(&image_[0][0], 320);
    EXPECT_EQ(row(0, 0, 4), std::vector<uint32_t>(4, kAverageAB));
    EXPECT_EQ(row(1, 0, 4), std::vector<uint32_t>(4, kAverageAB));
    EXPECT_EQ(dither_blend_pixels, 8u);
  }
  // Bytes 1 and 2 average to 1; alpha becomes 0xFF.
  std::memset(image_, 0, sizeof image_);
  // The colour bytes round down, 3 / 2 = 1, while the alphas 1 and 2 are not averaged.
  put(0, {0x01010101, 0x02020202, 0x01010101, 0x02020202});
  put(1, {0x02020202, 0x01010101, 0x02020202, 0x01010101});
  blend_dither_picture(&image_[0][0], 320);
  EXPECT_EQ(image_[0][0], 0xFF010101u);
}

TEST_F(DitherTest, ARunIsBlendedOnlyWhereANeighbouringRowHasOne) {
  put(5, {A, B, A, B, A, B});
  blend_dither_picture(&image_[0][0], 320);
  EXPECT_EQ(row(5, 0, 6), (std::vector<uint32_t>{A, B, A, B, A, B}));
  // Row 6 has its run in columns 2 to 5, row 5 in 0 to 5. Just the shared four columns are
  // blended, in both rows, so columns 0 and 1 of row 5 keep A B and the count is 8.
  put(6, {C, D, A, B, A, B});
  dither_blend_pixels = 0;
  blend_dither_picture(&image_[0][0], 320);
  EXPECT_EQ(row(5, 0, 6), (std::vector<uint32_t>{A, B, kAverageAB, kAverageAB, kAverageAB, kAverageAB}));
  EXPECT_EQ(row(6, 0, 6), (std::vector<uint32_t>{C, D, kAverageAB, kAverageAB, kAverageAB, kAverageAB}));
  EXPECT_EQ(dither_blend_pixels, 8u);
  // Rows 224 and below are never touched, and a width of 3 changes nothing.
  put(224, {A, B, A, B});
  put(225, {B, A, B, A});
  put(10, {A, B, A});
  put(11, {B, A, B});
  blend_dither_picture(&image_[0][0], 3);
  EXPECT_EQ(image_[224][0], A);
  EXPECT_EQ(image_[10][0], A);
}

// Averaging with 0 would darken the colour, so the blend keeps c's colour bytes and sets alpha to
// 0x80 in the drawn and the empty pixels alike.
TEST_F(DitherTest, SeeThroughCheckersBecomeHalfTransparentButStripesStay) {
  const uint32_t c = 0xFF336699u, half = 0x80336699u;
  put(0, {c, 0, c, 0});
  put(1, {0, c, 0, c});
  // Row 2 stays empty to keep these stripes apart from row 1: directly below 0 c 0 c, this row
  // would form a checker with it.
  put(3, {c, 0, c, 0});
  put(4, {c, 0, c, 0});
  see_through_blend_pixels = 0;
  blend_dither_picture(&image_[0][0], 320);
  EXPECT_EQ(row(0, 0, 4), std::vector<uint32_t>(4, half));
  EXPECT_EQ(row(1, 0, 4), std::vector<uint32_t>(4, half));
  EXPECT_EQ(row(3, 0, 4), (std::vector<uint32_t>{c, 0, c, 0}));
  EXPECT_EQ(see_through_blend_pixels, 8u);
  // With the shadow switch off they stay, except in plane B's low layer.
  shadow_blend_switch = 0;
  static uint32_t layer[272][352];
  for (int pass = 0; pass < 2; ++pass) {
    std::memset(layer, 0, sizeof layer);
    for (int x = 0; x < 4; ++x) {
      layer[20][x] = x % 2 ? 0 : c;
      layer[21][x] = x % 2 ? c : 0;
    }
    // With 1 as the last argument the switch decides and the checker stays; with 0 it becomes half
    // transparent though the switch is off.
    blend_dither_layer(&layer[0][0], 352, pass == 0 ? 1 : 0);
    EXPECT_EQ(layer[20][0], pass == 0 ? c : half);
  }
}

TEST_F(DitherTest, TheFieldPassCoversEveryLayerAndTheGlideBoxes) {
  LayeredFrameSet& s = writing_set();
  struct Target {
    uint32_t* origin;
    int stride;
  };
  const Target targets[] = {{&s.plane_b_low[0][0], 352},  {&s.plane_b_high[0][0], 352},
                            {&s.plane_a_low[0][0], 352},  {&s.plane_a_high[0][0], 352},
                            {&s.sprites_low[0][0], 320},  {&s.sprites_high[0][0], 320},
                            {&s.glide_layers[1][1].image[0][0], 320}};
  for (const Target& t : targets) {
    // The plane layers have 272 rows of 352 pixels, the sprite and glide images 240 of 320; the
    // bound follows the stride so that no row beyond an image is cleared.
    for (int y = 0; y < 272 && (t.stride == 352 || y < 240); ++y)
      std::memset(t.origin + y * t.stride, 0, size_t(t.stride) * 4);
    for (int x = 0; x < 4; ++x) {
      t.origin[40 * t.stride + 100 + x] = x % 2 ? B : A;
      t.origin[41 * t.stride + 100 + x] = x % 2 ? A : B;
    }
  }
  s.glide_valid = 1;
  s.glide_slot_count = 2;
  // The right and lower edges are exclusive: this box holds just the checker in columns 100 to
  // 103, rows 40 and 41.
  s.glide_layers[1][1].box = PixelBox{100, 40, 104, 42};
  // A left edge of 320 with a right edge of 0 makes an empty box. Two slots bring in four glide
  // layers, so the three without a picture get such a box.
  s.glide_layers[0][0].box = PixelBox{320, 240, 0, 0};
  s.glide_layers[0][1].box = PixelBox{320, 240, 0, 0};
  s.glide_layers[1][0].box = PixelBox{320, 240, 0, 0};
  set_video_enhancement_flags(1, 1, 1);
  blend_field_dither(s, 320);
  for (const Target& t : targets) EXPECT_EQ(t.origin[40 * t.stride + 101], kAverageAB);
  EXPECT_EQ(dither_blend_frames, 1u);
  // Switched off: nothing changes and no frame is counted.
  s.plane_b_low[40][101] = B;
  set_video_enhancement_flags(1, 0, 1);
  blend_field_dither(s, 320);
  EXPECT_EQ(s.plane_b_low[40][101], B);
  EXPECT_EQ(dither_blend_frames, 1u);
}

TEST_F(DitherTest, GlideBoxesTooNarrowOrTooLowChangeNothing) {
  LayeredFrameSet& s = writing_set();
  GlideLayer& layer = s.glide_layers[0][0];
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x) layer.image[y][x] = (x + y) % 2 ? B : A;
  s.glide_valid = 1;
  s.glide_slot_count = 1;
  s.glide_layers[0][1].box = PixelBox{320, 240, 0, 0};
  set_video_enhancement_flags(1, 1, 1);
  // The checker covers 16 x 4 pixels, but the pass looks inside the box alone: three columns are
  // too few for a run, and a single row has no neighbouring row to confirm it.
  for (const PixelBox box : {PixelBox{0, 0, 3, 4}, PixelBox{0, 0, 16, 1}}) {
    layer.box = box;
    blend_field_dither(s, 320);
    EXPECT_EQ(layer.image[0][0], A);
  }
  layer.box = PixelBox{0, 0, 4, 2};
  blend_field_dither(s, 320);
  EXPECT_EQ(layer.image[0][0], kAverageAB);
  EXPECT_EQ(layer.image[2][0], A);  // below the box
}

// ---- softening ----

TEST_F(EnhanceTest, SoftenWeightsByLevel) {
  struct Case {
    int level;
    uint32_t expected;  // a byte of 100 with four neighbours of 0
  };
  for (const Case c : {Case{1, 65}, Case{2, 50}, Case{3, 40}}) {
    const SoftenWeights w = soften_weights(c.level);
    // A sum of 256 keeps an even area as it is: (256 x v + 128) >> 8 = v. At level 2 both weights
    // are 128, so 100 among zeros becomes 12928 >> 8 = 50.
    EXPECT_EQ(w.neighbour + w.centre, 256u);
    EXPECT_EQ((w.neighbour * 0 + w.centre * 100 + 128) >> 8, c.expected);
  }
}

TEST_F(EnhanceTest, PlaneBLayersAreSoftenedByTheLevel) {
  LayeredFrameSet& s = writing_set();
  // The layers are softened in place, so each level starts from a fresh picture.
  for (const int level : {1, 2, 3}) {
    for (int y = 0; y < 272; ++y)
      for (int x = 0; x < 352; ++x) {
        s.plane_b_low[y][x] = 0xFF000000u;
        s.plane_b_high[y][x] = 0;
      }
    s.plane_b_low[100][100] = 0xFF646464u;  // 100 in each byte
    s.plane_b_low[0][0] = 0xFF646464u;      // a corner: two neighbours are itself
    s.plane_b_low[260][100] = 0xFF646464u;  // below the area
    s.plane_b_high[100][100] = 0x80646464u;  // see-through, isolated
    s.plane_b_high[50][50] = 0xFF646464u;
    s.plane_b_high[50][51] = 0xFF000000u;
    set_soften_level(level);
    soften_plane_b_layers(s, 320);
    const uint32_t v = (soften_weights(level).centre * 100 + 128) >> 8;
    EXPECT_EQ(s.plane_b_low[100][100], 0xFF000000u | v << 16 | v << 8 | v) << level;
    // The two neighbours outside the layer count as the pixel itself, so the mean is (100 + 100 +
    // 0 + 0) / 4 = 50; at level 2 this gives 19328 >> 8 = 75.
    const uint32_t corner = (soften_weights(level).neighbour * 50 + soften_weights(level).centre * 100 + 128) >> 8;
    EXPECT_EQ(s.plane_b_low[0][0] & 0xFF, corner) << level;
    EXPECT_EQ(s.plane_b_low[260][100], 0xFF646464u);
    EXPECT_EQ(s.plane_b_high[100][100], 0x80646464u);  // no opaque neighbour: unchanged
    // A transparent pixel takes no colour from the see-through one below it.
    EXPECT_EQ(s.plane_b_high[99][100], 0u);
    // Three transparent neighbours count as the pixel's own 100 and the black one as 0, a mean of
    // 75; at level 2 the result is 88.
    const uint32_t high = (soften_weights(level).neighbour * 75 + soften_weights(level).centre * 100 + 128) >> 8;
    EXPECT_EQ(s.plane_b_high[50][50] & 0xFF, high) << level;
  }
  set_soften_level(0);
  s.plane_b_low[100][100] = 0xFF646464u;
  soften_plane_b_layers(s, 320);
  EXPECT_EQ(s.plane_b_low[100][100], 0xFF646464u);
}

// The textured scene with one 16 x 16 sprite of colour 5 at (160, 100).
void textured_with_sprite(Vdp& v) {
  textured_vdp(v);
  for (uint32_t t = 20; t < 24; ++t) put_solid_tile(v, t, 5);
  put_sprite(v, 0, 160, 100, 2, 2, 0, 0x2000 | 20);
}

// Whether plane B shows at (x, y) of that scene (unscrolled): everywhere but
// the sprite and the opaque left halves of plane A's pillars, one in every
// sixth cell column. Plane B has no transparent pixel, so the backdrop never
// shows.
bool plane_b_shows(int x, int y) {
  const bool sprite = x >= 160 && x < 176 && y >= 100 && y < 116;
  // Left halves of cell columns 0, 6, 12 and so on: x 0 to 3, 48 to 51, 96 to 99.
  const bool pillar = (x / 8) % 6 == 0 && x % 8 < 4;
  return !sprite && !pillar;
}

TEST_F(EnhanceTest, TheFullPictureSoftensOnlyWherePlaneBOrTheBackdropShows) {
  Vdp v;
  textured_with_sprite(v);
  capture_state(*capture_, v);
  set_soften_level(2);
  soften_picture(*capture_);
  const LayeredFrameSet& s = writing_set();
  ASSERT_EQ(s.picture_valid, 1);
  EXPECT_EQ(s.picture_width, 320);
  EXPECT_EQ(s.picture_height, 224);
  int softened = 0;
  for (int y = 0; y < 224; ++y) {
    for (int x = 0; x < 320; ++x) {
      const uint32_t c = capture_->lines[y][x];
      if (!plane_b_shows(x, y)) {
        EXPECT_EQ(s.picture[y][x], c);
        continue;
      }
      // A neighbour off the screen or covered by plane A or the sprite counts as the centre's own
      // colour; otherwise foreground colours would bleed into plane B along the edges.
      auto n = [&](int nx, int ny) {
        if (nx < 0 || nx >= 320 || ny < 0 || ny >= 224 || !plane_b_shows(nx, ny)) return c;
        return capture_->lines[ny][nx];
      };
      uint32_t expected = 0xFF000000u;
      for (int k = 0; k < 24; k += 8) {
        const uint32_t sum = (n(x - 1, y) >> k & 0xFF) + (n(x + 1, y) >> k & 0xFF) +
                             (n(x, y - 1) >> k & 0xFF) + (n(x, y + 1) >> k & 0xFF);
        // Level 2 weighs the neighbours' mean and the centre with 128 each: a sum of 203 and a
        // centre of 100 give 128 x 50 + 12800 + 128 = 19328, and >> 8 makes 75.
        expected |= ((128 * (sum >> 2) + 128 * (c >> k & 0xFF) + 128) >> 8) << k;
      }
      ASSERT_EQ(s.picture[y][x], expected) << x << "," << y;
      softened += expected != c;
    }
  }
  // Guards against a scene so even that softening would change next to nothing and the comparison
  // would prove little.
  EXPECT_GT(softened, 1000);
  EXPECT_EQ(soften_mask[105][165], 2);  // the sprite
  EXPECT_EQ(soften_mask[0][0], 1);      // a pillar of plane A
  // Refused: a width other than 256 or 320, the display off, shadow/highlight.
  for (int kind = 0; kind < 3; ++kind) {
    // Each round changes one thing on a fresh copy, so a refusal has one cause.
    Vdp w = v;
    if (kind == 1) w.regs[1] &= ~0x40;
    if (kind == 2) w.regs[12] |= 0x08;
    capture_state(*capture_, w);
    if (kind == 0) capture_->width = 288;
    soften_picture(*capture_);
    EXPECT_EQ(s.picture_valid, 0) << kind;
  }
}

TEST_F(EnhanceTest, AFrameWhoseLayersFailIsSoftenedFromTheBuildersRows) {
  Vdp v;
  textured_with_sprite(v);
  capture_state(*capture_, v);
  capture_->lines[40][30] ^= 0x00010101;  // the layers cannot give this back
  set_soften_level(2);
  video_frame_end(&scratch_machine());
  const LayeredFrameSet& s = writing_set();
  ASSERT_EQ(s.layers_valid, 0);
  ASSERT_EQ(captured_planes_whole, 1);
  ASSERT_EQ(s.picture_valid, 1);
  static uint32_t built[240][512];
  // The second call writes into the same picture, so the first result is copied out before it.
  std::memcpy(built, s.picture, sizeof built);
  soften_picture(*capture_);
  ASSERT_EQ(s.picture_valid, 1);
  EXPECT_EQ(std::memcmp(built, s.picture, sizeof built), 0);
}

}  // namespace
