// Layer rendering of an accepted frame into the set being written.
#include "enhance/layer_render.h"

#include <cstring>

#include "enhance/field_frame.h"
#include "enhance/video_check.h"

namespace {

constexpr int kBorder = 16;
constexpr int kRows = 272;
constexpr int kColumns = 352;

// What one plane's pixels are drawn from.
struct PlaneSources {
  int width, height;
  int dx, dy;
  int moving;
  int previous_scroll_ok;
  int camera_x, camera_y;
  bool plane_b;
  WindowArea window;

  bool inside(int x, int y) const { return x >= 0 && x < width && y >= 0 && y < height; }
  int clamp_x(int x) const { return x < 0 ? 0 : x >= width ? width - 1 : x; }
  int clamp_y(int y) const { return y < 0 ? 0 : y >= height ? height - 1 : y; }

  // The plane history ring, newest first: the byte at the same place on the
  // plane in an earlier frame.
  bool from_history(int x, int y, uint8_t* byte) const {
    if (plane_history_index < 0) return false;
    for (int i = 0; i < 10; ++i) {
      const PlaneHistorySlot& slot = plane_history[(plane_history_index - i + 10) % 10];
      if (!slot.used) return false;
      const int hx = x + camera_x - (plane_b ? slot.plane_b_x : slot.plane_a_x);
      const int hy = y + camera_y - (plane_b ? slot.plane_b_y : slot.plane_a_y);
      if (hx >= 0 && hx < width && hy >= 0 && hy < height) {
        *byte = plane_b ? slot.plane_b[hy][hx] : slot.plane_a[hy][hx];
        return true;
      }
    }
    return false;
  }
};

void draw_plane_b(LayeredFrameSet& s, const PlaneSources& p, const uint32_t colour[64]) {
  const CapturedPlanes& cp = captured_planes;
  const PreviousField& pf = previous_field;
  for (int r = 0; r < kRows; ++r) {
    const int y = r - kBorder;
    uint32_t* low = s.plane_b_low[r];
    uint32_t* high = s.plane_b_high[r];
    const bool row_inside = y >= 0 && y < p.height;
    for (int c = 0; c < kColumns; ++c) {
      const int x = c - kBorder;
      const int px = x + p.dx, py = y + p.dy;
      const bool previous_inside = p.inside(px, py);
      uint8_t b;
      int k;
      if (row_inside && x >= 0 && x < p.width) {
        if (p.moving && previous_inside && cp.visible_layer[y][x] != 0 &&
            pf.visible_layer[py][px] == 0) {
          b = pf.plane_b[py][px];
          k = py;
          ++hidden_px_from_previous;
        } else {
          b = cp.plane_b[y][x];
          k = y;
        }
      } else if (p.moving && previous_inside && pf.visible_layer[py][px] == 0) {
        b = pf.plane_b[py][px];
        k = py;
        ++hidden_px_from_previous;
      } else if (p.from_history(x, y, &b)) {
        k = p.clamp_y(y);
      } else if (p.previous_scroll_ok && previous_inside) {
        b = previous_scroll_planes.plane_b[py][px];
        k = py;
      } else {
        low[c] = colour[cp.backdrop[p.clamp_y(y)] & 0x3F];
        high[c] = 0;
        if (previous_inside) ++edge_px_without_source;
        continue;
      }
      if (b & 0x40) {
        low[c] = colour[b & 0x3F];
        high[c] = (b & 0x80) ? colour[b & 0x3F] : 0;
      } else {
        low[c] = colour[cp.backdrop[k] & 0x3F];
        high[c] = 0;
      }
    }
  }
}

void draw_plane_a(LayeredFrameSet& s, const PlaneSources& p, const uint32_t colour[64]) {
  const CapturedPlanes& cp = captured_planes;
  const PreviousField& pf = previous_field;
  for (int r = 0; r < kRows; ++r) {
    const int y = r - kBorder;
    uint32_t* low = s.plane_a_low[r];
    uint32_t* high = s.plane_a_high[r];
    const bool row_inside = y >= 0 && y < p.height;
    for (int c = 0; c < kColumns; ++c) {
      const int x = c - kBorder;
      uint8_t b = 0;
      if (row_inside && x >= 0 && x < p.width) {
        if (!p.window.contains(x, y)) b = cp.plane_a[y][x];
      } else {
        const int px = x + p.dx, py = y + p.dy;
        const bool previous_usable = p.inside(px, py) && !p.window.contains(px, py);
        if (p.moving && previous_usable) {
          b = pf.plane_a[py][px];
        } else if (!p.window.contains(p.clamp_x(x), p.clamp_y(y)) && p.from_history(x, y, &b)) {
          // b is the ring's byte
        } else if (p.previous_scroll_ok && previous_usable) {
          b = previous_scroll_planes.plane_a[py][px];
        } else {
          b = 0;
        }
      }
      const uint32_t v = (b & 0x40) ? colour[b & 0x3F] : 0;
      low[c] = (b & 0x80) ? 0 : v;
      high[c] = (b & 0x80) ? v : 0;
    }
  }
}

void draw_window_and_sprites(LayeredFrameSet& s, int width, int height, const WindowArea& window,
                             const uint32_t colour[64]) {
  const CapturedPlanes& cp = captured_planes;
  std::memset(s.window_low, 0, sizeof s.window_low);
  std::memset(s.window_high, 0, sizeof s.window_high);
  std::memset(s.sprites_low, 0, sizeof s.sprites_low);
  std::memset(s.sprites_high, 0, sizeof s.sprites_high);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (window.contains(x, y)) {
        const uint8_t a = cp.plane_a[y][x];
        if ((a & 0xC0) == 0x40) s.window_low[y][x] = colour[a & 0x3F];
        if ((a & 0xC0) == 0xC0) s.window_high[y][x] = colour[a & 0x3F];
      }
      if (cp.sprite_present[y][x]) {
        const uint32_t v = colour[cp.sprite_colour[y][x] & 0x3F];
        if (cp.sprite_priority[y][x])
          s.sprites_high[y][x] = v;
        else
          s.sprites_low[y][x] = v;
      }
    }
  }
}

