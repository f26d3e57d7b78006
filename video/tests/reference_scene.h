// A composed reference scene: two scrolled planes with line scroll, a
// window bar, sprites in front of and behind priority tiles, and a
// shadow/highlight band switched on mid-frame. Shared by the picture test
// and the renderer benchmark.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "video/render.h"
#include "video/tests/vdp_harness.h"

namespace vdp_test {

// Colour RAM word from 3-bit components.
constexpr uint16_t rgb(int r, int g, int b) { return uint16_t(b << 9 | g << 5 | r << 1); }

struct ReferenceScene : Scene {
  static constexpr int kShadowFrom = 176;  // shadow/highlight on from this line
  std::map<std::vector<uint8_t>, uint16_t> patterns;
  uint16_t next_pattern = 64;

  // Stores an 8 x 8 pattern (one colour 0-15 per pixel), shared when equal.
  template <class F>
  uint16_t pattern(F pixel) {
    std::vector<uint8_t> bytes(32);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) bytes[r * 4 + c / 2] |= uint8_t(pixel(c, r) << ((c & 1) ? 0 : 4));
    auto [it, added] = patterns.emplace(bytes, next_pattern);
    if (added) {
      for (int i = 0; i < 32; ++i) vdp->vram[next_pattern * 32 + i] = bytes[i];
      ++next_pattern;
    }
    return it->second;
  }

  // Fills a plane cell by cell from a pixel function (px, py) -> palette << 4 | colour,
  // with the priority bit from prio(cx, cy).
  template <class F, class P>
  void plane(uint32_t base, int width_cells, int height_cells, F pixel, P prio) {
    for (int cy = 0; cy < height_cells; ++cy)
      for (int cx = 0; cx < width_cells; ++cx) {
        int palette = pixel(cx * 8, cy * 8) >> 4;
        uint16_t p = pattern([&](int c, int r) { return pixel(cx * 8 + c, cy * 8 + r) & 15; });
        poke16(base + uint32_t(cy * width_cells + cx) * 2, entry(p, palette, prio(cx, cy)));
      }
  }

