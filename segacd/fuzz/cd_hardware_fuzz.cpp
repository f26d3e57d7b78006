// Drives the CD hardware with arbitrary register traffic from both CPUs,
// arbitrary disc sector contents and arbitrary advance lengths.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "segacd/cd_hardware.h"

namespace {

// Cursor over the fuzzer's bytes. Reads past the end return 0 and leave pos alone, so an operation
// cut short by the end of the input still completes.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool empty() const { return pos >= size; }
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint16_t u16() { return uint16_t((u8() << 8) | u8()); }
  uint32_t u24() { return (uint32_t(u8()) << 16) | u16(); }
};

// Serves the same sector buffer for every position asked for; user must point to a Media, as
// media_user does.
struct Media {
  uint8_t sector[kSectorBytes] = {};
  static int read(void* user, int32_t, uint8_t* frame) {
    std::memcpy(frame, static_cast<Media*>(user)->sector, kSectorBytes);
    return 1;
  }
};

void sample(void*, uint64_t, int16_t, int16_t) {}

// One record for the whole run: it is large and init clears it anyway.
CdHardware* shared_hardware() {
  static CdHardware* hw = new CdHardware();
  return hw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CdHardware* hw = shared_hardware();
  static uint8_t firmware[kFirmwareSize];
  cd_hardware_init(hw, firmware, sizeof(firmware));
  DiscToc toc{};
  toc.track_count = 2;
  toc.leadout = 3000;
  // The two entries meet at 1500 and the second ends at the leadout, 3000, so the layout has no
  // gap.
  toc.entries[0] = {-150, 0, 1500, 1};
  toc.entries[1] = {1500, 1650, 3000, 0};
  cdd_load_toc(&hw->cdd, &toc);
  Media media;
  CdHostOps ops{};
  ops.read_sector = Media::read;
  ops.media_user = &media;
  ops.cdda_sink = ops.pcm_sink = sample;

  Input in{data, size};
  uint8_t b8;
  uint16_t b16;
  // Each pass takes at least one byte, so the loop ends.
  while (!in.empty()) {
    const int cpu = in.u8() & 1;
    switch (in.u8() % 8) {
      case 0:
        cd_write8(hw, CD_CPU_SUB, 0xFF8000 + (in.u16() & 0x1FF), in.u8());
        break;
      case 1:
        // The mask reaches offset 0x3F, past 0x2F, the last one the main CPU's register file
        // accepts.
        cd_write8(hw, CD_CPU_MAIN, 0xA12000 + (in.u8() & 0x3F), in.u8());
        break;
      case 2:
        // One step covers 0 to 4,194,240 clocks (65535 * 64).
        cd_hardware_advance(hw, uint32_t(in.u16()) * 64, &ops);
        break;
      case 3: {
        // The + 1 lets n reach a full sector. A shorter fill keeps the old bytes after n.
        const size_t n = in.u16() % (kSectorBytes + 1);
        for (size_t i = 0; i < n; ++i) media.sector[i] = in.u8();
        break;
      }
      case 4:
        cd_read8(hw, cpu, in.u24(), &b8);
        // Word reads are forced to even addresses, while the word writes in case 5 may be odd.
        cd_read16(hw, cpu, in.u24() & ~1u, &b16);
        break;
      case 5:
        cd_write16(hw, cpu, in.u24(), in.u16());
        break;
      case 6:
        cd_write8(hw, cpu, in.u24(), in.u8());
        break;
      default: {
        CdHostSpan span;
        const uint32_t a = in.u24(), n = in.u16();
        cd_host_pointer(hw, cpu, a, n);
        cd_host_spans(hw, cpu, a, n, in.u8() & 1, &span);
        break;
      }
    }
    // Faults stop the machine; start over as the host would after a reset.
    if (cd_hardware_faulted(hw)) cd_hardware_reset(hw);
  }
  return 0;
}
