// Scan-line renderer and row capture.
#include "video/render.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "video/hd_capture.h"

SpriteLineBuffers vdp_sprite_buffers;

namespace {

inline uint8_t vram_at(const Vdp* vdp, uint32_t a) { return vdp->vram[a & 0xFFFF]; }

inline uint16_t vram_word(const Vdp* vdp, uint32_t a) {
  return uint16_t(vram_at(vdp, a) << 8 | vram_at(vdp, a + 1));
}

// A word at an even address, which never wraps.
inline uint16_t vram_word_even(const Vdp* vdp, uint32_t a) {
  const uint8_t* p = vdp->vram + (a & 0xFFFE);
  return uint16_t(p[0] << 8 | p[1]);
}

// The four bytes of a pattern row as a big-endian word: the left pixel is
// bits 31-28. Pattern rows are 4-byte aligned, so a row never wraps.
inline uint32_t pattern_row(const Vdp* vdp, uint32_t a) {
  const uint8_t* p = vdp->vram + (a & 0xFFFC);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline uint32_t plane_cells(uint32_t bits) {
  switch (bits & 3) {
    case 1: return 64;
    case 3: return 128;
    default: return 32;
  }
}

inline bool is_h40(const Vdp* vdp) { return vdp->regs[12] & VDP_R12_H40; }
inline bool is_interlace(const Vdp* vdp) { return ((vdp->regs[12] >> 1) & 3) == 3; }

// Everything about a line that does not change from pixel to pixel.
struct LineParams {
  uint32_t width;
  uint32_t pw, ph;        // plane size in cells
  uint32_t pw_mask;       // plane width in pixels - 1
  bool interlace;
  uint32_t h_a, h_b;      // horizontal scroll, 10 bits
  uint32_t v_mask;
  uint32_t v_a, v_b;      // full-screen vertical scroll
  bool column_vscroll;
  uint32_t window_h;      // window boundary in pixels
  bool window_right;
  bool window_lines;      // the whole line belongs to the window
  uint32_t base_a, base_b, base_w;
  uint32_t window_cells;  // window row length in cells
};

LineParams line_params(const Vdp* vdp, int line) {
  LineParams p{};
  const uint8_t* r = vdp->regs;
  bool h40 = is_h40(vdp);
  p.width = h40 ? 320 : 256;
  p.interlace = is_interlace(vdp);
  p.pw = plane_cells(r[16]);
  p.ph = plane_cells(r[16] >> 4);
  p.pw_mask = p.pw * 8 - 1;
  uint32_t l = p.interlace ? uint32_t(line) >> 1 : uint32_t(line);
  uint32_t hbase = uint32_t(r[13]) << 10;
  uint32_t h;
  switch (r[11] & 3) {
    case 0: h = hbase; break;
    case 2: h = hbase + (l & ~7u) * 4; break;
    default: h = hbase + l * 4; break;
  }
  p.h_a = vram_word(vdp, h) & 0x3FF;
  p.h_b = vram_word(vdp, h + 2) & 0x3FF;
  p.v_mask = p.interlace ? 0x7FF : 0x3FF;
  p.v_a = vdp->vsram[0] & p.v_mask;
  p.v_b = vdp->vsram[1] & p.v_mask;
  p.column_vscroll = r[11] & 4;
  p.window_h = (r[17] & 0x1F) * 16u;
  p.window_right = r[17] & 0x80;
  p.window_lines = (l < (r[18] & 0x1Fu) * 8) != bool(r[18] & 0x80);
  p.base_a = uint32_t(r[2] & 0x38) << 10;
  p.base_b = (uint32_t(r[4]) << 13) & 0xFFFF;
  p.base_w = (uint32_t(r[3]) << 10) & 0xFFFF;
  if (h40) p.base_w &= ~0x400u;
  p.window_cells = h40 ? 64 : 32;
  return p;
}

// Fills layer A (plane A or window) and layer B for pixels 0 .. width - 1,
// written at out_a + margin and out_b + margin. A run of pixels shares one
// window decision and one pair of vertical scroll values; runs break at
// 16-pixel columns only where either can change.
void render_layers(const Vdp* vdp, const LineParams& p, int line, uint8_t* out_a, uint8_t* out_b,
                   uint32_t margin) {
  const uint32_t y = uint32_t(line);
  uint32_t x = 0;
  while (x < p.width) {
    bool window = p.window_lines || ((x < p.window_h) != p.window_right);
    uint32_t end = x + 16;
    if (!p.column_vscroll) {
      while (end < p.width && (p.window_lines || ((end < p.window_h) != p.window_right)) == window)
        end += 16;
    }
    end = std::min(end, p.width);
    uint32_t n = end - x;
    uint32_t va = p.v_a, vb = p.v_b;
    if (p.column_vscroll) {
      va = vdp->vsram[(x >> 4) * 2] & p.v_mask;
      vb = vdp->vsram[(x >> 4) * 2 + 1] & p.v_mask;
    }
    if (window)
      vdp_render_plane_row(vdp, out_a + margin + x, n, p.base_w, p.window_cells, p.ph, x, y,
                           p.interlace, 0, margin + x);
    else
      vdp_render_plane_row(vdp, out_a + margin + x, n, p.base_a, p.pw, p.ph, x - p.h_a, y + va,
                           p.interlace, 0, margin + x);
    vdp_render_plane_row(vdp, out_b + margin + x, n, p.base_b, p.pw, p.ph, x - p.h_b, y + vb,
                         p.interlace, 1, margin + x);
    x = end;
  }
}

// Layer byte bits.
constexpr uint8_t kPriority = 0x80;
constexpr uint8_t kOpaque = 0x40;
constexpr uint8_t kOpaquePriority = kPriority | kOpaque;
constexpr uint8_t kShadow = 64;
constexpr uint8_t kHighlight = 128;

// Sixteen pixels at a time. Line widths (256, 320) are multiples of 16.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

inline Bytes16 load16(const uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store16(uint8_t* p, Bytes16 v) { std::memcpy(p, &v, sizeof v); }
inline Bytes16 splat(uint8_t b) { return Bytes16{} + b; }
// All ones in the lanes where the byte is not zero.
inline Bytes16 nonzero(Bytes16 v) { return (Bytes16)(v != 0); }
inline Bytes16 equal(Bytes16 a, Bytes16 b) { return (Bytes16)(a == b); }
inline Bytes16 select(Bytes16 mask, Bytes16 a, Bytes16 b) { return (mask & a) | (~mask & b); }

// What the sprite evaluation left in the line buffers.
enum : uint32_t { kSpriteColours = 1, kSpriteOperators = 2 };

// Layer pixels of sixteen positions, split for the resolvers.
struct LayerLanes {
  Bytes16 colour_a, colour_b;      // palette x 16 + colour
  Bytes16 opaque_a, opaque_b;      // masks
  Bytes16 priority_a, priority_b;  // opaque priority pixels
  Bytes16 any_priority;            // either layer's tile priority bit

  LayerLanes(const uint8_t* a, const uint8_t* b) {
    const Bytes16 la = load16(a), lb = load16(b);
    const Bytes16 op = splat(kOpaquePriority);
    colour_a = la & 0x3F;
    colour_b = lb & 0x3F;
    opaque_a = nonzero(la & kOpaque);
    opaque_b = nonzero(lb & kOpaque);
    priority_a = equal(la & op, op);
    priority_b = equal(lb & op, op);
    any_priority = nonzero((la | lb) & kPriority);
  }
};

// Resolves priorities without shadow/highlight.
void resolve_plain(const uint8_t* a, const uint8_t* b, uint8_t bg, uint32_t width, uint32_t sprites,
                   uint8_t* out) {
  const SpriteLineBuffers& s = vdp_sprite_buffers;
  for (uint32_t x = 0; x < width; x += 16) {
    const LayerLanes l(a + x, b + x);
    // Lowest precedence first; each later choice overrides.
    Bytes16 v = splat(bg);
    v = select(l.opaque_b, l.colour_b, v);
    v = select(l.opaque_a, l.colour_a, v);
    Bytes16 drawn{}, colour{};
    if (sprites & kSpriteColours) {
      drawn = nonzero(load16(s.sprite_drawn + x));
      colour = load16(s.sprite_colour + x);
      v = select(drawn, colour, v);
    }
    v = select(l.priority_b, l.colour_b, v);
    v = select(l.priority_a, l.colour_a, v);
    if (sprites & kSpriteColours) v = select(drawn & nonzero(load16(s.sprite_priority + x)), colour, v);
    store16(out + x, v);
  }
}

// Resolves priorities with shadow/highlight.
void resolve_shadow_highlight(const uint8_t* a, const uint8_t* b, uint8_t bg, uint32_t width,
                              uint32_t sprites, uint8_t* out) {
  const SpriteLineBuffers& s = vdp_sprite_buffers;
  for (uint32_t x = 0; x < width; x += 16) {
    const LayerLanes l(a + x, b + x);
    const Bytes16 top_priority = l.priority_a | l.priority_b;
    // The top colour of the layers and the background.
    Bytes16 top = splat(bg);
    top = select(l.opaque_b, l.colour_b, top);
    top = select(l.opaque_a, l.colour_a, top);
    top = select(l.priority_b, l.colour_b, top);
    top = select(l.priority_a, l.colour_a, top);
    // Without an operator: shadowed unless a tile has priority.
    Bytes16 v = top + (~l.any_priority & kShadow);
    if (sprites) {
      const Bytes16 drawn = nonzero(load16(s.sprite_drawn + x));
      const Bytes16 colour = load16(s.sprite_colour + x);
      const Bytes16 priority = nonzero(load16(s.sprite_priority + x));
      if (sprites & kSpriteOperators) {
        const Bytes16 shadow_op = nonzero(load16(s.sprite_shadow_op + x));
        const Bytes16 highlight_op = nonzero(load16(s.sprite_highlight_op + x));
        const Bytes16 applies = priority | ~top_priority;
        const Bytes16 add = select(shadow_op, splat(kShadow), l.any_priority & kHighlight);
        v = select(shadow_op | highlight_op, top + (applies & add), v);
      }
      // A sprite colour without priority on top: shadowed unless a tile has
      // priority or the colour is 14.
      const Bytes16 shaded = colour + (~l.any_priority & ~equal(colour & 15, splat(14)) & kShadow);
      v = select(drawn & ~top_priority, shaded, v);
      v = select(drawn & priority, colour, v);
    }
    store16(out + x, v);
  }
}

// Layer bytes (without the tile's attribute bits) of the two pixels of one
// pattern byte, left pixel in the low byte; and the same pair mirrored.
constexpr uint8_t pixel_byte(uint32_t p) { return uint8_t(p ? (kOpaque | p) : 0); }

struct PairTables {
  uint16_t plain[256];
  uint16_t mirrored[256];
};

constexpr PairTables make_pair_tables() {
  PairTables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    t.plain[b] = uint16_t(pixel_byte(b >> 4) | pixel_byte(b & 15) << 8);
    t.mirrored[b] = uint16_t(pixel_byte(b & 15) | pixel_byte(b >> 4) << 8);
  }
  return t;
}

constexpr PairTables kPairs = make_pair_tables();

// The eight layer bytes of a tile row as seen on screen, pixel 0 in the low byte.
inline uint64_t tile_row_bytes(uint32_t bits, bool flip, uint8_t attr) {
  uint64_t v;
  if (flip)
    v = uint64_t(kPairs.mirrored[bits & 0xFF]) | uint64_t(kPairs.mirrored[(bits >> 8) & 0xFF]) << 16 |
        uint64_t(kPairs.mirrored[(bits >> 16) & 0xFF]) << 32 | uint64_t(kPairs.mirrored[bits >> 24]) << 48;
  else
    v = uint64_t(kPairs.plain[bits >> 24]) | uint64_t(kPairs.plain[(bits >> 16) & 0xFF]) << 16 |
        uint64_t(kPairs.plain[(bits >> 8) & 0xFF]) << 32 | uint64_t(kPairs.plain[bits & 0xFF]) << 48;
  return v | attr * 0x0101010101010101ull;
}

constexpr uint64_t kLowBits = 0x0101010101010101ull;

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  }
  return v;
}

