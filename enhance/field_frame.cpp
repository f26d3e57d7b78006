// The field frame builder: acceptance, scroll and camera, the row captures,
// the zero-diff and previous-camera checks and the bookkeeping of a build.
#include "enhance/field_frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "enhance/dither_soften.h"
#include "enhance/layer_render.h"
#include "enhance/sprite_glide.h"
#include "enhance/video_check.h"
#include "host/file_checks.h"
#include "video/render.h"

// Builds the layered frame set of one captured frame and checks it against the captured picture.
// build_field_frame takes the scroll steps from the difference to previous_field, captures the
// rows, corrects the steps, draws the layers and composes them again; only a set without a
// differing pixel becomes valid and goes on to glide, blending and softening. finish_field_frame
// makes an accepted frame the next previous_field, adds up the counters and writes the suffix. A
// refused frame skips that and resets the history. Frames must come in order and one at a time,
// because this state is global.
CapturedPlanes captured_planes;
// 1 only once all 224 rows of the current build are in captured_planes; soften_built_picture
// relies on it to reuse them.
int32_t captured_planes_whole = 0;
CapturedPlanes previous_scroll_planes;
PreviousField previous_field;
// Sum of each plane's steps since the last cut. Every plane_history slot stores it, which places
// slots of different frames against each other.
CameraPosition camera_position;
PlaneHistorySlot plane_history[10];
// -1 means empty; write_history_slot steps first, so the first slot written is 0 and the eleventh
// write replaces it.
int32_t plane_history_index = -1;
uint32_t frame_palette[64];
Vdp rescroll_vdp;
CameraSmoother camera_smoothers[2];

PixelBox zero_diff_box = {9999, 9999, -1, -1};
PixelBox previous_camera_box = {-1, -1, -1, -1};
uint64_t build_serial = 0;
uint32_t zero_dump_count = 0, prev_dump_count = 0;
uint32_t composed_picture[240][320];
uint32_t zero_diff_picture[240][320];
uint32_t previous_camera_picture[240][320];
uint32_t previous_camera_diff[240][320];

OutputLog sprite_log;
int32_t sprite_log_tried = 0;

namespace {

constexpr int kLines = 224;
// An inside-out box: the first widen at (5, 7) sets both corners to 5, 7.
constexpr PixelBox kNoDifference = {9999, 9999, -1, -1};
constexpr PixelBox kNotChecked = {-1, -1, -1, -1};
// Has the same 19 fields as the line finish_field_frame writes, with the box at 10 to 13, so that
// the columns stay in place.
constexpr const char* kRefusedSuffix = ",0,0,0,0,0,0,0,0,0,-1,-1,-1,-1,0,0,0,0,0,0";

RasterRow capture_row;

double monotonic_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1000000.0;
}

// The low 10 bits of v as a signed number, -512..511.
int32_t wrap10(int32_t v) {
  // Steps across the wrap come out short: from 1020 to 4 the difference -1016 becomes 8, and from
  // 4 to 1020 it becomes -8.
  v &= 0x3FF;
  return (v & 0x200) ? v - 1024 : v;
}

void write_low_10_bits(Vdp& vdp, uint32_t a, int32_t value) {
  // Keeps the upper six bits of the word, writes the high byte first and wraps the address at 64
  // KB.
  const uint32_t w = (vram_word(vdp, a) & 0xFC00) | (uint32_t(value) & 0x3FF);
  vdp.vram[a & 0xFFFF] = uint8_t(w >> 8);
  vdp.vram[(a + 1) & 0xFFFF] = uint8_t(w);
}

bool accepted(const FrameCapture& c) {
  // The width test lets through 256 and 320 only. Zero in the low bits of register 11 means one
  // scroll value per plane for the whole screen, which is all the builder reads.
  return (c.width & ~0x40) == 256 && c.visible_lines == kLines && (c.vdp.regs[11] & 0x07) == 0 &&
         (c.vdp.regs[12] & 0x0E) == 0;
}

