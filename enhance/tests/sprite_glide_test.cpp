// Sprite glide: the sprite list and its link loops, matching within 8
// pixels of the camera step, slots and their order, the painted layers with
// their check, and the presenter's sprite records.
#include "enhance/tests/enhance_fixture.h"

namespace {

using namespace enhance_test;

class SpriteGlideTest : public EnhanceTest {
 protected:
  // 80 is the 40-cell limit, so even a link chain that loops fills this array to its last record
  // and does not run past it.
  SpriteRecord list_[80];
};

TEST_F(SpriteGlideTest, TheListFollowsTheLinksUpToTheModesLimit) {
  struct Case {
    const char* name;
    uint8_t r12;
    int links[4][2];  // entry, link
    int count;
    std::vector<int> first_indices;
  };
  // Link rows with entry -1 are padding and are not written to the table. The looping chains never
  // reach link 0, so the mode's limit alone ends them.
  const Case cases[] = {
      {"one entry", 0x81, {{0, 0}, {-1, 0}, {-1, 0}, {-1, 0}}, 1, {0}},
      {"a loop in 40-cell mode", 0x81, {{0, 3}, {3, 5}, {5, 3}, {-1, 0}}, 80, {0, 3, 5, 3, 5}},
      {"a loop in 32-cell mode", 0x00, {{0, 3}, {3, 5}, {5, 3}, {-1, 0}}, 64, {0, 3, 5, 3, 5}},
      {"a link beyond 63 ends a 32-cell list", 0x00, {{0, 2}, {2, 70}, {-1, 0}, {-1, 0}}, 2, {0, 2}},
      {"bit 7 alone selects the 40-cell limit", 0x80, {{0, 2}, {2, 70}, {70, 0}, {-1, 0}}, 3, {0, 2, 70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vdp v;
    plain_vdp(v);
    v.regs[12] = c.r12;
    for (const auto& l : c.links)
      if (l[0] >= 0) put_sprite(v, l[0], 10 * l[0], 5, 1, 1, l[1], uint32_t(l[0]));
    const int n = read_sprite_table(v, list_);
    ASSERT_EQ(n, c.count);
    // The order is the place in the list, not the table index: in the chain 0, 3, 5, 3, 5, entry 3
    // appears with orders 1 and 3.
    for (size_t i = 0; i < c.first_indices.size(); ++i) {
      EXPECT_EQ(list_[i].index, c.first_indices[i]) << i;
      EXPECT_EQ(list_[i].order, int(i));
    }
  }
  // Record fields: position, size, attributes; stored position 0 is -128.
  Vdp v;
  plain_vdp(v);
  // Positions are stored with 128 added, in 9 bits: -20 becomes 108 and 300 becomes 428, and the
  // reader has to take the 128 off again. The size of 3 x 4 cells comes back in pixels, 24 x 32.
  put_sprite(v, 0, -20, 300, 3, 4, 1, 0xB8F5);
  put_sprite(v, 1, -128, -128, 1, 1, 0, 7);
  ASSERT_EQ(read_sprite_table(v, list_), 2);
  EXPECT_EQ(list_[0].x, -20);
  EXPECT_EQ(list_[0].y, 300);
  EXPECT_EQ(list_[0].width, 24);
  EXPECT_EQ(list_[0].height, 32);
  EXPECT_EQ(list_[0].attributes, 0xB8F5);
  EXPECT_EQ(list_[1].x, -128);
}

// Builds a square sprite that is not anchored and has order 0; a test that matches several sprites
// at once sets their orders itself.
SpriteRecord record(int index, int x, int y, uint16_t attributes = 0x0010, int size = 8) {
  return SpriteRecord{x, y, size, size, index, 0, attributes, 0};
}

TEST_F(SpriteGlideTest, MatchingAcceptsPartnersWithin8PixelsOfTheCameraStep) {
  struct Case {
    const char* name;
    SpriteRecord previous, current;
    int camera[2];
    bool matched;
    int step[2];
    int anchored;
  };
  // A step is the previous position minus the current one, and the 8 pixels are measured from the
  // camera's step. In the second case the step is (61 - 50, 28 - 20) = (11, 8), which is (8, 8)
  // away from the camera's (3, 0) and still accepted. The attributes 0x9810 differ from 0x0010 in
  // the priority and flip bits alone, so a partner from another entry may differ in those; 0x0011
  // names another pattern.
  const Case cases[] = {
      {"moved with the camera", record(0, 53, 20), record(0, 50, 20), {3, 0}, true, {3, 0}, 0},
      {"8 off in x and y", record(0, 61, 28), record(0, 50, 20), {3, 0}, true, {11, 8}, 0},
      {"9 off in x", record(0, 59, 20), record(0, 50, 20), {0, 0}, false, {0, 0}, 0},
      {"9 off in y", record(0, 50, 11), record(0, 50, 20), {0, 0}, false, {0, 0}, 0},
      {"kept its screen place while the camera moved", record(0, 50, 20), record(0, 50, 20), {3, 0},
       true, {0, 0}, 1},
      {"another size", SpriteRecord{50, 20, 16, 8, 0, 0, 0x10, 0}, record(0, 50, 20), {0, 0}, false,
       {0, 0}, 0},
      {"another entry with the same pattern and palette", record(4, 52, 20, 0x9810), record(0, 50, 20),
       {0, 0}, true, {2, 0}, 0},
      {"another entry with another pattern", record(4, 52, 20, 0x0011), record(0, 50, 20), {0, 0},
       false, {0, 0}, 0},
  };
  LayeredFrameSet& s = writing_set();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    previous_sprites[0] = c.previous;
    previous_sprite_count = 1;
    previous_sprites_usable = 1;
    SpriteRecord current = c.current;
    // The counter keeps running through the cases, so its growth is compared, not its value.
    const uint64_t unmatched = sprites_unmatched;
    match_sprites(s, &current, 1, c.camera[0], c.camera[1]);
    EXPECT_EQ(sprites_unmatched - unmatched, c.matched ? 0u : 1u);
    // A sprite without a partner moves with the camera, so its slot takes the camera's step.
    const int step[2] = {c.matched ? c.step[0] : c.camera[0], c.matched ? c.step[1] : c.camera[1]};
    EXPECT_EQ(s.glide_slot_count, 1);
    EXPECT_EQ(s.glide_slot_dx[0], step[0]);
    EXPECT_EQ(s.glide_slot_dy[0], step[1]);
    EXPECT_EQ(current.anchored, c.anchored);
    EXPECT_EQ(s.glide_slot_still[0], c.anchored);
  }
}

TEST_F(SpriteGlideTest, AnchoringIsCarriedOverWhileTheCameraStandsStill) {
  LayeredFrameSet& s = writing_set();
  SpriteRecord previous = record(0, 50, 20);
  previous.anchored = 1;
  previous_sprites[0] = previous;
  previous_sprite_count = 1;
  previous_sprites_usable = 1;
  // The step is 50 - 46 = 4, within 8 of the still camera. A camera step of (0, 0) cannot show
  // whether a sprite keeps its screen place, so the mark has to come from the partner.
  SpriteRecord current = record(0, 46, 20);
  const uint64_t alone = sprites_moved_alone;
  match_sprites(s, &current, 1, 0, 0);
  EXPECT_EQ(current.anchored, 1);
  EXPECT_EQ(s.glide_slot_dx[0], 4);
  EXPECT_EQ(sprites_moved_alone, alone + 1);
  // Stored position 0: step (0, 0), counted as moving alone while moving.
  SpriteRecord masked = record(1, -128, -128);
  // The camera moves by (2, 0) and the sprite's step stays (0, 0); that difference is what raises
  // the count.
  match_sprites(s, &masked, 1, 2, 0);
  EXPECT_EQ(s.glide_slot_dx[0], 0);
  EXPECT_EQ(sprites_moved_alone, alone + 2);
  // Two current sprites may share one partner.
  SpriteRecord two[2] = {record(0, 50, 20), record(0, 51, 20)};
  two[1].order = 1;
  previous_sprites[0] = record(0, 52, 20);
  const uint64_t unmatched = sprites_unmatched;
  // The steps are 52 - 50 = 2 and 52 - 51 = 1: both sprites find the partner, but differing steps
  // need two slots.
  match_sprites(s, two, 2, 0, 0);
  EXPECT_EQ(sprites_unmatched, unmatched);
  EXPECT_EQ(s.glide_slot_count, 2);
}

TEST_F(SpriteGlideTest, ANinthStepJoinsTheNearestSlotAndSlotsAreDrawnBackToFront) {
  LayeredFrameSet& s = writing_set();
  previous_sprite_count = 9;
  previous_sprites_usable = 1;
  SpriteRecord current[9];
  // Nine different steps for eight slots. They all lie within 8 pixels of the still camera, so
  // every sprite is matched and the last one finds the slots full.
  const int steps[9][2] = {{0, 0}, {5, 0}, {-5, 0}, {0, 5}, {0, -5}, {3, 3}, {-3, -3}, {7, 7}, {4, 4}};
  for (int i = 0; i < 9; ++i) {
    current[i] = record(i, 100, 100);
    current[i].order = i;
    previous_sprites[i] = record(i, 100 + steps[i][0], 100 + steps[i][1]);
  }
  match_sprites(s, current, 9, 0, 0);
  ASSERT_EQ(s.glide_slot_count, 8);
  // (4, 4) is 2 from (3, 3) (slot 5) and 6 from (7, 7): slot 5.
  EXPECT_EQ(sprite_log_dx[8], 3);
  // The log holds the step of the slot the sprite was put in, not its own (4, 4).
  EXPECT_EQ(sprite_log_dy[8], 3);
  // Fronts: slot k holds order k; drawn from the largest front.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s.glide_slot_order[k], 7 - k) << k;
  // Eight slots with two priority layers give the depths 0 to 15: the low layer of the slot drawn
  // first is 0, the high layer of the one drawn last is 15.
  EXPECT_EQ(glide_depth[7][0], 0);
  EXPECT_EQ(glide_depth[0][1], 15);
  EXPECT_EQ(sprite_log_count, 9);
}

TEST_F(SpriteGlideTest, ACutMatchesNothingAndPutsEverySpriteInOneSlot) {
  Vdp v;
  textured_vdp(v);
  for (int i = 0; i < 4; ++i) put_sprite(v, i, 30 * i + 5, 40, 1, 1, i == 3 ? 0 : i + 1, 0x2000 | 9);
  set_video_enhancement_flags(1, 0, 1);
  build(v, 1);
  const LayeredFrameSet& s = writing_set();
  EXPECT_EQ(s.glide_slot_count, 1);
  EXPECT_EQ(sprites_unmatched, 4u);
  EXPECT_EQ(s.glide_valid, 1);
  EXPECT_EQ(glide_frames, 1u);
  // Switched on while the camera scrolls by (2, 0): every sprite unmatched
  // in the slot (2, 0, 0).
  set_video_enhancement_flags(1, 0, 0);
  set_scroll(v, -2, 0, -2, 0);
  build(v, 2);
  // A frame built with the glide off leaves no usable sprite list, so the next frame has nothing
  // to match against although the camera did not cut.
  EXPECT_EQ(previous_sprites_usable, 0);
  set_video_enhancement_flags(1, 0, 1);
  set_scroll(v, -4, 0, -4, 0);
  build(v, 3);
  EXPECT_EQ(s.glide_slot_count, 1);
  EXPECT_EQ(s.glide_slot_dx[0], 2);
  // Four from the cut and four from this frame; the frame built with the glide off added none.
  EXPECT_EQ(sprites_unmatched, 8u);
}

TEST_F(SpriteGlideTest, PaintedLayersGiveBackThePictureAndFrontSpritesWin) {
  Vdp v;
  textured_vdp(v);
  for (uint32_t t = 20; t < 24; ++t) put_solid_tile(v, t, 5);
  // Two overlapping sprites: 0 in front, 1 behind, moving differently.
  put_sprite(v, 0, 100, 100, 2, 2, 1, 0x2000 | 20);
  // The priority bit does not bring this sprite in front of sprite 0: between sprites, the earlier
  // place in the list wins.
  put_sprite(v, 1, 108, 104, 2, 2, 2, 0x8000 | 0x4000 | 20);
  put_sprite(v, 2, -10, 200, 2, 2, 0, 0x6000 | 20);  // partly off the left edge
  set_video_enhancement_flags(1, 0, 1);
  build(v, 1);
  put_sprite(v, 0, 102, 100, 2, 2, 1, 0x2000 | 20);
  // The steps are now (-2, 0) for sprite 0, (2, 1) for sprite 1 and (0, 0) for the unchanged
  // sprite 2, hence three slots.
  put_sprite(v, 1, 106, 103, 2, 2, 2, 0x8000 | 0x4000 | 20);
  build(v, 2);
  const LayeredFrameSet& s = writing_set();
  EXPECT_EQ(s.glide_slot_count, 3);
  EXPECT_EQ(s.glide_valid, 1);
  EXPECT_EQ(glide_fallback_frames, 0u);
  // Sprite 2 covers x from -10 up to 6, and its box is cut at the picture's left edge, giving 0 to
  // 6 with the end exclusive.
  const GlideLayer& edge = s.glide_layers[2][0];
  EXPECT_EQ(edge.box.x0, 0);
  EXPECT_EQ(edge.box.x1, 6);
  // The layers hold only what the picture shows: where sprite 0 covers
  // sprite 1, the high layer of sprite 1's slot is empty.
  int slot_of_1 = -1;
  // Sprite 1 is the only one with priority, so the slot whose high layer has a box that is not
  // empty must be its slot.
  for (int k = 0; k < s.glide_slot_count; ++k)
    if (s.glide_layers[k][1].box.x1 > s.glide_layers[k][1].box.x0) slot_of_1 = k;
  ASSERT_GE(slot_of_1, 0);
  EXPECT_EQ(s.glide_layers[slot_of_1][1].image[105][107], 0u);
  // Images are indexed [y][x]. Sprite 0 ends before x = 118, so (120, 110) shows sprite 1 alone,
  // while (107, 105) lies in both.
  EXPECT_NE(s.glide_layers[slot_of_1][1].image[110][120], 0u);
  // A differing pixel makes the check fail: still sprites for that frame.
  capture_state(*capture_, v);
  writing_set().glide_valid = 1;
  // One flipped bit in one captured pixel is enough, as the check allows no difference. The valid
  // flag is set by hand before it so that clearing it can be seen.
  capture_->lines[110][120] ^= 1;
  check_glide_layers(writing_set(), *capture_);
  EXPECT_EQ(s.glide_valid, 0);
  EXPECT_EQ(glide_fallback_frames, 1u);
}

TEST_F(SpriteGlideTest, AllSpritesAtStoredPositionZeroLeaveTheLayersEmpty) {
  Vdp v;
  textured_vdp(v);
  put_sprite(v, 0, -128, 50, 2, 2, 1, 0x2000 | 9);
  put_sprite(v, 1, -128, 90, 2, 2, 0, 0x2000 | 9);
  set_video_enhancement_flags(1, 0, 1);
  build(v, 1);
  const LayeredFrameSet& s = writing_set();
  EXPECT_EQ(s.glide_valid, 1);
  for (const auto& slot : s.glide_layers)
    for (const GlideLayer& layer : slot) {
      // An empty box is inverted, with its start at the picture's far edge and its end at 0, so x1
      // > x0 tells a painted layer from an empty one. These sprites end at x = -112.
      EXPECT_EQ(layer.box.x0, 320);
      EXPECT_EQ(layer.box.x1, 0);
    }
}

// ---- presenter records ----

TEST_F(SpriteGlideTest, SpriteRecordsGlideAlongTheirSlotsStepOrFollowTheCamera) {
  LayeredFrameSet& s = layered_frame_sets[1];  // the readers' set while set_index is 0
  s.serial = 3;
  s.glide_valid = 1;
  s.glide_slot_count = 2;
  s.glide_slot_order[0] = 1;
  s.glide_slot_order[1] = 0;
  s.glide_slot_dx[1] = 6;
  s.glide_slot_dy[1] = -2;
  s.glide_slot_still[1] = 0;
  s.glide_layers[1][0].box = PixelBox{100, 50, 116, 82};
  s.glide_layers[1][1].box = PixelBox{320, 240, 0, 0};
  s.glide_layers[0][0].box = PixelBox{320, 240, 0, 0};
  s.glide_layers[0][1].box = PixelBox{10, 10, 20, 20};
  LayerDraw list[22];
  // Slot 0's low box is empty and gives no record. For slot 1, x is 100 + 6 x 0.25 + 1.5 = 103 and
  // y is 50 - 2 x 0.25 + 0 = 49.5; the two 9s must have no effect on a slot that is not still.
  int n = append_sprite_layer_draws(list, 0, 0, 0.25, 1.5, 0, 9, 9);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(list[0].layer_id, 4 + 2 * 1);
  EXPECT_EQ(list[0].key, 3u * 32 + 6);
  EXPECT_EQ(list[0].image, &s.glide_layers[1][0].image[50][100]);
  EXPECT_EQ(list[0].width, 16);
  EXPECT_EQ(list[0].height, 32);
  EXPECT_EQ(list[0].stride, 320);
  EXPECT_FLOAT_EQ(list[0].x, 103.0f);
  EXPECT_FLOAT_EQ(list[0].y, 49.5f);
  s.glide_slot_still[1] = 1;
  // A still slot takes the last two arguments in place of the camera offset: 100 + 1.5 + 0 =
  // 101.5.
  n = append_sprite_layer_draws(list, 0, 0, 0.25, 1.5, 0, 0, 0);
  EXPECT_FLOAT_EQ(list[0].x, 101.5f);
  EXPECT_FLOAT_EQ(list[0].y, 49.5f);
  // The high pass: slot 1 empty, slot 0 drawn.
  n = append_sprite_layer_draws(list, 5, 1, 0.25, 0, 0, 0, 0);
  // The records are appended from the given index and the new count is returned: 5 + 1 = 6.
  ASSERT_EQ(n, 6);
  EXPECT_EQ(list[5].layer_id, 5);
  // No glide: the plain layer at the camera offset, view size, stride 320.
  s.glide_valid = 0;
  s.view_width = 256;
  s.view_height = 224;
  s.layer_used[USED_SPRITES_LOW] = 1;
  s.layer_used[USED_SPRITES_HIGH] = 0;
  n = append_sprite_layer_draws(list, 0, 0, 0.5, 2.25, -1, 0, 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(list[0].layer_id, 4);
  EXPECT_EQ(list[0].width, 256);
  EXPECT_EQ(list[0].height, 224);
  EXPECT_EQ(list[0].stride, 320);
  EXPECT_FLOAT_EQ(list[0].x, 2.25f);
  EXPECT_FLOAT_EQ(list[0].y, -1.0f);
  // A plain layer marked unused adds no record, so the count comes back unchanged.
  EXPECT_EQ(append_sprite_layer_draws(list, 0, 1, 0.5, 0, 0, 0, 0), 0);
}

}  // namespace
