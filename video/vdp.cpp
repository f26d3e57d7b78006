// VDP ports, registers, DMA and line events.
#include "video/vdp.h"

#include <array>
#include <cstring>

#include "video/hd_capture.h"

namespace {

// Main-CPU cycles of transfer stall accumulated and not yet taken by the bus.
uint32_t dma_stall = 0;

// Values of CD0-CD3 that select colour RAM or VSRAM; reads and writes use different codes. Any
// other value falls through to VRAM in both directions.
constexpr uint8_t kCodeCram = 3;
constexpr uint8_t kCodeVsramWrite = 5;
constexpr uint8_t kCodeVsramRead = 4;
constexpr uint8_t kCodeCramRead = 8;
// Last valid byte address of VSRAM: 40 words are 80 bytes, 0x00 to 0x4F.
constexpr uint16_t kVsramLast = 0x4F;

// Writes stay within one aligned word. An odd address swaps the bytes: 0xABCD at 0x201 puts 0xCD
// at 0x200 and 0xAB at 0x201. In the even case a + 1 is at most 0xFFFF, so it cannot leave the
// array.
void vram_write_word(Vdp* vdp, uint16_t a, uint16_t v) {
  if ((a & 1) == 0) {
    vdp->vram[a] = uint8_t(v >> 8);
    vdp->vram[a + 1] = uint8_t(v);
  } else {
    vdp->vram[a & 0xFFFE] = uint8_t(v);
    vdp->vram[a] = uint8_t(v >> 8);
  }
}

void cram_write(Vdp* vdp, uint16_t a, uint16_t v) {
  uint32_t index = (a >> 1) & 63;
  uint16_t colour = v & 0x0EEE;
  vdp->cram[index] = colour;
  // Runs after the store, so the callback finds the new colour already in the record. It is called
  // even when the colour is unchanged.
  if (vdp->cram_change) vdp->cram_change(vdp->cram_change_user, index, colour);
}

// Stores one word at the access address by the access code (port and DMA writes).
void store_word(Vdp* vdp, uint16_t v) {
  // Masking to four bits ignores CD5, so a DMA command stores to the same memory as its plain
  // write.
  switch (vdp->code & 0x0F) {
    case kCodeCram:
      cram_write(vdp, vdp->address, v);
      break;
    case kCodeVsramWrite:
      // vsram has 40 entries; without this check a larger address would write past them.
      if (vdp->address <= kVsramLast) vdp->vsram[vdp->address >> 1] = v & 0x03FF;
      break;
    default:
      vram_write_word(vdp, vdp->address, v);
      break;
  }
}

// A count of 0 stands for the full 65,536 words or bytes, so the loops that use it run at least
// once.
uint32_t dma_length(const Vdp* vdp) {
  uint32_t n = vdp->regs[19] | uint32_t(vdp->regs[20]) << 8;
  return n ? n : 65536;
}

bool h40(const Vdp* vdp) { return vdp->regs[12] & VDP_R12_H40; }

// Runs the whole transfer at once and charges its time as stall. The registers for length and
// source are not changed, so a repeated command starts from the same place.
void dma_from_68000(Vdp* vdp) {
  uint32_t length = dma_length(vdp);
  // The registers hold a word address, so the lowest part is shifted by one and the result is
  // even. Bit 7 of register 23 selects the operation and is masked off.
  uint32_t source = uint32_t(vdp->regs[23] & 0x7F) << 17 | uint32_t(vdp->regs[22]) << 9 |
                    uint32_t(vdp->regs[21]) << 1;
  vdp->dma_busy = 1;
  if (!vdp->dma_source_read) {
    vdp->dma_busy = 0;
    return;
  }
  // Words a line: fast while blanked, a few slots only during display.
  bool blanked = vdp->vblank || !(vdp->regs[1] & VDP_R1_DISPLAY);
  // The rate is fixed here for the whole transfer, even if its length spans many lines.
  uint32_t rate = blanked ? (h40(vdp) ? 205 : 166) : (h40(vdp) ? 18 : 16);
  // 488 cycles a line over words a line. Multiplying first keeps the fraction: 100 words at 18 a
  // line cost 2711, not 100 x 27 = 2700.
  dma_stall += uint32_t(uint64_t(length) * 488 / rate);
  for (uint32_t i = 0; i < length; ++i) {
    uint16_t v = vdp->dma_source_read(vdp->dma_source_user, source);
    store_word(vdp, v);
    vdp->address = uint16_t(vdp->address + vdp->regs[15]);
    // Wraps within the 128 KiB block by holding bits 17-23: after 0x03FFFE comes 0x020000.
    source = (source & 0xFE0000) | ((source + 2) & 0x1FFFF);
  }
  vdp->dma_busy = 0;
}

// Copies byte by byte in rising source order, so where the areas overlap a byte already written
// can be read again. Both pointers wrap at 64 KiB, and no stall is added.
void dma_copy(Vdp* vdp) {
  uint32_t length = dma_length(vdp);
  uint16_t c = uint16_t(vdp->regs[21] | vdp->regs[22] << 8);
  uint16_t d = vdp->address;
  for (uint32_t i = 0; i < length; ++i) {
    vdp->vram[d] = vdp->vram[c];
    c = uint16_t(c + 1);
    d = uint16_t(d + vdp->regs[15]);
  }
  vdp->address = uint16_t(vdp->address + length * vdp->regs[15]);
}

// Runs when the data word for an armed fill arrives, and writes to VRAM whatever the access code
// is.
void dma_fill(Vdp* vdp, uint16_t v) {
  uint32_t length = dma_length(vdp);
  uint32_t step = vdp->regs[15];
  vram_write_word(vdp, vdp->address, v);
  // The loop starts at 1 because the word above covers step 0. The ^ 1 puts each byte in the other
  // half of its word: from 0x2000 with step 2, the first goes to 0x2003.
  for (uint32_t k = 1; k <= length; ++k)
    vdp->vram[uint16_t(vdp->address + k * step) ^ 1] = uint8_t(v >> 8);
  vdp->address = uint16_t(vdp->address + (length + 1) * step);
  // Must be cleared, or the next data word would start another fill.
  vdp->fill_pending = 0;
}

// One row for each bank of the colour table, indexed by a 3-bit colour component.
constexpr uint8_t kLevels[3][8] = {
    {0x00, 0x31, 0x57, 0x77, 0x92, 0xAE, 0xCE, 0xFF},
    {0x00, 0x1B, 0x31, 0x47, 0x57, 0x67, 0x77, 0x82},
    {0x82, 0x92, 0x9D, 0xAE, 0xBE, 0xCE, 0xE4, 0xFF},
};

// Builds the table in a constant expression. Index bits 0-2 are red, 3-5 green and 6-8 blue; the
// alpha byte is 0xFF throughout.
constexpr std::array<uint32_t, 1536> make_colour_table() {
  std::array<uint32_t, 1536> t{};
  for (int bank = 0; bank < 3; ++bank)
    for (int i = 0; i < 512; ++i) {
      uint32_t r = kLevels[bank][i & 7], g = kLevels[bank][(i >> 3) & 7],
               b = kLevels[bank][(i >> 6) & 7];
      t[bank * 512 + i] = 0xFF000000u | r << 16 | g << 8 | b;
    }
  return t;
}

constexpr std::array<uint32_t, 1536> kColourTable = make_colour_table();

}  // namespace