// Captures rows 0..223 of work_vdp into planes; the number of rows taken
// (224 when all were).
int capture_rows(CapturedPlanes& planes, int width) {
  RasterRow& row = capture_row;
  for (int r = 0; r < kLines; ++r) {
    const uint32_t n = vdp_capture_row(&work_vdp, r, &row);
    // Stops at the first refused row; the rows behind it still hold older contents, so callers
    // must compare the result with 224.
    if (n == 0 || !plain_row(row, width)) return r;
    std::memcpy(planes.plane_a[r], row.layer_a, size_t(width));
    std::memcpy(planes.plane_b[r], row.layer_b, size_t(width));
    std::memcpy(planes.sprite_colour[r], row.sprite_colour, size_t(width));
    std::memcpy(planes.sprite_present[r], row.sprite_drawn, size_t(width));
    std::memcpy(planes.sprite_priority[r], row.sprite_priority, size_t(width));
    planes.backdrop[r] = row.background;
    for (int x = 0; x < width; ++x) {
      planes.visible_layer[r][x] = visible_layer_of(row.layer_a[x], row.layer_b[x],
                                                    row.sprite_drawn[x], row.sprite_priority[x]);
    }
  }
  return kLines;
}

void clear_camera_values(LayeredFrameSet& s) {
  s.camera_x = s.camera_y = s.follow_x = s.follow_y = CameraValue{0, 0};
}

bool differs24(uint32_t a, uint32_t b) { return ((a ^ b) & 0x00FFFFFF) != 0; }

void widen(PixelBox& box, int x, int y) {
  if (x < box.x0) box.x0 = x;
  if (y < box.y0) box.y0 = y;
  if (x > box.x1) box.x1 = x;
  if (y > box.y1) box.y1 = y;
}

uint32_t quarter_brightness(uint32_t p) { return ((p >> 2) & 0x3F3F3F) | 0xFF000000u; }

// Writes a group of dump files; when one fails, the ones already written
// are removed again.
void write_dump_group(const char* const* paths, const uint32_t* const* pictures, int count,
                      int width, int height) {
  for (int i = 0; i < count; ++i) {
    if (!write_ppm_picture(paths[i], pictures[i], width, height)) {
      for (int j = 0; j < i; ++j) std::remove(paths[j]);
      return;
    }
  }
}

// Composes the layers and counts the pixels that differ from the capture.
uint64_t zero_diff_check(const LayeredFrameSet& s, const FrameCapture& c) {
  zero_diff_box = kNoDifference;
  uint64_t differing = 0;
  for (int y = 0; y < c.visible_lines; ++y) {
    // The plane layers reach 16 pixels beyond the screen on each side, so screen pixel (0, 0) lies
    // at [16][16]; window and sprite layers have no margin.
    const uint32_t* bl = s.plane_b_low[y + 16] + 16;
    const uint32_t* bh = s.plane_b_high[y + 16] + 16;
    const uint32_t* al = s.plane_a_low[y + 16] + 16;
    const uint32_t* ah = s.plane_a_high[y + 16] + 16;
    const uint32_t* wl = s.window_low[y];
    const uint32_t* wh = s.window_high[y];
    const uint32_t* sl = s.sprites_low[y];
    const uint32_t* sh = s.sprites_high[y];
    uint32_t* out = composed_picture[y];
    for (int x = 0; x < c.width; ++x) {
      // Later layers cover earlier ones, and 0 is transparent: the low planes, window and sprites
      // come first, then the high ones in the same order.
      uint32_t v = al[x] ? al[x] : bl[x];
      if (wl[x]) v = wl[x];
      if (sl[x]) v = sl[x];
      if (bh[x]) v = bh[x];
      if (ah[x]) v = ah[x];
      if (wh[x]) v = wh[x];
      if (sh[x]) v = sh[x];
      out[x] = v;
      if (differs24(v, c.lines[y][x])) {
        ++differing;
        widen(zero_diff_box, x, y);
      }
    }
  }
  return differing;
}

