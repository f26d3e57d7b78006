// Scenes for the HD path: each is rendered line by line the way the machine
// does it while the scene capture is on (vdp_render_line, then the line's
// row palette), giving the native ARGB picture and a captured frame job.
// Shared by the capture tests, the GPU tests and the benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "video/hd_capture.h"
#include "video/tests/reference_scene.h"

namespace vdp_test {

struct HdScene {
  std::string name;
  std::unique_ptr<ReferenceScene> scene;
  int lines = 224;
  std::function<void(ReferenceScene&, int)> before_line;  // raster effects
};

// Renders lines 0 .. lines - 1 with the capture's producer calls; returns
// the native ARGB picture (width x lines).
inline std::vector<uint32_t> render_scene(HdScene& s, uint32_t* width_out = nullptr) {
  Vdp* vdp = s.scene->vdp;
  std::vector<uint32_t> pixels;
  uint8_t indices[320];
  uint32_t palette[256];
  uint32_t width = 0;
  for (int l = 0; l < s.lines; ++l) {
    if (s.before_line) s.before_line(*s.scene, l);
    int n = vdp_render_line(vdp, l, indices);
    vdp_build_row_palette(vdp, palette);
    hd_capture_palette_line(l, palette, 256);
    if (l == 0) {
      width = uint32_t(n);
      pixels.resize(size_t(width) * size_t(s.lines));
    }
    for (int x = 0; x < n && uint32_t(x) < width; ++x)
      pixels[size_t(l) * width + size_t(x)] = palette[indices[x]];
  }
  if (width_out) *width_out = width;
  return pixels;
}

// The composed reference scene: planes with line scroll, a window bar,
// sprites in front of and behind priority tiles, shadow/highlight from line 176.
inline HdScene reference_hd_scene() {
  HdScene s{"reference", std::make_unique<ReferenceScene>(), 224, nullptr};
  s.before_line = [](ReferenceScene& r, int l) {
    r.reg(12, uint8_t(VDP_R12_H40 | (l >= ReferenceScene::kShadowFrom ? VDP_R12_SHADOW_HIGHLIGHT : 0)));
  };
  return s;
}

// 32-cell mode, 240 lines, shadow/highlight throughout: per-column vertical
// scroll, flipped tiles of mixed priority, a window on the right side, sprites
// that overlap, clip at both edges and carry shadow and highlight operators
// with and without priority, a colour changed on every line, and a band of
// lines with the display off.
inline HdScene mixed_hd_scene() {
  HdScene s{"h32_mixed", std::make_unique<ReferenceScene>(), 240, nullptr};
  ReferenceScene& r = *s.scene;
  r.reg(1, VDP_R1_DISPLAY | VDP_R1_240_LINES);
  r.reg(12, VDP_R12_SHADOW_HIGHLIGHT);
  r.reg(11, 0x04 | 0x02);  // per-column vertical scroll, per-8-line horizontal scroll
  r.reg(17, 0x80 | 12);    // window right of x = 192
  r.reg(18, 0x00);
  for (int i = 0; i < 20; ++i) {
    r.vdp->vsram[i * 2] = uint16_t(i * 7);
    r.vdp->vsram[i * 2 + 1] = uint16_t(0x3FF - i * 3);
  }
  for (int l = 0; l < 240; l += 8) {
    r.poke16(kHScroll + uint32_t(l) * 4, uint16_t(l / 2 + 3));
    r.poke16(kHScroll + uint32_t(l) * 4 + 2, uint16_t(-(l / 4)));
  }
  r.fill_plane_with(kPlaneA, 64, 32, [](int x, int y) {
    int k = x * 7 + y * 13;
    if (k % 5 == 0) return uint16_t(0);  // transparent cells
    return entry(k % 3 ? kColumnTile : solid_tile(1 + k % 15), k & 3, k % 4 == 0, k & 1, k & 2);
  });
  r.fill_plane_with(kPlaneB, 64, 32, [](int x, int y) {
    int k = x * 5 + y * 3;
    return entry(k % 2 ? kRowTile : solid_tile(1 + k % 13), (k >> 1) & 3, k % 7 == 0, k & 4, k & 8);
  });
  r.fill_plane_with(kWindow & ~0x400u, 32, 32, [](int x, int y) {
    return entry(solid_tile(1 + (x + y) % 15), 1, (x + y) % 3 == 0);
  });
  // Sprites: a chain of overlapping, flipped and clipped ones; palette 3
  // sprites draw operators (colours 14 and 15) among ordinary colours.
  uint16_t blob = r.sprite_image(3, 2, [](int x, int y) {
    int v = (x * 3 + y * 5) % 17;
    return v < 3 ? 0 : v % 16;
  });
  int n = 0;
  auto add = [&](int x, int y, int w, int h, uint16_t attr) {
    r.sprite(n, x, y, w, h, n + 1, attr);
    ++n;
  };
  add(-5, 10, 3, 2, entry(blob, 2, false, true));
  add(245, 14, 3, 2, entry(blob, 1, true, false, true));
  add(40, 60, 3, 2, entry(blob, 3, false));
  add(44, 62, 3, 2, entry(blob, 3, true, true));
  add(50, 64, 3, 2, entry(blob, 0, false, false, true));
  add(120, 100, 4, 4, entry(kColumnTile, 3, true, true));
  add(124, 104, 4, 4, entry(kColumnTile, 3, false));
  add(180, 150, 2, 4, entry(solid_tile(14), 3, false));
  add(186, 152, 2, 4, entry(solid_tile(15), 3, true));
  for (int i = 0; i < 10; ++i) add(i * 25 - 3, 180 + (i % 4) * 9, 3, 2, entry(blob, i & 3, i & 1, i & 2, i & 4));
  r.vdp->vram[kSprites + (n - 1) * 8 + 3] = 0;
  s.before_line = [](ReferenceScene& sc, int l) {
    sc.vdp->cram[5] = uint16_t((l * 2) & 0x0EEE);  // a colour change on every line
    sc.reg(1, uint8_t(VDP_R1_240_LINES | ((l >= 120 && l < 128) ? 0 : VDP_R1_DISPLAY)));
  };
  return s;
}

inline std::vector<HdScene> hd_scenes() {
  std::vector<HdScene> v;
  v.push_back(reference_hd_scene());
  v.push_back(mixed_hd_scene());
  return v;
}

}  // namespace vdp_test
