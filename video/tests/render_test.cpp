// Scan-line renderer: planes, scrolling, window, sprites, priorities and
// shadow/highlight, checked as colour-index rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "video/render.h"
#include "video/tests/vdp_harness.h"

using namespace vdp_test;

namespace {

// Colour index of the column tile at plane pixel px, palette = cell column & 3.
uint8_t column_colour(uint32_t px) { return uint8_t(((px >> 3) & 3) * 16 + (px & 7) + 1); }
// Colour index of the row tile at plane pixel py, palette = cell row & 3.
uint8_t row_colour(uint32_t py) { return uint8_t(((py >> 3) & 3) * 16 + (py & 7) + 1); }

class Render : public ::testing::Test, protected Scene {
 protected:
  void column_plane(uint32_t base) {
    fill_plane_with(base, 64, 32, [](int x, int) { return entry(kColumnTile, x & 3); });
  }
  void row_plane(uint32_t base) {
    fill_plane_with(base, 64, 32, [](int, int y) { return entry(kRowTile, y & 3); });
  }
};

TEST_F(Render, WidthFollowsCellMode) {
  EXPECT_EQ(line(0).size(), 320u);
  reg(12, 0);
  EXPECT_EQ(line(0).size(), 256u);
  uint8_t out[320];
  EXPECT_EQ(vdp_render_line(nullptr, 0, out), 0);
  EXPECT_EQ(vdp_render_line(vdp, -1, out), 0);
}

TEST_F(Render, DisplayOffIsBackgroundAndEvaluatesNoSprites) {
  reg(7, 0x2A);
  fill_plane(kPlaneA, 64, 32, entry(solid_tile(3)));
  for (int i = 0; i < 21; ++i) sprite(i, i * 8, 0, 1, 1, i + 1, entry(solid_tile(1)));
  reg(1, 0);
  EXPECT_EQ(line(0), std::vector<uint8_t>(320, 0x2A));
  EXPECT_EQ(vdp->sprite_overflow, 0);
}

TEST_F(Render, EmptyPlanesShowTheBackground) {
  reg(7, 0x13);
  EXPECT_EQ(line(5), std::vector<uint8_t>(320, 0x13));
}

TEST_F(Render, HorizontalScrollModes) {
  struct Case {
    uint8_t mode;
    int line;
    uint32_t table_offset;  // where the renderer must read the line's entry
    uint16_t scroll_b;
    uint32_t expected_shift;
  } cases[] = {
      {0, 37, 0, 5, 5},
      {0, 37, 0, 0x0400, 0},        // only 10 bits count
      {0, 37, 0, 0xFFFF, 0x3FF},    // -1: the plane moves left by one
      {2, 37, 32 * 4, 13, 13},      // per 8 lines: entry of line 32
      {3, 37, 37 * 4, 200, 200},    // per line
      {1, 37, 37 * 4, 9, 9},        // mode 1 is per line too
  };
  column_plane(kPlaneB);
  for (const Case& c : cases) {
    for (uint32_t a = kHScroll; a < kHScroll + 1024; ++a) vdp->vram[a] = 0;
    reg(11, c.mode);
    poke16(kHScroll + c.table_offset + 2, c.scroll_b);
    std::vector<uint8_t> row = line(c.line);
    for (uint32_t x = 0; x < 320; ++x) {
      uint8_t want = column_colour((x - c.expected_shift) & 511);
      if (row[x] != want) {
        ADD_FAILURE() << "mode " << int(c.mode) << " scroll " << c.scroll_b << " x " << x;
        break;
      }
    }
  }
}

TEST_F(Render, PlaneAScrollsFromTheFirstWordOfTheEntry) {
  column_plane(kPlaneA);
  poke16(kHScroll, 3);
  poke16(kHScroll + 2, 100);
  std::vector<uint8_t> row = line(0);
  for (uint32_t x = 0; x < 320; ++x) ASSERT_EQ(row[x], column_colour((x - 3) & 511)) << x;
}

TEST_F(Render, FullScreenVerticalScrollWrapsAtPlaneHeight) {
  row_plane(kPlaneB);
  struct Case {
    uint16_t vscroll;
    int line;
  } cases[] = {{0, 0}, {3, 10}, {250, 10}, {0x3FF, 2}};
  for (const Case& c : cases) {
    vdp->vsram[1] = c.vscroll;
    uint8_t want = row_colour((c.line + c.vscroll) & 255);
    EXPECT_EQ(line(c.line), std::vector<uint8_t>(320, want)) << c.vscroll;
  }
}

TEST_F(Render, PerColumnVerticalScrollUsesScreenColumnPairs) {
  row_plane(kPlaneB);
  row_plane(kPlaneA);
  reg(11, 0x04);
  poke16(kHScroll + 2, 4);  // the plane scrolls, the column pairs do not
  for (int k = 0; k < 20; ++k) {
    vdp->vsram[k * 2] = uint16_t(k * 5);
    vdp->vsram[k * 2 + 1] = uint16_t(k * 3);
  }
  // Plane B only: make plane A transparent.
  fill_plane(kPlaneA, 64, 32, 0);
  std::vector<uint8_t> row = line(7);
  for (uint32_t x = 0; x < 320; ++x) ASSERT_EQ(row[x], row_colour(7 + (x >> 4) * 3)) << x;
  row_plane(kPlaneA);
  row = line(7);
  for (uint32_t x = 0; x < 320; ++x) ASSERT_EQ(row[x], row_colour(7 + (x >> 4) * 5)) << x;
}

TEST_F(Render, PlaneSizes) {
  struct Case {
    uint8_t reg16;
    uint32_t width_px, height_px;
  } cases[] = {{0x00, 256, 256}, {0x01, 512, 256}, {0x03, 1024, 256}, {0x10, 256, 512},
               {0x02, 256, 256}, {0x11, 512, 512}};
  for (const Case& c : cases) {
    reg(16, c.reg16);
    uint32_t cells = c.width_px / 8;
    fill_plane_with(kPlaneB, int(cells), int(c.height_px / 8),
                    [](int x, int) { return entry(kColumnTile, x & 3); });
    poke16(kHScroll + 2, 40);
    std::vector<uint8_t> row = line(0);
    for (uint32_t x = 0; x < 320; ++x)
      ASSERT_EQ(row[x], column_colour((x - 40) & (c.width_px - 1))) << int(c.reg16) << " " << x;
    // The vertical mask follows the plane height.
    fill_plane_with(kPlaneB, int(cells), int(c.height_px / 8),
                    [](int, int y) { return entry(kRowTile, y & 3); });
    vdp->vsram[1] = uint16_t(c.height_px - 1);
    EXPECT_EQ(line(1)[0], row_colour(0)) << int(c.reg16);
    vdp->vsram[1] = 0;
  }
}

TEST_F(Render, TileFlips) {
  fill_plane(kPlaneB, 64, 32, entry(kColumnTile, 0, false, true));
  EXPECT_EQ(line(0)[0], 8);
  EXPECT_EQ(line(0)[7], 1);
  fill_plane(kPlaneB, 64, 32, entry(kRowTile, 0, false, false, true));
  EXPECT_EQ(line(0)[0], 8);
  EXPECT_EQ(line(6)[0], 2);
}

TEST_F(Render, WindowSidesAndLines) {
  fill_plane(kPlaneA, 64, 32, entry(solid_tile(3)));
  fill_plane(kWindow, 64, 32, entry(solid_tile(5), 1));
  struct Case {
    uint8_t r17, r18;
    int line;
    int window_from, window_to;  // pixel range that shows the window
  } cases[] = {
      {0x05, 0x00, 0, 0, 80},      // left 80 pixels
      {0x85, 0x00, 0, 80, 320},    // right of 80
      {0x00, 0x00, 0, 0, 0},       // no window
      {0x80, 0x00, 0, 0, 320},     // right of 0: whole line
      {0x00, 0x02, 15, 0, 320},    // top 16 lines
      {0x00, 0x02, 16, 0, 0},
      {0x00, 0x82, 15, 0, 0},      // below line 16
      {0x00, 0x82, 16, 0, 320},
      {0x05, 0x02, 100, 0, 80},    // below the top lines the side rule applies
  };
  for (const Case& c : cases) {
    reg(17, c.r17);
    reg(18, c.r18);
    std::vector<uint8_t> row = line(c.line);
    for (int x = 0; x < 320; ++x) {
      bool window = x >= c.window_from && x < c.window_to;
      ASSERT_EQ(row[x], window ? 21 : 3)
          << std::hex << int(c.r17) << " " << int(c.r18) << std::dec << " line " << c.line << " x " << x;
    }
  }
}

TEST_F(Render, WindowIgnoresScrollAndUsesItsOwnRowLength) {
  for (bool h40 : {true, false}) {
    reg(12, h40 ? VDP_R12_H40 : 0);
    int cells = h40 ? 64 : 32;
    fill_plane_with(kWindow, cells, 32,
                    [](int x, int y) { return entry(y == 2 ? kColumnTile : solid_tile(9), x & 3); });
    reg(18, 0x1F);  // every line
    poke16(kHScroll, 77);
    vdp->vsram[0] = 33;
    std::vector<uint8_t> row = line(17);
    for (uint32_t x = 0; x < row.size(); ++x) ASSERT_EQ(row[x], column_colour(x)) << h40 << " " << x;
  }
}

TEST_F(Render, WindowBaseDropsBit10In40CellMode) {
  reg(3, (kWindow >> 10) | 1);  // 0xB400
  reg(18, 0x1F);
  fill_plane(kWindow, 64, 32, entry(solid_tile(4)));
  fill_plane(kWindow + 0x400, 32, 32, entry(solid_tile(6)));
  EXPECT_EQ(line(0)[0], 4);
  reg(12, 0);
  EXPECT_EQ(line(0)[0], 6);
}

// Colours: A = 1 (palette 0), B = 18 (palette 1, colour 2), sprite = 35
// (palette 2, colour 3), background 10.
struct LayerCase {
  bool a_opaque, a_priority, b_opaque, b_priority, sprite, sprite_priority;
  uint8_t plain;    // shadow/highlight off
  uint8_t shaded;   // shadow/highlight on
};

TEST_F(Render, PriorityLayering) {
  const LayerCase cases[] = {
      {false, false, false, false, false, false, 10, 10 + 64},
      {false, false, true, false, false, false, 18, 18 + 64},
      {true, false, true, false, false, false, 1, 1 + 64},
      {true, false, true, true, false, false, 18, 18},
      {true, true, true, true, false, false, 1, 1},
      {true, false, true, false, true, false, 35, 35 + 64},
      {true, false, true, true, true, false, 18, 18},
      {true, true, true, true, true, true, 35, 35},
      {false, true, true, false, true, false, 35, 35},   // transparent priority tile
      {false, true, true, false, false, false, 18, 18},  // its priority still counts for SH
      {true, true, false, false, true, false, 1, 1},
      {false, false, true, false, true, true, 35, 35},
      {false, false, false, true, false, false, 10, 10},
  };
  reg(7, 10);
  for (bool sh : {false, true}) {
    reg(12, VDP_R12_H40 | (sh ? VDP_R12_SHADOW_HIGHLIGHT : 0));
    for (const LayerCase& c : cases) {
      fill_plane(kPlaneA, 64, 32, entry(c.a_opaque ? solid_tile(1) : 0, 0, c.a_priority));
      fill_plane(kPlaneB, 64, 32, entry(c.b_opaque ? solid_tile(2) : 0, 1, c.b_priority));
      sprite(0, 0, 0, 1, 1, 0, entry(c.sprite ? solid_tile(3) : 0, 2, c.sprite_priority));
      std::vector<uint8_t> row = line(3);
      uint8_t want = sh ? c.shaded : c.plain;
      EXPECT_EQ(row[0], want) << "sh " << sh << " A " << c.a_opaque << c.a_priority << " B "
                              << c.b_opaque << c.b_priority << " S " << c.sprite << c.sprite_priority;
    }
  }
}

struct ShadowCase {
  const char* name;
  bool a_opaque, a_priority;
  uint16_t sprite_tile;  // 0 = no sprite
  int sprite_palette;
  bool sprite_priority;
  uint8_t expected;
};

TEST_F(Render, ShadowHighlightOperators) {
  reg(12, VDP_R12_H40 | VDP_R12_SHADOW_HIGHLIGHT);
  const ShadowCase cases[] = {
      {"colour 14 of another palette is not shadowed", false, false, solid_tile(14), 2, false, 46},
      {"highlight over low priority cancels the shadow", true, false, solid_tile(14), 3, false, 1},
      {"highlight over an opaque priority pixel does nothing", true, true, solid_tile(14), 3, false, 1},
      {"priority highlight over a priority pixel", true, true, solid_tile(14), 3, true, 1 + 128},
      {"priority highlight over low priority", true, false, solid_tile(14), 3, true, 1},
      {"shadow over low priority", true, false, solid_tile(15), 3, false, 1 + 64},
      {"shadow over an opaque priority pixel does nothing", true, true, solid_tile(15), 3, false, 1},
      {"priority shadow over a priority pixel", true, true, solid_tile(15), 3, true, 1 + 64},
      {"highlight over background", false, false, solid_tile(14), 3, false, 10},
      {"shadow over background", false, false, solid_tile(15), 3, false, 10 + 64},
      {"highlight over transparent priority tile", false, true, solid_tile(14), 3, false, 10 + 128},
      {"palette 3 colour 13 is a plain sprite", true, false, solid_tile(13), 3, false, 61 + 64},
  };
  reg(7, 10);
  for (const ShadowCase& c : cases) {
    fill_plane(kPlaneA, 64, 32, entry(c.a_opaque ? solid_tile(1) : 0, 0, c.a_priority));
    sprite(0, 0, 0, 1, 1, 0, entry(c.sprite_tile, c.sprite_palette, c.sprite_priority));
    EXPECT_EQ(line(0)[0], c.expected) << c.name;
    EXPECT_EQ(vdp_sprite_buffers.sprite_drawn[0], c.sprite_palette != 3 || c.sprite_tile == solid_tile(13))
        << c.name;
  }
}

TEST_F(Render, OperatorColoursAreOrdinaryWithoutShadowHighlight) {
  sprite(0, 0, 0, 1, 1, 0, entry(solid_tile(14), 3));
  EXPECT_EQ(line(0)[0], 62);
  sprite(0, 0, 0, 1, 1, 0, entry(solid_tile(15), 3));
  EXPECT_EQ(line(0)[0], 63);
}

TEST_F(Render, ShadowHighlightWithNothingPrioritisedShadowsEverything) {
  reg(12, VDP_R12_H40 | VDP_R12_SHADOW_HIGHLIGHT);
  column_plane(kPlaneB);
  std::vector<uint8_t> row = line(0);
  for (uint32_t x = 0; x < 320; ++x) ASSERT_EQ(row[x], column_colour(x) + 64) << x;
}

// ---- sprites ----

class Sprites : public Render {
 protected:
  void SetUp() override { reg(7, 0); }
};

TEST_F(Sprites, CellsRunDownTheColumnsAndFlip) {
  // A 2 x 2 sprite: pattern n at column 0 row 0, n + 1 below, n + 2 to the right.
  const uint16_t n = 0x40;
  for (int k = 0; k < 4; ++k)
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) set_pixel(n + k, r, c, k * 4 + (c < 4 ? 1 : 2));
  struct Case {
    bool hflip, vflip;
    int line;
    std::vector<uint8_t> expected;  // pixels 0, 4, 8, 12
  } cases[] = {
      {false, false, 0, {1, 2, 9, 10}},
      {false, false, 8, {5, 6, 13, 14}},
      {true, false, 0, {10, 9, 2, 1}},
      {false, true, 0, {5, 6, 13, 14}},
      {true, true, 15, {10, 9, 2, 1}},
  };
  for (const Case& c : cases) {
    sprite(0, 0, 0, 2, 2, 0, entry(n, 0, false, c.hflip, c.vflip));
    std::vector<uint8_t> row = line(c.line);
    std::vector<uint8_t> got = {row[0], row[4], row[8], row[12]};
    EXPECT_EQ(got, c.expected) << c.hflip << c.vflip << " line " << c.line;
    EXPECT_EQ(row[16], 0);
  }
}

