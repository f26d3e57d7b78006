// Layer rendering from hand-made captured planes: colours and priorities,
// the border's sources, the window area and the plane rectangles.
#include "enhance/layer_render.h"

#include "enhance/tests/enhance_fixture.h"

namespace {

using namespace enhance_test;

// Palette entry i is 0xFF0000i0 + i, easy to tell apart.
uint32_t colour(int i) { return 0xFF000000u | uint32_t(0x10000 * i + 0x100 * i + i); }

class LayerRenderTest : public EnhanceTest {
 protected:
  void SetUp() override {
    EnhanceTest::SetUp();
    for (int i = 0; i < 64; ++i) palette_[i] = colour(i) & 0x00FFFFFFu;  // alpha is forced
    std::memset(&captured_planes, 0, sizeof captured_planes);
    std::memset(&previous_scroll_planes, 0, sizeof previous_scroll_planes);
    std::memset(previous_field.plane_a, 0, sizeof previous_field.plane_a);
    std::memset(previous_field.plane_b, 0, sizeof previous_field.plane_b);
    std::memset(previous_field.visible_layer, 0, sizeof previous_field.visible_layer);
    for (int y = 0; y < 240; ++y) captured_planes.backdrop[y] = uint8_t(y % 3 + 1);  // colours 1..3
    plain_vdp(capture_->vdp);
    capture_->width = 320;
    capture_->visible_lines = 224;
  }
  void draw(int previous_scroll_ok, int moving, int bdx, int bdy, int adx, int ady) {
    draw_field_layers(*capture_, palette_, previous_scroll_ok, moving, bdx, bdy, adx, ady);
  }
  // Layer pixels at picture position (x, y).
  static uint32_t b_low(int x, int y) { return writing_set().plane_b_low[y + 16][x + 16]; }
  static uint32_t b_high(int x, int y) { return writing_set().plane_b_high[y + 16][x + 16]; }
  static uint32_t a_low(int x, int y) { return writing_set().plane_a_low[y + 16][x + 16]; }
  static uint32_t a_high(int x, int y) { return writing_set().plane_a_high[y + 16][x + 16]; }