void zero_diff_dump(const FrameCapture& c, uint64_t frame_number) {
  const char* folder = video_dump_folder();
  // At most eight groups are tried while the program runs; the count also rises when writing
  // fails, so a full disk does not make every frame try again.
  if (!video_check_file || !folder || zero_dump_count > 7) return;
  for (int y = 0; y < kLines; ++y) {
    for (int x = 0; x < c.width; ++x) {
      zero_diff_picture[y][x] = differs24(c.lines[y][x], composed_picture[y][x])
                                    ? 0xFFFF00FFu
                                    : quarter_brightness(c.lines[y][x]);
    }
  }
  const std::string base = std::string(folder) + "/zero-" + std::to_string(frame_number);
  const std::string paths[3] = {base + "-a-real.ppm", base + "-b-ours.ppm", base + "-c-diff.ppm"};
  const char* names[3] = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str()};
  const uint32_t* pictures[3] = {&c.lines[0][0], &composed_picture[0][0], &zero_diff_picture[0][0]};
  write_dump_group(names, pictures, 3, c.width, kLines);
  zero_dump_count += 1;
}

// Predicts the previous real picture from this frame's plane B layers.
void previous_camera_check(const LayeredFrameSet& s, const FrameCapture& c, FieldBuild& b) {
  previous_camera_box = kNoDifference;
  const int sx0 = s.plane_b_step.x, sy0 = s.plane_b_step.y;
  for (int y = 0; y < c.visible_lines; ++y) {
    for (int x = 0; x < c.width; ++x) {
      previous_camera_picture[y][x] = 0xFF404040u;
      // The content now at x - step stood at x one picture ago. With a step of 8, column 100 of
      // the previous picture is looked up at 100 - 8 + 16 = 108.
      const int sy = y - sy0 + 16, sx = x - sx0 + 16;
      // Only pixels where the previous picture showed plane B can be predicted from its layers;
      // the others stay grey and are not counted.
      if (previous_field.visible_layer[y][x] != 0 || sy < 0 || sy > 271 || sx < 0 || sx > 351)
        continue;
      const uint32_t p = s.plane_b_high[sy][sx] ? s.plane_b_high[sy][sx] : s.plane_b_low[sy][sx];
      previous_camera_picture[y][x] = p;
      ++b.prev_cmp_px;
      if (differs24(p, previous_field.real_picture[y][x])) {
        ++b.prev_bad_px;
        widen(previous_camera_box, x, y);
      }
    }
  }
}

void previous_camera_dump(const LayeredFrameSet& s, const FrameCapture& c, const FieldBuild& b) {
  const char* folder = video_dump_folder();
  if (b.prev_bad_px == 0 || (s.plane_b_step.x == 0 && s.plane_b_step.y == 0) || !folder ||
      prev_dump_count > 7)
    return;
  for (int y = 0; y < c.visible_lines; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const uint32_t real = previous_field.real_picture[y][x];
      previous_camera_diff[y][x] =
          differs24(real, previous_camera_picture[y][x]) && previous_field.visible_layer[y][x] == 0
              ? 0xFFFF00FFu
              : quarter_brightness(real);
    }
  }
  const std::string base = std::string(folder) + "/prev-" + std::to_string(b.frame_number);
  const std::string paths[4] = {base + "-a-previous-real.ppm", base + "-b-ours.ppm", base + "-c-diff.ppm",
                                base + "-d-latest-real.ppm"};
  const char* names[4] = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str(), paths[3].c_str()};
  const uint32_t* pictures[4] = {&previous_field.real_picture[0][0],
                                 &previous_camera_picture[0][0], &previous_camera_diff[0][0],
                                 &c.lines[0][0]};
  write_dump_group(names, pictures, 4, c.width, c.visible_lines);
  prev_dump_count += 1;
}