// A plain array cannot be initialised from a std::array, so the macros list all 1536 elements.
// Each is a constant, so the table is ready before any dynamic initialisation runs.
const uint32_t vdp_colour_table[1536] = {
#define E(i) kColourTable[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
#define E512(i) \
  E64(i), E64(i + 64), E64(i + 128), E64(i + 192), E64(i + 256), E64(i + 320), E64(i + 384), E64(i + 448)
    E512(0), E512(512), E512(1024)
#undef E512
#undef E64
#undef E8
#undef E
};

namespace {

// The last palette built on this thread and the colour RAM it was built
// from: lines mostly share one colour RAM, so most builds are a compare and
// a copy.
struct RowPaletteCache {
  // Needed because the cache starts zeroed: an all-zero colour RAM would otherwise match it and
  // return a palette that was never built.
  bool valid = false;
  uint16_t cram[64];
  uint32_t palette[256];
};
// One cache per thread lets rows be built in parallel without a lock.
thread_local RowPaletteCache row_palette_cache;

void build_row_palette(const uint16_t cram[64], uint32_t palette[256]) {
  for (int i = 0; i < 64; ++i) {
    uint16_t w = cram[i];
    // Takes three bits from each component and skips the unused low bit: 0x0E02 gives blue 7,
    // green 0, red 1, index 449.
    uint32_t index = ((w >> 9) & 7) << 6 | ((w >> 5) & 7) << 3 | ((w >> 1) & 7);
    palette[i] = vdp_colour_table[index];
    palette[64 + i] = vdp_colour_table[512 + index];
    palette[128 + i] = vdp_colour_table[1024 + index];
    palette[192 + i] = 0xFF000000u;
  }
}

}  // namespace