TEST_F(Sprites, VerticalRangeAndClipping) {
  sprite(0, -4, 10, 1, 2, 0, entry(kColumnTile, 1));
  EXPECT_EQ(line(9)[0], 0);
  EXPECT_EQ(line(10)[0], 16 + 5);  // columns 0-3 are off screen
  EXPECT_EQ(line(25)[3], 16 + 8);
  EXPECT_EQ(line(25)[4], 0);
  EXPECT_EQ(line(26)[0], 0);
  sprite(0, 316, 0, 1, 1, 0, entry(kColumnTile, 1));
  std::vector<uint8_t> row = line(0);
  EXPECT_EQ(row[316], 17);
  EXPECT_EQ(row[319], 20);
}

TEST_F(Sprites, EarlierSpriteWinsAndCollisionIsFlagged) {
  // Sprite 0: left half transparent (column tile with columns 0-3 cleared).
  const uint16_t half = 0x50;
  for (int r = 0; r < 8; ++r)
    for (int c = 4; c < 8; ++c) set_pixel(half, r, c, 7);
  sprite(0, 0, 0, 1, 1, 1, entry(half, 1));
  sprite(1, 0, 0, 1, 1, 0, entry(solid_tile(3), 2));
  std::vector<uint8_t> row = line(0);
  EXPECT_EQ(row[0], 35);  // transparent pixels do not block
  EXPECT_EQ(row[4], 23);
  EXPECT_EQ(vdp->sprite_collision, 1);
  vdp_read_status(vdp);
  EXPECT_EQ(vdp->sprite_collision, 1);  // only init clears it
}

