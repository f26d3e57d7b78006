// Scan-line renderer and row capture of the VDP picture.
//
// The renderer writes one colour index a pixel: 0-63 a colour RAM entry
// (palette x 16 + colour), +64 shadowed, +128 highlighted. The row palette
// (vdp_build_row_palette) turns indices into ARGB.
//
// Single-threaded: the sprite line buffers are process-wide, so neither
// vdp_render_line nor vdp_capture_row may run while the other runs or while
// the machine runs on another thread.
#pragma once

#include <cstdint>

#include "video/vdp.h"

// Sprite line buffers, indexed by pixel position in the line.
struct SpriteLineBuffers {
  uint8_t sprite_colour[512];        // palette x 16 + colour
  uint8_t sprite_drawn[512];         // a sprite colour pixel is here
  uint8_t sprite_priority[512];      // priority bit of the sprite that claimed the pixel
  uint8_t sprite_shadow_op[512];     // a shadow operator is here
  uint8_t sprite_highlight_op[512];  // a highlight operator is here
  uint8_t sprite_taken[512];         // some sprite claimed the pixel
};
extern SpriteLineBuffers vdp_sprite_buffers;

// One line kept apart by layer.
struct RasterRow {
  uint32_t width;           // 320 in 40-cell mode, else 256
  uint32_t margin;          // 0 in this system
  uint32_t active_width;
  uint32_t plane_b_scroll;  // plane B's horizontal scroll (10 bits) + margin
  uint32_t plane_mask;      // plane width in pixels - 1
  uint8_t background;       // register 7 & 0x3F
  uint8_t fill;             // index for margin pixels (the background here)
  uint8_t display;          // register 1 bit 6
  uint8_t shadow_highlight; // register 12 bit 3
  uint8_t shade_overlay;    // always 0 in this system
  uint8_t pattern_overlay;  // always 0 in this system
  // Layer pixel bytes: bit 7 tile priority, bit 6 opaque, bits 4-5 palette,
  // bits 0-3 colour.
  uint8_t layer_a[512];  // plane A or the window
  uint8_t layer_b[512];
  uint8_t layer_extra[2][512];  // not written by the row capture
  uint8_t sprite_colour[512];
  uint8_t sprite_drawn[512];
  uint8_t sprite_priority[512];
  uint8_t sprite_shadow_op[512];
  uint8_t sprite_highlight_op[512];
  uint32_t palette[63];  // not written by the row capture
  uint16_t cram[64];     // not written by the row capture
  uint32_t pending;      // not written by the row capture
};

// Renders one line into out (at least 320 bytes); returns the pixel count
// (320 or 256), or 0 for a null record or buffer or a negative line.
int vdp_render_line(Vdp* vdp, int line, uint8_t out[]);

// Evaluates the sprites of a line into vdp_sprite_buffers for pixels
// 0 .. width - 1, a sprite at screen x landing at x + left. Sets the VDP's
// overflow and collision flags.
void vdp_render_sprites(Vdp* vdp, int line, int width, int left);

// Captures one line as separate layers. Returns the row's width, or 0 for a
// null record or row, or a line outside 0-479.
uint32_t vdp_capture_row(Vdp* vdp, int line, RasterRow* row);

// Writes count layer bytes of one plane row starting at plane coordinates
// (plane_x, plane_y), reporting each tile segment to the scene capture
// (list, capture_position) while a line is being captured.
void vdp_render_plane_row(const Vdp* vdp, uint8_t* out, uint32_t count, uint32_t base,
                          uint32_t width_cells, uint32_t height_cells, uint32_t plane_x,
                          uint32_t plane_y, bool interlace, uint32_t list,
                          uint32_t capture_position);
