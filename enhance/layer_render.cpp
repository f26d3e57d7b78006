// Layer rendering of an accepted frame into the set being written.
#include "enhance/layer_render.h"

#include "enhance/field_frame.h"
#include "enhance/video_check.h"

namespace {

// Image column c stands for picture x = c - 16 and row r for y = r - 16, so x runs from -16 to 335
// and y from -16 to 255. The sizes must agree with the plane arrays of LayeredFrameSet, which
// draw_plane takes as rows of kColumns.
constexpr int kBorder = 16;
constexpr int kRows = 272;
constexpr int kColumns = 352;

// What one plane's pixels are drawn from.
struct PlaneSources {
  int width, height;
  // The content at picture (x, y) is looked up at (x + dx, y + dy) in the previous frame.
  int dx, dy;
  // While this is 0, no pixel of previous_field is read.
  int moving;
  int previous_scroll_ok;
  // Only differences from the ring's stored positions are used, so both must count in the same
  // coordinates.
  int camera_x, camera_y;
  bool plane_b;
  WindowArea window;

  bool inside(int x, int y) const { return x >= 0 && x < width && y >= 0 && y < height; }
  // Border pixels have no picture row or column of their own; the clamps give them the nearest
  // one.
  int clamp_x(int x) const { return x < 0 ? 0 : x >= width ? width - 1 : x; }
  int clamp_y(int y) const { return y < 0 ? 0 : y >= height ? height - 1 : y; }

  // The plane history ring's rows that hold picture row y of this frame's
  // camera, newest first; lookup(x) gives the first of them that holds
  // column x as well.
  struct HistoryRow {
    int count = 0;
    const uint8_t* bytes[10];
    int offset_x[10];

    bool lookup(int x, int width, uint8_t* byte) const {
      for (int i = 0; i < count; ++i) {
        // With the camera at 100 now and at 96 in the slot the offset is 4: x = -3 reads byte 1 of
        // that row, while x = -16 gives -12 and goes on to the next older row.
        const int hx = x + offset_x[i];
        if (hx >= 0 && hx < width) {
          *byte = bytes[i][hx];
          return true;
        }
      }
      return false;
    }
  };