TEST_F(Sprites, NoCollisionWhenTransparentPixelsMeet) {
  sprite(0, 0, 0, 1, 1, 1, entry(0, 1));
  sprite(1, 0, 0, 1, 1, 0, entry(solid_tile(3), 2));
  line(0);
  EXPECT_EQ(vdp->sprite_collision, 0);
}

TEST_F(Sprites, ListFollowsLinksNotIndices) {
  sprite(0, 100, 0, 1, 1, 5, entry(0));
  sprite(5, 0, 0, 1, 1, 3, entry(solid_tile(1)));
  sprite(3, 0, 0, 1, 1, 0, entry(solid_tile(2)));
  sprite(1, 0, 0, 1, 1, 0, entry(solid_tile(4)));  // not linked
  EXPECT_EQ(line(0)[0], 1);
  sprite(5, 0, 0, 1, 1, 3, entry(0));
  EXPECT_EQ(line(0)[0], 2);
}

TEST_F(Sprites, LinkLoopEndsAfterTheEntryLimit) {
  // 0 -> 1 -> 2 -> 1 ...: off the line, the walk ends after 80 entries.
  sprite(0, 0, 100, 1, 1, 1, entry(solid_tile(1)));
  sprite(1, 0, 100, 1, 1, 2, entry(solid_tile(1)));
  sprite(2, 0, 100, 1, 1, 1, entry(solid_tile(1)));
  line(0);
  EXPECT_EQ(vdp->sprite_overflow, 0);
  // On the line, the loop counts the same sprites again until the line limit.
  EXPECT_EQ(line(100)[0], 1);
  EXPECT_EQ(vdp->sprite_overflow, 1);
}

