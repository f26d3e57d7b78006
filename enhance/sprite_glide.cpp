// Sprite glide: sprite list, matching and slots, the slot layers with their
// check, and the presenter's sprite records.
#include "enhance/sprite_glide.h"

#include <cstdlib>
#include <cstring>

#include "enhance/field_frame.h"
#include "enhance/video_check.h"

// The list of the last run_sprite_glide, including the anchored flags that match_sprites set,
// which a still frame inherits.
SpriteRecord previous_sprites[80];
int32_t previous_sprite_count = 0;
// 0 until the first run and after a cut, which makes find_partner return null for every sprite.
int32_t previous_sprites_usable = 0;
int32_t sprite_log_count = 0;
SpriteRecord sprite_log_records[80];
// The step of the slot the sprite was put in, which differs from its own step when it had to share
// a slot.
int32_t sprite_log_dx[80];
int32_t sprite_log_dy[80];
// Stacking depth by slot and priority, larger in front: low layers take 0 to 7, high layers 8 to
// 15.
int32_t glide_depth[8][2];

namespace {

// The inverted edges let the first extend set all four sides: pixel (5, 7) gives (5, 7, 6, 8).
constexpr PixelBox kEmptyBox = {320, 240, 0, 0};

SpriteRecord current_sprites[80];
// Written by match_sprites and read by paint_glide_layers under the same index, so both must get
// the same list.
int32_t record_slot[80];  // the slot of each current record

// Distance of a previous record's motion from the camera step.
bool eligible(const SpriteRecord& p, const SpriteRecord& r, int cdx, int cdy) {
  // Steps point back in time, previous minus current. With cdx = 4, a sprite that went from x =
  // 100 to 90 has step 10, is 6 off the camera and still qualifies; more than 8 off on either axis
  // does not.
  return p.x != -128 && std::abs((p.x - r.x) - cdx) <= 8 && std::abs((p.y - r.y) - cdy) <= 8;
}

const SpriteRecord* find_partner(const SpriteRecord& r, int cdx, int cdy) {
  if (!previous_sprites_usable || previous_sprite_count == 0) return nullptr;
  // First choice is the same table entry at the same size. Attributes are not compared, so a
  // sprite that changes its pattern keeps its partner.
  for (int i = 0; i < previous_sprite_count; ++i) {
    const SpriteRecord& p = previous_sprites[i];
    if (eligible(p, r, cdx, cdy) && p.index == r.index && p.width == r.width && p.height == r.height)
      return &p;
  }
  const SpriteRecord* best = nullptr;
  int best_distance = 0;
  for (int i = 0; i < previous_sprite_count; ++i) {
    const SpriteRecord& p = previous_sprites[i];
    // The mask keeps palette and pattern and drops priority and both flip bits, so a sprite that
    // turned round can still match from another table entry.
    if (!eligible(p, r, cdx, cdy) || p.width != r.width || p.height != r.height ||
        (p.attributes & 0x67FF) != (r.attributes & 0x67FF))
      continue;
    const int distance = std::abs((p.x - r.x) - cdx) + std::abs((p.y - r.y) - cdy);
    // The strict comparison keeps the earlier record when distances are equal.
    if (!best || distance < best_distance) {
      best = &p;
      best_distance = distance;
    }
  }
  return best;
}

void extend(PixelBox& box, int x, int y) {
  if (x < box.x0) box.x0 = x;
  if (x + 1 > box.x1) box.x1 = x + 1;
  if (y < box.y0) box.y0 = y;
  if (y + 1 > box.y1) box.y1 = y + 1;
}

// Copies the pixels of a layer's box that are not 0 over the picture.
void overlay(uint32_t (*picture)[320], const GlideLayer& layer) {
  const PixelBox& b = layer.box;
  for (int y = b.y0; y < b.y1; ++y)
    for (int x = b.x0; x < b.x1; ++x)
      if (layer.image[y][x]) picture[y][x] = layer.image[y][x];
}

// Shared scratch pictures of check_glide_layers, which therefore cannot run twice at once.
uint32_t composite_low[240][320];
uint32_t composite_high[240][320];

}  // namespace