inline void store_le64(uint8_t* out, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (8 * i));
  }
}

}  // namespace

void vdp_render_plane_row(const Vdp* vdp, uint8_t* out, uint32_t count, uint32_t base,
                          uint32_t width_cells, uint32_t height_cells, uint32_t plane_x,
                          uint32_t plane_y, bool interlace, uint32_t list,
                          uint32_t capture_position) {
  const uint32_t cell_h = interlace ? 16 : 8;
  const uint32_t pattern_shift = interlace ? 6 : 5;
  const uint32_t y = plane_y & (height_cells * cell_h - 1);
  const uint32_t row_start = (base + (y / cell_h) * width_cells * 2) & 0xFFFF;
  const uint32_t row_in_cell = y % cell_h;
  const uint32_t x_mask = width_cells * 8 - 1;
  const uint32_t row_offset = row_in_cell * 4;
  const uint32_t flipped_offset = (cell_h - 1 - row_in_cell) * 4;
  const bool capturing = hd_capture_line_active();
  const bool entries_even = (row_start & 1) == 0;  // always, for the VDP's own table bases
  uint32_t x = plane_x & x_mask;
  while (count) {
    if (!capturing && (x & 7) == 0 && count >= 8) {
      // Whole tiles, eight bytes at a time; a run of equal name-table
      // entries repeats the same eight bytes.
      uint32_t last_entry = ~0u;
      uint64_t pixels = 0;
      for (; count >= 8; count -= 8, out += 8, x = (x + 8) & x_mask) {
        const uint32_t a = row_start + (x >> 3) * 2;
        const uint32_t entry = entries_even ? vram_word_even(vdp, a) : vram_word(vdp, a);
        if (entry != last_entry) {
          last_entry = entry;
          const uint32_t bits = pattern_row(
              vdp, ((entry & 0x7FF) << pattern_shift) + ((entry & 0x1000) ? flipped_offset : row_offset));
          const uint8_t attr = uint8_t((entry >> 8 & kPriority) | ((entry >> 9) & 0x30));
          pixels = tile_row_bytes(bits, entry & 0x800, attr);
        }
        store_le64(out, pixels);
      }
      continue;
    }
    const uint32_t entry = vram_word(vdp, row_start + (x >> 3) * 2);
    const uint32_t bits = pattern_row(
        vdp, ((entry & 0x7FF) << pattern_shift) + ((entry & 0x1000) ? flipped_offset : row_offset));
    const uint8_t attr = uint8_t((entry >> 8 & kPriority) | ((entry >> 9) & 0x30));
    const bool flip = entry & 0x800;
    const uint32_t col = x & 7;
    const uint32_t n = std::min(count, 8 - col);
    const uint64_t pixels = tile_row_bytes(bits, flip, attr) >> (8 * col);
    if (n == 8)
      store_le64(out, pixels);
    else
      for (uint32_t i = 0; i < n; ++i) out[i] = uint8_t(pixels >> (8 * i));
    if (capturing)
      hd_capture_add_span(list, capture_position, n, bits, col, flip ? 1 : 0, (entry >> 9) & 0x30,
                          entry >> 15, 255);
    out += n;
    x = (x + n) & x_mask;
    capture_position += n;
    count -= n;
  }
}