bool any_pixel(const uint32_t* image, int stride, int x0, int y0, int width, int height) {
  for (int y = 0; y < height; ++y) {
    const uint32_t* row = image + size_t(y0 + y) * stride + x0;
    for (int x = 0; x < width; ++x)
      if (row[x]) return true;
  }
  return false;
}

LayerRect rect_of(const PixelBox& box) {
  if (box.x1 < box.x0) return LayerRect{0, 0, 0, 0};
  return LayerRect{box.x0, box.y0, box.x1 - box.x0 + 1, box.y1 - box.y0 + 1};
}

}  // namespace

WindowArea window_area(const Vdp& vdp) {
  return WindowArea{(vdp.regs[17] & 0x1F) * 16, (vdp.regs[17] & 0x80) ? 1 : 0,
                    (vdp.regs[18] & 0x1F) * 8, (vdp.regs[18] & 0x80) ? 1 : 0};
}

void draw_field_layers(const FrameCapture& capture, const uint32_t palette[64], int previous_scroll_ok,
                       int moving, int plane_b_dx, int plane_b_dy, int plane_a_dx, int plane_a_dy) {
  LayeredFrameSet& s = writing_set();
  const int width = capture.width, height = capture.visible_lines;
  uint32_t colour[64];
  for (int i = 0; i < 64; ++i) colour[i] = palette[i] | 0xFF000000u;
  const WindowArea window = window_area(capture.vdp);

  PlaneSources b{width, height, plane_b_dx, plane_b_dy, moving, previous_scroll_ok,
                 camera_position.plane_b_x, camera_position.plane_b_y, true, window};
  draw_plane_b(s, b, colour);
  PlaneSources a{width, height, plane_a_dx, plane_a_dy, moving, previous_scroll_ok,
                 camera_position.plane_a_x, camera_position.plane_a_y, false, window};
  draw_plane_a(s, a, colour);
  draw_window_and_sprites(s, width, height, window, colour);

  s.layer_used[USED_PLANE_B_LOW] = 1;
  s.layer_used[USED_PLANE_B_HIGH] = 1;
  s.layer_used[USED_PLANE_A_LOW] = any_pixel(&s.plane_a_low[0][0], 352, 16, 16, width, height);
  s.layer_used[USED_PLANE_A_HIGH] = any_pixel(&s.plane_a_high[0][0], 352, 16, 16, width, height);
  s.layer_used[USED_SPRITES_LOW] = any_pixel(&s.sprites_low[0][0], 320, 0, 0, width, height);
  s.layer_used[USED_SPRITES_HIGH] = any_pixel(&s.sprites_high[0][0], 320, 0, 0, width, height);
  s.layer_used[USED_WINDOW_LOW] = any_pixel(&s.window_low[0][0], 320, 0, 0, width, height);
  s.layer_used[USED_WINDOW_HIGH] = any_pixel(&s.window_high[0][0], 320, 0, 0, width, height);

  PixelBox box_a = {9999, 9999, -1, -1}, box_b = {9999, 9999, -1, -1};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!window.contains(x, y)) {
        if (x < box_a.x0) box_a.x0 = x;
        if (x > box_a.x1) box_a.x1 = x;
        if (y < box_a.y0) box_a.y0 = y;
        if (y > box_a.y1) box_a.y1 = y;
      }
      if (captured_planes.visible_layer[y][x] == 0) {
        if (x < box_b.x0) box_b.x0 = x;
        if (x > box_b.x1) box_b.x1 = x;
        if (y < box_b.y0) box_b.y0 = y;
        if (y > box_b.y1) box_b.y1 = y;
      }
    }
  }
  s.plane_a_rect = rect_of(box_a);
  s.plane_b_rect =
      plane_a_dx == plane_b_dx && plane_a_dy == plane_b_dy ? s.plane_a_rect : rect_of(box_b);
}