TEST_F(Sprites, SpritesBeyondTheEntryLimitAreNotReached) {
  for (int i = 0; i < 80; ++i) sprite(i, 0, 200, 1, 1, i + 1, entry(0));
  sprite(79, 0, 0, 1, 1, 0, entry(solid_tile(6)));  // the 80th entry walked
  EXPECT_EQ(line(0)[0], 6);
  reg(12, 0);  // 32-cell mode walks 64 entries
  EXPECT_EQ(line(0)[0], 0);
}

TEST_F(Sprites, PerLineSpriteLimit) {
  for (bool h40 : {true, false}) {
    vdp->sprite_overflow = 0;
    reg(12, h40 ? VDP_R12_H40 : 0);
    int limit = h40 ? 20 : 16;
    for (int i = 0; i <= limit; ++i) sprite(i, 8 * i + 1, 0, 1, 1, i == limit ? 0 : i + 1, entry(solid_tile(2)));
    std::vector<uint8_t> row = line(0);
    EXPECT_EQ(row[8 * (limit - 1) + 1], 2) << h40;
    EXPECT_EQ(row[8 * limit + 1], 0) << h40;
    EXPECT_EQ(vdp->sprite_overflow, 1) << h40;
  }
}

TEST_F(Sprites, FewerThanTheLimitDoNotOverflow) {
  for (int i = 0; i < 20; ++i) sprite(i, 8 * i + 1, 0, 1, 1, i == 19 ? 0 : i + 1, entry(solid_tile(2)));
  line(0);
  EXPECT_EQ(vdp->sprite_overflow, 0);
}