namespace {

// The sprite table's link walk seen from every line: for each line, the
// entries (by link number, in walk order) whose rows cover it. The walk
// depends only on the table's bytes (128 entries of 8 bytes from the
// table's base), its base and the display mode, so it is kept while a copy
// of those bytes still matches VRAM.
// Lines -256 to 1023: every line a sprite's rows can cover.
constexpr int kWalkFirst = -256;
constexpr int kWalkLines = 1280;
constexpr uint32_t kTableBytes = 128 * 8;
struct SpriteWalk {
  bool valid = false;
  uint32_t table = 0;
  bool interlace = false;
  int max_entries = 0;
  uint8_t bytes[kTableBytes];
  uint8_t count[kWalkLines];
  uint8_t links[kWalkLines][80];
};
thread_local SpriteWalk sprite_walk;

// The table's bytes (wrapping round VRAM) compared with, or copied to, `copy`.
bool table_matches(const Vdp* vdp, uint32_t table, const uint8_t* copy) {
  const uint32_t first = table & 0xFFFF;
  const uint32_t head = std::min<uint32_t>(kTableBytes, 0x10000 - first);
  return std::memcmp(copy, vdp->vram + first, head) == 0 &&
         std::memcmp(copy + head, vdp->vram, kTableBytes - head) == 0;
}
void copy_table(const Vdp* vdp, uint32_t table, uint8_t* copy) {
  const uint32_t first = table & 0xFFFF;
  const uint32_t head = std::min<uint32_t>(kTableBytes, 0x10000 - first);
  std::memcpy(copy, vdp->vram + first, head);
  std::memcpy(copy + head, vdp->vram, kTableBytes - head);
}

const SpriteWalk& walk_sprites(const Vdp* vdp, uint32_t table, bool interlace, int max_entries) {
  SpriteWalk& w = sprite_walk;
  if (w.valid && w.table == table && w.interlace == interlace && w.max_entries == max_entries &&
      table_matches(vdp, table, w.bytes))
    return w;
  w.valid = true;
  w.table = table;
  w.interlace = interlace;
  w.max_entries = max_entries;
  copy_table(vdp, table, w.bytes);
  std::memset(w.count, 0, sizeof w.count);
  const uint32_t cell_h = interlace ? 16 : 8;
  const int y_origin = interlace ? 256 : 128;
  uint32_t link = 0;
  for (int walked = 0; walked < max_entries;) {
    const uint8_t* e = w.bytes + link * 8;
    const int top = ((e[0] & 3) << 8 | e[1]) - y_origin;
    const int height = int(((e[2] & 3) + 1) * cell_h);
    for (int y = top - kWalkFirst; y < top + height - kWalkFirst; ++y) w.links[y][w.count[y]++] = uint8_t(link);
    ++walked;
    link = e[3] & 0x7F;
    if (link == 0) break;
  }
  return w;
}

// vdp_render_sprites; returns kSpriteColours / kSpriteOperators for what it
// left in the buffers.
uint32_t render_sprites(Vdp* vdp, int line, int width, int left) {
  width = std::clamp(width, 0, 512);
  SpriteLineBuffers& s = vdp_sprite_buffers;
  std::memset(s.sprite_drawn, 0, size_t(width));
  std::memset(s.sprite_shadow_op, 0, size_t(width));
  std::memset(s.sprite_highlight_op, 0, size_t(width));
  std::memset(s.sprite_taken, 0, size_t(width));

  const bool h40 = is_h40(vdp);
  const bool interlace = is_interlace(vdp);
  const bool sh = vdp->regs[12] & VDP_R12_SHADOW_HIGHLIGHT;
  const bool capturing = hd_capture_line_active();
  const int max_sprites = h40 ? 20 : 16;
  const int max_entries = h40 ? 80 : 64;
  const uint32_t cell_h = interlace ? 16 : 8;
  const uint32_t cell_shift = interlace ? 4 : 3;
  const uint32_t pattern_shift = interlace ? 6 : 5;
  const uint32_t table = uint32_t(vdp->regs[5]) * 512;

  uint32_t drawn_kinds = 0;
  int found = 0;
  int budget = width;
  if (line < kWalkFirst || line >= kWalkFirst + kWalkLines) return 0;  // no entry's rows reach it
  const SpriteWalk& walk = walk_sprites(vdp, table, interlace, max_entries);
  const int at = line - kWalkFirst;
  const uint8_t* links = walk.links[at];
  const int y_origin = interlace ? 256 : 128;
  for (int n = 0; n < walk.count[at]; ++n) {
    // An entry is 8 bytes at an 8-byte boundary: it never wraps round VRAM.
    uint64_t entry;
    std::memcpy(&entry, vdp->vram + ((table + links[n] * 8u) & 0xFFFF), sizeof entry);
    entry = __builtin_bswap64(entry);  // byte 0 of the entry in the top bits
    const int y = int(entry >> 48 & 0x3FF);
    const uint32_t size = uint32_t(entry >> 40 & 0xFF);
    const int top = y - y_origin;
    const uint32_t h_cells = (size & 3) + 1;
    const int height = int(h_cells * cell_h);
    {
      if (++found > max_sprites) {
        vdp->sprite_overflow = 1;
        break;
      }
      const uint32_t w_cells = ((size >> 2) & 3) + 1;
      const uint32_t attr = uint32_t(entry >> 16 & 0xFFFF);
      const int x = int(entry & 0x3FF);
      if (x == 0 && found > 1) break;  // masks the rest of the line

      uint32_t row = uint32_t(line - top);
      if (attr & 0x1000) row = uint32_t(height) - 1 - row;
      const uint32_t cell_row = row >> cell_shift;
      const uint32_t row_in_cell = row & (cell_h - 1);
      const bool hflip = attr & 0x800;
      const uint8_t palette = uint8_t((attr >> 9) & 0x30);
      const uint8_t priority = uint8_t(attr >> 15);
      const bool operators = sh && palette == 0x30;  // colours 14 and 15 are operators
      const int origin = x - 128 + left;
      for (uint32_t cell = 0; cell < w_cells; ++cell) {
        int first = origin + int(cell) * 8;
        if (first >= width || first + 8 <= 0) continue;
        uint32_t k_cell = hflip ? w_cells - 1 - cell : cell;
        uint32_t pattern = ((attr & 0x7FF) + k_cell * h_cells + cell_row) & 0x7FF;
        uint32_t bits = pattern_row(vdp, (pattern << pattern_shift) + row_in_cell * 4);
        if (!bits) continue;
        int i0 = std::max(0, -first);
        int i1 = std::min(8, width - first);
        uint32_t drawn_mask = 0;
        if (i0 == 0 && i1 == 8 && !operators) {
          // A whole cell of colour pixels, eight positions at a time.
          const uint64_t pixels = tile_row_bytes(bits, hflip, 0);
          const uint64_t opaque = (pixels >> 6) & kLowBits;  // 1 in each non-zero byte
          uint8_t* const at[4] = {s.sprite_taken + first, s.sprite_drawn + first, s.sprite_colour + first,
                                  s.sprite_priority + first};
          const uint64_t taken = load_le64(at[0]);
          if (opaque & taken) vdp->sprite_collision = 1;
          const uint64_t fresh = opaque & ~taken;
          if (!fresh) continue;
          const uint64_t keep = ~(fresh * 0xFF);
          store_le64(at[0], taken | fresh);
          store_le64(at[1], load_le64(at[1]) | fresh);
          const uint64_t colours = (pixels & 0x0F0F0F0F0F0F0F0Full) | palette * kLowBits;
          store_le64(at[2], (load_le64(at[2]) & keep) | (colours & ~keep));
          store_le64(at[3], (load_le64(at[3]) & keep) | (priority * fresh));
          drawn_kinds |= kSpriteColours;
          if (capturing) {
            for (int i = 0; i < 8; ++i) drawn_mask |= uint32_t(fresh >> (8 * i) & 1) << i;
            hd_capture_add_span(2, uint32_t(first), 8, bits, 0, hflip ? 1 : 0, palette, priority, drawn_mask);
          }
          continue;
        }
        for (int i = i0; i < i1; ++i) {
          uint32_t k = hflip ? 7 - uint32_t(i) : uint32_t(i);
          uint32_t p = (bits >> (28 - 4 * k)) & 15;
          if (!p) continue;
          int pos = first + i;
          if (s.sprite_taken[pos]) {
            vdp->sprite_collision = 1;
            continue;
          }
          if (sh && palette == 0x30 && p >= 14) {
            if (p == 14)
              s.sprite_highlight_op[pos] = 1;
            else
              s.sprite_shadow_op[pos] = 1;
            if (capturing) hd_capture_pixel_flags(uint32_t(pos), p == 14 ? 1 : 0, priority);
            drawn_kinds |= kSpriteOperators;
          } else {
            s.sprite_colour[pos] = uint8_t(palette | p);
            s.sprite_drawn[pos] = 1;
            drawn_mask |= 1u << i;
          }
          s.sprite_taken[pos] = 1;
          s.sprite_priority[pos] = priority;
        }
        if (drawn_mask) drawn_kinds |= kSpriteColours;
        if (capturing && drawn_mask)
          hd_capture_add_span(2, uint32_t(first + i0), uint32_t(i1 - i0), bits, uint32_t(i0),
                              hflip ? 1 : 0, palette, priority, drawn_mask >> i0);
      }
      budget -= int(w_cells * 8);
      if (budget <= 0) {
        vdp->sprite_overflow = 1;
        break;
      }
    }
  }
  return drawn_kinds;
}

}  // namespace