void write_history_slot(int width) {
  plane_history_index = (plane_history_index + 1) % 10;
  PlaneHistorySlot& slot = plane_history[plane_history_index];
  slot.used = 1;
  slot.plane_b_x = camera_position.plane_b_x;
  slot.plane_b_y = camera_position.plane_b_y;
  slot.plane_a_x = camera_position.plane_a_x;
  slot.plane_a_y = camera_position.plane_a_y;
  for (int r = 0; r < kLines; ++r) {
    std::memcpy(slot.plane_a[r], captured_planes.plane_a[r], size_t(width));
    std::memcpy(slot.plane_b[r], captured_planes.plane_b[r], size_t(width));
  }
}

// The sprite log's lines: one per built frame, then one per visible sprite.
constexpr char kSpriteLogFrame[] = "F %llu %d %d %.3f %.3f %.3f %.3f %d %d\n";
constexpr char kSpriteLogSprite[] = "S %d %d %d %d %d %u %d %d %d\n";

void sprite_log_frame(const FieldBuild& b, const LayeredFrameSet& s) {
  // Set before the attempt, so a log that cannot be opened is tried once and not on every frame.
  if (!sprite_log_tried) {
    sprite_log_tried = 1;
    const char* path = std::getenv("SARVO_SPRITE_LOG");
    if (path && path[0]) {
      static const char* const lines[] = {kSpriteLogFrame, kSpriteLogSprite};
      static const TextLines text = {nullptr, lines, 2};
      static const FileKind kind = {0, nullptr, 0, "a sprite log", nullptr, &text};
      if (output_log_open(&sprite_log, path, "SARVO_SPRITE_LOG", kind))
        std::fprintf(stderr, "[SARVO-VIDEO] sprite log -> %s\n", shown_path(path).c_str());
    }
  }
  if (!sprite_log.file || !b.layers_ok) return;
  output_log_printf(&sprite_log, kSpriteLogFrame, static_cast<unsigned long long>(b.frame_number),
                    b.plane_b_step.x, b.plane_b_step.y, s.camera_x.base, s.camera_x.change, s.camera_y.base,
                    s.camera_y.change, s.glide_valid, b.cut);
  for (int i = 0; i < sprite_log_count; ++i) {
    const SpriteRecord& r = sprite_log_records[i];
    // A sprite 32 pixels wide at -32 ends at -1 and is out of view, so -31 is the first position
    // logged.
    if (r.x < -31 || r.x >= b.width || r.y < -31 || r.y > 223) continue;
    output_log_printf(&sprite_log, kSpriteLogSprite, r.index, r.x, r.y, r.width, r.height,
                      unsigned(r.attributes & 0x7FF), sprite_log_dx[i], sprite_log_dy[i], r.anchored);
  }
}

// What a refused frame resets; the suffix gets the refused form.
void refuse_frame(LayeredFrameSet& s, char* suffix) {
  // Makes the next accepted frame a cut, because it has no neighbour to take steps from.
  previous_field.valid = 0;
  previous_sprites_usable = 0;
  s.glide_valid = 0;
  clear_camera_values(s);
  clear_camera_smoothers();
  empty_plane_history();
  std::snprintf(suffix, 256, "%s", kRefusedSuffix);
}

// The abandoned-build steps shared by a refused row and a failed zero-diff check.
void abandon_build(LayeredFrameSet& s, FieldBuild& b) {
  clear_camera_smoothers();
  clear_camera_values(s);
  // followed = 0 keeps the frame out of the camera statistics. finish_field_frame copies layers_ok
  // into previous_field.valid, so the next frame starts as a cut.
  b.followed = 0;
  b.layers_ok = 0;
}

}  // namespace

void clear_camera_smoothers() { std::memset(camera_smoothers, 0, sizeof camera_smoothers); }

void empty_plane_history() {
  for (PlaneHistorySlot& slot : plane_history) slot.used = 0;
  plane_history_index = -1;
  // Positions mean something only relative to the slots, so both restart together.
  camera_position = CameraPosition{0, 0, 0, 0};
}

