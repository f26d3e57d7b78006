// Dither and see-through checker blending, plane B softening and the
// softened full picture.
#include "enhance/dither_soften.h"

#include <cstring>

#include "enhance/field_frame.h"
#include "enhance/video_check.h"
#include "video/render.h"

// Replaces fine alternations of two colours in layer images by one blended colour, and smooths
// plane B with a five-point filter. blend_field_dither sends the plane, sprite and glide layers
// through blend_dither_region, which first marks the runs and opaque pixels of all rows and then
// rewrites the image in place by those masks. The soften functions filter the plane B layers in
// place, or build one full picture from a capture. The masks, soften_scratch and work_vdp are
// shared and overwritten by later calls, so two of these calls must not overlap.
uint8_t dither_run_mask[272][352];
// Holds which pixels were not 0 before blending. blend_pass needs it because it rewrites rows from
// the top, so the row above no longer shows its own pattern when the next row is compared with it.
uint8_t opaque_mask[272][352];
uint32_t soften_scratch[256][352];
uint8_t soften_mask[240][320];

namespace {

// End of the run that starts at x (x + 3 at least): it grows while the
// pixels keep alternating.
int run_end(const uint32_t* p, int x, int width) {
  // The caller has already tested the four pixels x to x + 3. The result is the last pixel inside
  // the run: a b a b a c from x = 0 grows from 3 to 4 and stops, since c differs from the b at 3.
  int e = x + 3;
  while (e + 1 < width && p[e + 1] == p[e - 1]) ++e;
  return e;
}

bool starts_run(const uint32_t* p, int x) {
  const uint32_t a = p[x], b = p[x + 1];
  return a != b && p[x + 2] == a && p[x + 3] == b;
}

void mark_runs(const uint32_t* p, int width, uint8_t* mask, bool zero_admitted) {
  if (width <= 0) return;
  std::memset(mask, 0, size_t(width));
  const int starts = width - 3;  // positions x with x + 3 < width
  if (starts <= 0) return;
  // Every position that starts an alternation, found in one pass; the scan
  // below only visits them.
  uint8_t candidate[352];
  // The tests are joined with & instead of &&, so each entry is exactly 0 or 1, the value memchr
  // looks for below, without a branch per test.
  for (int x = 0; x < starts; ++x)
    candidate[x] = (p[x] != p[x + 1]) & (p[x + 2] == p[x]) & (p[x + 3] == p[x + 1]);
  int x = 0;
  while (x < starts) {
    const void* next = std::memchr(candidate + x, 1, size_t(starts - x));
    if (!next) break;
    x = int(static_cast<const uint8_t*>(next) - candidate);
    if (zero_admitted || (p[x] != 0 && p[x + 1] != 0)) {
      const int e = run_end(p, x, width);
      std::memset(mask + x, 1, size_t(e - x + 1));
      // Continues behind the run, so runs never share a pixel: in a b a b c b c b the first covers
      // 0 to 3 and the next starts at 4, although b c b c also starts at 3.
      x = e + 1;
    } else {
      ++x;
    }
  }
}

// The blend pass over rows whose masks were just built.
void blend_pass(uint32_t* origin, int stride, int rows, int width) {
  for (int r = 0; r < rows; ++r) {
    uint32_t* p = origin + size_t(r) * size_t(stride);
    const uint8_t* mask = dither_run_mask[r];
    const uint8_t* above = r > 0 ? dither_run_mask[r - 1] : nullptr;
    const uint8_t* below = r < rows - 1 ? dither_run_mask[r + 1] : nullptr;
    auto partner = [&](int c) { return (above && above[c]) || (below && below[c]); };
    int x = 0;
    while (x + 3 < width) {
      if (!mask[x]) {
        const void* next = std::memchr(mask + x, 1, size_t(width - 3 - x));
        if (!next) break;
        x = int(static_cast<const uint8_t*>(next) - mask);
      }
      // The pixels are tested again because x may stand in the middle of a marked run. If a run
      // covers 0 to 5 and the partner row begins at 3, only three alternating pixels are left and
      // they stay as they are.
      if (!partner(x) || !starts_run(p, x)) {
        ++x;
        continue;
      }
      const uint32_t a = p[x], b = p[x + 1];
      const int e = run_end(p, x, width);
      if (a && b) {
        // Averages all four bytes at once, rounding down. The 0x7F masks drop the bit that the
        // shift moves in from the next byte, and the last term gives back the one lost when both
        // bytes are odd: 5 and 7 give 2 + 3 + 1 = 6.
        const uint32_t average =
            (((a >> 1) & 0x7F7F7F7Fu) + ((b >> 1) & 0x7F7F7F7Fu) + (a & b & 0x01010101u)) |
            0xFF000000u;
        for (int s = x; s <= e; ++s) {
          if (mask[s] && partner(s)) {
            p[s] = average;
            ++dither_blend_pixels;
          }
        }
      } else {
        // The visible and the transparent pixels of the checker both get this colour, so its gaps
        // are filled and the area turns evenly half-transparent.
        const uint32_t colour = ((a ? a : b) & 0x00FFFFFFu) | 0x80000000u;
        const uint8_t* opaque = opaque_mask[r];
        const uint8_t* opaque_above = r > 0 ? opaque_mask[r - 1] : nullptr;
        const uint8_t* opaque_below = r < rows - 1 ? opaque_mask[r + 1] : nullptr;
        for (int s = x; s <= e; ++s) {
          if (!mask[s]) continue;
          // A neighbouring run counts only where its opacity is the opposite in the same column.
          // Visible columns 0 and 2 above visible columns 1 and 3 are blended; vertical stripes,
          // equal in both rows, are left alone.
          const bool checker = (above && above[s] && opaque_above[s] != opaque[s]) ||
                               (below && below[s] && opaque_below[s] != opaque[s]);
          if (checker) {
            p[s] = colour;
            ++dither_blend_pixels;
            ++see_through_blend_pixels;
          }
        }
      }
      x = e + 1;
    }
  }
}

// Weighted byte arithmetic of the soften filter on one colour byte.
inline uint32_t soften_byte(uint32_t u, uint32_t d, uint32_t l, uint32_t r, uint32_t c,
                            const SoftenWeights& w) {
  // The two weights add up to 256, so an even area keeps its value and the result fits a byte; 128
  // rounds to nearest. At level 2, four neighbours of 100 around 50 give (12800 + 6400 + 128) >> 8
  // = 75.
  return (w.neighbour * ((u + d + l + r) >> 2) + w.centre * c + 128) >> 8;
}

inline uint32_t soften_pixel(uint32_t u, uint32_t d, uint32_t l, uint32_t r, uint32_t c,
                             const SoftenWeights& w, uint32_t alpha) {
  uint32_t out = alpha;
  for (int k = 0; k < 24; k += 8) {
    out |= soften_byte((u >> k) & 0xFF, (d >> k) & 0xFF, (l >> k) & 0xFF, (r >> k) & 0xFF,
                       (c >> k) & 0xFF, w) << k;
  }
  return out;
}

// plane_b_low: every pixel of the area, neighbours outside it replaced by
// the centre. The rows are filtered byte by byte from a copy with the edge
// pixels repeated, which gives the same values.
void soften_low_layer(uint32_t (*layer)[352], int width, const SoftenWeights& w) {
  // Reading from this copy also lets the filter write straight into the layer without taking in
  // pixels it has already changed.
  static uint32_t padded[258][354];
  for (int r = 0; r < 256; ++r) {
    uint32_t* row = padded[r + 1];
    std::memcpy(row + 1, layer[r], size_t(width) * 4);
    row[0] = layer[r][0];
    row[width + 1] = layer[r][width - 1];
  }
  std::memcpy(padded[0], padded[1], sizeof padded[0]);
  std::memcpy(padded[257], padded[256], sizeof padded[0]);
  for (int r = 0; r < 256; ++r) {
    const auto* up = reinterpret_cast<const uint8_t*>(padded[r] + 1);
    const auto* centre = reinterpret_cast<const uint8_t*>(padded[r + 1] + 1);
    const auto* down = reinterpret_cast<const uint8_t*>(padded[r + 2] + 1);
    auto* out = reinterpret_cast<uint8_t*>(layer[r]);
    const int bytes = width * 4;
    for (int i = 0; i < bytes; ++i) {
      const uint32_t sum = uint32_t(up[i]) + down[i] + centre[i - 4] + centre[i + 4];
      out[i] = uint8_t((w.neighbour * (sum >> 2) + w.centre * centre[i] + 128) >> 8);
    }
    // The byte loop has filtered the alpha byte as well, so the original one is put back from the
    // copy.
    for (int x = 0; x < width; ++x)
      layer[r][x] = (layer[r][x] & 0x00FFFFFFu) | (padded[r + 1][x + 1] & 0xFF000000u);
  }
}

// plane_b_high: only pixels that are not 0; neighbours that are 0 or lie
// outside the area count as the centre.
void soften_high_layer(uint32_t (*layer)[352], int width, const SoftenWeights& w) {
  for (int r = 0; r < 256; ++r) std::memcpy(soften_scratch[r], layer[r], size_t(width) * 4);
  for (int r = 0; r < 256; ++r) {
    for (int x = 0; x < width; ++x) {
      const uint32_t c = soften_scratch[r][x];
      // Transparent pixels stay 0, so that the filter does not widen the layer's shapes over what
      // lies behind them.
      if (!c) continue;
      const uint32_t u = r > 0 && soften_scratch[r - 1][x] ? soften_scratch[r - 1][x] : c;
      const uint32_t d = r < 255 && soften_scratch[r + 1][x] ? soften_scratch[r + 1][x] : c;
      const uint32_t l = x > 0 && soften_scratch[r][x - 1] ? soften_scratch[r][x - 1] : c;
      const uint32_t rr = x < width - 1 && soften_scratch[r][x + 1] ? soften_scratch[r][x + 1] : c;
      // Keeps the alpha of the centre, so a pixel the dither blend made half-transparent remains
      // so.
      layer[r][x] = soften_pixel(u, d, l, rr, c, w, c & 0xFF000000u);
    }
  }
}

RasterRow soften_row;

}  // namespace

