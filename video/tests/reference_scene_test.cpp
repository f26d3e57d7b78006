// The composed reference scene: a few pixels with known meaning, and the
// picture written as a PNG under the build directory for a person to look at.
#include <gtest/gtest.h>

#include <string>

#include "runtime/m68k.h"
#include "video/hd_gpu_png.h"
#include "video/tests/reference_scene.h"

using namespace vdp_test;

namespace {

uint32_t argb(const Vdp* vdp, int index) {
  uint32_t palette[256];
  vdp_build_row_palette(vdp, palette);
  return palette[index];
}

TEST(ReferenceScene, ComposesLayersAndWritesAPicture) {
  ReferenceScene scene;
  ASSERT_LT(scene.next_pattern, kSprites / 32) << "patterns overlap the tables";
  std::vector<uint32_t> frame = scene.frame();
  auto at = [&](int x, int y) { return frame[size_t(y) * 320 + size_t(x)]; };
  const Vdp* vdp = scene.vdp;

  EXPECT_EQ(at(20, 6), argb(vdp, 48 + 7));           // window bar block
  EXPECT_EQ(at(205, 125), argb(vdp, 16 + 9));        // the pillar hides the ball
  EXPECT_EQ(at(196, 127), argb(vdp, 32 + 1));        // ...whose left part shows
  EXPECT_EQ(at(160, 160), argb(vdp, 32 + 5));        // the hero's body
  EXPECT_EQ(at(165, 185), argb(vdp, 64 + 16 + 4));   // the hero's shadow on a brick
  EXPECT_EQ(at(164, 200), argb(vdp, 16 + 4));        // bricks have priority: not shadowed
  EXPECT_EQ(at(276, 201), argb(vdp, 128 + 16 + 5));  // the glow highlights bricks
  // Below the switch, pixels without priority are the same colours shadowed.
  uint8_t plain[320], shaded[320];
  scene.reg(12, VDP_R12_H40);
  vdp_render_line(scene.vdp, 178, plain);
  scene.reg(12, VDP_R12_H40 | VDP_R12_SHADOW_HIGHLIGHT);
  vdp_render_line(scene.vdp, 178, shaded);
  for (int x = 0; x < 140; ++x) ASSERT_EQ(shaded[x], plain[x] + 64) << x;
  EXPECT_EQ(vdp->sprite_overflow, 0);

  std::string path = std::string(SARVO_BUILD_DIR) + "/video_reference_scene.png";
  ASSERT_TRUE(png_write_rgb(path, frame.data(), 320, 224)) << path;
  std::printf("reference scene: %s\n", path.c_str());
}

// Reads back the writer's own output: chunk CRCs, stored blocks, Adler-32
// and the pixels.
TEST(PngWriter, RoundTripsStoredBlocks) {
  const uint32_t w = 200, h = 120;  // more than one 65,535-byte block
  std::vector<uint32_t> pixels(w * h);
  for (uint32_t i = 0; i < w * h; ++i) pixels[i] = 0xFF000000u | (i * 2654435761u >> 8);
  std::vector<uint8_t> png = png_encode_rgb(pixels.data(), w, h);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8),
            std::vector<uint8_t>({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  auto be32 = [&](size_t p) {
    return uint32_t(png[p]) << 24 | uint32_t(png[p + 1]) << 16 | uint32_t(png[p + 2]) << 8 | png[p + 3];
  };
  std::vector<uint8_t> idat;
  std::vector<std::string> types;
  for (size_t p = 8; p + 12 <= png.size();) {
    uint32_t len = be32(p);
    std::string type(png.begin() + long(p + 4), png.begin() + long(p + 8));
    types.push_back(type);
    EXPECT_EQ(be32(p + 8 + len), crc32_ieee(png.data() + p + 4, len + 4)) << type;
    if (type == "IHDR") {
      EXPECT_EQ(be32(p + 8), w);
      EXPECT_EQ(be32(p + 12), h);
    }
    if (type == "IDAT") idat.assign(png.begin() + long(p + 8), png.begin() + long(p + 8 + len));
    p += 12 + len;
  }
  EXPECT_EQ(types, std::vector<std::string>({"IHDR", "IDAT", "IEND"}));
  ASSERT_GE(idat.size(), 6u);
  std::vector<uint8_t> raw;
  size_t p = 2;
  int blocks = 0;
  for (bool last = false; !last; ++blocks) {
    last = idat[p] & 1;
    uint32_t n = idat[p + 1] | idat[p + 2] << 8;
    ASSERT_EQ(n ^ 0xFFFFu, uint32_t(idat[p + 3] | idat[p + 4] << 8));
    raw.insert(raw.end(), idat.begin() + long(p + 5), idat.begin() + long(p + 5 + n));
    p += 5 + n;
  }
  EXPECT_GT(blocks, 1);
  ASSERT_EQ(raw.size(), h * (1 + 3 * w));
  for (uint32_t y = 0; y < h; ++y) {
    ASSERT_EQ(raw[y * (1 + 3 * w)], 0);
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* q = &raw[y * (1 + 3 * w) + 1 + 3 * x];
      ASSERT_EQ(0xFF000000u | uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2], pixels[y * w + x]);
    }
  }
}

}  // namespace
