// The presenter's draw list of a blended picture.
#include "enhance/tests/enhance_fixture.h"

namespace {

using namespace enhance_test;

class DrawListTest : public EnhanceTest {
 protected:
  void SetUp() override {
    EnhanceTest::SetUp();
    prepare();
  }
  // Callable again, so that a table test can restore the set before each case. The follow values
  // differ from the camera's: a plane placed by the wrong pair would miss its expected position.
  static void prepare() {
    layered_output_on = 1;
    LayeredFrameSet& s = finished();
    s.layers_valid = 1;
    s.glide_valid = 0;
    s.view_width = 320;
    s.view_height = 224;
    s.serial = 7;
    s.plane_b_step = {4, -2};
    s.plane_a_step = {8, 0};
    s.plane_b_rect = {1, 2, 3, 4};
    s.plane_a_rect = {5, 6, 7, 8};
    s.camera_x = {1.0, 2.0};
    s.camera_y = {-1.0, 0.5};
    s.follow_x = {3.0, -1.0};
    s.follow_y = {0.0, 0.0};
    for (int& used : s.layer_used) used = 0;
    s.layer_used[USED_PLANE_B_LOW] = s.layer_used[USED_PLANE_B_HIGH] = 1;
  }
  // Two sets take turns: set_index names the one being written, and the draw list reads the other.
  static LayeredFrameSet& finished() { return layered_frame_sets[set_index ^ 1]; }
  int list(double weight, int capacity = 22) {
    return build_blend_draw_list(list_, capacity, 320, 224, weight);
  }
  std::vector<int> ids(int n) const {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(list_[i].layer_id);
    return out;
  }
  LayerDraw list_[22];
};

TEST_F(DrawListTest, PlanesAreMovedBackAlongTheirStepsByTheOldFramesShare) {
  struct Case {
    double weight;
    float b_x, b_y, a_x;
  };
  // t clamped to 0..1; position = (1 - t) x step - 16 + camera base + t x change.
  const Case cases[] = {{0.0, 4 - 16 + 1.0f, -2 - 16 - 1.0f, 8 - 16 + 1.0f},
                        {-3.0, 4 - 16 + 1.0f, -2 - 16 - 1.0f, 8 - 16 + 1.0f},
                        {0.5, 2 - 16 + 2.0f, -1 - 16 - 0.75f, 4 - 16 + 2.0f},
                        {1.0, -16 + 3.0f, -16 - 0.5f, -16 + 3.0f},
                        {7.0, -16 + 3.0f, -16 - 0.5f, -16 + 3.0f}};
  finished().layer_used[USED_PLANE_A_LOW] = 1;
  // Plane B's x at weight 0.5: half of step 4 is 2, the layer's border takes off 16, and the
  // camera adds 1 + 0.5 x 2 = 2, together -12. The weights -3 and 7 give the results of 0 and 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weight);
    ASSERT_EQ(list(c.weight), 3);
    EXPECT_EQ(ids(3), (std::vector<int>{0, 1, 2}));
    EXPECT_FLOAT_EQ(list_[0].x, c.b_x);
    EXPECT_FLOAT_EQ(list_[0].y, c.b_y);
    EXPECT_FLOAT_EQ(list_[1].x, c.a_x);
    EXPECT_FLOAT_EQ(list_[2].x, c.b_x);
  }
  const LayerDraw& b = list_[0];
  EXPECT_EQ(b.image, &finished().plane_b_low[0][0]);
  EXPECT_EQ(b.width, 352);
  EXPECT_EQ(b.height, 256);
  EXPECT_EQ(b.stride, 352);
  // The set's serial times 32 plus the layer id. The ids in these lists end at 21, so layers of
  // one set, or of sets with different serials, do not share a key.
  EXPECT_EQ(b.key, 7u * 32);
  EXPECT_EQ(b.clip[0], 1);
  EXPECT_EQ(b.clip[3], 4);
  EXPECT_EQ(list_[1].clip[0], 5);
  EXPECT_EQ(list_[2].key, 7u * 32 + 2);
}