// Follows the link chain from entry 0, so the list comes out front to back and holds at least one
// record. The caller provides room for 80.
int read_sprite_table(const Vdp& vdp, SpriteRecord* list) {
  const bool h40 = (vdp.regs[12] & 0x81) != 0;
  // In the wide mode the lowest address bit is ignored: 0x7F gives 0xFC00, not 0xFE00.
  const uint32_t start = h40 ? (vdp.regs[5] & 0x7Eu) * 512 : (vdp.regs[5] & 0x7Fu) * 512;
  const int limit = h40 ? 80 : 64;
  int count = 0;
  int entry = 0;
  for (;;) {
    const uint32_t a = start + 8u * uint32_t(entry);
    const uint32_t w0 = vram_word(vdp, a), w1 = vram_word(vdp, a + 2);
    const uint32_t w2 = vram_word(vdp, a + 4), w3 = vram_word(vdp, a + 6);
    const uint32_t size = w1 >> 8;
    SpriteRecord& r = list[count];
    // Positions are stored with an offset of 128, so a raw 0 becomes -128, the value tested
    // elsewhere in this code.
    r.x = int32_t(w3 & 0x1FF) - 128;
    r.y = int32_t(w0 & 0x1FF) - 128;
    r.width = int32_t((size >> 2) & 3) * 8 + 8;
    r.height = int32_t(size & 3) * 8 + 8;
    r.index = entry;
    r.order = count;
    r.attributes = uint16_t(w2);
    r.anchored = 0;
    ++count;
    const int link = int(w1 & 0x7F);
    // The count limit also ends a chain that links back to itself.
    if (link == 0 || link >= limit || count == limit) break;
    entry = link;
  }
  return count;
}

void match_sprites(LayeredFrameSet& set, SpriteRecord* list, int count, int cdx, int cdy) {
  const bool moving = cdx != 0 || cdy != 0;
  set.glide_slot_count = 0;
  for (int n = 0; n < count; ++n) {
    SpriteRecord& r = list[n];
    int sx = 0, sy = 0;
    bool alone = false;
    if (r.x == -128) {
      // Such a record takes step (0, 0) and is never painted, but still gets a slot and a log
      // entry.
      r.anchored = 0;
      alone = moving;
    } else if (const SpriteRecord* p = find_partner(r, cdx, cdy)) {
      sx = p->x - r.x;
      sy = p->y - r.y;
      // Only a moving camera can show that a sprite is fixed to the screen; while it stands still
      // the partner's flag is carried on.
      r.anchored = moving ? (sx == 0 && sy == 0) : p->anchored;
      alone = sx != cdx || sy != cdy;
    } else {
      sprites_unmatched += 1;
      // Without a partner the sprite is assumed to move with the camera.
      sx = cdx;
      sy = cdy;
      r.anchored = 0;
    }
    if (alone) sprites_moved_alone += 1;

    int slot = -1;
    for (int i = 0; i < set.glide_slot_count && slot < 0; ++i) {
      if (set.glide_slot_dx[i] == sx && set.glide_slot_dy[i] == sy &&
          set.glide_slot_still[i] == r.anchored)
        slot = i;
    }
    if (slot < 0 && set.glide_slot_count < 8) {
      slot = set.glide_slot_count++;
      set.glide_slot_dx[slot] = sx;
      set.glide_slot_dy[slot] = sy;
      set.glide_slot_still[slot] = r.anchored;
      // The largest int, so the first sprite's order always replaces it.
      set.glide_slot_front[slot] = 2147483647;
    }
    // With all 8 slots taken, the sprite joins the slot with the nearest step and will glide by
    // that step instead of its own; the still flag is not considered here.
    if (slot < 0) {
      int best = 0;
      for (int i = 1; i < 8; ++i) {
        const int d = std::abs(set.glide_slot_dy[i] - sy) + std::abs(set.glide_slot_dx[i] - sx);
        const int db = std::abs(set.glide_slot_dy[best] - sy) + std::abs(set.glide_slot_dx[best] - sx);
        if (d < db) best = i;
      }
      slot = best;
    }
    // The lowest order is the slot's frontmost sprite, and it decides the slot's place in the
    // stack.
    if (r.order < set.glide_slot_front[slot]) set.glide_slot_front[slot] = r.order;
    record_slot[n] = slot;
    sprite_log_records[n] = r;
    sprite_log_dx[n] = set.glide_slot_dx[slot];
    sprite_log_dy[n] = set.glide_slot_dy[slot];
  }
  sprite_log_count = count;

  const int slots = set.glide_slot_count;
  for (int i = 0; i < slots; ++i) set.glide_slot_order[i] = i;
  // Insertion sort by falling front value: fronts 5, 0, 9 for slots 0, 1, 2 give the order 2, 0,
  // 1.
  for (int i = 1; i < slots; ++i) {
    const int slot = set.glide_slot_order[i];
    int j = i;
    for (; j > 0 && set.glide_slot_front[set.glide_slot_order[j - 1]] < set.glide_slot_front[slot]; --j)
      set.glide_slot_order[j] = set.glide_slot_order[j - 1];
    set.glide_slot_order[j] = slot;
  }
  for (int k = 0; k < slots; ++k) {
    glide_depth[set.glide_slot_order[k]][0] = k;
    glide_depth[set.glide_slot_order[k]][1] = k + 8;
  }
}

