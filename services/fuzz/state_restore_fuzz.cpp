// libFuzzer target for the save-state reader: a valid image of the running
// two-CPU workload with fuzzed bytes patched in (usually with its CRC-32 made
// to match, so that the checks behind it are reached) is restored, and a
// restored state then runs for a few frames with its sound, so that nothing a
// state file can hold leads to an access outside the emulated arrays, a
// crash, undefined arithmetic or a hang. Every input starts from the same
// running machine.
//
// Input: a flags byte, then patches.
// - bit 0: recompute the CRC-32 after patching;
// - bit 1: the rest is a whole image;
// - bit 2: patch offsets name a region of the registers, clocks, positions
//   and counters below (high half the region, low half the byte in it)
//   instead of a byte of the image;
// - bit 3: the patches are field values: a field number (u8, taken modulo
//   the field table), then as many bytes as the field has (little-endian);
//   the CRC-32 is always recomputed, so that every value meets the checks
//   and, when they let it through, the machine that runs it;
// - bits 4-5: the image patched: 0 the workload without a disc, 1 with a
//   disc spun up and paused, 2 in the middle of a track skip, 3 playing an
//   audio track.
// Other patches: u32 offset, u16 length (little-endian), bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/game_settings.h"
#include "host/sound_link.h"
#include "runtime/machine.h"
#include "segacd/cdd.h"
#include "segacd/tests/cd_test_util.h"
#include "services/save_state.h"
#include "sound/audio_output.h"
#include "sound/audio_pipeline.h"
#include "tests/machine/workload.h"

namespace {

Machine machine;

// The disc: a data track [-150, 3000) with index 1 at 0, an audio track
// [3000, 6000) with index 1 at 3150. Every sector in reach reads.
int read_sector(void*, int32_t lba, uint8_t* frame) {
  if (lba < 3000)
    cdtest::build_data_sector(frame, lba);
  else
    cdtest::build_audio_sector(frame, lba);
  return 1;
}

void drive_command(std::initializer_list<uint8_t> nibbles) {
  const auto n = cdtest::drive_packet(nibbles);
  for (int k = 0; k < 10; ++k) cdd_write_reg(&machine.cd_hardware.cdd, 0x42 + k, n[k]);
}

struct Fixture {
  AudioPipeline* pipeline = nullptr;
  std::vector<uint8_t> references[4];

  Fixture() {
    if (!workload_create(&machine)) std::abort();
    // Fast disc loading at its highest level: a restored signature run of
    // more than three repeats turns the drive's fast reads on.
    fast_seek = true;
    fast_reads_on_frozen_screen = true;
    pipeline = create_audio_pipeline(0);
    if (!pipeline) std::abort();
    // A capture into nothing runs the frame tap, as a sound device does.
    if (wav_capture_discard() != 0) std::abort();
    host_audio_connect(pipeline, &machine);
    set_state_audio_pipeline(pipeline);
    cd_set_media_reader(&machine.cd_machine, read_sector, nullptr, nullptr, nullptr);
    machine_arm_code_lease(&machine, 1);
    run(40);
    take(0);
    DiscToc toc{};
    toc.track_count = 2;
    toc.entries[0] = {-150, 0, 3000, 1};
    toc.entries[1] = {3000, 3150, 6000, 0};
    toc.leadout = 6000;
    if (!cdd_load_toc(&machine.cd_hardware.cdd, &toc)) std::abort();
    cdd_write_reg(&machine.cd_hardware.cdd, 0x37, 4);
    drive_command({1});  // stop: the next two ticks read the table and pause
    run(3);
    take(1);
    drive_command({10, 0, 0, 0, 0, 0, 15, 15});  // 255 tracks outward
    run(1);
    take(2);
    run(3);
    drive_command({3, 0, 0, 0, 4, 4, 5, 0});  // play from 00:44:50, LBA 3200 on the audio track
    run(10);
    take(3);
    const CddDrive& d = machine.cd_hardware.cdd;
    if (d.status != CDD_PLAYING || machine.cd_hardware.cdda.mode != 1) std::abort();
  }