void vdp_build_row_palette(const Vdp* vdp, uint32_t palette[256]) {
  static const uint16_t kBlack[64] = {};
  const uint16_t* cram = vdp ? vdp->cram : kBlack;
  RowPaletteCache& cache = row_palette_cache;
  // Compares the contents, not the record's address, so no write to colour RAM has to invalidate
  // the cache.
  if (!cache.valid || std::memcmp(cache.cram, cram, sizeof cache.cram) != 0) {
    std::memcpy(cache.cram, cram, sizeof cache.cram);
    build_row_palette(cache.cram, cache.palette);
    cache.valid = true;
  }
  std::memcpy(palette, cache.palette, sizeof cache.palette);
}

// Clears the host pointers with the rest, so they must be set after this call. The stall count is
// outside the record and needs its own reset.
void vdp_init(Vdp* vdp) {
  if (!vdp) return;
  std::memset(vdp, 0, sizeof *vdp);
  hd_capture_reset();
  dma_stall = 0;
  vdp->regs[15] = 2;
}

// Takes either a register write or one half of an address pair. The second half may run a transfer
// or copy to its end before returning.
void vdp_write_control(Vdp* vdp, uint16_t w) {
  if (!vdp) return;
  if (!vdp->second_word) {
    if ((w & 0xC000) == 0x8000) {
      uint32_t r = (w >> 8) & 0x1F;
      if (r <= 23) vdp->regs[r] = uint8_t(w);
      vdp->code = 0;
      return;
    }
    vdp->second_word = 1;
    // Replaces the low 14 address bits and CD0-CD1; the upper bits stay from the previous command
    // until the second word comes.
    vdp->address = uint16_t((vdp->address & 0xC000) | (w & 0x3FFF));
    vdp->code = uint8_t((vdp->code & 0x3C) | (w >> 14));
    return;
  }
  vdp->second_word = 0;
  vdp->address = uint16_t((vdp->address & 0x3FFF) | (w << 14));
  // Word bits 4-7 become CD2-CD5, so 0x0080 sets CD5, the DMA request.
  vdp->code = uint8_t((vdp->code & 0x03) | ((w >> 2) & 0x3C));
  if (!(vdp->code & 0x20) || !(vdp->regs[1] & VDP_R1_DMA_ENABLE)) return;
  // Bit 7 clear means a transfer, whatever bit 6 holds, since that bit is then part of the source
  // address. With bit 7 set, 0xC0 is a copy and 0x80 a fill.
  uint8_t kind = vdp->regs[23] & 0xC0;
  if (!(kind & 0x80))
    dma_from_68000(vdp);
  else if (kind == 0xC0)
    dma_copy(vdp);
  else
    vdp->fill_pending = 1;
}

