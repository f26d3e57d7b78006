// The line renderer against a plain per-pixel renderer written straight from
// the rules (one name-table and pattern fetch per pixel, one sprite pixel at
// a time), over random VRAM, sprite lists and register settings. The fast
// paths of the renderer (whole tiles, eight sprite pixels at once, sixteen
// pixels resolved at once) must give the same bytes and the same flags.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "video/render.h"
#include "video/tests/vdp_harness.h"

using namespace vdp_test;

namespace {

// ---- The plain renderer ------------------------------------------------------

struct LayerPixel {
  uint8_t colour;  // palette x 16 + pixel
  // False for pixel value 0 in every palette, so colour 16 or 32 is as transparent as colour 0.
  bool opaque;
  // Also set for transparent pixels; resolve() needs that, because a transparent priority pixel
  // still prevents shadowing.
  bool priority;
};

// One line of sprite results by screen x. Only drawn, shadow_op, highlight_op and taken are
// cleared per line; colour means something only where drawn is set, and priority only where taken
// is set. Elsewhere they hold values of earlier lines.
struct SpriteBuffers {
  uint8_t colour[512], drawn[512], priority[512], shadow_op[512], highlight_op[512], taken[512];
};

uint8_t vram(const Vdp& v, uint32_t a) { return v.vram[a & 0xFFFF]; }
// Each byte wraps on its own, so a word at 0xFFFF takes its high byte from there and its low byte
// from address 0.
uint16_t vram_word(const Vdp& v, uint32_t a) { return uint16_t(vram(v, a) << 8 | vram(v, a + 1)); }
// Plane size in cells from two register bits: 0 and 2 give 32, 1 gives 64, 3 gives 128. All are
// powers of two, which the wrap masks depend on.
uint32_t cells(uint32_t bits) { return (bits & 3) == 1 ? 64 : (bits & 3) == 3 ? 128 : 32; }

// The pixel of a name-table entry at (column, row) within its cell.
LayerPixel tile_pixel(const Vdp& v, uint16_t entry, uint32_t col, uint32_t row, bool interlace) {
  const uint32_t cell_h = interlace ? 16 : 8;
  if (entry & 0x1000) row = cell_h - 1 - row;
  if (entry & 0x800) col = 7 - col;
  // Four bytes per row, two pixels per byte, the left one in the high half. Pattern 5, row 2,
  // column 3 reads the low half of byte 5 * 32 + 8 + 1 = 169. Interlaced patterns take 64 bytes,
  // so high numbers run past 64 KB and wrap in vram().
  const uint32_t a = (entry & 0x7FFu) * (interlace ? 64 : 32) + row * 4 + col / 2;
  const uint32_t p = (col & 1) ? vram(v, a) & 15 : vram(v, a) >> 4;
  return {uint8_t(((entry >> 13) & 3) * 16 + p), p != 0, (entry & 0x8000) != 0};
}

// Walks the linked list from entry 0. The first opaque pixel at a position keeps it, so earlier
// entries lie in front. The overflow and collision flags are only ever set here; the caller clears
// them.
void plain_sprites(Vdp& v, int line, int width, SpriteBuffers& s) {
  std::memset(s.drawn, 0, sizeof s.drawn);
  std::memset(s.shadow_op, 0, sizeof s.shadow_op);
  std::memset(s.highlight_op, 0, sizeof s.highlight_op);
  std::memset(s.taken, 0, sizeof s.taken);
  const bool h40 = v.regs[12] & 1, interlace = ((v.regs[12] >> 1) & 3) == 3;
  const bool sh = v.regs[12] & 8;
  const int limit = h40 ? 20 : 16, entries = h40 ? 80 : 64;
  int found = 0, walked = 0, budget = width;
  uint32_t link = 0;
  do {
    const uint32_t a = v.regs[5] * 512u + link * 8;
    const int top = ((vram(v, a) & 3) << 8 | vram(v, a + 1)) - (interlace ? 256 : 128);
    const uint8_t size = vram(v, a + 2);
    // Height is in the low two bits and width in the next two: size 9 is two cells high and three
    // wide.
    const int h_cells = (size & 3) + 1, w_cells = ((size >> 2) & 3) + 1;
    const int height = h_cells * (interlace ? 16 : 8);
    if (top <= line && line < top + height) {
      // Sprites count by line alone, even when wholly off screen. The 17th (H32) or 21st (H40)
      // raises overflow and is not drawn.
      if (++found > limit) {
        v.sprite_overflow = 1;
        return;
      }
      const uint16_t attr = vram_word(v, a + 4);
      const int x = (vram(v, a + 6) & 3) << 8 | vram(v, a + 7);
      // A sprite at x = 0 hides the rest of the list on this line, without overflow, unless it is
      // the first one found here.
      if (x == 0 && found > 1) return;
      int row = line - top;
      // The flip covers the whole sprite height, so the order of the cells is reversed along with
      // the rows inside them.
      if (attr & 0x1000) row = height - 1 - row;
      for (int c = 0; c < w_cells * 8; ++c) {
        const int pos = x - 128 + c;
        if (pos < 0 || pos >= width) continue;
        const int k = (attr & 0x800) ? w_cells * 8 - 1 - c : c;
        // Patterns run down the columns: in a sprite three cells high, k = 9 and row = 17 give 1 *
        // 3 + 2 = 5 past the first.
        const uint32_t pattern = ((attr & 0x7FFu) + uint32_t(k >> 3) * uint32_t(h_cells) +
                                  uint32_t(row / (interlace ? 16 : 8))) & 0x7FF;
        // Only the palette bits are passed on. The flips are already in k and row, and keeping
        // their bits would flip each cell a second time.
        const uint16_t cell_entry = uint16_t(pattern | (attr & 0x6000));
        const LayerPixel p = tile_pixel(v, cell_entry, uint32_t(k & 7), uint32_t(row % (interlace ? 16 : 8)),
                                        interlace);
        if (!p.opaque) continue;
        // Operator pixels take their position too, so overlapping one also counts as a collision.
        if (s.taken[pos]) {
          v.sprite_collision = 1;
          continue;
        }
        const uint32_t colour = p.colour & 15;
        // Colours 14 and 15 of palette 3 are operators only in shadow/highlight mode; otherwise
        // they are drawn like any other colour.
        if (sh && (attr & 0x6000) == 0x6000 && colour >= 14) {
          (colour == 14 ? s.highlight_op : s.shadow_op)[pos] = 1;
        } else {
          s.colour[pos] = p.colour;
          s.drawn[pos] = 1;
        }
        s.taken[pos] = 1;
        s.priority[pos] = attr >> 15;
      }
      // The full width is charged, clipped pixels included, and only after drawing, so the sprite
      // that uses up the budget is still complete. Eight 32-pixel sprites in H32 reach exactly 0
      // and raise overflow.
      budget -= w_cells * 8;
      if (budget <= 0) {
        v.sprite_overflow = 1;
        return;
      }
    }
    ++walked;
    // Links may form a loop that never returns to 0; the walked limit is what ends the walk then.
    link = vram(v, a + 3) & 0x7F;
  } while (link != 0 && walked < entries);
}

// Picks the visible layer and returns a palette row index: the plain colour, + 64 for shadow or +
// 128 for highlight.
uint8_t resolve(const LayerPixel& a, const LayerPixel& b, const SpriteBuffers& s, int x, uint8_t bg, bool sh) {
  if (s.drawn[x] && s.priority[x]) return s.colour[x];
  const bool hp = a.priority || b.priority;
  const bool a_top = a.opaque && a.priority, b_top = b.opaque && b.priority;
  // A sprite without priority loses only to an opaque priority plane pixel.
  if (!a_top && !b_top && s.drawn[x]) {
    const uint8_t c = s.colour[x];
    // Colour 14 of a sprite is never shadowed: 30 stays 30, while 29 becomes 93 if neither plane
    // has priority.
    return (sh && !hp && (c & 15) != 14) ? uint8_t(c + 64) : c;
  }
  const uint8_t top = a_top ? a.colour : b_top ? b.colour : a.opaque ? a.colour : b.opaque ? b.colour : bg;
  if (!sh) return top;
  if (!s.shadow_op[x] && !s.highlight_op[x]) return hp ? top : uint8_t(top + 64);
  // An operator without priority lies behind an opaque priority plane pixel and leaves it
  // unchanged.
  if (!s.priority[x] && (a_top || b_top)) return top;
  if (s.shadow_op[x]) return uint8_t(top + 64);
  // Highlight lifts by one step: colour 20 becomes 148 where a plane has priority, and otherwise
  // goes from shadowed back to plain 20.
  return hp ? uint8_t(top + 128) : top;
}

int plain_line(Vdp& v, int line, uint8_t* out, SpriteBuffers& s) {
  const uint8_t* r = v.regs;
  const bool h40 = r[12] & 1, interlace = ((r[12] >> 1) & 3) == 3, sh = r[12] & 8;
  const int width = h40 ? 320 : 256;
  const uint8_t bg = r[7] & 0x3F;
  // With the display off the sprite walk is skipped as well, so neither the flags nor s change.
  if (!(r[1] & 0x40)) {
    std::memset(out, bg, size_t(width));
    return width;
  }
  const uint32_t pw = cells(r[16]), ph = cells(r[16] >> 4);
  const uint32_t cell_h = interlace ? 16 : 8;
  const uint32_t ph_mask = ph * cell_h - 1;
  // In interlace, horizontal scroll and window limits count pairs of lines, while planes and
  // sprites use the full line number.
  const uint32_t l = interlace ? uint32_t(line) >> 1 : uint32_t(line);
  const uint32_t hbase = uint32_t(r[13]) << 10;
  const uint32_t h = (r[11] & 3) == 0 ? hbase : (r[11] & 3) == 2 ? hbase + (l & ~7u) * 4 : hbase + l * 4;
  const uint32_t ha = vram_word(v, h) & 0x3FF, hb = vram_word(v, h + 2) & 0x3FF;
  const uint32_t vmask = interlace ? 0x7FF : 0x3FF;
  const uint32_t wh = (r[17] & 0x1Fu) * 16;
  const bool right = r[17] & 0x80;
  const bool window_lines = (l < (r[18] & 0x1Fu) * 8) != bool(r[18] & 0x80);
  const uint32_t base_a = uint32_t(r[2] & 0x38) << 10, base_b = (uint32_t(r[4]) << 13) & 0xFFFF;
  const uint32_t base_w = ((uint32_t(r[3]) << 10) & 0xFFFF) & (h40 ? ~0x400u : ~0u);
  // Must come before the pixel loop, since resolve() reads the finished sprite line.
  plain_sprites(v, line, width, s);
  for (int x = 0; x < width; ++x) {
    // Columns are 16 screen pixels wide and do not move with horizontal scroll. x = 37 is column
    // 2, so plane A uses word 4 and plane B word 5.
    const uint32_t column = (r[11] & 4) ? uint32_t(x >> 4) * 2 : 0;
    const uint32_t va = v.vsram[column] & vmask, vb = v.vsram[column + 1] & vmask;
    auto plane = [&](uint32_t base, uint32_t hs, uint32_t vs) {
      // The unsigned subtraction may wrap, which the power-of-two mask makes harmless: x = 0 with
      // scroll 3 on a 64-cell plane is pixel 509.
      const uint32_t px = (uint32_t(x) - hs) & (pw * 8 - 1), py = (uint32_t(line) + vs) & ph_mask;
      const uint16_t e = vram_word(v, base + ((py / cell_h) * pw + (px >> 3)) * 2);
      return tile_pixel(v, e, px & 7, py % cell_h, interlace);
    };
    LayerPixel a;
    // The window replaces plane A where either its lines or its columns match, and it ignores
    // scroll.
    if (window_lines || ((uint32_t(x) < wh) != right)) {
      const uint32_t wx = uint32_t(x) & (h40 ? 511 : 255), wy = uint32_t(line) & ph_mask;
      const uint16_t e = vram_word(v, base_w + ((wy / cell_h) * (h40 ? 64 : 32) + (wx >> 3)) * 2);
      a = tile_pixel(v, e, wx & 7, wy % cell_h, interlace);
    } else {
      a = plane(base_a, ha, va);
    }
    out[x] = resolve(a, plane(base_b, hb, vb), s, x, bg, sh);
  }
  return width;
}

// ---- Random scenes -----------------------------------------------------------

struct Case {
  const char* name;
  uint8_t reg11, reg12, reg16, reg17, reg18;
};

const Case kCases[] = {
    {"H40", 0x00, 0x01, 0x01, 0x00, 0x00},
    {"H32", 0x00, 0x00, 0x11, 0x00, 0x00},
    {"ShadowHighlight", 0x03, 0x09, 0x01, 0x00, 0x00},
    {"ShadowHighlightH32", 0x02, 0x08, 0x10, 0x00, 0x00},
    {"LineScrollWindowLeft", 0x03, 0x01, 0x01, 0x05, 0x00},
    {"WindowRightColumnScroll", 0x04, 0x09, 0x03, 0x87, 0x00},
    {"WindowLines", 0x07, 0x01, 0x01, 0x00, 0x94},
    {"Interlace", 0x01, 0x07, 0x01, 0x03, 0x00},
    {"InterlaceShadowHighlight", 0x06, 0x0F, 0x30, 0x00, 0x85},
};

// gtest finds this by argument lookup and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RenderEquivalence : public ::testing::TestWithParam<Case> {};

// Random VRAM with many transparent pixels, scroll values and a sprite list
// whose entries sit on the visible lines.
void random_scene(Scene& scene, const Case& c, uint32_t seed) {
  // A fixed seed makes failures repeatable. Adding or moving any rng() call changes everything
  // drawn after it.
  std::mt19937 rng(seed);
  Vdp* v = scene.vdp;
  for (uint32_t a = 0; a < 65536; ++a) {
    const uint8_t hi = (rng() & 1) ? uint8_t(rng() & 15) : 0, lo = (rng() & 1) ? uint8_t(rng() & 15) : 0;
    v->vram[a] = uint8_t(hi << 4 | lo);
  }
  for (uint16_t& w : v->vsram) w = uint16_t(rng() & 0x3FF);
  for (uint16_t& w : v->cram) w = uint16_t(rng() & 0x0EEE);
  scene.reg(7, uint8_t(rng() & 0x3F));
  scene.reg(11, c.reg11);
  scene.reg(12, c.reg12);
  scene.reg(16, c.reg16);
  scene.reg(17, c.reg17);
  scene.reg(18, c.reg18);
  const bool interlace = ((c.reg12 >> 1) & 3) == 3;
  for (int i = 0; i < 80; ++i) {
    const uint32_t a = kSprites + uint32_t(i) * 8;
    // Tops run from 16 lines above the screen downwards, so some sprites are cut at the upper
    // edge.
    const int y = int(rng() % (interlace ? 480 : 240)) - 16;
    scene.poke16(a, uint16_t((y + (interlace ? 256 : 128)) & 0x3FF));
    v->vram[a + 2] = uint8_t(rng() & 15);
    v->vram[a + 3] = uint8_t(i == 79 ? 0 : i + 1);
    // Palette 3 often, so that shadow/highlight operators appear.
    uint16_t attr = uint16_t(rng());
    // Palette 3 comes up about half the time: one third forced, plus a quarter of the rest.
    if (rng() % 3 == 0) attr |= 0x6000;
    scene.poke16(a + 4, attr);
    // Less the offset of 128, x runs from -32 to 337, which covers clipping at both edges.
    const uint32_t x = (rng() % 50 == 0) ? 0 : 96 + rng() % 370;  // some at x = 0, some clipped
    scene.poke16(a + 6, uint16_t(x));
  }
}

TEST_P(RenderEquivalence, SameBytesAndFlagsAsThePlainRenderer) {
  const Case& c = GetParam();
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    Scene scene;
    random_scene(scene, c, seed * 7919 + c.reg12);
    const int lines = ((c.reg12 >> 1) & 3) == 3 ? 480 : 240;
    static SpriteBuffers plain_buffers;
    std::mt19937 rng(seed);
    for (int line = 0; line < lines; ++line) {
      Vdp* fast = scene.vdp;
      if (line % 40 == 20) {
        // The table changed within the frame: an entry moves onto the lines
        // ahead and the walk skips a few entries.
        const uint32_t a = kSprites + uint32_t(rng() % 80) * 8;
        // The sprite now starts four lines further down, so a renderer that keeps sprite table
        // data between lines must notice the write.
        scene.poke16(a, uint16_t((line + 4 + (lines == 480 ? 256 : 128)) & 0x3FF));
        // The link stays below 80 but can point backwards, for instance when the last entry's 0
        // becomes 2, so loops are tested as well.
        fast->vram[a + 3] = uint8_t((fast->vram[a + 3] + rng() % 4) % 80);
      }
      // Cleared before the copy, so both renderers start equal and the flags compared below belong
      // to this line alone.
      fast->sprite_overflow = fast->sprite_collision = 0;
      static Vdp plain;
      plain = *fast;
      uint8_t expected[320], actual[320];
      const int n = plain_line(plain, line, expected, plain_buffers);
      ASSERT_EQ(vdp_render_line(fast, line, actual), n);
      ASSERT_EQ(0, std::memcmp(expected, actual, size_t(n))) << c.name << " seed " << seed << " line " << line;
      ASSERT_EQ(fast->sprite_overflow, plain.sprite_overflow) << line;
      ASSERT_EQ(fast->sprite_collision, plain.sprite_collision) << line;
      // Filled by the vdp_render_line call above, so it has to be read before the next line is
      // rendered.
      const SpriteLineBuffers& s = vdp_sprite_buffers;
      for (int x = 0; x < n; ++x) {
        ASSERT_EQ(s.sprite_taken[x], plain_buffers.taken[x]) << line << " x " << x;
        ASSERT_EQ(s.sprite_drawn[x], plain_buffers.drawn[x]) << line << " x " << x;
        ASSERT_EQ(s.sprite_shadow_op[x], plain_buffers.shadow_op[x]) << line << " x " << x;
        ASSERT_EQ(s.sprite_highlight_op[x], plain_buffers.highlight_op[x]) << line << " x " << x;
        // Colour and priority are compared only where they were written, because plain_buffers
        // keeps old values elsewhere.
        if (s.sprite_drawn[x]) {
          ASSERT_EQ(s.sprite_colour[x], plain_buffers.colour[x]) << line << " x " << x;
        }
        if (s.sprite_taken[x]) {
          ASSERT_EQ(s.sprite_priority[x], plain_buffers.priority[x]) << line << " x " << x;
        }
      }
    }
  }
}

