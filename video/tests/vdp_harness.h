// Small helpers for driving a Vdp through its ports and laying out
// VRAM fixtures.
#pragma once

#include <cstdint>
#include <memory>

#include "video/vdp.h"

namespace vdp_test {

// Access codes of the address command.
enum : uint8_t {
  kVramRead = 0,
  kVramWrite = 1,
  kCramWrite = 3,
  kVsramRead = 4,
  kVsramWrite = 5,
  kCramRead = 8,
  kDma = 0x20,
};

struct Harness {
  std::unique_ptr<Vdp> owned = std::make_unique<Vdp>();
  Vdp* vdp = owned.get();

  Harness() {
    vdp_init(vdp);
    vdp_take_dma_stall();
  }

  void reg(int r, uint8_t v) { vdp_write_control(vdp, uint16_t(0x8000 | r << 8 | v)); }

  void command(uint8_t code, uint16_t address) {
    vdp_write_control(vdp, uint16_t((code & 3) << 14 | (address & 0x3FFF)));
    vdp_write_control(vdp, uint16_t((code >> 2) << 4 | address >> 14));
  }

  // Direct VRAM access in 68000 byte order, for fixtures.
  void poke16(uint32_t a, uint16_t v) {
    vdp->vram[a & 0xFFFF] = uint8_t(v >> 8);
    vdp->vram[(a + 1) & 0xFFFF] = uint8_t(v);
  }
  uint16_t peek16(uint32_t a) const {
    return uint16_t(vdp->vram[a & 0xFFFF] << 8 | vdp->vram[(a + 1) & 0xFFFF]);
  }
};

}  // namespace vdp_test