void build_field_frame(FrameCapture& c, char* suffix, uint64_t frame_number) {
  LayeredFrameSet& s = writing_set();
  FieldBuild b{};
  b.frame_number = frame_number;
  b.suffix = suffix;
  b.width = c.width;
  const double start = monotonic_ms();
  // Stays 0 until the zero-diff check has passed, so every earlier return leaves a set that
  // build_blend_draw_list would refuse.
  s.layers_valid = 0;
  captured_planes_whole = 0;
  if (!accepted(c)) {
    refuse_frame(s, suffix);
    return;
  }

  // Scroll values, steps and cut.
  const uint32_t table = (uint32_t(c.vdp.regs[13]) << 10) & 0xFFFF;
  b.plane_a_hscroll = int32_t(vram_word(c.vdp, table) & 0x3FF);
  b.plane_b_hscroll = int32_t(vram_word(c.vdp, table + 2) & 0x3FF);
  b.plane_a_vscroll = c.vdp.vsram[0] & 0x3FF;
  b.plane_b_vscroll = c.vdp.vsram[1] & 0x3FF;
  const PreviousField& pf = previous_field;
  bool follows = pf.valid == 1 && pf.width == c.width && pf.line_count == kLines;
  if (follows) {
    const int32_t dbh = wrap10(b.plane_b_hscroll - pf.plane_b_hscroll);
    const int32_t dbv = wrap10(b.plane_b_vscroll - pf.plane_b_vscroll);
    const int32_t dah = wrap10(b.plane_a_hscroll - pf.plane_a_hscroll);
    const int32_t dav = wrap10(b.plane_a_vscroll - pf.plane_a_vscroll);
    // The plane layers have 16 pixels of margin, so a larger step on either plane counts as a cut.
    auto near = [](int32_t d) { return d >= -16 && d <= 16; };
    follows = near(dbh) && near(dbv) && near(dah) && near(dav);
    if (follows) {
      // Steps are camera movement. A growing horizontal scroll value moves the plane to the right
      // and so the camera to the left, hence the minus; a growing vertical value moves the camera
      // down.
      b.plane_b_step = {-dbh, dbv};
      b.plane_a_step = {-dah, dav};
      camera_position.plane_b_x -= dbh;
      camera_position.plane_b_y += dbv;
      camera_position.plane_a_x -= dah;
      camera_position.plane_a_y += dav;
    }
  }
  b.cut = follows ? 0 : 1;
  b.followed = follows ? 1 : 0;
  if (b.cut) empty_plane_history();

  // Row capture.
  std::memcpy(&work_vdp, &c.vdp, sizeof(Vdp));
  if (capture_rows(captured_planes, c.width) != kLines) {
    abandon_build(s, b);
    previous_sprites_usable = 0;
    finish_field_frame(b);
    return;
  }
  captured_planes_whole = 1;

  // True motion of scroll jumps.
  if (!b.cut) {
    const PlaneStep a0 = b.plane_a_step, b0 = b.plane_b_step;
    correct_scroll_jump(captured_planes.plane_a, previous_field.plane_a, c.width, &b.plane_a_step.x,
                        &b.plane_a_step.y);
    correct_scroll_jump(captured_planes.plane_b, previous_field.plane_b, c.width, &b.plane_b_step.x,
                        &b.plane_b_step.y);
    // The scroll steps were already added above, so only the difference made by the correction is
    // added here.
    camera_position.plane_a_x += b.plane_a_step.x - a0.x;
    camera_position.plane_a_y += b.plane_a_step.y - a0.y;
    camera_position.plane_b_x += b.plane_b_step.x - b0.x;
    camera_position.plane_b_y += b.plane_b_step.y - b0.y;
  }
  // Taken after the correction, which can turn a step into zero.
  const bool any_step = b.plane_a_step.x || b.plane_a_step.y || b.plane_b_step.x || b.plane_b_step.y;

  // Second capture at the previous scroll.
  int previous_scroll_ok = 0;
  if (any_step) {
    // Captures this frame's VRAM as the previous scroll values would show it. A step is non-zero
    // only without a cut, so pf holds the values of a valid frame here.
    std::memcpy(&rescroll_vdp, &c.vdp, sizeof(Vdp));
    write_low_10_bits(rescroll_vdp, table, pf.plane_a_hscroll);
    write_low_10_bits(rescroll_vdp, table + 2, pf.plane_b_hscroll);
    rescroll_vdp.vsram[0] = uint16_t((rescroll_vdp.vsram[0] & 0xFC00) | (pf.plane_a_vscroll & 0x3FF));
    rescroll_vdp.vsram[1] = uint16_t((rescroll_vdp.vsram[1] & 0xFC00) | (pf.plane_b_vscroll & 0x3FF));
    std::memcpy(&work_vdp, &rescroll_vdp, sizeof(Vdp));
    previous_scroll_ok = capture_rows(previous_scroll_planes, c.width) == kLines;
  }

  uint32_t row_palette[256];
  vdp_build_row_palette(&c.vdp, row_palette);
  std::memcpy(frame_palette, row_palette, sizeof frame_palette);

  const int moving = !b.cut && pf.valid == 1 && any_step;
  draw_field_layers(c, frame_palette, previous_scroll_ok, moving, b.plane_b_step.x,
                    b.plane_b_step.y, b.plane_a_step.x, b.plane_a_step.y);
  s.plane_b_step = b.plane_b_step;
  s.plane_a_step = b.plane_a_step;

  // Steady camera and party follow.
  decide_steady_camera();
  decide_party_follow();
  // One camera offset moves both planes, so smoothing needs equal steps. Standing still counts as
  // equal, which lets the smoothers go on and bring the trail back to 0.
  if (!b.cut && steady_camera_switch == 1 && b.plane_a_step.x == b.plane_b_step.x &&
      b.plane_a_step.y == b.plane_b_step.y) {
    CameraSmoother& h = camera_smoothers[0];
    CameraSmoother& v = camera_smoothers[1];
    smooth_camera_axis(h, b.plane_b_step.x);
    smooth_camera_axis(v, b.plane_b_step.y);
    // The offset runs from base at weight 0 to base + change at weight 1 in build_blend_draw_list.
    s.camera_x = {h.trail_start, h.trail_change};
    s.camera_y = {v.trail_start, v.trail_change};
    if (party_follow_switch == 1) {
      s.follow_x = {h.follow_start, h.follow_change};
      s.follow_y = {v.follow_start, v.follow_change};
    } else {
      s.follow_x = s.follow_y = CameraValue{0, 0};
    }
  } else {
    clear_camera_smoothers();
    clear_camera_values(s);
  }
  // Measured before the check below, so the time covers neither the check nor glide, blending and
  // softening.
  b.build_ms = monotonic_ms() - start;

  // Zero-diff check. Layers that do not give back the picture are never
  // shown, even when VRAM was written during the visible frame.
  b.zero_diff_px = zero_diff_check(s, c);
  // Goes up for failed builds too; the draw keys are made from it, so they change from build to
  // build.
  build_serial += 1;
  s.serial = build_serial;
  s.view_width = c.width;
  s.view_height = kLines;
  previous_camera_box = kNotChecked;
  if (b.zero_diff_px != 0) {
    zero_diff_dump(c, frame_number);
    s.layers_valid = 0;
    s.glide_valid = 0;
    decide_sprite_glide();
    previous_sprites_usable = 0;
    empty_plane_history();
    abandon_build(s, b);
    finish_field_frame(b);
    return;
  }
  s.layers_valid = 1;
  b.layers_ok = 1;
  // Needs the layers unblended and previous_field still holding the earlier frame, so it stands
  // before the dither blend and finish_field_frame.
  if (!b.cut && previous_field.valid == 1 && video_check_file) {
    previous_camera_check(s, c, b);
    previous_camera_dump(s, c, b);
  }

  // Sprite glide.
  s.glide_valid = 0;
  decide_sprite_glide();
  if (sprite_glide_switch == 1)
    run_sprite_glide(s, c, b.cut, b.plane_b_step.x, b.plane_b_step.y);
  else
    previous_sprites_usable = 0;

  // Written after the layers are drawn and the glide has run, so during both the newest slot still
  // belongs to an earlier frame.
  write_history_slot(c.width);
  // The dither blend comes first, so the filter works on blended colours; the other way round,
  // softening would change the strict alternations that the run search looks for.
  blend_field_dither(s, c.width);
  soften_plane_b_layers(s, c.width);
  finish_field_frame(b);
}