void vdp_render_sprites(Vdp* vdp, int line, int width, int left) {
  if (vdp) render_sprites(vdp, line, width, left);
}

int vdp_render_line(Vdp* vdp, int line, uint8_t out[]) {
  if (!vdp || !out || line < 0) return 0;
  const uint32_t width = is_h40(vdp) ? 320 : 256;
  const uint8_t bg = vdp->regs[7] & 0x3F;
  const bool display = vdp->regs[1] & VDP_R1_DISPLAY;
  const bool sh = vdp->regs[12] & VDP_R12_SHADOW_HIGHLIGHT;
  hd_capture_begin_line(vdp, line, width, 0, width, bg, bg, display, sh);
  if (!display) {
    std::memset(out, bg, width);
    hd_capture_end_line();
    return int(width);
  }
  LineParams p = line_params(vdp, line);
  hd_capture_line_params(0, p.h_b, p.pw_mask);
  const uint32_t sprites = render_sprites(vdp, line, int(width), 0);
  uint8_t layer_a[320], layer_b[320];
  render_layers(vdp, p, line, layer_a, layer_b, 0);
  if (sh)
    resolve_shadow_highlight(layer_a, layer_b, bg, width, sprites, out);
  else
    resolve_plain(layer_a, layer_b, bg, width, sprites, out);
  hd_capture_end_line();
  return int(width);
}

