// Sprite glide: the frame's sprites read from the sprite attribute table,
// matched with the previous frame's and sorted into at most eight glide
// slots of equal screen motion; each slot painted into a low and a high
// layer image and the result checked against the captured picture; and the
// presenter's records that draw the slots shifted back along their steps.
#pragma once

#include <cstdint>

#include "enhance/frame_capture.h"

struct SpriteRecord {
  int32_t x;  // screen x of the left edge; -128 marks a stored position of 0
  int32_t y;
  int32_t width;
  int32_t height;
  int32_t index;  // entry number in the table
  int32_t order;  // position in the link chain, 0 front-most
  uint16_t attributes;
  int32_t anchored;  // stays put on the screen while the camera moves
};

extern SpriteRecord previous_sprites[80];
extern int32_t previous_sprite_count;
extern int32_t previous_sprites_usable;
extern int32_t sprite_log_count;
extern SpriteRecord sprite_log_records[80];
extern int32_t sprite_log_dx[80];
extern int32_t sprite_log_dy[80];
// Depth of each slot's layers by priority: place in the drawing order, + 8
// for the high layer.
extern int32_t glide_depth[8][2];

// 1..80 records in chain order (64 in 32-cell mode).
int read_sprite_table(const Vdp& vdp, SpriteRecord* list);
// Steps, anchoring, slots, drawing order, depths and the sprite log copy for
// the current list against the previous one, with the frame's camera step.
void match_sprites(LayeredFrameSet& set, SpriteRecord* list, int count, int cdx, int cdy);
// Clears what the set's glide layers hold (their boxes).
void clear_glide_layers(LayeredFrameSet& set);
void paint_glide_layers(LayeredFrameSet& set, const SpriteRecord* list, int count,
                        const FrameCapture& capture);
// Sets glide_valid: 1 when the slot layers over the plane and window layers
// give back the captured picture.
void check_glide_layers(LayeredFrameSet& set, const FrameCapture& capture);
// The whole glide phase of a built frame with the switch on.
void run_sprite_glide(LayeredFrameSet& set, const FrameCapture& capture, int cut, int cdx, int cdy);

// Appends the sprite records of one priority of the readers' set; w is the
// weight of the slot steps (1 - t). Returns the new count.
int append_sprite_layer_draws(LayerDraw* list, int count, int priority, double w, double cx,
                              double cy, double fx, double fy);
