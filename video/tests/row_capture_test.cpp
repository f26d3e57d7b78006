// Row capture: one line kept apart by layer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "video/render.h"
#include "video/tests/vdp_harness.h"

using namespace vdp_test;

namespace {

// Expected layer byte: bit 7 is priority, bit 6 marks a non-zero colour, bits 4-5 hold the palette
// and the low four bits the colour. Colour 5 of palette 1 without priority gives 0x40 + 0x10 + 5 =
// 0x55.
constexpr uint8_t layer_byte(int colour, int palette, bool priority) {
  return uint8_t((priority ? 0x80 : 0) | (colour ? 0x40 : 0) | palette << 4 | colour);
}

class RowCapture : public ::testing::Test, protected Scene {
 protected:
  std::unique_ptr<RasterRow> row = std::make_unique<RasterRow>();
  // The 0x5A fill gives every byte a known non-zero value, so a test can tell a field the capture
  // set to 0 from one it left alone.
  void SetUp() override { std::memset(row.get(), 0x5A, sizeof(RasterRow)); }
};

TEST_F(RowCapture, RefusesMissingRecordsAndLinesAbove479) {
  EXPECT_EQ(vdp_capture_row(nullptr, 0, row.get()), 0u);
  EXPECT_EQ(vdp_capture_row(vdp, 0, nullptr), 0u);
  EXPECT_EQ(vdp_capture_row(vdp, 480, row.get()), 0u);
  EXPECT_EQ(vdp_capture_row(vdp, -1, row.get()), 0u);
  EXPECT_EQ(vdp_capture_row(vdp, 479, row.get()), 320u);
}

TEST_F(RowCapture, HeaderDescribesTheLine) {
  reg(7, 0x21);
  // Writing register 12 without the H40 bit also leaves 40-cell mode, hence the 256-pixel width
  // expected below.
  reg(12, VDP_R12_SHADOW_HIGHLIGHT);
  reg(16, 0x03);
  // Only ten bits of the scroll word survive: 0x0433 & 0x3FF = 0x033.
  poke16(kHScroll + 2, 0x0433);
  EXPECT_EQ(vdp_capture_row(vdp, 3, row.get()), 256u);
  EXPECT_EQ(row->width, 256u);
  EXPECT_EQ(row->margin, 0u);
  EXPECT_EQ(row->active_width, 256u);
  EXPECT_EQ(row->plane_b_scroll, 0x033u);
  EXPECT_EQ(row->plane_mask, 1023u);
  EXPECT_EQ(row->background, 0x21);
  EXPECT_EQ(row->fill, 0x21);
  EXPECT_EQ(row->display, 1);
  EXPECT_EQ(row->shadow_highlight, 1);
  EXPECT_EQ(row->shade_overlay, 0);
  EXPECT_EQ(row->pattern_overlay, 0);
  EXPECT_EQ(row->pending, 0x5A5A5A5Au);  // not written
  EXPECT_EQ(row->cram[0], 0x5A5A);
}

TEST_F(RowCapture, DisplayOffChangesOnlyTheHeader) {
  fill_plane(kPlaneA, 64, 32, entry(solid_tile(3)));
  sprite(0, 0, 0, 1, 1, 0, entry(solid_tile(1)));
  reg(1, 0);
  EXPECT_EQ(vdp_capture_row(vdp, 0, row.get()), 320u);
  EXPECT_EQ(row->display, 0);
  EXPECT_EQ(row->plane_mask, 0u);
  EXPECT_EQ(row->plane_b_scroll, 0u);
  // The layer arrays must still hold the fill pattern, so their contents mean nothing when display
  // is 0.
  for (int x = 0; x < 512; ++x) {
    ASSERT_EQ(row->layer_a[x], 0x5A);
    ASSERT_EQ(row->sprite_drawn[x], 0x5A);
  }
}

TEST_F(RowCapture, WindowCoversTheLeftSegments) {
  fill_plane(kPlaneA, 64, 32, entry(solid_tile(3), 0, true));
  fill_plane(kWindow, 64, 32, entry(solid_tile(5), 1));
  // The low bits count 16-pixel units, so 5 puts the edge at x = 80; bit 7, set further down,
  // moves the window to the right of that edge.
  reg(17, 5);
  vdp_capture_row(vdp, 10, row.get());
  for (int x = 0; x < 320; ++x)
    ASSERT_EQ(row->layer_a[x], x < 80 ? layer_byte(5, 1, false) : layer_byte(3, 0, true)) << x;
  reg(17, 0x85);
  vdp_capture_row(vdp, 10, row.get());
  EXPECT_EQ(row->layer_a[79], layer_byte(3, 0, true));
  EXPECT_EQ(row->layer_a[80], layer_byte(5, 1, false));
}

TEST_F(RowCapture, FlippedTileBytesAreMirroredAndTransparentPixelsKeepAttributes) {
  const uint16_t half = 0x50;  // columns 4-7 colour 7, columns 0-3 transparent
  for (int r = 0; r < 8; ++r)
    for (int c = 4; c < 8; ++c) set_pixel(half, r, c, 7);
  // The flip brings the opaque columns 4-7 to x = 0-3. The transparent half still carries priority
  // and palette, 0x80 + (2 << 4) = 0xA0, with bit 6 clear.
  fill_plane(kPlaneB, 64, 32, entry(half, 2, true, true));
  vdp_capture_row(vdp, 0, row.get());
  for (int x = 0; x < 8; ++x)
    EXPECT_EQ(row->layer_b[x], x < 4 ? layer_byte(7, 2, true) : 0xA0) << x;
}

TEST_F(RowCapture, LayersFollowScrollAndColumnScroll) {
  fill_plane_with(kPlaneB, 64, 32, [](int x, int) { return entry(kColumnTile, x & 3); });
  fill_plane_with(kPlaneA, 64, 32, [](int, int y) { return entry(kRowTile, y & 3); });
  reg(11, 0x04);
  poke16(kHScroll + 2, 21);
  // Even entries scroll plane A, one per 16 pixels. At x = 64 entry 4 applies, so the plane row is
  // 4 + 4 = 8: colour 1, palette 1.
  for (int k = 0; k < 20; ++k) vdp->vsram[k * 2] = uint16_t(k);
  vdp_capture_row(vdp, 4, row.get());
  for (uint32_t x = 0; x < 320; ++x) {
    // Worked at x = 0: (0 - 21) & 511 = 491, which is column 3 of cell 61, so colour 4 in palette
    // 1.
    uint32_t px = (x - 21) & 511;
    ASSERT_EQ(row->layer_b[x], layer_byte(int(px & 7) + 1, int(px >> 3) & 3, false)) << x;
    uint32_t py = 4 + (x >> 4);
    ASSERT_EQ(row->layer_a[x], layer_byte(int(py & 7) + 1, int(py >> 3) & 3, false)) << x;
  }
}

TEST_F(RowCapture, SpriteBuffersMatchTheLineRenderer) {
  reg(12, VDP_R12_H40 | VDP_R12_SHADOW_HIGHLIGHT);
  sprite(0, 10, 0, 2, 1, 1, entry(kColumnTile, 1, true));
  // Covers x = 20-27 and overlaps sprite 0, which spans 10-25, so only 26 and 27 are left to it.
  sprite(1, 20, 0, 1, 1, 2, entry(solid_tile(14), 3));
  sprite(2, 312, 0, 1, 1, 0, entry(solid_tile(15), 3, true));
  vdp_capture_row(vdp, 0, row.get());
  // Copied because the vdp_render_line call below refills the same global buffers.
  SpriteLineBuffers captured = vdp_sprite_buffers;
  EXPECT_EQ(0, std::memcmp(row->sprite_drawn, captured.sprite_drawn, 320));
  EXPECT_EQ(0, std::memcmp(row->sprite_colour, captured.sprite_colour, 320));
  EXPECT_EQ(0, std::memcmp(row->sprite_highlight_op, captured.sprite_highlight_op, 320));
  uint8_t out[320];
  vdp_render_line(vdp, 0, out);
  EXPECT_EQ(0, std::memcmp(&captured, &vdp_sprite_buffers, sizeof captured));
  EXPECT_EQ(row->sprite_colour[10], 16 + 1);
  EXPECT_EQ(row->sprite_priority[10], 1);
  EXPECT_EQ(row->sprite_highlight_op[26], 1);  // past sprite 0's 16 pixels
  EXPECT_EQ(row->sprite_highlight_op[20], 0);  // sprite 0 claimed it first
  // An operator pixel sets its flag and leaves sprite_drawn at 0, here at the last pixel of the
  // line.
  EXPECT_EQ(row->sprite_shadow_op[319], 1);
  EXPECT_EQ(row->sprite_drawn[319], 0);
}

}  // namespace