  uint32_t palette_[64];
};

TEST_F(LayerRenderTest, BytesBecomeColoursByOpacityAndPriority) {
  struct Case {
    uint8_t a, b;
    uint32_t a_low, a_high, b_low, b_high;
  };
  const Case cases[] = {
      {0xC5, 0xC5, 0, colour(5), colour(5), colour(5)},
      {0x45, 0x45, colour(5), 0, colour(5), 0},
      {0x80, 0x85, 0, 0, colour(2), 0},  // transparent: backdrop of row 10 (colour 2)
      {0x00, 0x05, 0, 0, colour(2), 0},
  };
  for (const Case& c : cases) {
    captured_planes.plane_a[10][20] = c.a;
    captured_planes.plane_b[10][20] = c.b;
    draw(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(a_low(20, 10), c.a_low) << int(c.a);
    EXPECT_EQ(a_high(20, 10), c.a_high) << int(c.a);
    EXPECT_EQ(b_low(20, 10), c.b_low) << int(c.b);
    EXPECT_EQ(b_high(20, 10), c.b_high) << int(c.b);
  }
  // No priority pixel anywhere: plane B's high layer still counts as used.
  std::memset(&captured_planes.plane_b, 0x41, sizeof captured_planes.plane_b);
  std::memset(&captured_planes.plane_a, 0, sizeof captured_planes.plane_a);
  draw(0, 0, 0, 0, 0, 0);
  const int used[8] = {1, 0, 0, 1, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(writing_set().layer_used[i], used[i]) << i;
}

TEST_F(LayerRenderTest, OnACutTheBorderIsBackdropForPlaneBAndEmptyForPlaneA) {
  std::memset(&captured_planes.plane_a, 0x47, sizeof captured_planes.plane_a);
  std::memset(&captured_planes.plane_b, 0x49, sizeof captured_planes.plane_b);
  for (const int width : {320, 256}) {
    capture_->width = width;
    draw(0, 0, 0, 0, 0, 0);
    struct Point {
      int x, y, backdrop_row;
    };
    const Point border[] = {{-16, -16, 0}, {-1, 100, 100}, {width, 5, 5}, {335, 223, 223},
                            {100, 224, 223}, {0, 255, 223}};
    for (const Point& p : border) {
      EXPECT_EQ(b_low(p.x, p.y), colour(p.backdrop_row % 3 + 1)) << p.x << "," << p.y;
      EXPECT_EQ(b_high(p.x, p.y), 0u);
      EXPECT_EQ(a_low(p.x, p.y), 0u);
      EXPECT_EQ(a_high(p.x, p.y), 0u);
    }
    EXPECT_EQ(b_low(width - 1, 0), colour(9));
    EXPECT_EQ(a_low(width - 1, 0), colour(7));
  }
  EXPECT_EQ(hidden_px_from_previous, 0u);
  EXPECT_EQ(edge_px_without_source, 0u);
}

TEST_F(LayerRenderTest, APlaneBPixelHiddenNowComesFromThePreviousFrameWhileTheViewMoves) {
  previous_field.valid = 1;
  // Plane B at (50, 60); the previous frame showed plane B at its previous
  // position (53, 61).
  captured_planes.plane_b[60][50] = 0x44;
  previous_field.plane_b[61][53] = 0x46;
  hidden_px_from_previous = 0;
  draw(0, 1, 3, 1, 3, 1);  // not hidden now: the current byte
  EXPECT_EQ(b_low(50, 60), colour(4));
  const uint64_t border_only = hidden_px_from_previous;
  captured_planes.visible_layer[60][50] = 2;  // now behind a sprite
  hidden_px_from_previous = 0;
  draw(0, 1, 3, 1, 3, 1);
  EXPECT_EQ(b_low(50, 60), colour(6));
  EXPECT_EQ(hidden_px_from_previous, border_only + 1);
  hidden_px_from_previous = 0;
  draw(0, 0, 3, 1, 3, 1);  // not moving: the current byte under the sprite
  EXPECT_EQ(b_low(50, 60), colour(4));
  EXPECT_EQ(hidden_px_from_previous, 0u);
  // A previous position that showed plane A gives nothing from there.
  previous_field.visible_layer[61][53] = 1;
  draw(0, 1, 3, 1, 3, 1);
  EXPECT_EQ(b_low(50, 60), colour(4));
}

TEST_F(LayerRenderTest, BorderPixelsComeFromThePreviousFrameTheRingOrTheSecondCapture) {
  previous_field.valid = 1;
  // Plane B border pixel (-2, 10) with step (4, 0): previous position (2, 10).
  previous_field.plane_b[10][2] = 0x4A;
  draw(0, 1, 4, 0, 4, 0);
  EXPECT_EQ(b_low(-2, 10), colour(10));
  const uint64_t hidden = hidden_px_from_previous;
  EXPECT_GT(hidden, 0u);

  // Covered by plane A there: no ring, no second capture: backdrop, and the
  // only border pixel counted without a source.
  previous_field.visible_layer[10][2] = 1;
  edge_px_without_source = 0;
  draw(0, 1, 4, 0, 4, 0);
  EXPECT_EQ(b_low(-2, 10), colour(10 % 3 + 1));
  EXPECT_EQ(edge_px_without_source, 1u);
  // The second capture at the previous scroll has it.
  previous_scroll_planes.plane_b[10][2] = 0x4B;
  draw(1, 1, 4, 0, 4, 0);
  EXPECT_EQ(b_low(-2, 10), colour(11));

  // The ring: three frames since the cut, slots 2, 1, 0 in use, newest
  // first; the same place on the plane in an earlier picture.
  for (PlaneHistorySlot& slot : plane_history) slot.used = 0;
  for (int i = 0; i < 3; ++i) {
    plane_history[i].used = 1;
    plane_history[i].plane_b_x = plane_history[i].plane_a_x = 4 * i;
    plane_history[i].plane_b_y = plane_history[i].plane_a_y = 0;
    std::memset(plane_history[i].plane_b, 0x40 + 12 + i, sizeof plane_history[i].plane_b);
    std::memset(plane_history[i].plane_a, 0x40 + 20 + i, sizeof plane_history[i].plane_a);
  }
  plane_history_index = 2;
  camera_position = CameraPosition{12, 0, 12, 0};
  draw(1, 1, 4, 0, 4, 0);
  // x = -2: slot 2 (camera 8) sees -2 + 12 - 8 = 2: inside.
  EXPECT_EQ(b_low(-2, 10), colour(14));
  // x = -16: slot 2 gives -12, slot 1 (camera 4) -8, slot 0 (camera 0) -4:
  // outside all of them; the search stops at the unused slot 9.
  EXPECT_EQ(b_low(-16, 10), colour(10 % 3 + 1));
  // Plane A takes the previous frame first, then the ring.
  previous_field.plane_a[10][2] = 0x5E;
  draw(1, 1, 4, 0, 4, 0);
  EXPECT_EQ(a_low(-2, 10), colour(30));
  previous_field.valid = 0;
  draw(1, 0, 4, 0, 4, 0);
  EXPECT_EQ(a_low(-2, 10), colour(22));
}

TEST_F(LayerRenderTest, TheWindowAreaMovesPlaneAPixelsToTheWindowLayersAndShapesTheRectangles) {
  std::memset(&captured_planes.plane_a, 0xC7, sizeof captured_planes.plane_a);
  std::memset(&captured_planes.plane_b, 0x41, sizeof captured_planes.plane_b);
  struct Case {
    uint8_t r17, r18;
    LayerRect a_rect;
    bool window_at_0_0;
  };
  const int w = 320;
  const Case cases[] = {
      {0x00, 0x00, {0, 0, w, 224}, false},
      {0x02, 0x00, {32, 0, w - 32, 224}, true},
      {0x80, 0x00, {0, 0, 0, 0}, true},
      {0x03, 0x85, {48, 0, w - 48, 40}, true},
      {0x94, 0x00, {0, 0, 320, 224}, false},  // right side from column 320: none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.r17) * 256 + c.r18);
    capture_->vdp.regs[17] = c.r17;
    capture_->vdp.regs[18] = c.r18;
    draw(0, 0, 0, 0, 0, 0);
    const LayeredFrameSet& s = writing_set();
    EXPECT_EQ(s.plane_a_rect.x, c.a_rect.x);
    EXPECT_EQ(s.plane_a_rect.y, c.a_rect.y);
    EXPECT_EQ(s.plane_a_rect.w, c.a_rect.w);
    EXPECT_EQ(s.plane_a_rect.h, c.a_rect.h);
    // Equal steps: plane B's rectangle is plane A's.
    EXPECT_EQ(s.plane_b_rect.w, c.a_rect.w);
    EXPECT_EQ(s.window_high[0][0] != 0, c.window_at_0_0);
    EXPECT_EQ(a_high(0, 0) != 0, !c.window_at_0_0);
    EXPECT_EQ(s.layer_used[USED_WINDOW_HIGH], c.window_at_0_0 ? 1 : 0);
  }
  // Different steps: plane B's rectangle is the box where plane B shows.
  capture_->vdp.regs[17] = 0;
  for (int y = 0; y < 224; ++y)
    for (int x = 0; x < 320; ++x) captured_planes.visible_layer[y][x] = (x >= 40 && x < 50 && y >= 30 && y < 35) ? 0 : 1;
  draw(0, 0, 1, 0, 2, 0);
  const LayerRect& b = writing_set().plane_b_rect;
  EXPECT_EQ(b.x, 40);
  EXPECT_EQ(b.y, 30);
  EXPECT_EQ(b.w, 10);
  EXPECT_EQ(b.h, 5);
}

TEST_F(LayerRenderTest, ABorderPixelInTheWindowTakesNothingFromTheRing) {
  previous_field.valid = 1;
  plane_history[0].used = 1;
  plane_history[0].plane_a_x = plane_history[0].plane_a_y = 0;
  std::memset(plane_history[0].plane_a, 0x48, sizeof plane_history[0].plane_a);
  plane_history_index = 0;
  camera_position = CameraPosition{0, 0, 10, 0};
  // (-2, 10) is (8, 10) in the ring's picture.
  draw(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(a_low(-2, 10), colour(8));
  capture_->vdp.regs[17] = 0x02;  // columns 0..31 are window
  draw(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(a_low(-2, 10), 0u);
  // Nor from the previous frame where its previous position is window.
  previous_field.plane_a[10][12] = 0x4D;
  draw(0, 1, 14, 0, 14, 0);
  EXPECT_EQ(a_low(-2, 10), 0u);
  // A previous position inside and outside the window is taken.
  previous_field.plane_a[10][316] = 0x4D;
  draw(0, 1, -5, 0, -5, 0);
  EXPECT_EQ(a_low(321, 10), colour(13));
}

}  // namespace
