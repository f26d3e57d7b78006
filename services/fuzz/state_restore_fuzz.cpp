// libFuzzer target for the save-state reader: a valid image of the running
// two-CPU workload with fuzzed bytes patched in (usually with its CRC-32 made
// to match, so that the checks behind it are reached) is restored, and a
// restored state then runs for a few frames with its sound, so that nothing a
// state file can hold leads to an access outside the emulated arrays, a
// crash or a hang. Every input starts from the same running machine.
//
// Input: a flags byte (bit 0: recompute the CRC-32; bit 1: the rest is a
// whole image; bit 2: patch offsets name a region of the registers, clocks,
// positions and counters below, high half the region, low half the byte in
// it, instead of a byte of the image), then patches: u32 offset, u16 length
// (little-endian), bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/sound_link.h"
#include "runtime/machine.h"
#include "services/save_state.h"
#include "sound/audio_pipeline.h"
#include "tests/machine/workload.h"

namespace {

Machine machine;

struct Fixture {
  AudioPipeline* pipeline = nullptr;
  std::vector<uint8_t> reference;

  Fixture() {
    if (!workload_create(&machine)) std::abort();
    pipeline = create_audio_pipeline(0);
    if (!pipeline) std::abort();
    host_audio_connect(pipeline, &machine);
    set_state_audio_pipeline(pipeline);
    machine_arm_code_lease(&machine, 1);
    run(40);
    uint8_t* image = nullptr;
    uint64_t size = 0;
    if (capture_state(&machine, &image, &size) != STATE_OK) std::abort();
    reference.assign(image, image + size);
    std::free(image);
  }

  void run(int frames) {
    for (int f = 0; f < frames; ++f) {
      if (run_frame(&machine) != RUN_OK) return;
      if (audio_pipeline_end_frame(pipeline, machine.frame_counter * FRAME_MASTER_CLOCKS,
                                   uint32_t(machine.frame_counter), 0) != 0)
        return;
    }
  }
};

struct Region {
  size_t offset;  // in the image
  size_t size;
};

constexpr size_t kRecord = kStateHeaderBytes;
#define FIELDS(outer, type, first, last) \
  {kRecord + offsetof(Machine, outer) + offsetof(type, first), offsetof(type, last) - offsetof(type, first)}
// The parts of the machine record that are not plain memory, and the small
// sections.
const Region kRegions[] = {
    {kRecord + offsetof(Machine, cd_machine), sizeof(CdMachine) - offsetof(CdMachine, lookup)},
    FIELDS(cd_hardware, CdHardware, pcm.channel, cdd),
    FIELDS(cd_hardware, CdHardware, cdd, cdda),
    FIELDS(cd_hardware, CdHardware, cdda.buffer_lba, cdc),
    FIELDS(cd_hardware, CdHardware, cdc.ar, firmware),
    {kRecord + offsetof(Machine, cd_hardware) + offsetof(CdHardware, gate), sizeof(GateArray)},
    {kRecord + offsetof(Machine, z80), sizeof(Z80Context)},
    {kRecord + offsetof(Machine, genesis_bus) + offsetof(GenesisBus, z80_bank), 64},
    {kRecord + offsetof(Machine, vdp) + offsetof(Vdp, cram), offsetof(Vdp, dma_source_read) - offsetof(Vdp, cram)},
    {kRecord + offsetof(Machine, line_counter), 24},
    {kRecord + offsetof(Machine, picture_width), sizeof(Machine) - offsetof(Machine, picture_width)},
    {kStateFixedBytes - kBusClockSectionBytes, kBusClockSectionBytes + 2048},
};
#undef FIELDS

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  static std::vector<uint8_t> image;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  if (flags & 2) {
    image.assign(data + 1, data + size);
  } else {
    image = fx.reference;
    size_t at = 1;
    while (at + 6 <= size) {
      uint32_t offset = get32(data + at);
      if (flags & 4) {
        const Region& r = kRegions[(offset >> 16) % (sizeof(kRegions) / sizeof(kRegions[0]))];
        offset = uint32_t(r.offset + (offset & 0xFFFF) % r.size);
      }
      offset %= uint32_t(image.size());
      const size_t length = size_t(data[at + 4]) | size_t(data[at + 5]) << 8;
      at += 6;
      const size_t n = std::min({length, size - at, image.size() - offset});
      std::memcpy(image.data() + offset, data + at, n);
      at += n;
    }
  }
  if ((flags & 1) && image.size() >= kStateHeaderBytes) seal_state_image(image.data(), image.size());
  // A refused image leaves the machine as it was; a loaded one runs, and the
  // next input starts from the same running machine again.
  const StateStatus status = restore_state(&machine, image.data(), image.size());
  if (status == STATE_OK) fx.run(2);
  if (status == STATE_OK || status == STATE_ERROR) {
    if (restore_state(&machine, fx.reference.data(), fx.reference.size()) != STATE_OK) std::abort();
  }
  return 0;
}