void vdp_write_data(Vdp* vdp, uint16_t v) {
  if (!vdp) return;
  vdp->second_word = 0;
  // Checked before the normal store, as the fill writes this word itself and moves the address.
  if (vdp->fill_pending) {
    dma_fill(vdp, v);
    return;
  }
  store_word(vdp, v);
  vdp->address = uint16_t(vdp->address + vdp->regs[15]);
}

uint16_t vdp_read_data(Vdp* vdp) {
  if (!vdp) return 0;
  vdp->second_word = 0;
  uint16_t v;
  switch (vdp->code & 0x0F) {
    case kCodeVsramRead:
      v = vdp->address <= kVsramLast ? vdp->vsram[vdp->address >> 1] : 0;
      break;
    case kCodeCramRead:
      v = vdp->cram[(vdp->address >> 1) & 63];
      break;
    default: {
      // Reads ignore address bit 0, so a + 1 stays inside VRAM.
      uint16_t a = vdp->address & 0xFFFE;
      v = uint16_t(vdp->vram[a] << 8 | vdp->vram[a + 1]);
      break;
    }
  }
  vdp->address = uint16_t(vdp->address + vdp->regs[15]);
  return v;
}

uint16_t vdp_read_status(Vdp* vdp) {
  if (!vdp) return 0;
  vdp->second_word = 0;
  uint16_t s = uint16_t(0x3600 | (vdp->vint_pending ? 0x80 : 0) | (vdp->sprite_overflow ? 0x40 : 0) |
                        (vdp->sprite_collision ? 0x20 : 0) | (vdp->vblank ? 0x08 : 0) |
                        (vdp->hblank_toggle ? 0x04 : 0) | (vdp->dma_busy ? 0x02 : 0));
  // Done after the status word is built, so this read still reports the interrupt and the next
  // does not.
  vdp->vint_pending = 0;
  vdp->hblank_toggle = !vdp->hblank_toggle;
  return s;
}

uint16_t vdp_read_hv(Vdp* vdp) {
  if (!vdp) return 0;
  // The shift can pass 16 bits; the cast keeps the low eight bits of the line in the high byte.
  return uint16_t(vdp->scanline << 8 | (vdp->hblank_toggle ? 0 : 0x80));
}

uint32_t vdp_take_dma_stall() {
  uint32_t s = dma_stall;
  dma_stall = 0;
  return s;
}

int vdp_visible_lines(const Vdp* vdp) {
  if (!vdp) return 0;
  return (vdp->regs[1] & VDP_R1_240_LINES) ? 240 : 224;
}

int vdp_output_lines(const Vdp* vdp) {
  if (!vdp) return 0;
  int lines = vdp_visible_lines(vdp);
  return ((vdp->regs[12] >> 1) & 3) == 3 ? lines * 2 : lines;
}

uint32_t vdp_line_event(Vdp* vdp, int line) {
  if (!vdp) return 0;
  vdp->scanline = uint16_t(line);
  int visible = vdp_visible_lines(vdp);
  uint32_t flags = 0;
  if (line < visible) {
    if (vdp->hint_counter == 0) {
      vdp->hint_counter = vdp->regs[10];
      if (vdp->regs[0] & VDP_R0_HINT_ENABLE) flags |= VDP_EVENT_HINT;
    } else {
      --vdp->hint_counter;
    }
    if (line == 0) vdp->vblank = 0;
  } else {
    // Reloading on each blanking line makes every frame start counting from register 10.
    vdp->hint_counter = vdp->regs[10];
    if (line == visible) {
      vdp->vblank = 1;
      vdp->vint_pending = 1;
      if (vdp->regs[1] & VDP_R1_VINT_ENABLE) flags |= VDP_EVENT_VINT;
    }
  }
  return flags;
}
