// The presenter's draw list of one blended picture from the readers'
// layered frame set.
#include "enhance/frame_capture.h"
#include "enhance/sprite_glide.h"

namespace {

// Turns the finished frame set into a list of layer draws, back to front, for one moment between
// the previous picture (weight 0) and the latest (weight 1). Planes are shifted by the part of
// their step still to go plus the camera offset, windows stay fixed, and append_sprite_layer_draws
// adds the sprite layers after the low and after the high group. A result of 0 means that nothing
// was listed.
LayerDraw plane_record(const uint32_t (*image)[352], int id, const LayeredFrameSet& s,
                       PlaneStep step, const LayerRect& clip, double h, double cx, double cy) {
  LayerDraw d{};
  d.image = &image[0][0];
  d.width = s.view_width + 32;
  d.height = s.view_height + 32;
  d.stride = 352;
  d.layer_id = id;
  d.key = s.serial * 32 + uint64_t(id);
  // The image has a margin of 16 pixels, hence the -16. With a step of 8 and t = 0.25, h is 0.75
  // and the plane stands at 6 - 16 = -10 before the camera offset.
  d.x = float(h * step.x - 16 + cx);
  d.y = float(h * step.y - 16 + cy);
  d.clip[0] = clip.x;
  d.clip[1] = clip.y;
  d.clip[2] = clip.w;
  d.clip[3] = clip.h;
  return d;
}

LayerDraw window_record(const uint32_t (*image)[320], int id, const LayeredFrameSet& s) {
  LayerDraw d{};
  d.image = &image[0][0];
  d.width = s.view_width;
  d.height = s.view_height;
  d.stride = 320;
  d.layer_id = id;
  d.key = s.serial * 32 + uint64_t(id);
  return d;
}

}  // namespace

int build_blend_draw_list(LayerDraw* list, int capacity, int width, int height, double weight) {
  if (!layered_output_on || !list) return 0;
  const LayeredFrameSet& s = finished_set();
  if (!s.layers_valid || capacity <= 21 || width != s.view_width || height != s.view_height) return 0;
  // Clamps to 0..1; a weight that is not a number fails the first test and becomes 0.
  const double t = weight > 0 ? (weight < 1 ? weight : 1.0) : 0.0;
  const double h = 1 - t;
  const double cx = s.camera_x.base + t * s.camera_x.change;
  const double cy = s.camera_y.base + t * s.camera_y.change;
  const double fx = s.follow_x.base + t * s.follow_x.change;
  const double fy = s.follow_y.base + t * s.follow_y.change;

  int n = 0;
  // The order has to match the one zero_diff_check composes in, or the drawn picture differs from
  // the checked one.
  list[n++] = plane_record(s.plane_b_low, DRAW_PLANE_B_LOW, s, s.plane_b_step, s.plane_b_rect, h, cx, cy);
  if (s.layer_used[USED_PLANE_A_LOW])
    list[n++] = plane_record(s.plane_a_low, DRAW_PLANE_A_LOW, s, s.plane_a_step, s.plane_a_rect, h, cx, cy);
  if (s.layer_used[USED_WINDOW_LOW]) list[n++] = window_record(s.window_low, DRAW_WINDOW_LOW, s);
  n = append_sprite_layer_draws(list, n, 0, h, cx, cy, fx, fy);
  list[n++] = plane_record(s.plane_b_high, DRAW_PLANE_B_HIGH, s, s.plane_b_step, s.plane_b_rect, h, cx, cy);
  if (s.layer_used[USED_PLANE_A_HIGH])
    list[n++] = plane_record(s.plane_a_high, DRAW_PLANE_A_HIGH, s, s.plane_a_step, s.plane_a_rect, h, cx, cy);
  if (s.layer_used[USED_WINDOW_HIGH]) list[n++] = window_record(s.window_high, DRAW_WINDOW_HIGH, s);
  return append_sprite_layer_draws(list, n, 1, h, cx, cy, fx, fy);
}