TEST_F(Sprites, PixelBudget) {
  struct Case {
    int count;
    bool overflow;
  } cases[] = {{9, false}, {10, true}, {11, true}};
  for (const Case& c : cases) {
    Scene fresh;
    for (int i = 0; i < c.count; ++i)
      fresh.sprite(i, 32 * i, 0, 4, 1, i + 1 == c.count ? 0 : i + 1, entry(solid_tile(5)));
    std::vector<uint8_t> row = fresh.line(0);
    EXPECT_EQ(fresh.vdp->sprite_overflow, c.overflow ? 1 : 0) << c.count;
    EXPECT_EQ(row[32 * (std::min(c.count, 10) - 1)], 5) << c.count;  // up to the tenth drawn
  }
  // The sprite that exhausts the budget is drawn; the next is not.
  Scene s(false);  // 256-pixel budget: eight 32-pixel sprites
  for (int i = 0; i < 9; ++i) s.sprite(i, 24 * i, 0, 4, 1, i + 1, entry(solid_tile(5 + (i & 1))));
  std::vector<uint8_t> row = s.line(0);
  EXPECT_EQ(row[24 * 7 + 31], 9);  // last cell of the eighth sprite: pattern 6 + 3
  EXPECT_EQ(row[24 * 8 + 31], 0);
  EXPECT_EQ(s.vdp->sprite_overflow, 1);
}

