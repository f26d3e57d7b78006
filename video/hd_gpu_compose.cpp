// CPU composition of a captured frame: the reference for the GPU picture.
// Every rule here has its twin in the fragment shader of hd_gpu.cpp; the two
// must stay identical, span searches included.
#include <cstring>

#include "video/hd_gpu.h"

namespace {

// A plane pixel of colour 0 is present but not opaque: it shows nothing, yet its priority still
// counts towards shading in compose_pixel. Sprite pixels set both flags together.
struct LayerPixel {
  bool present = false;  // a span covers the pixel
  bool opaque = false;
  bool priority = false;
  uint32_t colour = 0;
};

inline uint32_t nibble_at(uint32_t row, uint32_t q) { return (row >> (28 - 4 * q)) & 15; }

// The last span in [first, first + count) whose x is not above px (binary
// search, as on the GPU), or -1.
inline int64_t last_span_at(const HdSpan* spans, uint32_t first, uint32_t count, uint32_t px) {
  // Needs the list sorted by ascending x. lo ends on the first span that starts right of px: with
  // starts 0, 8, 16 and px 9 it stops at first + 2, so first + 1 is returned.
  uint32_t lo = first, hi = first + count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) >> 1;
    if (spans[mid].x <= px)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo == first ? -1 : int64_t(lo) - 1;
}

LayerPixel plane_pixel(const HdFrameJob* job, uint32_t first, uint32_t count, uint32_t px) {
  LayerPixel p;
  int64_t i = last_span_at(job->spans, first, count, px);
  if (i < 0) return p;
  const HdSpan& s = job->spans[i];
  uint32_t k = px - s.x;
  if (k >= s.count) return p;
  uint32_t q = s.first_column + k;
  // Pattern rows are stored unflipped, so a mirrored column 2 reads column 5.
  if (s.flip) q ^= 7;
  if (q > 7) return p;
  uint32_t n = nibble_at(job->pattern_rows[s.pattern], q);
  p.present = true;
  p.priority = s.priority;
  p.opaque = n != 0;
  p.colour = s.colour_base + n;
  return p;
}

// Sprite spans may overlap, so the walk goes back from the last candidate until a span has both
// the mask bit and a non-zero colour here. Starts ascend and spans are at most 8 wide, so the
// first k above 7 ends the search.
LayerPixel sprite_pixel(const HdFrameJob* job, uint32_t first, uint32_t count, uint32_t px) {
  LayerPixel p;
  for (int64_t i = last_span_at(job->spans, first, count, px); i >= int64_t(first); --i) {
    const HdSpan& s = job->spans[i];
    uint32_t k = px - s.x;
    if (k > 7) break;
    if (!((s.mask >> k) & 1)) continue;
    uint32_t q = s.first_column + k;
    if (s.flip) q ^= 7;
    if (q > 7) continue;
    uint32_t n = nibble_at(job->pattern_rows[s.pattern], q);
    if (!n) continue;
    p.present = p.opaque = true;
    p.priority = s.priority;
    p.colour = s.colour_base + n;
    break;
  }
  return p;
}

// Colour index of pixel px of a line (display on, inside the active area).
uint32_t compose_pixel(const HdFrameJob* job, const uint32_t* r, uint32_t px) {
  const LayerPixel a = plane_pixel(job, r[HD_LINE_FIRST_A], r[HD_LINE_COUNT_A], px);
  const LayerPixel b = plane_pixel(job, r[HD_LINE_FIRST_B], r[HD_LINE_COUNT_B], px);
  const LayerPixel s = sprite_pixel(job, r[HD_LINE_FIRST_SPRITE], r[HD_LINE_COUNT_SPRITE], px);
  const bool a_high = a.opaque && a.priority, b_high = b.opaque && b.priority;
  uint32_t index;
  if (s.present && s.priority)
    index = s.colour;
  else if (a_high)
    index = a.colour;
  else if (b_high)
    index = b.colour;
  else if (s.present)
    index = s.colour;
  else if (a.opaque)
    index = a.colour;
  else if (b.opaque)
    index = b.colour;
  else
    index = r[HD_LINE_BACKDROP];
  // Shading applies only to indices 0 to 63, by adding 64 or 128: 20 becomes 84 in shadow and 148
  // in highlight.
  if (!r[HD_LINE_SHADOW_HIGHLIGHT] || index >= 64) return index;

  // One word serves eight pixels: bits 0-7 shadow, 8-15 highlight, 16-23 operator priority. Pixel
  // 21 uses word 2 and its bits 5, 13 and 21.
  const uint32_t ops = job->operators[r[HD_LINE_OPERATORS] + px / 8];
  const uint32_t bit = px % 8;
  const bool dark = (ops >> bit) & 1, light = (ops >> (8 + bit)) & 1;
  const bool high = (s.present && s.priority) || ((ops >> (16 + bit)) & 1);
  const bool normal = (a.present && a.priority) || (b.present && b.priority);
  // A sprite or operator sets the level unless an opaque priority plane pixel lies above it;
  // otherwise tile priority alone decides.
  const bool wins = (s.present || dark || light) && (high || !(a_high || b_high));
  uint32_t level = normal ? 1 : 0;
  if (wins) {
    if (dark)
      level = 0;
    else if (light)
      level = normal ? 2 : 1;
    else
      level = (high || normal || (s.colour & 15) == 14) ? 1 : 0;
  }
  if (level == 0) return index + 64;
  if (level == 2) return index + 128;
  return index;
}

}  // namespace