void clear_glide_layers(LayeredFrameSet& set) {
  for (auto& slot : set.glide_layers) {
    for (GlideLayer& layer : slot) {
      const PixelBox& b = layer.box;
      // Wiping only the box is enough because paint_glide_layers extends it over every pixel it
      // colours.
      if (b.y0 < b.y1 && b.x0 < b.x1) {
        for (int y = b.y0; y < b.y1; ++y)
          std::memset(&layer.image[y][b.x0], 0, size_t(b.x1 - b.x0) * 4);
      }
      layer.box = kEmptyBox;
    }
  }
}

void paint_glide_layers(LayeredFrameSet& set, const SpriteRecord* list, int count,
                        const FrameCapture& capture) {
  const uint8_t* vram = capture.vdp.vram;
  const int slots = set.glide_slot_count;
  // Runs from the last record to the first, so sprites nearer the front overwrite those behind
  // them.
  for (int n = count - 1; n >= 0; --n) {
    const SpriteRecord& r = list[n];
    if (r.x == -128) continue;
    const int s = record_slot[n];
    const int p = (r.attributes >> 15) & 1;
    const int d = glide_depth[s][p];
    const int pal = (r.attributes >> 13) & 3;
    const int pattern = r.attributes & 0x7FF;
    const bool hf = (r.attributes >> 11) & 1, vf = (r.attributes >> 12) & 1;
    GlideLayer& layer = set.glide_layers[s][p];
    for (int row_in = 0; row_in < r.height; ++row_in) {
      const int Y = r.y + row_in;
      if (Y < 0 || Y >= capture.visible_lines) continue;
      for (int c = 0; c < r.width; ++c) {
        const int X = r.x + c;
        // Pixels where the captured frame had no sprite stay unpainted, whatever the pattern
        // holds.
        if (X < 0 || X >= capture.width || !captured_planes.sprite_present[Y][X]) continue;
        const int col = hf ? r.width - 1 - c : c;
        const int row = vf ? r.height - 1 - row_in : row_in;
        // Tiles run down each column first: in a 16 x 16 sprite, col 9 and row 3 give pattern + 2.
        // The mask keeps the address inside VRAM.
        const int tile = (pattern + (col >> 3) * (r.height >> 3) + (row >> 3)) & 0x7FF;
        // A tile has 32 bytes, 4 per row, with two pixels per byte and the left one in the upper
        // half.
        const uint8_t byte = vram[tile * 32 + (row & 7) * 4 + ((col >> 1) & 3)];
        const int colour = (col & 1) ? byte & 0x0F : byte >> 4;
        if (colour == 0) continue;
        layer.image[Y][X] = frame_palette[pal * 16 + colour] | 0xFF000000u;
        // A pixel painted earlier into a layer further in front would cover this sprite, although
        // this one comes first in the list, so it is erased there. Layers behind keep theirs,
        // since they are covered anyway.
        for (int m = 0; m < slots; ++m) {
          if (d < glide_depth[m][0]) set.glide_layers[m][0].image[Y][X] = 0;
          if (d < glide_depth[m][1]) set.glide_layers[m][1].image[Y][X] = 0;
        }
        extend(layer.box, X, Y);
      }
    }
  }
}