TEST_F(Sprites, SpriteAtXZeroMasksLaterSprites) {
  // First on the line at x = 0 (screen -128): drawn off screen, masks nothing.
  sprite(0, -128, 0, 1, 1, 1, entry(solid_tile(1)));
  sprite(1, 10, 0, 1, 1, 2, entry(solid_tile(2)));
  sprite(2, -128, 0, 1, 1, 3, entry(solid_tile(1)));  // masks what follows
  sprite(3, 30, 0, 1, 1, 0, entry(solid_tile(3)));
  std::vector<uint8_t> row = line(0);
  EXPECT_EQ(row[10], 2);
  EXPECT_EQ(row[30], 0);
  EXPECT_EQ(vdp->sprite_overflow, 0);
  // A masking sprite not on the line masks nothing.
  sprite(2, -128, 50, 1, 1, 3, entry(solid_tile(1)));
  EXPECT_EQ(line(0)[30], 3);
}

TEST_F(Sprites, YAndXUseTenBits) {
  poke16(kSprites, 0xFC00 | 128);  // upper bits ignored: y = 128 -> line 0
  vdp->vram[kSprites + 2] = 0;
  vdp->vram[kSprites + 3] = 0;
  poke16(kSprites + 4, entry(solid_tile(7)));
  poke16(kSprites + 6, 0xFC00 | 138);
  EXPECT_EQ(line(0)[10], 7);
}

// ---- interlace mode 3 ----

