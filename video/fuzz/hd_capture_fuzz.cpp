// libFuzzer target: a VDP state built from the input (registers, VRAM, colour
// RAM, VSRAM, as a loaded save state could hold them) is rendered for a
// whole frame with the scene capture on; the CPU composition of the captured
// frame must equal the renderer's picture pixel for pixel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "video/hd_capture.h"
#include "video/hd_gpu.h"
#include "video/render.h"
#include "video/vdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 24) return 0;
  static auto vdp = std::make_unique<Vdp>();
  vdp_init(vdp.get());
  hd_capture_enable(1);
  std::memcpy(vdp->regs, data, 24);
  data += 24;
  size -= 24;
  // The rest is repeated over VRAM, then colour RAM and VSRAM take their share.
  if (size) {
    for (size_t i = 0; i < sizeof vdp->vram; ++i) vdp->vram[i] = data[i % size];
    for (int i = 0; i < 64; ++i) vdp->cram[i] = uint16_t((data[(i * 7) % size] << 8 | data[(i * 3) % size]) & 0x0EEE);
    for (int i = 0; i < 40; ++i) vdp->vsram[i] = uint16_t((data[(i * 5) % size] << 8 | data[(i * 11) % size]) & 0x03FF);
  }
  const int lines = vdp_output_lines(vdp.get());
  std::vector<uint32_t> native(size_t(lines) * 320);
  uint8_t out[320];
  uint32_t palette[256];
  int width = 0;
  for (int l = 0; l < lines; ++l) {
    width = vdp_render_line(vdp.get(), l, out);
    vdp_build_row_palette(vdp.get(), palette);
    hd_capture_palette_line(l, palette, 256);
    for (int x = 0; x < width; ++x) native[size_t(l) * 320 + size_t(x)] = palette[out[x]];
  }
  const HdFrameJob* job = hd_job_acquire();
  if (!job) std::abort();  // every renderer line fits the capture
  std::vector<uint32_t> composed(native.size());
  if (!compose_captured_line(job, composed.data(), 320) || job->width != uint32_t(width)) std::abort();
  for (int l = 0; l < lines; ++l)
    if (std::memcmp(&composed[size_t(l) * 320], &native[size_t(l) * 320], size_t(width) * 4) != 0)
      std::abort();
  hd_job_release(job);
  return 0;
}
