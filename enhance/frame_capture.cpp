// Frame capture, the layered frame sets' double buffer, the frame end with
// its roads, the switch words and their setters, and the cache reset.
#include "enhance/frame_capture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enhance/dither_soften.h"
#include "enhance/field_frame.h"
#include "enhance/sprite_glide.h"
#include "enhance/video_check.h"
#include "host/file_checks.h"
#include "runtime/machine.h"
#include "video/hd_capture.h"
#include "video/render.h"

// Records the pixels and state hashes of the visible scanlines as the machine draws them, then
// turns the finished record into a layered set or a softened picture. video_capture_start installs
// capture_scanline, which fills frame_capture and marks it complete at the last visible line.
// video_frame_end then compares the line hashes with the end state and picks one road to fill the
// writing set. video_flip trades the two sets, and enhanced_picture reads the finished one. The
// order matters: a frame end without a completed capture counts as skipped, and a flip without a
// frame end invalidates the writing set's layers and picture.
FrameCapture* frame_capture = nullptr;
int32_t layered_output_on = 0;

LayeredFrameSet layered_frame_sets[2];
int32_t set_index = 0;
// Set by video_frame_end even for a skipped frame and cleared by video_flip, so the flip can tell
// whether the writing set was dealt with since the last one.
int32_t frame_built = 0;

// In these words -1 means undecided: decide_switch reads the environment only while the word holds
// -1, so a 0 or 1 stored earlier by a setter wins.
int32_t true_motion_switch = -1;
int32_t party_follow_switch = -1;
int32_t frame_shown = 1;
int32_t steady_camera_switch = -1;
int32_t soften_level = -1;
int32_t shadow_blend_switch = -1;
int32_t dither_blend_switch = -1;
int32_t sprite_glide_switch = -1;
int32_t field_layers_on = 1;
int32_t fast_forward = 0;
int32_t gentle_start = 0;
int32_t vram_written_mid_frame = 0;

Vdp work_vdp;

namespace {

// ---- hashes ----

// The last state hashed and its hash, so that unchanged state costs one
// comparison instead of a hash. The state is compared as it is stored; the
// hash is taken over its bytes in hashing order.
template <uint32_t N>
struct HashMemo {
  uint8_t raw[N];
  uint32_t count = 0;
  uint64_t hash = 0;
  bool valid = false;