// Stacks the layers as they would look without any motion and compares the result with the
// captured lines. The plane and window images of the set must already be drawn.
void check_glide_layers(LayeredFrameSet& set, const FrameCapture& capture) {
  const int width = capture.width, height = capture.visible_lines;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t wl = set.window_low[y][x], al = set.plane_a_low[y + 16][x + 16];
      composite_low[y][x] = wl ? wl : al ? al : set.plane_b_low[y + 16][x + 16];
    }
  }
  const int slots = set.glide_slot_count;
  for (int k = 0; k < slots; ++k) overlay(composite_low, set.glide_layers[set.glide_slot_order[k]][0]);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t wh = set.window_high[y][x], ah = set.plane_a_high[y + 16][x + 16],
                     bh = set.plane_b_high[y + 16][x + 16];
      // The whole low composite, low sprites included, lies beneath the high planes and the
      // window.
      composite_high[y][x] = wh ? wh : ah ? ah : bh ? bh : composite_low[y][x];
    }
  }
  for (int k = 0; k < slots; ++k) overlay(composite_high, set.glide_layers[set.glide_slot_order[k]][1]);
  bool differs = false;
  for (int y = 0; y < height && !differs; ++y)
    for (int x = 0; x < width; ++x)
      if (((composite_high[y][x] ^ capture.lines[y][x]) & 0x00FFFFFF) != 0) {
        differs = true;
        break;
      }
  glide_frames += 1;
  if (differs) glide_fallback_frames += 1;
  // A single differing pixel makes append_sprite_layer_draws use the plain sprite images for this
  // frame.
  set.glide_valid = differs ? 0 : 1;
}

void run_sprite_glide(LayeredFrameSet& set, const FrameCapture& capture, int cut, int cdx, int cdy) {
  // Has to precede match_sprites, so that no sprite is paired across a cut.
  if (cut) previous_sprites_usable = 0;
  clear_glide_layers(set);
  const int count = read_sprite_table(capture.vdp, current_sprites);
  match_sprites(set, current_sprites, count, cdx, cdy);
  paint_glide_layers(set, current_sprites, count, capture);
  // The copy waits until matching is done, because find_partner still needs the old list.
  std::memcpy(previous_sprites, current_sprites, sizeof(SpriteRecord) * size_t(count));
  previous_sprite_count = count;
  previous_sprites_usable = 1;
  check_glide_layers(set, capture);
}

// Returns the new count; the list needs room for up to 8 more entries.
int append_sprite_layer_draws(LayerDraw* list, int count, int priority, double w, double cx,
                              double cy, double fx, double fy) {
  const LayeredFrameSet& s = finished_set();
  // Layer ids stay below 32 (slot 7 with priority 1 gives 19), so keys of different frames cannot
  // collide.
  const uint64_t key = s.serial * 32;
  if (s.glide_valid) {
    for (int k = 0; k < s.glide_slot_count && k < 8; ++k) {
      const int slot = s.glide_slot_order[k];
      const GlideLayer& layer = s.glide_layers[slot][priority];
      const PixelBox& b = layer.box;
      if (b.x1 <= b.x0) continue;
      const int id = 4 + 2 * slot + priority;
      const bool still = s.glide_slot_still[slot] != 0;
      LayerDraw& d = list[count++];
      // Points at the box's corner inside the full image, which is why the stride stays 320 for a
      // narrower width.
      d.image = &layer.image[b.y0][b.x0];
      d.width = b.x1 - b.x0;
      d.height = b.y1 - b.y0;
      d.stride = 320;
      d.layer_id = id;
      d.key = key + uint64_t(id);
      // The slot step leads back to the previous position: with x0 = 100 and step 4, w = 0 gives
      // 100, w = 0.5 gives 102 and w = 1 gives 104, before the offset. Anchored slots take fx and
      // fy instead of the camera's cx and cy.
      d.x = float(b.x0 + s.glide_slot_dx[slot] * w + (still ? fx : cx));
      d.y = float(b.y0 + s.glide_slot_dy[slot] * w + (still ? fy : cy));
      d.clip[0] = d.clip[1] = d.clip[2] = d.clip[3] = 0;
    }
    return count;
  }
  // Fallback without slots: one image of all sprites of this priority, moved by cx and cy only.
  if (!s.layer_used[priority ? USED_SPRITES_HIGH : USED_SPRITES_LOW]) return count;
  const int id = priority ? DRAW_SPRITES_HIGH : DRAW_SPRITES_LOW;
  LayerDraw& d = list[count++];
  d.image = priority ? &s.sprites_high[0][0] : &s.sprites_low[0][0];
  d.width = s.view_width;
  d.height = s.view_height;
  d.stride = 320;
  d.layer_id = id;
  d.key = key + uint64_t(id);
  d.x = float(cx);
  d.y = float(cy);
  d.clip[0] = d.clip[1] = d.clip[2] = d.clip[3] = 0;
  return count;
}