SoftenWeights soften_weights(int level) {
  if (level <= 1) return {90, 166};
  if (level == 2) return {128, 128};
  return {154, 102};
}

void mark_dither_runs(const uint32_t* row, int width, uint8_t* mask) {
  mark_runs(row, width, mask, shadow_blend_switch != 0);
}

void blend_dither_region(uint32_t* origin, int stride, int rows, int width, bool zero_admitted) {
  for (int r = 0; r < rows; ++r) {
    const uint32_t* p = origin + size_t(r) * size_t(stride);
    mark_runs(p, width, dither_run_mask[r], zero_admitted);
    for (int c = 0; c < width; ++c) opaque_mask[r][c] = p[c] != 0;
  }
  blend_pass(origin, stride, rows, width);
}

void blend_dither_picture(uint32_t* image, int width) {
  blend_dither_region(image, 320, 224, width, shadow_blend_switch != 0);
}

// With obey_shadow_switch 0, runs with transparent pixels are admitted whatever the shadow switch
// says; blend_field_dither asks for that on plane_b_low alone.
void blend_dither_layer(uint32_t* image, int width, int obey_shadow_switch) {
  blend_dither_region(image, 352, 256, width, !obey_shadow_switch || shadow_blend_switch != 0);
}

void blend_field_dither(LayeredFrameSet& set, int width) {
  decide_switch(&dither_blend_switch, "SARVO_DITHER_BLEND", "[SARVO-VIDEO] dither blending %s\n",
                "on", "off (SARVO_DITHER_BLEND=0)");
  decide_switch(&shadow_blend_switch, "SARVO_SHADOW_BLEND",
                "[SARVO-VIDEO] see-through checkers (shadows) %s\n", "half-transparent",
                "left as they are (SARVO_SHADOW_BLEND=0)");
  if (dither_blend_switch != 1) return;
  blend_dither_layer(&set.plane_b_low[0][0], width + 32, 0);
  blend_dither_layer(&set.plane_b_high[0][0], width + 32, 1);
  blend_dither_layer(&set.plane_a_low[0][0], width + 32, 1);
  blend_dither_layer(&set.plane_a_high[0][0], width + 32, 1);
  blend_dither_picture(&set.sprites_low[0][0], width);
  blend_dither_picture(&set.sprites_high[0][0], width);
  if (set.glide_valid == 1) {
    for (int s = 0; s < set.glide_slot_count && s < 8; ++s) {
      for (GlideLayer& layer : set.glide_layers[s]) {
        const PixelBox& b = layer.box;
        // x1 and y1 lie one past the box, so this skips empty boxes. Runs and partner rows are
        // sought inside the box only.
        if (b.x1 <= b.x0 || b.y1 <= b.y0) continue;
        blend_dither_region(&layer.image[b.y0][b.x0], 320, b.y1 - b.y0, b.x1 - b.x0,
                            shadow_blend_switch != 0);
      }
    }
  }
  dither_blend_frames += 1;
}