// The public plane-row call with any base, odd ones included (name-table
// words then straddle the end of VRAM), any start and length.
TEST(PlaneRowEquivalence, LayerBytesMatchPerPixelFetches) {
  Scene scene;
  random_scene(scene, kCases[0], 99);
  const Vdp& v = *scene.vdp;
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    // Every fourth base lies in the last 128 bytes of VRAM, so the name table wraps to address 0.
    const uint32_t base = (round % 4 == 0) ? 0xFFFF - (rng() & 0x7F) : rng() & 0xFFFF;
    const uint32_t width_cells = 32u << (rng() % 3), height_cells = 32u << (rng() % 3);
    // Start positions use all 32 bits. Overflow in plane_x + i is harmless, as the plane width
    // divides 2^32.
    const uint32_t plane_x = rng(), plane_y = rng(), count = 1 + rng() % 320;
    const bool interlace = rng() & 1;
    uint8_t out[320];
    vdp_render_plane_row(&v, out, count, base, width_cells, height_cells, plane_x, plane_y, interlace, 0, 0);
    const uint32_t cell_h = interlace ? 16 : 8;
    const uint32_t py = plane_y & (height_cells * cell_h - 1);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t px = (plane_x + i) & (width_cells * 8 - 1);
      const uint16_t e = vram_word(v, base + ((py / cell_h) * width_cells + (px >> 3)) * 2);
      const LayerPixel p = tile_pixel(v, e, px & 7, py % cell_h, interlace);
      // Priority, opaque and six colour bits share a byte: palette 2, pixel 5 with priority is
      // 0xE5. A transparent pixel keeps its palette bits, giving 0xA0.
      const uint8_t expected = uint8_t((p.priority ? 0x80 : 0) | (p.opaque ? 0x40 : 0) | p.colour);
      ASSERT_EQ(out[i], expected) << "round " << round << " base " << base << " pixel " << i;
    }
  }
}

// The names become part of the test names, so each must be unique and use only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Scenes, RenderEquivalence, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