void finish_field_frame(const FieldBuild& b) {
  const LayeredFrameSet& s = writing_set();
  if (!b.layers_ok) layer_check_failed += 1;
  field_frames += 1;
  if (b.layers_ok) layered_frames += 1;
  camera_cuts += uint64_t(b.cut);
  build_ms_total += b.build_ms;
  const bool any_step =
      b.plane_b_step.x || b.plane_b_step.y || b.plane_a_step.x || b.plane_a_step.y;
  if (b.followed && any_step) {
    camera_moving_frames += 1;
    prev_cmp_px_total += b.prev_cmp_px;
    prev_bad_px_total += b.prev_bad_px;
    if (b.prev_bad_px == 0) prev_check_exact_frames += 1;
  }
  if (b.build_ms > build_ms_max) build_ms_max = b.build_ms;

  PreviousField& pf = previous_field;
  pf.width = b.width;
  pf.line_count = kLines;
  pf.valid = b.layers_ok;
  pf.plane_b_hscroll = b.plane_b_hscroll;
  pf.plane_b_vscroll = b.plane_b_vscroll;
  pf.plane_a_hscroll = b.plane_a_hscroll;
  pf.plane_a_vscroll = b.plane_a_vscroll;
  // After a failed build the old planes and picture stay, but valid = 0 keeps them from being
  // used.
  if (b.layers_ok) {
    std::memcpy(pf.visible_layer, captured_planes.visible_layer, sizeof pf.visible_layer);
    std::memcpy(pf.plane_b, captured_planes.plane_b, sizeof pf.plane_b);
    std::memcpy(pf.plane_a, captured_planes.plane_a, sizeof pf.plane_a);
    // Copies from the global frame_capture, not from the build, so the caller must point it at the
    // same capture before building.
    if (frame_capture) std::memcpy(pf.real_picture, frame_capture->lines, sizeof pf.real_picture);
  }

  sprite_log_frame(b, s);

  int sprites_moving = 0;
  const int slots = s.glide_slot_count < 8 ? s.glide_slot_count : 8;
  for (int i = 0; i < slots; ++i) {
    // A slot moving exactly with plane B stands still in the scene and is not counted.
    if (s.glide_slot_dx[i] != b.plane_b_step.x || s.glide_slot_dy[i] != b.plane_b_step.y)
      ++sprites_moving;
  }

  // After a failed zero-diff check this is the box of the differing pixels, after wrong
  // predictions the previous camera's box, and otherwise four times -1.
  PixelBox box = zero_diff_box;
  if (b.prev_bad_px > 0)
    box = previous_camera_box;
  else if (b.layers_ok)
    box = kNotChecked;
  // The step minus the change is the distance the shown camera moved, since trail_change is the
  // step minus the move: a step of 8 with a change of 3 gives 5. The suffix buffer must hold 256
  // bytes.
  std::snprintf(b.suffix, 256,
                ",1,%d,%d,%d,%d,%llu,%llu,%llu,%.3f,%d,%d,%d,%d,%.2f,%.2f,%.2f,%.2f,%d,%d",
                b.layers_ok, b.cut, b.plane_b_step.x, b.plane_b_step.y,
                static_cast<unsigned long long>(b.zero_diff_px),
                static_cast<unsigned long long>(b.prev_cmp_px),
                static_cast<unsigned long long>(b.prev_bad_px), b.build_ms, box.x0, box.y0, box.x1,
                box.y1, b.plane_b_step.x - s.camera_x.change, b.plane_b_step.y - s.camera_y.change,
                camera_smoothers[0].trail, camera_smoothers[1].trail, s.glide_valid,
                sprites_moving);
}