void soften_plane_b_layers(LayeredFrameSet& set, int width) {
  decide_soften_level();
  if (soften_level == 0) return;
  const SoftenWeights w = soften_weights(soften_level);
  soften_low_layer(set.plane_b_low, width + 32, w);
  soften_high_layer(set.plane_b_high, width + 32, w);
}

namespace {

// Pixel classes of the capture's rows into soften_mask from a new row
// capture; false when a row is not plain.
bool capture_classes(const FrameCapture& c) {
  std::memcpy(&work_vdp, &c.vdp, sizeof(Vdp));
  RasterRow& row = soften_row;
  for (int y = 0; y < c.visible_lines; ++y) {
    const uint32_t n = vdp_capture_row(&work_vdp, y, &row);
    if (n == 0 || !plain_row(row, c.width)) return false;
    uint8_t* classes = soften_mask[y];
    for (int x = 0; x < c.width; ++x) {
      classes[x] = visible_layer_of(row.layer_a[x], row.layer_b[x], row.sprite_drawn[x],
                                    row.sprite_priority[x]);
    }
  }
  return true;
}

// built: the field builder has just captured all rows of this capture, so
// captured_planes hold the pixel classes.
void soften(const FrameCapture& c, bool built) {
  LayeredFrameSet& s = writing_set();
  // Cleared first, so that every early return leaves the set without a picture.
  s.picture_valid = 0;
  decide_soften_level();
  const int level = soften_level;
  if (level == 0) return;
  if (c.bad || c.visible_lines > 240 || (c.width != 256 && c.width != 320)) return;
  const int width = c.width, lines = c.visible_lines;
  if (built) {
    for (int y = 0; y < lines; ++y)
      std::memcpy(soften_mask[y], captured_planes.visible_layer[y], size_t(width));
  } else if (!capture_classes(c)) {
    return;
  }
  const SoftenWeights w = soften_weights(level);
  for (int y = 0; y < lines; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t centre = c.lines[y][x];
      if (soften_mask[y][x] != 0) {
        s.picture[y][x] = centre;
        continue;
      }
      auto neighbour = [&](int nx, int ny) {
        // Pixels of other classes count as the centre, like those outside the screen, which keeps
        // the colours of sprites and plane A from bleeding into plane B.
        if (nx < 0 || nx >= width || ny < 0 || ny >= lines || soften_mask[ny][nx] != 0) return centre;
        return c.lines[ny][nx];
      };
      s.picture[y][x] = soften_pixel(neighbour(x, y - 1), neighbour(x, y + 1), neighbour(x - 1, y),
                                     neighbour(x + 1, y), centre, w, 0xFF000000u);
    }
  }
  s.picture_width = width;
  s.picture_height = lines;
  s.picture_valid = 1;
}

}  // namespace

void soften_picture(const FrameCapture& c) { soften(c, false); }

void soften_built_picture(const FrameCapture& c) {
  // captured_planes hold 224 rows and are whole only if the last build took every row; otherwise
  // the rows are captured again.
  soften(c, captured_planes_whole == 1 && c.visible_lines == 224);
}
