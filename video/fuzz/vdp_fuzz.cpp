// libFuzzer target: drives the VDP through its ports and renders lines from
// whatever state results, including raw record bytes as a loaded save state
// could hold them. Any out-of-bounds access is caught by the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "video/render.h"
#include "video/vdp.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
  bool done() const { return pos >= size; }
};

uint16_t source_word(void* user, uint32_t address) {
  auto* in = static_cast<Input*>(user);
  return uint16_t(in->u16() ^ address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto vdp = std::make_unique<Vdp>();
  static auto row = std::make_unique<RasterRow>();
  vdp_init(vdp.get());
  Input in{data, size};
  vdp->dma_source_read = source_word;
  vdp->dma_source_user = &in;
  uint8_t out[320];
  int steps = 0;
  while (!in.done() && steps++ < 4096) {
    switch (in.u8() % 9) {
      case 0: vdp_write_control(vdp.get(), in.u16()); break;
      case 1: vdp_write_data(vdp.get(), in.u16()); break;
      case 2: vdp_read_data(vdp.get()); break;
      case 3: vdp_read_status(vdp.get()); vdp_read_hv(vdp.get()); break;
      case 4: vdp_line_event(vdp.get(), in.u16() % 262); break;
      case 5: vdp_render_line(vdp.get(), in.u16() % 480, out); break;
      case 6: vdp_capture_row(vdp.get(), int(in.u16()) - 8, row.get()); break;
      case 7: {  // any byte of the emulated state, as a save state may hold it
        uint32_t offset = (uint32_t(in.u8()) << 16 | in.u16()) % offsetof(Vdp, dma_source_read);
        reinterpret_cast<uint8_t*>(vdp.get())[offset] = in.u8();
        break;
      }
      case 8: vdp->regs[in.u8() % 24] = in.u8(); break;
    }
    vdp_take_dma_stall();
  }
  return 0;
}