  // n must not exceed N, and order must fill n bytes. Since the comparison uses the raw state, a
  // change in a masked register costs a new hash but gives the same result.
  template <typename Order>
  uint64_t of(const void* state, uint32_t n, Order order) {
    if (!valid || n != count || std::memcmp(raw, state, n) != 0) {
      std::memcpy(raw, state, n);
      count = n;
      uint8_t bytes[N];
      order(bytes);
      hash = video_hash(bytes, n);
      valid = true;
    }
    return hash;
  }
};

// VRAM's hash with the hash state at every 1 KiB, so that a change is hashed
// from its block on.
struct VramMemo {
  // A write at address 5376 falls in block 5 (5120..6143), so state[5] still holds and hashing
  // resumes there, covering 59 of the 64 blocks.
  static constexpr uint32_t kBlock = 1024;
  static constexpr uint32_t kBlocks = 65536 / kBlock;
  uint8_t bytes[65536];
  uint64_t state[kBlocks + 1];  // state[k]: after blocks 0..k-1
  bool valid = false;
};
VramMemo vram_memo;

// Fixes the byte order so that hashes do not depend on the host: 0x0E42 becomes 0x42, 0x0E.
void words_low_byte_first(const uint16_t* words, uint32_t count, uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) {
    out[2 * i] = static_cast<uint8_t>(words[i]);
    out[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
}

void masked_registers(const uint8_t* regs, uint8_t out[24]) {
  std::memcpy(out, regs, 24);
  // The line interrupt counter, the auto-increment and the DMA length and source. Games rewrite
  // these during a frame without changing how the planes are shown, so they must not raise the
  // register bit of the change mask.
  static constexpr int kIgnored[] = {10, 15, 19, 20, 21, 22, 23};
  for (int r : kIgnored) out[r] = 0;
}

// Per-line hashes of the live state, remembered between lines.
HashMemo<24> line_regs;
HashMemo<80> line_vsram;
HashMemo<128> line_cram;
HashMemo<640> line_sprites;

uint32_t sprite_table_span(const Vdp& vdp, uint32_t* start) {
  // 40-cell mode has 80 sprites of 8 bytes and ignores the lowest bit of the table base; 32-cell
  // mode has 64 sprites. With register 5 at 0x7D the table starts at 0xF800 in the first case and
  // at 0xFA00 in the second.
  if (vdp.regs[12] & 0x81) {
    *start = (uint32_t(vdp.regs[5]) << 9) & 0xFC00;
    return 640;
  }
  *start = (uint32_t(vdp.regs[5]) << 9) & 0xFFFF;
  return 512;
}

// Fills only the first count bytes, 512 or 640; the rest of out stays unset, so callers must hash
// no more than count.
void sprite_table_bytes(const Vdp& vdp, uint8_t out[640], uint32_t* count) {
  uint32_t start = 0;
  *count = sprite_table_span(vdp, &start);
  for (uint32_t i = 0; i < *count; ++i) out[i] = vdp.vram[(start + i) & 0xFFFF];
}

// ---- capture ----

bool capture_usable(const FrameCapture& c) {
  // lines_seen is the latest line number plus one, so this also demands that the last callback was
  // the one for the last visible line.
  return c.complete == 1 && c.bad == 0 && c.lines_seen == c.visible_lines && c.visible_lines <= 240;
}

// The readers' and writers' sets lose everything a skipped frame would show.
void clear_set_flags(LayeredFrameSet& s) {
  s.layers_valid = 0;
  s.glide_valid = 0;
  s.picture_valid = 0;
}

// Makes the last accepted frame unusable for comparison. Needed whenever a frame passes without a
// layered build, since steps measured across the gap would span more than one frame.
void forget_continuity() {
  previous_field.valid = 0;
  previous_sprites_usable = 0;
}

// The self-check road: re-render, compare, build, soften, one row. end_vram
// is the hash of the capture's VRAM.
void self_check_road(Machine* m, FrameCapture& c, uint32_t change_mask, int first_changed_line,
                     uint64_t end_vram) {
  // Bits 16 (sprite table) and 32 (VRAM) go only into the written row. change_mask itself stays
  // within 0..15 because it indexes change_mask_frames below.
  uint32_t csv_mask = change_mask;
  const uint64_t end_sprites = hash_sprite_table(c.vdp);
  for (int i = 0; i < c.visible_lines; ++i) {
    if (c.sprite_table_hash[i] != end_sprites) csv_mask |= 16;
    // VRAM is hashed on every sixteenth line only and the others store 0, so this test must match
    // the one in capture_scanline.
    if ((i & 15) == 0 && c.vram_hash[i] != end_vram) csv_mask |= 32;
  }
  uint32_t palette[256];
  vdp_build_row_palette(&c.vdp, palette);

  // The lines are rendered again on a copy, leaving the captured Vdp as it was for
  // build_field_frame. Every line uses the end-of-frame state, so a line drawn under an earlier
  // state shows up as differing pixels.
  std::memcpy(&work_vdp, &c.vdp, sizeof(Vdp));
  uint32_t diff_rows = 0;
  uint64_t diff_px = 0;
  uint8_t indices[512];
  for (int j = 0; j < c.visible_lines; ++j) {
    const int n = vdp_render_line(&work_vdp, j, indices);
    if (n != c.width) {
      // A row of another width cannot be compared pixel by pixel, so all its captured pixels count
      // as differing.
      diff_px += uint64_t(c.width);
      if (c.width != 0) ++diff_rows;
      continue;
    }
    uint32_t differing = 0;
    for (int k = 0; k < n; ++k) differing += c.lines[j][k] != palette[indices[k]];
    diff_px += differing;
    if (differing) ++diff_rows;
  }
  const uint64_t exact = diff_px == 0;

  char suffix[256];
  // Must run before the row is printed, because it supplies the suffix that ends the row, and
  // before the softening, which works on what was built.
  build_field_frame(c, suffix, m->frame_counter);
  soften_built_picture(c);

  char row[512];
  std::snprintf(row, sizeof row, "%llu,%d,%d,%u,%u,%d,%u,%llu%s\n",
                static_cast<unsigned long long>(m->frame_counter), c.width, c.visible_lines,
                unsigned(c.vdp.regs[11] & 3), csv_mask, first_changed_line, diff_rows,
                static_cast<unsigned long long>(diff_px), suffix);
  write_video_check_row(row);

  change_mask_frames[change_mask] += 1;
  frames_checked += 1;
  frames_exact += exact;
  if (change_mask) mid_frame_change_frames += 1;
  if (c.width == 320) {
    frames_320 += 1;
    exact_320 += exact;
    if (change_mask) mid_frame_change_320 += 1;
  } else if (c.width == 256) {
    frames_256 += 1;
    exact_256 += exact;
  }
}

void fast_forward_road(FrameCapture& c) {
  LayeredFrameSet& s = writing_set();
  forget_continuity();
  s.layers_valid = 0;
  s.glide_valid = 0;
  clear_camera_smoothers();
  // No planes are built on this road, so the history and camera positions would no longer match
  // the picture when normal speed returns.
  empty_plane_history();
  s.camera_x = s.camera_y = s.follow_x = s.follow_y = CameraValue{0, 0};
  if (frame_shown)
    soften_picture(c);
  else
    s.picture_valid = 0;
}

// A value for a message: at most 32 characters, unprintable ones as '?',
// "..." when cut.
void printable_value(const char* value, char out[40]) {
  int n = 0;
  // At most 32 characters, three dots and the terminator, 36 bytes in all, fit the 40 of out.
  // value must not be null.
  for (; value[n] && n < 32; ++n) {
    const unsigned char ch = static_cast<unsigned char>(value[n]);
    out[n] = ch >= 0x20 && ch < 0x7F ? char(ch) : '?';
  }
  if (value[n]) {
    out[n++] = '.';
    out[n++] = '.';
    out[n++] = '.';
  }
  out[n] = 0;
}

}  // namespace

// ---- hashes ----

uint64_t video_hash(const uint8_t* bytes, uint32_t count, uint64_t h) { return fnv1a(bytes, count, h); }

// The masking must be the same as for regs_hash in capture_scanline, or every line would seem to
// differ from the end state.
uint64_t hash_registers(const Vdp& vdp) {
  uint8_t regs[24];
  masked_registers(vdp.regs, regs);
  return video_hash(regs, 24);
}

uint64_t hash_vsram(const Vdp& vdp) {
  uint8_t bytes[80];
  words_low_byte_first(vdp.vsram, 40, bytes);
  return video_hash(bytes, 80);
}

uint64_t hash_cram(const Vdp& vdp) {
  uint8_t bytes[128];
  words_low_byte_first(vdp.cram, 64, bytes);
  return video_hash(bytes, 128);
}

uint32_t hscroll_entry_address(const Vdp& vdp, int line) {
  const uint32_t base = (uint32_t(vdp.regs[13]) << 10) & 0xFFFF;
  const uint32_t l = uint32_t(line);
  switch (vdp.regs[11] & 3) {
    case 1: return base + (l & 7) * 4;
    case 2: return base + (l & ~7u) * 4;
    case 3: return base + l * 4;
    default: return base;
  }
}

// Hashes the entry's content, not its address. A table moved to an entry with equal bytes gives
// the same hash here and shows only in the register hash.
uint64_t hash_hscroll_entry(const Vdp& vdp, int line) {
  const uint32_t a = hscroll_entry_address(vdp, line);
  uint8_t bytes[4];
  for (uint32_t i = 0; i < 4; ++i) bytes[i] = vdp.vram[(a + i) & 0xFFFF];
  return video_hash(bytes, 4);
}

uint64_t hash_sprite_table(const Vdp& vdp) {
  uint8_t bytes[640];
  uint32_t count = 0;
  sprite_table_bytes(vdp, bytes, &count);
  return video_hash(bytes, count);
}

uint64_t hash_vram(const uint8_t* vram) {
  VramMemo& m = vram_memo;
  uint32_t first = 0;
  if (m.valid) {
    // Finds the first block that differs from the remembered copy; unchanged VRAM returns the
    // stored final hash without hashing anything.
    while (first < VramMemo::kBlocks &&
           std::memcmp(m.bytes + first * VramMemo::kBlock, vram + first * VramMemo::kBlock,
                       VramMemo::kBlock) == 0)
      ++first;
    if (first == VramMemo::kBlocks) return m.state[VramMemo::kBlocks];
  } else {
    m.state[0] = kVideoHashBasis;
  }
  const uint32_t from = first * VramMemo::kBlock;
  // Everything from the first changed block on is copied and hashed again, because each state
  // depends on the blocks before it. A later block that did not change still needs a new state.
  std::memcpy(m.bytes + from, vram + from, 65536 - from);
  for (uint32_t k = first; k < VramMemo::kBlocks; ++k)
    m.state[k + 1] = video_hash(m.bytes + k * VramMemo::kBlock, VramMemo::kBlock, m.state[k]);
  m.valid = true;
  return m.state[VramMemo::kBlocks];
}

// ---- capture ----

void capture_scanline(void*, Machine* machine, int line) {
  // Runs after the line has been drawn, since it copies that line's finished pixels. Lines beyond
  // 239 are ignored.
  FrameCapture* c = frame_capture;
  if (!c || !machine || line < 0 || line > 239) return;
  const Vdp& vdp = machine->vdp;
  const int64_t picture_width = machine->picture_width;
  if (line == 0) {
    c->complete = 0;
    c->lines_seen = 0;
    c->bad = 0;
    c->width = picture_width > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(picture_width);
    c->start_vram_hash = hash_vram(vdp.vram);
    if (c->width >= 1 && c->width <= 320)
      std::memcpy(c->lines[0], machine->pixels.pixels[0], size_t(c->width) * 4);
    else
      c->bad = 1;
  } else if (c->width < 1 || c->width > 320 || picture_width != c->width) {
    c->bad = 1;
  } else if (!c->bad) {
    std::memcpy(c->lines[line], machine->pixels.pixels[line], size_t(c->width) * 4);
  }

  c->regs_hash[line] = line_regs.of(vdp.regs, 24, [&](uint8_t* out) { masked_registers(vdp.regs, out); });
  c->vsram_hash[line] =
      line_vsram.of(vdp.vsram, 80, [&](uint8_t* out) { words_low_byte_first(vdp.vsram, 40, out); });
  c->cram_hash[line] =
      line_cram.of(vdp.cram, 128, [&](uint8_t* out) { words_low_byte_first(vdp.cram, 64, out); });
  c->hscroll_hash[line] = hash_hscroll_entry(vdp, line);
  // These two hashes serve only the self-check row, so they are skipped when no check file is
  // open.
  if (video_check_file) {
    uint8_t table[640];
    uint32_t count = 0;
    sprite_table_bytes(vdp, table, &count);
    c->sprite_table_hash[line] =
        line_sprites.of(table, count, [&](uint8_t* out) { std::memcpy(out, table, count); });
    c->vram_hash[line] = (line & 15) == 0 ? hash_vram(vdp.vram) : 0;
  }
  c->lines_seen = line + 1;
  const int visible = vdp_visible_lines(&vdp);
  // The end state is the one at the last visible line, before vertical blank, so the usual updates
  // between frames are not taken for mid-frame changes.
  if (line + 1 == visible) {
    std::memcpy(&c->vdp, &vdp, sizeof(Vdp));
    c->complete = 1;
    c->visible_lines = visible;
  }
}

// Returns 1 on success, also when neither the check nor a window needs capture; then no callback
// is installed, and unless an earlier start allocated frame_capture, video_frame_end returns at
// once. An empty SARVO_VIDEO_CHECK counts as unset.
int video_capture_start(Machine* machine, int windowed) {
  const char* path = std::getenv("SARVO_VIDEO_CHECK");
  const bool check = path && path[0];
  layered_output_on = check || windowed ? 1 : 0;
  if (!check && !windowed) return 1;
  if (!frame_capture) {
    // Zeroed memory leaves complete at 0, so a frame end before the first full capture is skipped.
    frame_capture = static_cast<FrameCapture*>(std::calloc(1, sizeof(FrameCapture)));
    if (!frame_capture) return 0;
  }
  if (check) {
    if (!open_video_check_file(path)) return 0;
    std::fprintf(stderr,
                 "[SARVO-VIDEO] self-check on -> %s (mask: 1 regs, 2 vsram, 4 cram, 8 hscroll)\n",
                 shown_path(path).c_str());
  } else {
    std::fputs("[SARVO-VIDEO] high refresh: field layers on\n", stderr);
  }
  return machine_set_line_callback(machine, capture_scanline, nullptr);
}

// ---- frame end ----

void video_frame_end(Machine* machine) {
  FrameCapture* cp = frame_capture;
  if (!cp || !machine) return;
  FrameCapture& c = *cp;
  frame_built = 1;
  LayeredFrameSet& s = writing_set();
  if (!capture_usable(c)) {
    frames_skipped += 1;
    c.complete = 0;
    forget_continuity();
    clear_set_flags(s);
    return;
  }
  // Uses up the capture: a second frame end without newly drawn lines is counted as skipped
  // instead of building the same frame again.
  c.complete = 0;

  const uint64_t end_regs = hash_registers(c.vdp);
  const uint64_t end_vsram = hash_vsram(c.vdp);
  const uint64_t end_cram = hash_cram(c.vdp);
  uint32_t change_mask = 0;
  int first_changed_line = -1;
  for (int i = 0; i < c.visible_lines; ++i) {
    uint32_t t = 0;
    if (c.regs_hash[i] != end_regs) t |= 1;
    if (c.vsram_hash[i] != end_vsram) t |= 2;
    if (c.cram_hash[i] != end_cram) t |= 4;
    if (c.hscroll_hash[i] != hash_hscroll_entry(c.vdp, i)) t |= 8;
    if (t && first_changed_line < 0) first_changed_line = i;
    change_mask |= t;
  }
  const uint64_t end_vram = hash_vram(c.vdp.vram);
  vram_written_mid_frame = c.start_vram_hash != end_vram ? 1 : 0;

  // The renderers below report to the HD scene capture, which must only see
  // the machine's own lines.
  hd_capture_hold(1);
  // The self-check comes first and runs even during fast forward or with field layers off.
  // Whatever road is taken must reach the release of the hold below.
  if (video_check_file) {
    self_check_road(machine, c, change_mask, first_changed_line, end_vram);
  } else if (fast_forward) {
    fast_forward_road(c);
  } else if (!field_layers_on) {
    forget_continuity();
    clear_set_flags(s);
  } else {
    char scratch[256];
    build_field_frame(c, scratch, machine->frame_counter);
    // With valid layers the whole softened picture is not needed and is marked invalid; otherwise
    // it stands in for the layers.
    if (s.layers_valid == 1 && field_layers_on == 1 && fast_forward == 0)
      s.picture_valid = 0;
    else
      soften_built_picture(c);
  }
  hd_capture_hold(0);
}

void video_flip() {
  // Without a frame end the writing set still holds an older frame, which must not be presented as
  // new.
  if (!frame_built) {
    LayeredFrameSet& s = writing_set();
    s.layers_valid = 0;
    s.picture_valid = 0;
  }
  frame_built = 0;
  set_index ^= 1;
}

// Returns null unless the size matches exactly. The pointer leads into the set itself, so the
// picture lasts only until that set is written again.
const uint32_t* enhanced_picture(int width, int height) {
  const LayeredFrameSet& s = finished_set();
  if (s.picture_valid && s.picture_width == width && s.picture_height == height)
    return &s.picture[0][0];
  return nullptr;
}

// ---- switches ----

void decide_switch(int32_t* word, const char* variable, const char* format, const char* on_text,
                   const char* off_text) {
  // format may be null for no message; otherwise it must take exactly one string. Only the first
  // character decides: "01" is off without a warning, "no" is on with one, and unset or empty is
  // on.
  if (*word != -1) return;
  const char* value = std::getenv(variable);
  *word = value && value[0] == '0' ? 0 : 1;
  if (value && value[0] && value[0] != '0' && value[0] != '1') {
    char shown[40];
    printable_value(value, shown);
    std::fprintf(stderr,
                 "[SARVO-VIDEO] %s=\"%s\" is neither 0 nor 1; taken as on (only a value "
                 "beginning with 0 turns it off)\n",
                 variable, shown);
  }
  if (format) std::fprintf(stderr, format, *word ? on_text : off_text);
}

void decide_steady_camera() {
  decide_switch(&steady_camera_switch, "SARVO_STEADY_CAMERA", "[SARVO-VIDEO] steady camera %s\n",
                "on", "off (SARVO_STEADY_CAMERA=0)");
}

void decide_party_follow() {
  decide_switch(&party_follow_switch, "SARVO_PARTY_FOLLOW", "[SARVO-VIDEO] party follow %s\n", "on",
                "off (SARVO_PARTY_FOLLOW=0: screen-anchored party)");
}

void decide_sprite_glide() {
  decide_switch(&sprite_glide_switch, "SARVO_SPRITE_GLIDE", "[SARVO-VIDEO] sprite glide %s\n", "on",
                "off (SARVO_SPRITE_GLIDE=0)");
}

// Returns -1 when unset or empty, otherwise a level taken from the first character: "25" gives 2,
// "x" gives 3 and "-1" gives 0. A malformed value is reported again only when its printable form
// changes.
int soften_env_level() {
  static char reported[40];  // the value reported last
  const char* value = std::getenv("SARVO_SOFTEN");
  if (!value || !value[0]) return -1;
  // As a signed value, a byte of 0x80 or above is negative and so gives level 0.
  const signed char first = static_cast<signed char>(value[0]);
  const int level = first < '0' ? 0 : first > '3' ? 3 : first - '0';
  char shown[40];
  printable_value(value, shown);
  if ((first < '0' || first > '3' || value[1]) && std::strcmp(shown, reported) != 0) {
    std::memcpy(reported, shown, sizeof reported);
    std::fprintf(stderr, "[SARVO-VIDEO] SARVO_SOFTEN=\"%s\" is not a level 0..3; using %d\n", shown,
                 level);
  }
  return level;
}

void decide_soften_level() {
  if (soften_level >= 0) return;
  const int level = soften_env_level();
  // Level 1 is the default when the environment gives none.
  soften_level = level < 0 ? 1 : level;
}

// Stores 0 or 1, never -1, so decide_sprite_glide no longer consults the environment after this
// call.
void set_video_enhancement_flags(int field_layers, int dither_blend, int sprite_glide) {
  field_layers_on = field_layers != 0;
  dither_blend_switch = dither_blend != 0;
  sprite_glide_switch = sprite_glide != 0;
}

void set_soften_level(int level) { soften_level = level < 0 ? 0 : level > 3 ? 3 : level; }
void set_steady_camera(int on) { steady_camera_switch = on != 0; }
void set_gentle_start(int on) { gentle_start = on != 0; }
void set_video_fast_forward(int on) { fast_forward = on != 0; }
void set_frame_shown(int shown) { frame_shown = shown != 0; }

// The hash memos need no reset, because they compare the full content before reusing a hash.
void reset_enhancement_caches() {
  forget_continuity();
  clear_camera_smoothers();
  empty_plane_history();
  for (LayeredFrameSet& s : layered_frame_sets) {
    clear_set_flags(s);
    s.camera_x = s.camera_y = CameraValue{0, 0};
  }
  if (frame_capture) {
    // Drops a finished capture that no frame end has used yet.
    frame_capture->complete = 0;
    frame_capture->lines_seen = 0;
  }
}
