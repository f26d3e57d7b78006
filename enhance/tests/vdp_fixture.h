// Hand-built VDP states and frame captures for the presentation
// enhancements' tests and benchmarks, and a reset of every piece of their
// process-wide state between tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "enhance/dither_soften.h"
#include "enhance/field_frame.h"
#include "enhance/frame_capture.h"
#include "enhance/sprite_glide.h"
#include "enhance/video_check.h"
#include "video/render.h"

namespace enhance_test {

// Everything the enhancements keep between frames back at its start value.
inline void reset_enhancement_state() {
  true_motion_switch = party_follow_switch = steady_camera_switch = -1;
  soften_level = shadow_blend_switch = dither_blend_switch = sprite_glide_switch = -1;
  frame_shown = 1;
  field_layers_on = 1;
  fast_forward = gentle_start = vram_written_mid_frame = 0;
  layered_output_on = 1;
  set_index = 0;
  frame_built = 0;
  for (LayeredFrameSet& s : layered_frame_sets) {
    s.layers_valid = s.glide_valid = s.picture_valid = 0;
    s.glide_slot_count = 0;
    s.camera_x = s.camera_y = s.follow_x = s.follow_y = CameraValue{0, 0};
  }
  previous_field.valid = 0;
  previous_sprites_usable = 0;
  previous_sprite_count = 0;
  sprite_log_count = 0;
  clear_camera_smoothers();
  empty_plane_history();
  build_serial = 0;
  zero_dump_count = prev_dump_count = 0;
  zero_diff_box = PixelBox{9999, 9999, -1, -1};
  previous_camera_box = PixelBox{-1, -1, -1, -1};
  frames_skipped = frames_checked = frames_exact = 0;
  std::memset(change_mask_frames, 0, sizeof change_mask_frames);
  mid_frame_change_frames = frames_320 = exact_320 = mid_frame_change_320 = frames_256 = exact_256 = 0;
  field_frames = layered_frames = layer_check_failed = camera_cuts = 0;
  build_ms_total = build_ms_max = 0;
  camera_moving_frames = prev_check_exact_frames = prev_bad_px_total = prev_cmp_px_total = 0;
  vram_midframe_accepted = edge_px_without_source = hidden_px_from_previous = 0;
  dither_blend_frames = dither_blend_pixels = see_through_blend_pixels = 0;
  scroll_jump_corrections = 0;
  glide_frames = glide_fallback_frames = sprites_moved_alone = sprites_unmatched = 0;
}

// A plain scene: 40-cell (or 32-cell) mode, 224 lines, display on, plane A
// at 0xC000, plane B at 0xE000 (64 x 32 cells), sprites at 0xF800, H-scroll
// table at 0xFC00, full-screen scroll, no window, backdrop colour 0.
inline void plain_vdp(Vdp& v, bool h40 = true) {
  std::memset(&v, 0, sizeof v);
  v.regs[1] = 0x44;
  v.regs[2] = 0x30;
  v.regs[4] = 0x07;
  v.regs[5] = 0x7C;
  v.regs[12] = h40 ? 0x81 : 0x00;
  v.regs[13] = 0x3F;
  v.regs[15] = 2;
  v.regs[16] = 0x01;
}

inline void put_word(Vdp& v, uint32_t a, uint32_t w) {
  v.vram[a & 0xFFFF] = uint8_t(w >> 8);
  v.vram[(a + 1) & 0xFFFF] = uint8_t(w);
}

// A tile from eight rows of eight colour nibbles.
inline void put_tile(Vdp& v, uint32_t tile, const uint32_t rows[8]) {
  for (int r = 0; r < 8; ++r) {
    put_word(v, tile * 32 + r * 4, rows[r] >> 16);
    put_word(v, tile * 32 + r * 4 + 2, rows[r] & 0xFFFF);
  }
}

inline void put_solid_tile(Vdp& v, uint32_t tile, uint32_t colour) {
  uint32_t rows[8];
  for (uint32_t& r : rows) r = colour * 0x11111111u;
  put_tile(v, tile, rows);
}

inline void plane_a_entry(Vdp& v, int column, int row, uint32_t entry) {
  put_word(v, 0xC000 + uint32_t(row * 64 + column) * 2, entry);
}
inline void plane_b_entry(Vdp& v, int column, int row, uint32_t entry) {
  put_word(v, 0xE000 + uint32_t(row * 64 + column) * 2, entry);
}

inline void set_scroll(Vdp& v, int a_h, int a_v, int b_h, int b_v) {
  put_word(v, 0xFC00, uint32_t(a_h) & 0x3FF);
  put_word(v, 0xFC02, uint32_t(b_h) & 0x3FF);
  v.vsram[0] = uint16_t(a_v & 0x3FF);
  v.vsram[1] = uint16_t(b_v & 0x3FF);
}

// Sprite table entry i: screen position (x, y), size in cells, link and
// attribute word.
inline void put_sprite(Vdp& v, int i, int x, int y, int w_cells, int h_cells, int link,
                       uint32_t attributes) {
  const uint32_t a = 0xF800 + uint32_t(i) * 8;
  put_word(v, a, uint32_t(y + 128) & 0x1FF);
  put_word(v, a + 2, uint32_t(((w_cells - 1) << 2 | (h_cells - 1)) << 8 | (link & 0x7F)));
  put_word(v, a + 4, attributes);
  put_word(v, a + 6, uint32_t(x + 128) & 0x1FF);
}

// A scene with texture everywhere: tiles 1..8 of distinct patterns on plane
// B (entry (column, row): tile 1 + (7 x column + 3 x row) mod 8), and on
// plane A every sixth column a pillar (tile 9, its right half transparent)
// with priority on every fourth row. No sprites (entry 0 at position 0,
// link 0, is never drawn).
inline void textured_vdp(Vdp& v, bool h40 = true) {
  plain_vdp(v, h40);
  for (uint32_t t = 1; t <= 8; ++t) {
    uint32_t rows[8];
    for (uint32_t r = 0; r < 8; ++r) {
      uint32_t row = 0;
      for (uint32_t x = 0; x < 8; ++x) row = row << 4 | (1 + (t * 5 + r * 3 + x * x * t) % 14);
      rows[r] = row;
    }
    put_tile(v, t, rows);
  }
  const uint32_t pillar[8] = {0xABBA0000, 0xBAAB0000, 0xABBA0000, 0xBAAB0000,
                              0xABBA0000, 0xBAAB0000, 0xABBA0000, 0xBAAB0000};
  put_tile(v, 9, pillar);
  for (int i = 0; i < 64; ++i) v.cram[i] = uint16_t((i * 0x246 + 0x123) & 0x0EEE);
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 64; ++col) {
      plane_b_entry(v, col, row, 1 + uint32_t(7 * col + 3 * row) % 8);
      if (col % 6 == 0) plane_a_entry(v, col, row, (row % 4 == 0 ? 0x8000u : 0u) | 0x2000 | 9);
    }
  }
}