  HistoryRow history_row(int y) const {
    HistoryRow row;
    // A negative index leaves the row empty, so every lookup fails and the caller turns to its
    // next source.
    if (plane_history_index < 0) return row;
    for (int i = 0; i < 10; ++i) {
      // Adding 10 keeps the remainder from going negative: index 2 and i = 5 give slot 7.
      const PlaneHistorySlot& slot = plane_history[(plane_history_index - i + 10) % 10];
      // An unused slot ends the walk, whereas a used slot that misses the row is only passed over.
      if (!slot.used) break;
      const int hy = y + camera_y - (plane_b ? slot.plane_b_y : slot.plane_a_y);
      if (hy < 0 || hy >= height) continue;
      row.bytes[row.count] = plane_b ? slot.plane_b[hy] : slot.plane_a[hy];
      row.offset_x[row.count] = camera_x - (plane_b ? slot.plane_b_x : slot.plane_a_x);
      ++row.count;
    }
    return row;
  }
};

// The colours of one frame: the 64 palette entries with alpha, and each
// row's backdrop colour.
struct FrameColours {
  uint32_t colour[64];
  // Filled for rows 0 to height - 1 only, so an index must be a picture row or go through clamp_y.
  uint32_t backdrop[240];
};

// A plane B pixel from its byte b and the row k whose backdrop shows where b
// is transparent.
inline void put_plane_b(uint8_t b, int k, const FrameColours& fc, uint32_t* low, uint32_t* high) {
  // Bits 0 to 5 are the colour, bit 6 marks an opaque pixel and bit 7 priority. 0x45 puts colour 5
  // into low only, 0xC5 puts it into both images, and 0x85 puts the backdrop into low.
  const uint32_t c = fc.colour[b & 0x3F];
  *low = (b & 0x40) ? c : fc.backdrop[k];
  *high = (b & 0xC0) == 0xC0 ? c : 0;
}

inline void put_plane_a(uint8_t b, const FrameColours& fc, uint32_t* low, uint32_t* high) {
  // Unlike plane B, a pixel lands in one image at most: 0xC5 goes to high only, 0x45 to low only,
  // and 0x85 leaves both at 0.
  const uint32_t v = (b & 0x40) ? fc.colour[b & 0x3F] : 0;
  *low = (b & 0x80) ? 0 : v;
  *high = (b & 0x80) ? v : 0;
}

// A plane B pixel outside the picture.
void plane_b_border(const PlaneSources& p, const PlaneSources::HistoryRow& history,
                    const FrameColours& fc, int x, int y, uint32_t* low, uint32_t* high) {
  const PreviousField& pf = previous_field;
  const int px = x + p.dx, py = y + p.dy;
  const bool previous_inside = p.inside(px, py);
  uint8_t b;
  int k;
  // The previous byte comes first, but only where plane B itself was showing there (visible_layer
  // 0).
  if (p.moving && previous_inside && pf.visible_layer[py][px] == 0) {
    b = pf.plane_b[py][px];
    // k follows the byte's row, so a transparent byte shows the backdrop of the row it was taken
    // from, in this frame's colours.
    k = py;
    ++hidden_px_from_previous;
  } else if (history.lookup(x, p.width, &b)) {
    k = p.clamp_y(y);
  } else if (p.previous_scroll_ok && previous_inside) {
    b = previous_scroll_planes.plane_b[py][px];
    k = py;
  } else {
    *low = fc.backdrop[p.clamp_y(y)];
    *high = 0;
    // Positions that lie outside the previous picture as well are not counted.
    if (previous_inside) ++edge_px_without_source;
    return;
  }
  put_plane_b(b, k, fc, low, high);
}

// A plane A pixel outside the picture.
void plane_a_border(const PlaneSources& p, const PlaneSources::HistoryRow& history,
                    const FrameColours& fc, int x, int y, uint32_t* low, uint32_t* high) {
  const int px = x + p.dx, py = y + p.dy;
  // Inside the window area the plane A rows hold window pixels, which must not be continued into
  // the plane's border.
  const bool previous_usable = p.inside(px, py) && !p.window.contains(px, py);
  // Stays 0 when no source fits, which put_plane_a turns into a transparent pixel. The ring is
  // also refused where the nearest picture pixel belongs to the window.
  uint8_t b = 0;
  if (p.moving && previous_usable) {
    b = previous_field.plane_a[py][px];
  } else if (!p.window.contains(p.clamp_x(x), p.clamp_y(y)) && history.lookup(x, p.width, &b)) {
    // b is the ring's byte
  } else if (p.previous_scroll_ok && previous_usable) {
    b = previous_scroll_planes.plane_a[py][px];
  }
  put_plane_a(b, fc, low, high);
}

// Every pixel of one plane's two bordered images: rows and columns outside
// the picture through border(x, y, low, high), each picture row's inside
// through inside(y, low, high) with the row's first inside pixels.
template <typename Border, typename Inside>
void draw_plane(uint32_t (*low)[kColumns], uint32_t (*high)[kColumns], const PlaneSources& p,
                Border border, Inside inside) {
  for (int r = 0; r < kRows; ++r) {
    const int y = r - kBorder;
    // Picture rows need the history too, for their left and right borders.
    const PlaneSources::HistoryRow history = p.history_row(y);
    const bool picture_row = y >= 0 && y < p.height;
    const int inside_end = picture_row ? kBorder + p.width : kBorder;
    for (int c = 0; c < kColumns; ++c) {
      if (picture_row && c == kBorder) {
        inside(y, low[r] + kBorder, high[r] + kBorder);
        // The loop's own increment completes the jump: at width 256, c becomes 271 and goes on at
        // 272, so everything right of a narrow picture is drawn as border.
        c = inside_end - 1;
        continue;
      }
      border(history, c - kBorder, y, low[r] + c, high[r] + c);
    }
  }
}

void draw_plane_b(LayeredFrameSet& s, const PlaneSources& p, const FrameColours& fc) {
  const CapturedPlanes& cp = captured_planes;
  const PreviousField& pf = previous_field;
  // Counts the inside pixels only; plane_b_border adds its own directly to the shared counter.
  uint64_t hidden = 0;
  auto border = [&](const PlaneSources::HistoryRow& history, int x, int y, uint32_t* low, uint32_t* high) {
    plane_b_border(p, history, fc, x, y, low, high);
  };
  auto inside = [&](int y, uint32_t* low, uint32_t* high) {
    const uint8_t* bytes = cp.plane_b[y];
    // Columns whose previous position lies inside the previous picture.
    const int py = y + p.dy;
    // The range x0 to x1 - 1 may read the previous frame. With both at width the first loop below
    // draws the whole row from this frame.
    int x0 = p.width, x1 = p.width;
    if (p.moving && py >= 0 && py < p.height) {
      // With dx = -5 and width 320 the range is 5 to 319; with dx = 5 it is 0 to 314.
      x0 = p.dx < 0 ? -p.dx : 0;
      x1 = p.dx > 0 ? p.width - p.dx : p.width;
      // A step wider than the picture leaves no overlap: dx = -400 would give x0 = 400 and send
      // the first loop past the row's end.
      if (x1 < x0) x0 = x1 = p.width;
    }
    for (int x = 0; x < x0; ++x) put_plane_b(bytes[x], y, fc, low + x, high + x);
    if (x0 < x1) {
      const uint8_t* shown = cp.visible_layer[y];
      const uint8_t* shown_before = pf.visible_layer[py];
      const uint8_t* bytes_before = pf.plane_b[py];
      for (int x = x0; x < x1; ++x) {
        // Only a plane B pixel covered in this frame and showing in the previous one is replaced;
        // a pixel that shows now keeps its own byte.
        const bool take = shown[x] != 0 && shown_before[x + p.dx] == 0;
        hidden += take;
        put_plane_b(take ? bytes_before[x + p.dx] : bytes[x], take ? py : y, fc, low + x, high + x);
      }
    }
    for (int x = x1; x < p.width; ++x) put_plane_b(bytes[x], y, fc, low + x, high + x);
  };
  draw_plane(s.plane_b_low, s.plane_b_high, p, border, inside);
  hidden_px_from_previous += hidden;
}

// Also sets the layer_used entries of plane A's images: whether any pixel
// inside the picture is drawn.
void draw_plane_a(LayeredFrameSet& s, const PlaneSources& p, const FrameColours& fc) {
  const CapturedPlanes& cp = captured_planes;
  bool window_column[320];
  for (int x = 0; x < 320; ++x) window_column[x] = p.window.column(x);
  uint32_t used_low = 0, used_high = 0;
  auto border = [&](const PlaneSources::HistoryRow& history, int x, int y, uint32_t* low, uint32_t* high) {
    plane_a_border(p, history, fc, x, y, low, high);
  };
  auto inside = [&](int y, uint32_t* low, uint32_t* high) {
    const uint8_t* bytes = cp.plane_a[y];
    const bool window_row = p.window.row(y);
    for (int x = 0; x < p.width; ++x) {
      // Window pixels are blanked here because draw_window_and_sprites draws them into images of
      // their own.
      put_plane_a(window_row || window_column[x] ? 0 : bytes[x], fc, low + x, high + x);
      used_low |= low[x];
      used_high |= high[x];
    }
  };
  draw_plane(s.plane_a_low, s.plane_a_high, p, border, inside);
  s.layer_used[USED_PLANE_A_LOW] = used_low != 0;
  s.layer_used[USED_PLANE_A_HIGH] = used_high != 0;
}

// Window and sprite images, every pixel written; the layer_used entries of
// the four images.
void draw_window_and_sprites(LayeredFrameSet& s, int width, int height, const WindowArea& window,
                             const FrameColours& fc) {
  const CapturedPlanes& cp = captured_planes;
  uint32_t used_window_low = 0, used_window_high = 0, used_sprites_low = 0, used_sprites_high = 0;
  for (int y = 0; y < 240; ++y) {
    uint32_t* wl = s.window_low[y];
    uint32_t* wh = s.window_high[y];
    uint32_t* sl = s.sprites_low[y];
    uint32_t* sh = s.sprites_high[y];
    // Rows below the picture get 0, so the clearing loop wipes them completely and nothing from an
    // earlier use of this set remains.
    const int inside = y < height ? width : 0;
    const bool window_row = window.row(y);
    for (int x = 0; x < inside; ++x) {
      // The window has no rows of its own in the capture; its pixels are those of plane A's rows
      // inside the window area.
      const uint8_t a = window_row || window.column(x) ? cp.plane_a[y][x] : 0;
      const uint32_t av = fc.colour[a & 0x3F];
      wl[x] = (a & 0xC0) == 0x40 ? av : 0;
      wh[x] = (a & 0xC0) == 0xC0 ? av : 0;
      const bool present = cp.sprite_present[y][x] != 0;
      const bool priority = cp.sprite_priority[y][x] != 0;
      const uint32_t sv = present ? fc.colour[cp.sprite_colour[y][x] & 0x3F] : 0;
      // Priority picks exactly one of the two images for a sprite pixel.
      sl[x] = priority ? 0 : sv;
      sh[x] = priority ? sv : 0;
      used_window_low |= wl[x];
      used_window_high |= wh[x];
      used_sprites_low |= sl[x];
      used_sprites_high |= sh[x];
    }
    for (int x = inside; x < 320; ++x) wl[x] = wh[x] = sl[x] = sh[x] = 0;
  }
  s.layer_used[USED_WINDOW_LOW] = used_window_low != 0;
  s.layer_used[USED_WINDOW_HIGH] = used_window_high != 0;
  s.layer_used[USED_SPRITES_LOW] = used_sprites_low != 0;
  s.layer_used[USED_SPRITES_HIGH] = used_sprites_high != 0;
}

// The box's far edges are inclusive here, unlike those of GlideLayer: 0 to 319 gives a width of
// 320. An empty box gives a zero rectangle.
LayerRect rect_of(const PixelBox& box) {
  if (box.x1 < box.x0) return LayerRect{0, 0, 0, 0};
  return LayerRect{box.x0, box.y0, box.x1 - box.x0 + 1, box.y1 - box.y0 + 1};
}

// The box of the positions outside the window area: the window area is the
// union of its columns and rows, so these are the other columns of the other
// rows.
PixelBox box_outside_window(const WindowArea& window, int width, int height) {
  PixelBox box = {9999, 9999, -1, -1};
  // Window columns and rows each start at one edge of the picture, so trimming both ends leaves
  // the free run. With hpos 64 and right 0, first_x becomes 64 and last_x stays 319.
  int first_x = 0, last_x = width - 1, first_y = 0, last_y = height - 1;
  while (first_x < width && window.column(first_x)) ++first_x;
  while (last_x >= 0 && window.column(last_x)) --last_x;
  while (first_y < height && window.row(first_y)) ++first_y;
  while (last_y >= 0 && window.row(last_y)) --last_y;
  if (first_x > last_x || first_y > last_y) return box;
  return PixelBox{first_x, first_y, last_x, last_y};
}

PixelBox box_of_plane_b(int width, int height) {
  PixelBox box = {9999, 9999, -1, -1};
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = captured_planes.visible_layer[y];
    int first = 0, last = width - 1;
    while (first < width && row[first] != 0) ++first;
    // Skipping a row without a 0 also ensures that the backward search below finds one and stops.
    if (first == width) continue;
    while (row[last] != 0) --last;
    if (first < box.x0) box.x0 = first;
    if (last > box.x1) box.x1 = last;
    if (y < box.y0) box.y0 = y;
    // Rows are visited downwards, so the latest one is the lowest and needs no comparison.
    box.y1 = y;
  }
  return box;
}

}  // namespace