TEST_F(DrawListTest, OnlyPresentLayersAreListedInPaintersOrder) {
  LayeredFrameSet& s = finished();
  EXPECT_EQ(list(1.0), 2);  // plane B's two layers only
  EXPECT_EQ(ids(2), (std::vector<int>{0, 2}));
  for (int& used : s.layer_used) used = 1;
  EXPECT_EQ(list(1.0), 8);
  EXPECT_EQ(ids(8), (std::vector<int>{0, 1, 20, 4, 2, 3, 21, 5}));
  EXPECT_EQ(list_[2].width, 320);
  EXPECT_EQ(list_[2].stride, 320);
  // This layer is fixed to the screen: no step, camera value or border moves it.
  EXPECT_FLOAT_EQ(list_[2].x, 0.0f);
  EXPECT_EQ(list_[2].clip[2], 0);
  // Eight glide slots in both passes: the largest list, 22 records.
  s.glide_valid = 1;
  s.glide_slot_count = 8;
  for (int k = 0; k < 8; ++k) {
    // Reversed, so that the expected ids can come from the slot order but not from plain slot
    // numbers.
    s.glide_slot_order[k] = 7 - k;
    for (GlideLayer& layer : s.glide_layers[k]) layer.box = PixelBox{k, 0, k + 4, 4};
  }
  ASSERT_EQ(list(0.5), 22);
  std::vector<int> expected = {0, 1, 20};
  // Slot n has id 4 + 2n in the low pass and 5 + 2n in the high one; slot 7 comes first, with 18
  // and 19.
  for (int k = 0; k < 8; ++k) expected.push_back(4 + 2 * (7 - k));
  expected.insert(expected.end(), {2, 3, 21});
  for (int k = 0; k < 8; ++k) expected.push_back(5 + 2 * (7 - k));
  EXPECT_EQ(ids(22), expected);
  // An empty piece closes up.
  s.glide_layers[7][0].box = PixelBox{320, 240, 0, 0};
  ASSERT_EQ(list(0.5), 21);
  // Slot 7's low layer has gone, so slot 6's, id 16, moves up to place 3.
  EXPECT_EQ(list_[3].layer_id, 4 + 2 * 6);
}

TEST_F(DrawListTest, NothingIsListedWithoutAValidSetOfThisSizeAndRoom) {
  struct Case {
    const char* name;
    void (*change)(LayeredFrameSet&);
    int capacity, width;
  };
  // Room for the largest list, 22 records, is required even though this set would fill just two.
  const Case cases[] = {
      {"capacity 21", [](LayeredFrameSet&) {}, 21, 320},
      {"another width", [](LayeredFrameSet&) {}, 22, 256},
      {"no layers", [](LayeredFrameSet& s) { s.layers_valid = 0; }, 22, 320},
      {"no capture started", [](LayeredFrameSet&) { layered_output_on = 0; }, 22, 320},
  };
  for (const Case& c : cases) {
    prepare();
    c.change(finished());
    // A marker: it is still there afterwards if a refused call leaves the list untouched.
    list_[0].layer_id = 99;
    EXPECT_EQ(build_blend_draw_list(list_, c.capacity, c.width, 224, 1.0), 0) << c.name;
    EXPECT_EQ(list_[0].layer_id, 99) << c.name;
  }
  // The last case switched this off. With it on again the same set is listed, so the switch alone
  // caused that refusal.
  layered_output_on = 1;
  EXPECT_EQ(build_blend_draw_list(list_, 22, 320, 224, 1.0), 2);
}

TEST_F(DrawListTest, EveryNewSetHasNewKeys) {
  ASSERT_EQ(list(1.0), 2);
  const uint64_t first = list_[0].key;
  finished().serial = 8;
  ASSERT_EQ(list(1.0), 2);
  // Layer 0 has key 7 x 32 = 224 and then 8 x 32 = 256, so a picture kept under the old key cannot
  // be taken for the new one.
  EXPECT_NE(list_[0].key, first);
  EXPECT_EQ(list_[0].key % 32, 0u);
}

}  // namespace