// The machine's picture of a VDP state: every line rendered with the row
// palette, as the machine draws it.
inline int render_picture(const Vdp& state, uint32_t (*lines)[320]) {
  static Vdp copy;
  std::memcpy(&copy, &state, sizeof copy);
  uint32_t palette[256];
  vdp_build_row_palette(&copy, palette);
  uint8_t row[512];
  int width = 0;
  for (int y = 0; y < vdp_visible_lines(&copy); ++y) {
    width = vdp_render_line(&copy, y, row);
    for (int x = 0; x < width && x < 320; ++x) lines[y][x] = palette[row[x]];
  }
  return width;
}

// A whole capture of a state that did not change while it was drawn.
inline void capture_state(FrameCapture& c, const Vdp& state) {
  std::memcpy(&c.vdp, &state, sizeof(Vdp));
  c.width = render_picture(state, c.lines);
  c.visible_lines = vdp_visible_lines(&state);
  for (int y = 0; y < c.visible_lines; ++y) {
    c.regs_hash[y] = hash_registers(state);
    c.vsram_hash[y] = hash_vsram(state);
    c.cram_hash[y] = hash_cram(state);
    c.hscroll_hash[y] = hash_hscroll_entry(state, y);
    c.sprite_table_hash[y] = hash_sprite_table(state);
    c.vram_hash[y] = (y & 15) == 0 ? hash_vram(state.vram) : 0;
  }
  c.start_vram_hash = hash_vram(state.vram);
  c.lines_seen = c.visible_lines;
  c.bad = 0;
  c.complete = 1;
}

// A small random generator for scenes (xorshift).
struct Random {
  uint32_t state;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// A busy scene for the worst case: 255 tiles of two-colour checkers (the
// second colour 0 in every fourth tile, a see-through checker), both plane
// maps random (seed), and 80 linked 32 x 32 sprites of checker tiles in a
// grid of ten columns and eight rows; the second frame (frame 1) has each
// grid row moved left by 12 + row pixels and up by 16 pixels. Plane B has no
// priority tiles, so that its pixels hidden in one frame may come from
// another frame's content.
inline void busy_vdp(Vdp& v, uint32_t seed, int frame) {
  plain_vdp(v);
  Random r{0x9E3779B9u};
  for (uint32_t t = 1; t < 256; ++t) {
    const uint32_t a = 1 + r.next() % 15, b = (t % 4 == 0) ? 0 : 1 + r.next() % 15;
    const uint32_t even = a << 28 | b << 24 | a << 20 | b << 16 | a << 12 | b << 8 | a << 4 | b;
    const uint32_t odd = b << 28 | a << 24 | b << 20 | a << 16 | b << 12 | a << 8 | b << 4 | a;
    const uint32_t rows[8] = {even, odd, even, odd, even, odd, even, odd};
    put_tile(v, t, rows);
  }
  for (int i = 0; i < 64; ++i) v.cram[i] = uint16_t(r.next() & 0x0EEE);
  Random maps{seed * 2654435761u + 1};
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 64; ++col) {
      const uint32_t a = maps.next(), b = maps.next();
      plane_a_entry(v, col, row, (a & 0x6000) | (a % 7 == 0 ? 0x8000 : 0) | (1 + a % 255));
      plane_b_entry(v, col, row, (b & 0x6000) | (1 + b % 255));
    }
  }
  for (int i = 0; i < 80; ++i) {
    const int column = i % 10, row = i / 10;
    const int x = column * 32 + 8 - (frame ? 12 + row : 0);
    const int y = row * 32 - 16 - (frame ? 16 : 0);
    put_sprite(v, i, x, y, 4, 4, i == 79 ? 0 : i + 1,
               uint32_t(row & 3) << 13 | (i % 3 == 0 ? 0x8000 : 0) | uint32_t(1 + i * 16));
  }
}

}  // namespace enhance_test