  void take(int n) {
    uint8_t* image = nullptr;
    uint64_t size = 0;
    if (capture_state(&machine, &image, &size) != STATE_OK) std::abort();
    references[n].assign(image, image + size);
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

// The values the restore checks and the drive, the CD audio output, the
// scheduler, the Z80 and the sound chips and pipeline compute with, one
// field each. FM fields count from the start of the section's 40-byte tail
// (its remainder, filter history, channel mask and masked history).
enum Section { kMachineSection, kSideSection, kPipelineSection, kFmTail, kPsgSection };
struct Field {
  Section section;
  size_t offset;  // in the section
  size_t size;
};
#define MF(path) Field{kMachineSection, offsetof(Machine, path), sizeof(static_cast<Machine*>(nullptr)->path)}
#define SF(path) \
  Field{kSideSection, offsetof(StateSideValues, path), sizeof(static_cast<StateSideValues*>(nullptr)->path)}
#define PF(path) \
  Field{kPipelineSection, offsetof(AudioPipeline, path), sizeof(static_cast<AudioPipeline*>(nullptr)->path)}
constexpr uint64_t kFmTailBytes = 40;
const Field kFields[] = {
    MF(cd_hardware.cdd.toc.track_count),
    MF(cd_hardware.cdd.toc.leadout),
    MF(cd_hardware.cdd.toc.entries[0].start),
    MF(cd_hardware.cdd.toc.entries[0].index1),
    MF(cd_hardware.cdd.toc.entries[0].end),
    MF(cd_hardware.cdd.toc.entries[0].type),
    MF(cd_hardware.cdd.toc.entries[1].start),
    MF(cd_hardware.cdd.toc.entries[1].index1),
    MF(cd_hardware.cdd.toc.entries[1].end),
    MF(cd_hardware.cdd.toc.entries[1].type),
    MF(cd_hardware.cdd.toc.entries[2].start),
    MF(cd_hardware.cdd.toc.entries[2].end),
    MF(cd_hardware.cdd.command_nibbles),
    MF(cd_hardware.cdd.latched_command),
    MF(cd_hardware.cdd.control),
    MF(cd_hardware.cdd.status),
    MF(cd_hardware.cdd.report),
    MF(cd_hardware.cdd.report_track),
    MF(cd_hardware.cdd.post_seek_state),
    MF(cd_hardware.cdd.report_valid),
    MF(cd_hardware.cdd.tray_open),
    MF(cd_hardware.cdd.command_pending),
    MF(cd_hardware.cdd.unsupported_command),
    MF(cd_hardware.cdd.motor_started),
    MF(cd_hardware.cdd.track_skip_active),
    MF(cd_hardware.cdd.skip_inward),
    MF(cd_hardware.cdd.fader_register),
    MF(cd_hardware.cdd.lba),
    MF(cd_hardware.cdd.seek_target),
    MF(cd_hardware.cdd.skip_start_lba),
    MF(cd_hardware.cdd.skip_target),
    MF(cd_hardware.cdd.scan_step),
    MF(cd_hardware.cdd.skip_tracks),
    MF(cd_hardware.cdd.skip_steps),
    MF(cd_hardware.cdd.cycles),
    MF(cd_hardware.cdd.tick_base),
    MF(cd_hardware.cdd.tick_count),
    MF(cd_hardware.cdd.answer_time),
    MF(cd_hardware.cdd.seek_deadline),
    MF(cd_hardware.cdd.fader_busy_end),
    MF(cd_hardware.cdd.skip_start_time),
    MF(cd_hardware.cdd.skip_step_time),
    MF(cd_hardware.cdda.render_time),
    MF(cd_hardware.cdda.phase),
    MF(cd_hardware.cdda.errors),
    MF(cd_hardware.cdda.read_index),
    MF(cd_hardware.cdda.buffered),
    MF(cd_hardware.cdda.mode),
    MF(cd_hardware.cdda.started),
    MF(cd_hardware.cdda.deemphasis),
    MF(cd_hardware.cdda.fader_bit1),
    MF(cd_hardware.cdda.position),
    MF(cd_hardware.cdda.fader),
    MF(cd_hardware.cdda.fader_register),
    MF(cd_hardware.cdda_error),
    MF(cd_hardware.sector_fault),
    MF(cd_machine.hardware_time),
    MF(cd_machine.cpu_time[0]),
    MF(cd_machine.cpu_time[1]),
    MF(cd_machine.main_context.pc),
    MF(cd_machine.main_context.fault),
    MF(cd_machine.main_context.sr),
    MF(cd_machine.sub_context.pc),
    MF(cd_machine.sub_context.fault),
    MF(z80.registers.pc),
    MF(z80.stop_category),
    MF(z80.stop_code),
    MF(z80.time),
    MF(line_counter),
    MF(frame_counter),
    MF(run_result),
    PF(applied_time),
    PF(psg_position),
    PF(held_start),
    PF(held_valid),
    PF(psg_held_count),
    PF(fm_held_count),
    PF(stats.psg_samples),
    PF(stats.fm_samples),
    PF(stats.faults),
    PF(spans.interval_open),
    PF(spans.continuity_known),
    PF(spans.next_start),
    PF(spans.next_fraction),
    PF(spans.next_rate),
    PF(spans.channels[0].active),
    PF(spans.channels[0].has_last),
    PF(spans.channels[0].last_time),
    PF(spans.channels[1].active),
    PF(spans.channels[1].has_last),
    PF(spans.channels[1].last_time),
    PF(spans.channels[1].ring_count),
    // Where the CPUs go on, and whether the sub CPU does.
    MF(cd_machine.sub_started),
    MF(cd_machine.reset_generation_seen),
    MF(cd_hardware.gate.main_control),
    MF(cd_hardware.gate.sub_reset_count),
    MF(cd_machine.main_context.stopped),
    MF(z80.registers.t_states),
    // The fast-read schedule and the picture-signature run beside the record.
    SF(fast_tick_time),
    SF(completed_transfers),
    SF(transfers_at_last_sector),
    SF(transfer_length),
    SF(signature_repeats),
    SF(picture_signature),
    SF(zero),
    SF(bus_offset),
    // The CD audio rings: constant segments and points.
    PF(spans.channels[0].constant.start),
    PF(spans.channels[0].constant.step),
    PF(spans.channels[0].constant.fraction),
    PF(spans.channels[0].constant.denominator),
    PF(spans.channels[0].constant_first),
    PF(spans.channels[0].constant_count),
    PF(spans.channels[0].ring_start),
    PF(spans.channels[0].ring_count),
    PF(spans.channels[0].points[0].time),
    PF(spans.channels[1].constant.start),
    PF(spans.channels[1].constant.step),
    PF(spans.channels[1].constant_count),
    PF(spans.channels[1].points[1].time),
    // Bytes a capture writes as zeros.
    MF(cd_hardware.firmware[0x100]),
    MF(cd_machine.main_context.bus.read8),
    MF(cd_machine.reserved[64]),
    MF(chip_write),
    PF(queue),
    PF(span_points[0]),
    // Where the Z80 runs on, its interrupt state and bus lines, and the
    // YM2612's timers and status.
    MF(z80.registers.interrupt_mode),
    MF(z80.registers.iff1),
    MF(z80.registers.halted),
    MF(z80.irq_pending),
    MF(genesis_bus.z80_ram[0x0100]),
    MF(genesis_bus.z80_bank),
    MF(genesis_bus.z80_busreq),
    MF(genesis_bus.z80_released),
    MF(genesis_bus.z80_reset_pulse),
    MF(genesis_bus.ym_status),
    MF(genesis_bus.ym_timer_a_low),
    MF(genesis_bus.ym_timer_a_on),
    MF(genesis_bus.ym_timer_a_next),
    MF(genesis_bus.ym_timer_b),
    MF(genesis_bus.ym_timer_b_on),
    MF(genesis_bus.ym_timer_b_next),
    MF(genesis_bus.ym_timer_b_period),
    // The sound chips: the FM remainder and filter history, the PSG's
    // counters, noise register and remainder.
    Field{kFmTail, 0, 4},
    Field{kFmTail, 4, 16},
    Field{kPsgSection, 8, 4},
    Field{kPsgSection, 28, 4},
    Field{kPsgSection, 32, 2},
    Field{kPsgSection, 48, 4},
};
#undef MF
#undef SF
#undef PF
constexpr size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Field records into the image: the field's bytes as given (fewer at the end
// of the input).
void patch_fields(std::vector<uint8_t>& image, const uint8_t* data, size_t size) {
  StateHeader h;
  std::memcpy(&h, image.data(), sizeof(h));
  const size_t starts[] = {kStateHeaderBytes, kStateFixedBytes - kBusClockSectionBytes,
                           kStateFixedBytes + h.section_size[3] + h.section_size[4],
                           kStateFixedBytes + h.section_size[3] - kFmTailBytes, kStateFixedBytes + h.section_size[3]};
  for (size_t at = 0; at < size;) {
    const Field& f = kFields[data[at++] % kFieldCount];
    const size_t offset = starts[f.section] + f.offset;
    const size_t n = std::min(f.size, size - at);
    if (offset + n > image.size()) break;
    std::memcpy(image.data() + offset, data + at, n);
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  static std::vector<uint8_t> image;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::vector<uint8_t>& reference = fx.references[(flags >> 4) & 3];
  bool seal = (flags & 1) != 0;
  if (flags & 2) {
    image.assign(data + 1, data + size);
  } else if (flags & 8) {
    image = reference;
    patch_fields(image, data + 1, size - 1);
    seal = true;
  } else {
    image = reference;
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
  if (seal && image.size() >= kStateHeaderBytes) seal_state_image(image.data(), image.size());
  // A refused image leaves the machine as it was; a loaded one runs, and the
  // next input starts from the same running machine again.
  const StateStatus status = restore_state(&machine, image.data(), image.size());
  if (status == STATE_OK) fx.run(2);
  if (status == STATE_OK || status == STATE_ERROR) {
    if (restore_state(&machine, reference.data(), reference.size()) != STATE_OK) std::abort();
  }
  return 0;
}
