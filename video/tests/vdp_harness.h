// Small helpers for driving a Vdp through its ports and laying out
// VRAM fixtures.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "video/render.h"
#include "video/vdp.h"

namespace vdp_test {

// Access codes of the address command.
enum : uint8_t {
  kVramRead = 0,
  kVramWrite = 1,
  kCramWrite = 3,
  kVsramRead = 4,
  kVsramWrite = 5,
  kCramRead = 8,
  kDma = 0x20,
};

struct Harness {
  std::unique_ptr<Vdp> owned = std::make_unique<Vdp>();
  Vdp* vdp = owned.get();

  Harness() {
    vdp_init(vdp);
    vdp_take_dma_stall();
  }

  void reg(int r, uint8_t v) { vdp_write_control(vdp, uint16_t(0x8000 | r << 8 | v)); }

  void command(uint8_t code, uint16_t address) {
    vdp_write_control(vdp, uint16_t((code & 3) << 14 | (address & 0x3FFF)));
    vdp_write_control(vdp, uint16_t((code >> 2) << 4 | address >> 14));
  }

  // Direct VRAM access in 68000 byte order, for fixtures.
  void poke16(uint32_t a, uint16_t v) {
    vdp->vram[a & 0xFFFF] = uint8_t(v >> 8);
    vdp->vram[(a + 1) & 0xFFFF] = uint8_t(v);
  }
  uint16_t peek16(uint32_t a) const {
    return uint16_t(vdp->vram[a & 0xFFFF] << 8 | vdp->vram[(a + 1) & 0xFFFF]);
  }
};

}  // namespace vdp_test

namespace vdp_test {

// A scene layout used by the renderer tests: 64 x 32 planes, plane A at
// 0xC000, plane B at 0xE000, window at 0xB000, sprites at 0xA800 and the
// horizontal scroll table at 0xAC00.
constexpr uint32_t kPlaneA = 0xC000;
constexpr uint32_t kPlaneB = 0xE000;
constexpr uint32_t kWindow = 0xB000;
constexpr uint32_t kSprites = 0xA800;
constexpr uint32_t kHScroll = 0xAC00;

// Patterns: pixel = column + 1, pixel = row + 1, and solid colours.
constexpr uint16_t kColumnTile = 1;
constexpr uint16_t kRowTile = 2;
constexpr uint16_t solid_tile(int colour) { return uint16_t(16 + colour); }

// Name-table / sprite attribute word.
constexpr uint16_t entry(uint16_t pattern, int palette = 0, bool priority = false,
                         bool hflip = false, bool vflip = false) {
  return uint16_t((priority ? 0x8000 : 0) | palette << 13 | (vflip ? 0x1000 : 0) |
                  (hflip ? 0x800 : 0) | pattern);
}

struct Scene : Harness {
  explicit Scene(bool h40 = true) {
    reg(1, VDP_R1_DISPLAY);
    reg(2, kPlaneA >> 10);
    reg(3, kWindow >> 10);
    reg(4, kPlaneB >> 13);
    reg(5, kSprites >> 9);
    reg(12, h40 ? VDP_R12_H40 : 0);
    reg(13, kHScroll >> 10);
    reg(16, 0x01);  // 64 x 32 cells
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) {
        set_pixel(kColumnTile, r, c, c + 1);
        set_pixel(kRowTile, r, c, r + 1);
      }
    for (int colour = 1; colour < 16; ++colour)
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) set_pixel(solid_tile(colour), r, c, colour);
  }

  void set_pixel(uint32_t pattern, int row, int col, int value, int pattern_bytes = 32) {
    uint8_t& b = vdp->vram[(pattern * pattern_bytes + row * 4 + col / 2) & 0xFFFF];
    b = (col & 1) ? uint8_t((b & 0xF0) | value) : uint8_t((b & 0x0F) | value << 4);
  }

  void fill_plane(uint32_t base, int width_cells, int height_cells, uint16_t value) {
    for (int i = 0; i < width_cells * height_cells; ++i) poke16(base + i * 2, value);
  }
  template <class F>
  void fill_plane_with(uint32_t base, int width_cells, int height_cells, F f) {
    for (int y = 0; y < height_cells; ++y)
      for (int x = 0; x < width_cells; ++x) poke16(base + (y * width_cells + x) * 2, f(x, y));
  }

  // Sprite entry at screen position (x, y).
  void sprite(int index, int x, int y, int w_cells, int h_cells, int link, uint16_t attr) {
    uint32_t a = kSprites + index * 8;
    poke16(a, uint16_t((y + 128) & 0x3FF));
    vdp->vram[a + 2] = uint8_t((w_cells - 1) << 2 | (h_cells - 1));
    vdp->vram[a + 3] = uint8_t(link);
    poke16(a + 4, attr);
    poke16(a + 6, uint16_t((x + 128) & 0x3FF));
  }

  std::vector<uint8_t> line(int l) {
    std::vector<uint8_t> out(320, 0xEE);
    int n = vdp_render_line(vdp, l, out.data());
    out.resize(size_t(n));
    return out;
  }
};

}  // namespace vdp_test
