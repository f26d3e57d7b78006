// Enhancement switches without enhancements: see video_enhance.h.
#include "enhance/video_enhance.h"

namespace {
// Stores the switches and hands them out; capture, frame and report calls do nothing.
// video_capture_start returns 1 so that start-up counts as successful, while a null picture and 0
// draw records tell callers there is nothing enhanced to show.
VideoEnhancementSwitches switches = {0, 0, 0, 0, 1, 0, 0, 0};
}

int video_capture_start(Machine*, int) { return 1; }
void video_frame_end(Machine*) {}
void video_flip() {}
const uint32_t* enhanced_picture(uint32_t, uint32_t) { return nullptr; }
int build_blend_draw_list(LayerDraw*, int, int, int, float) { return 0; }

void set_video_enhancement_flags(int field_layers, int dither_blend, int sprite_glide) {
  switches.field_layers = field_layers != 0;
  switches.dither_blend = dither_blend != 0;
  switches.sprite_glide = sprite_glide != 0;
}
void set_video_fast_forward(int flag) { switches.fast_forward = flag != 0; }
void set_frame_shown(int flag) { switches.frame_shown = flag != 0; }
// Clamped to 0..3: -2 becomes 0 and 7 becomes 3.
void set_soften_level(int level) { switches.soften_level = level < 0 ? 0 : level > 3 ? 3 : level; }
void set_steady_camera(int on) { switches.steady_camera = on != 0; }
void set_gentle_start(int on) { switches.gentle_start = on != 0; }
void video_report() {}

// A reference, so later setter calls show through it.
const VideoEnhancementSwitches& video_enhancement_switches() { return switches; }