WindowArea window_area(const Vdp& vdp) {
  // Units are 16 pixels across and 8 lines down: 0x84 in register 17 gives hpos 64 with right set,
  // which makes columns 64 and up window.
  return WindowArea{(vdp.regs[17] & 0x1F) * 16, (vdp.regs[17] & 0x80) ? 1 : 0,
                    (vdp.regs[18] & 0x1F) * 8, (vdp.regs[18] & 0x80) ? 1 : 0};
}

// The capture supplies only the size and the window registers; the pixels come from
// captured_planes, which must already hold this frame, with previous_field and the history ring
// still describing earlier ones.
void draw_field_layers(const FrameCapture& capture, const uint32_t palette[64], int previous_scroll_ok,
                       int moving, int plane_b_dx, int plane_b_dy, int plane_a_dx, int plane_a_dy) {
  LayeredFrameSet& s = writing_set();
  const int width = capture.width, height = capture.visible_lines;
  FrameColours fc;
  // 0 means nothing drawn in the layer images, so alpha is what keeps an opaque black pixel
  // distinct, also in the OR tests for layer_used.
  for (int i = 0; i < 64; ++i) fc.colour[i] = palette[i] | 0xFF000000u;
  for (int y = 0; y < height; ++y) fc.backdrop[y] = fc.colour[captured_planes.backdrop[y] & 0x3F];
  const WindowArea window = window_area(capture.vdp);

  PlaneSources b{width, height, plane_b_dx, plane_b_dy, moving, previous_scroll_ok,
                 camera_position.plane_b_x, camera_position.plane_b_y, true, window};
  draw_plane_b(s, b, fc);
  PlaneSources a{width, height, plane_a_dx, plane_a_dy, moving, previous_scroll_ok,
                 camera_position.plane_a_x, camera_position.plane_a_y, false, window};
  draw_plane_a(s, a, fc);
  draw_window_and_sprites(s, width, height, window, fc);

  // Plane B's low image has a colour at every pixel; its high image is marked used without a scan.
  s.layer_used[USED_PLANE_B_LOW] = 1;
  s.layer_used[USED_PLANE_B_HIGH] = 1;

  // With equal steps both planes share plane A's rectangle; otherwise plane B gets the box of the
  // pixels where it shows.
  s.plane_a_rect = rect_of(box_outside_window(window, width, height));
  s.plane_b_rect = plane_a_dx == plane_b_dx && plane_a_dy == plane_b_dy
                       ? s.plane_a_rect
                       : rect_of(box_of_plane_b(width, height));
}