int hd_job_records_valid(const HdFrameJob* job) {
  if (!job || job->lines > HD_MAX_LINES || job->span_count > HD_MAX_SPANS) return 0;
  const uint32_t width = job->width;
  for (uint32_t y = 0; y < job->lines; ++y) {
    const uint32_t* r = job->line_records[y].words;
    // The margin is tested before it is subtracted, so the difference cannot wrap. The operator
    // limit leaves room for one word per eight pixels, 40 at width 320.
    if (r[HD_LINE_WIDTH] != width || r[HD_LINE_MARGIN] > width ||
        width - r[HD_LINE_MARGIN] < r[HD_LINE_ACTIVE_WIDTH] ||
        r[HD_LINE_PALETTE] >= HD_PALETTE_ENTRIES || r[HD_LINE_BACKDROP] > 255 ||
        r[HD_LINE_OUTSIDE] > 255 ||
        r[HD_LINE_OPERATORS] > HD_MAX_LINES * HD_OPERATOR_WORDS - (width + 7) / 8)
      return 0;
    for (uint32_t list = 0; list < 3; ++list) {
      uint32_t first = r[HD_LINE_FIRST_A + 2 * list], count = r[HD_LINE_COUNT_A + 2 * list];
      // Compares count with what remains, since first + count could wrap: 8 + 0xFFFFFFFF would
      // pass as 7.
      if (first > job->span_count || count > job->span_count - first) return 0;
    }
  }
  for (uint32_t i = 0; i < job->span_count; ++i) {
    const HdSpan& s = job->spans[i];
    // A base of at most 240 plus a colour of at most 15 keeps the index within 255.
    if (s.count < 1 || s.count > 8 || s.first_column + s.count > 8 ||
        s.pattern >= HD_PATTERN_ENTRIES || s.x >= width || width - s.x < s.count ||
        s.colour_base > 240)
      return 0;
  }
  return 1;
}

int compose_captured_line(const HdFrameJob* job, uint32_t* pixels, uint32_t stride) {
  if (!job || !job->valid || job->width < 1 || job->width > HD_MAX_WIDTH ||
      job->lines > HD_MAX_LINES || stride < job->width)
    return 0;
  // Comes before the pixels test, so an empty job succeeds even with a null buffer.
  if (job->lines == 0) return 1;
  // The loop below uses record values as array indices without further tests, so this must pass
  // first.
  if (!pixels || !hd_job_records_valid(job)) return 0;
  const uint32_t width = job->width;
  for (uint32_t y = 0; y < job->lines; ++y) {
    const uint32_t* r = job->line_records[y].words;
    const uint32_t* palette = job->palettes[r[HD_LINE_PALETTE]];
    uint32_t* out = pixels + size_t(y) * stride;
    const uint32_t margin = r[HD_LINE_MARGIN], active = r[HD_LINE_ACTIVE_WIDTH];
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t index;
      if (x < margin || x - margin >= active)
        index = r[HD_LINE_OUTSIDE];
      else if (!r[HD_LINE_DISPLAY])
        index = r[HD_LINE_BACKDROP];
      else
        index = compose_pixel(job, r, x);
      out[x] = palette[index];
    }
  }
  return 1;
}
