/*
 * Draws a rotated or scaled picture from a stamp map into an image buffer in the same RAM, one
 * line at a time as clocks are spent. stamp_start latches the registers and sets the cost of a
 * line; stamp_render then pays for lines and calls draw_line, which asks source_pixel for each
 * dot. Drawing uses the latched values, so register writes during an operation do not disturb it.
 * The live register 6 counts down the lines left.
 */
#include "segacd/stamp.h"

#include <cstring>

namespace {

constexpr uint16_t kMasks[8] = {0x0007, 0xFFE0, 0x001F, 0xFFF8, 0x003F, 0x01FF, 0x00FF, 0xFFFE};
constexpr uint32_t kRamMask = 0x3FFFF;

// Each byte address is masked separately, so a word at the very end wraps to the start.
inline uint16_t ram16(const uint8_t* ram, uint32_t a) {
  return uint16_t((ram[a & kRamMask] << 8) | ram[(a + 1) & kRamMask]);
}

inline uint32_t source_pixel(const StampUnit* st, const uint8_t* ram, uint32_t X, uint32_t Y) {
  const uint16_t flags = st->latched[0];
  const bool rpt = flags & 1, sms = flags & 2, sts = flags & 4;
  const uint32_t L = sms ? 32 : 16;
  const uint32_t cmask = sts ? 0xFFF : 0xFF;
  // Stamps per map row, which is the map width over the stamp size: 4096 / 32 = 128, 256 / 16 =
  // 16.
  const uint32_t N = sms ? (sts ? 128 : 8) : (sts ? 256 : 16);
  const uint32_t M = sms ? (sts ? 0xE000 : 0xFFE0) : (sts ? 0x8000 : 0xFF80);
  // Without repeat, dots outside the map are blank; with it, the masks below wrap them back in.
  if (!rpt) {
    const uint32_t xm = X & 0x1FFF, ym = Y & 0x1FFF;
    if ((xm > ym ? xm : ym) > cmask) return 0;
  }
  X &= cmask;
  Y &= cmask;
  const uint32_t w = ram16(ram, (uint32_t(st->latched[1]) & M) * 4 + ((Y / L) * N + X / L) * 2);
  const uint32_t number = sms ? (w & 0x7FC) : (w & 0x7FF);
  if (number == 0) return 0;
  uint32_t xs = X & (L - 1), ys = Y & (L - 1);
  // The steps must keep this order: mirror, half turn, quarter turn. With L = 16 the quarter turn
  // alone sends (0, 0) to (15, 0).
  if (w & 0x8000) xs = L - 1 - xs;
  if (w & 0x4000) {
    xs = L - 1 - xs;
    ys = L - 1 - ys;
  }
  if (w & 0x2000) {
    const uint32_t nx = L - 1 - ys;
    ys = xs;
    xs = nx;
  }
  // Cells run down each column before moving right, with L / 8 cells per column and four cells per
  // stamp number.
  const uint32_t cell = number * 4 + (ys >> 3) + (L / 8) * (xs >> 3);
  const uint8_t b = ram[((cell * 8 + (ys & 7)) * 4 + ((xs >> 1) & 3)) & kRamMask];
  return (xs & 1) ? (b & 0xF) : (b >> 4);
}

void draw_line(StampUnit* st, uint8_t* ram, uint32_t pm) {
  const uint32_t H = st->latched[5];
  if (H == 0) return;
  const uint32_t ta = st->trace_address;
  // Start positions have 3 fraction bits and steps have 11; the shift by 8 aligns them. A start of
  // 0x0100 is pixel 32, and a step of 0x0800 is one pixel per dot.
  uint32_t x = uint32_t(ram16(ram, ta)) << 8;
  uint32_t y = uint32_t(ram16(ram, ta + 2)) << 8;
  const int32_t dx = int16_t(ram16(ram, ta + 4));
  const int32_t dy = int16_t(ram16(ram, ta + 6));
  const uint32_t Q = (uint32_t(st->latched[4]) >> 3) + st->lines_done;
  const uint32_t stride = uint32_t(st->latched[2]) + 1;
  const uint32_t row_base = uint32_t(st->latched[3]) * 4 + (Q >> 3) * 32 + (Q & 7) * 4;
  const uint32_t hoff = st->latched[4] & 7;
  for (uint32_t j = 0; j < H; ++j) {
    const uint32_t X = (x >> 11) & 0x1FFF, Y = (y >> 11) & 0x1FFF;
    const uint32_t s = source_pixel(st, ram, X, Y);
    const uint32_t P = j + hoff;
    uint8_t* dst = &ram[(row_base + (P >> 3) * stride * 32 + ((P >> 1) & 3)) & kRamMask];
    const bool upper = (P & 1) == 0;
    const uint32_t o = upper ? (*dst >> 4) : (*dst & 0xF);
    // Mode 1 draws only over zero dots, mode 2 draws only nonzero dots, and other values
    // overwrite.
    if ((pm != 1 || o == 0) && (pm != 2 || s != 0))
      *dst = upper ? uint8_t((*dst & 0x0F) | (s << 4)) : uint8_t((*dst & 0xF0) | s);
    x += uint32_t(dx);
    y += uint32_t(dy);
  }
}

}  // namespace

void stamp_reset(StampUnit* st) { std::memset(st, 0, sizeof(*st)); }

uint16_t stamp_read_reg(const StampUnit* st, uint32_t i) {
  if (i >= 7) return 0;
  // The busy bit is added on reading and not stored in the register.
  return i == 0 ? uint16_t(st->registers[0] | (st->busy ? 0x8000 : 0)) : st->registers[i];
}

void stamp_write_reg(StampUnit* st, uint32_t i, uint16_t value) {
  if (i < 8) st->registers[i] = value & kMasks[i];
}

void stamp_start(StampUnit* st, uint16_t value) {
  st->registers[7] = value & 0xFFFE;
  st->lines_done = 0;
  st->busy = 1;
  std::memcpy(st->latched, st->registers, sizeof(st->latched));
  st->trace_address = (uint32_t(st->registers[7]) * 4) & kRamMask;
  st->operations += 1;
  const uint32_t H = st->registers[5];
  // Five clocks per dot. The minimum of 1 keeps a zero-width line from being free.
  st->line_cost = H ? 5 * H : 1;
  st->remaining_clocks = st->line_cost;
}

// Returns 1 only in the call that finishes the operation, and 0 while it is unfinished or idle.
int stamp_render(StampUnit* st, uint8_t* ram, uint32_t pm, uint32_t n) {
  if (!st->busy) return 0;
  if (n < st->remaining_clocks) {
    st->remaining_clocks -= n;
    return 0;
  }
  const uint32_t V = st->latched[6];
  // A height of zero still costs one line's time, then ends with nothing drawn.
  if (V == 0) {
    st->busy = 0;
    st->remaining_clocks = 0;
    return 1;
  }
  for (;;) {
    draw_line(st, ram, pm);
    st->lines_done += 1;
    st->trace_address = (st->trace_address + 8) & kRamMask;
    st->dots += st->latched[5];
    if (st->lines_done >= V) {
      st->registers[6] = 0;
      st->busy = 0;
      st->remaining_clocks = 0;
      return 1;
    }
    n -= st->remaining_clocks;
    st->registers[6] = uint16_t(V - st->lines_done);
    st->remaining_clocks = st->line_cost;
    // With a line cost of 80 and n = 200, two lines are drawn and the 40 clocks left over leave 40
    // to pay for the third.
    if (n < st->line_cost) {
      st->remaining_clocks = st->line_cost - n;
      return 0;
    }
  }
}