uint32_t vdp_capture_row(Vdp* vdp, int line, RasterRow* row) {
  if (!vdp || !row || line < 0 || line > 479) return 0;
  const uint32_t width = is_h40(vdp) ? 320 : 256;
  row->width = width;
  row->margin = 0;
  row->active_width = width;
  row->plane_b_scroll = 0;
  row->plane_mask = 0;
  row->background = vdp->regs[7] & 0x3F;
  row->fill = row->background;
  row->display = (vdp->regs[1] & VDP_R1_DISPLAY) ? 1 : 0;
  row->shadow_highlight = (vdp->regs[12] & VDP_R12_SHADOW_HIGHLIGHT) ? 1 : 0;
  row->shade_overlay = 0;
  row->pattern_overlay = 0;
  hd_capture_begin_line(vdp, line, row->width, row->margin, row->active_width, row->background,
                        row->fill, row->display, row->shadow_highlight);
  if (!row->display) {
    hd_capture_end_line();
    return width;
  }
  LineParams p = line_params(vdp, line);
  row->plane_mask = p.pw_mask;
  row->plane_b_scroll = p.h_b + row->margin;
  hd_capture_line_params(0, row->plane_b_scroll, row->plane_mask);
  vdp_render_sprites(vdp, line, int(width), int(row->margin));
  const SpriteLineBuffers& s = vdp_sprite_buffers;
  std::memcpy(row->sprite_colour, s.sprite_colour, width);
  std::memcpy(row->sprite_drawn, s.sprite_drawn, width);
  std::memcpy(row->sprite_priority, s.sprite_priority, width);
  std::memcpy(row->sprite_shadow_op, s.sprite_shadow_op, width);
  std::memcpy(row->sprite_highlight_op, s.sprite_highlight_op, width);
  render_layers(vdp, p, line, row->layer_a, row->layer_b, row->margin);
  hd_capture_end_line();
  return width;
}