TEST_F(Render, InterlaceUsesSixteenLineCells) {
  reg(12, VDP_R12_H40 | 0x06);
  // Pattern 0 is 64 bytes now: clear the 8-line patterns behind it so plane A stays empty.
  std::fill(vdp->vram, vdp->vram + 64, 0);
  const uint16_t tall = 3;  // 64-byte pattern 3 at 0xC0 (pixel = row + 1, row 15 transparent)
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 8; ++c) set_pixel(tall, r, c, r < 15 ? r + 1 : 0, 64);
  fill_plane_with(kPlaneB, 64, 32, [&](int, int y) { return entry(tall, y & 3); });
  EXPECT_EQ(line(9)[0], 10);
  EXPECT_EQ(line(16 + 4)[0], 16 + 5);
  vdp->vsram[1] = 0x10;  // 11-bit mask: one cell down
  EXPECT_EQ(line(0)[0], 16 + 1);
  // Sprites: y offset 256, 16-line cells.
  sprite(0, 0, 0, 1, 1, 0, entry(tall, 2));
  poke16(kSprites, 256 + 2);
  EXPECT_EQ(line(2 + 13)[0], 32 + 14);
  EXPECT_EQ(line(2 + 16)[0], 32 + 3);  // below the sprite: plane row 34
}

// ---- ARGB output ----

TEST_F(Render, IndicesMapThroughTheRowPalette) {
  reg(12, VDP_R12_H40 | VDP_R12_SHADOW_HIGHLIGHT);
  vdp->cram[1] = 0x000E;   // red 7
  vdp->cram[10] = 0x0E00;  // blue 7
  reg(7, 10);
  fill_plane_with(kPlaneA, 64, 32,
                  [](int x, int) { return entry(x < 2 ? solid_tile(1) : 0, 0, x == 1); });
  sprite(0, 16, 0, 1, 1, 0, entry(solid_tile(14), 3));  // highlight operator
  std::vector<uint8_t> row = line(0);
  uint32_t palette[256];
  vdp_build_row_palette(vdp, palette);
  std::vector<uint32_t> argb;
  for (uint8_t i : row) argb.push_back(palette[i]);
  EXPECT_EQ(argb[0], 0xFF820000u);   // red, shadowed: nothing has priority
  EXPECT_EQ(argb[8], 0xFFFF0000u);   // red, priority tile
  EXPECT_EQ(argb[16], 0xFF0000FFu);  // the operator cancels the shadow
  EXPECT_EQ(argb[24], 0xFF000082u);  // background, shadowed
}

}  // namespace

namespace {

// The row palette follows every colour RAM change between two lines, through
// the port or written straight into the record, and for another VDP with
// the same or other colours.
TEST_F(Render, RowPaletteFollowsColourRamChangesBetweenLines) {
  uint32_t before[256], after[256];
  vdp->cram[5] = 0x000E;
  vdp_build_row_palette(vdp, before);
  EXPECT_EQ(before[5], 0xFFFF0000u);

  command(kCramWrite, 5 * 2);  // mid-frame write through the data port
  vdp_write_data(vdp, 0x00E0);
  vdp_build_row_palette(vdp, after);
  EXPECT_EQ(after[5], 0xFF00FF00u);
  EXPECT_EQ(after[64 + 5], 0xFF008200u);
  EXPECT_EQ(after[128 + 5], 0xFF82FF82u);

  vdp->cram[63] = 0x0E00;  // the last entry, written into the record
  vdp_build_row_palette(vdp, after);
  EXPECT_EQ(after[63], 0xFF0000FFu);
  for (int i = 192; i < 256; ++i) ASSERT_EQ(after[i], 0xFF000000u) << i;

  Harness other;  // all black
  vdp_build_row_palette(other.vdp, after);
  EXPECT_EQ(after[5], 0xFF000000u);
  EXPECT_EQ(after[63], 0xFF000000u);
  vdp_build_row_palette(nullptr, before);
  EXPECT_EQ(0, std::memcmp(before, after, sizeof before));
}

}  // namespace