  // Stores a w x h cell sprite image (cells run down the columns); returns its first pattern.
  template <class F>
  uint16_t sprite_image(int w, int h, F pixel) {
    uint16_t first = next_pattern;
    for (int cx = 0; cx < w; ++cx)
      for (int cy = 0; cy < h; ++cy) {
        std::vector<uint8_t> bytes(32);
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 8; ++c)
            bytes[r * 4 + c / 2] |= uint8_t(pixel(cx * 8 + c, cy * 8 + r) << ((c & 1) ? 0 : 4));
        for (int i = 0; i < 32; ++i) vdp->vram[next_pattern * 32 + i] = bytes[i];
        ++next_pattern;
      }
    return first;
  }

  ReferenceScene() {
    // Palettes: 0 sky, 1 land, 2 characters, 3 window bar and operators.
    for (int i = 0; i < 8; ++i) vdp->cram[1 + i] = rgb(i / 2, 2 + i / 2, 4 + i / 3);
    vdp->cram[9] = rgb(7, 7, 7);
    vdp->cram[10] = rgb(6, 6, 7);
    vdp->cram[11] = rgb(1, 3, 2);
    vdp->cram[12] = rgb(1, 4, 2);
    const uint16_t land[] = {0, rgb(1, 3, 1), rgb(2, 5, 1), rgb(3, 6, 2), rgb(4, 3, 1), rgb(5, 4, 2),
                             rgb(3, 2, 1), rgb(6, 5, 3), rgb(2, 2, 3), rgb(4, 4, 5)};
    for (int i = 0; i < 10; ++i) vdp->cram[16 + i] = land[i];
    const uint16_t chars[] = {0, rgb(7, 1, 1), rgb(7, 5, 0), rgb(7, 7, 6), rgb(0, 0, 0), rgb(1, 3, 7),
                              rgb(0, 6, 7)};
    for (int i = 0; i < 7; ++i) vdp->cram[32 + i] = chars[i];
    for (int i = 1; i < 8; ++i) vdp->cram[48 + i] = rgb(i, i, i);
    vdp->cram[48 + 8] = rgb(7, 6, 0);
    reg(7, 1);
    reg(11, 0x03);  // line scroll

    auto hill = [](int px) {
      int t = (px * 7) % 128;
      return 120 + (t < 64 ? t : 128 - t) / 2;
    };
    // Plane B: sky bands, two clouds, far hills.
    plane(kPlaneB, 64, 32, [&](int px, int py) {
      int cloud_dx = (px % 160) - 60, cloud_dy = py - 40 - (px / 160) * 24;
      if (py < 150 && cloud_dx * cloud_dx / 4 + cloud_dy * cloud_dy * 2 < 300) return py % 8 < 6 ? 9 : 10;
      if (py >= hill(px)) return (px / 8 + py / 8) % 2 ? 11 : 12;
      return 1 + std::min(py / 20, 7);
    }, [](int, int) { return false; });
    // Plane A: ground with bricks (priority), a pillar (priority), a floating ledge.
    plane(kPlaneA, 64, 32, [&](int px, int py) {
      if (py >= 184) {
        int row = (py - 184) / 8, col = (px + (row % 2) * 8) / 16;
        bool mortar = (py % 8 == 7) || ((px + (row % 2) * 8) % 16 == 15);
        return 0x10 | (mortar ? 6 : 4 + (col + row) % 2);
      }
      if (px >= 200 && px < 224 && py >= 96) return 0x10 | (px % 8 == 0 ? 8 : 9);
      if (py >= 120 && py < 128 && px >= 40 && px < 136) return 0x10 | (py == 120 ? 3 : 2);
      return 0x10;
    }, [](int cx, int cy) { return cy >= 23 || (cx >= 25 && cx < 28); });
    // Window bar on the top two cell rows.
    reg(18, 0x02);
    plane(kWindow, 64, 2, [](int px, int py) {
      bool block = py >= 4 && py < 12 && (px / 6) % 3 != 2 && px >= 16 && px < 150;
      bool gauge = py >= 5 && py < 11 && px >= 200 && px < 200 + 90;
      return 0x30 | (block ? 7 : gauge ? 8 : (py == 15 ? 1 : 3));
    }, [](int, int) { return false; });

    // Sprites.
    uint16_t ball = sprite_image(2, 2, [](int x, int y) {
      int dx = 2 * x - 15, dy = 2 * y - 15, d = dx * dx + dy * dy;
      if (d > 225) return 0;
      if (d > 169) return 4;
      return (dx + dy < -8) ? 3 : (dx > 4 ? 2 : 1);
    });
    uint16_t hero = sprite_image(3, 4, [](int x, int y) {
      if (y < 10) { int dx = 2 * x - 23, dy = 2 * y - 9; return dx * dx + dy * dy < 90 ? (dy < -2 ? 4 : 3) : 0; }
      if (y < 24) return (x >= 4 && x < 20) ? (x == 4 || x == 19 ? 4 : 5) : 0;
      return ((x >= 5 && x < 10) || (x >= 14 && x < 19)) ? 6 : 0;
    });
    uint16_t shadow = sprite_image(4, 1, [](int x, int y) {
      int dx = 2 * x - 31, dy = 2 * y - 7;
      return dx * dx / 16 + dy * dy < 49 ? 15 : 0;
    });
    uint16_t glow = sprite_image(4, 4, [](int x, int y) {
      int dx = 2 * x - 31, dy = 2 * y - 31;
      return dx * dx + dy * dy < 900 ? 14 : 0;
    });
    int n = 0;
    auto add = [&](int x, int y, int w, int h, uint16_t attr) {
      sprite(n, x, y, w, h, n + 1, attr);
      ++n;
    };
    add(150, 148, 3, 4, entry(hero, 2, true));         // in front of everything
    add(150, 179, 4, 1, entry(shadow, 3, true));       // its shadow on the ground
    add(192, 120, 2, 2, entry(ball, 2, false));        // half behind the pillar
    add(60, 100, 2, 2, entry(ball, 2, false));         // on the ledge
    add(100, 60, 2, 2, entry(ball, 2, false, true));
    add(260, 186, 4, 4, entry(glow, 3, true));         // a highlight on the bricks
    for (int i = 0; i < 8; ++i) add(10 + i * 36, 30 + (i % 3) * 20, 2, 2, entry(ball, 2, false, i & 1, i & 2));
    vdp->vram[kSprites + (n - 1) * 8 + 3] = 0;  // end the list

    // Per-line scroll: plane A still, plane B drifts with a ripple below line 120.
    for (int l = 0; l < 240; ++l) {
      int ripple = l >= 120 && l < 176 ? ((l * 5) % 12) - 6 : 0;
      poke16(kHScroll + uint32_t(l) * 4, 0);
      poke16(kHScroll + uint32_t(l) * 4 + 2, uint16_t(-(l / 8) + ripple - 24));
    }
  }

  // Renders the visible lines the way the machine does, with shadow/highlight
  // switched on below kShadowFrom (a raster effect); returns 320 x 224 ARGB.
  std::vector<uint32_t> frame() {
    std::vector<uint32_t> pixels(320 * 224);
    uint8_t indices[320];
    uint32_t palette[256];
    for (int l = 0; l < 224; ++l) {
      reg(12, uint8_t(VDP_R12_H40 | (l >= kShadowFrom ? VDP_R12_SHADOW_HIGHLIGHT : 0)));
      int n = vdp_render_line(vdp, l, indices);
      vdp_build_row_palette(vdp, palette);
      for (int x = 0; x < n; ++x) pixels[size_t(l) * 320 + size_t(x)] = palette[indices[x]];
    }
    return pixels;
  }
};

}  // namespace vdp_test
