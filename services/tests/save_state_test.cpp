// Capture and restore on the running two-CPU workload: the round trip gives
// back every section byte for byte and the frames after it replay exactly;
// every refusal leaves the running machine as it was.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

#include "segacd/cdd.h"
#include "segacd/tests/cd_test_util.h"
#include "host/game_settings.h"
#include "services/build_fingerprint.h"
#include "services/tests/state_fixture.h"

namespace {

using SaveState = RunningMachine;

constexpr uint64_t kReplayFrames = 300;
// The workload's Z80 program (tests/machine/programs/z80.s): 0x43 bytes, its
// loop at 0x0019 and its wait at 0x003E, a counter at 0x1100, zeros up to
// the end of its RAM.
constexpr uint16_t kZ80Loop = 0x0019, kZ80Wait = 0x003E, kZ80Counter = 0x1100;

uint32_t get_u32(const std::vector<uint8_t>& image, size_t at) {
  uint32_t v;
  std::memcpy(&v, image.data() + at, 4);
  return v;
}
void set_u32(std::vector<uint8_t>* image, size_t at, uint32_t v) { std::memcpy(image->data() + at, &v, 4); }

size_t size_field(int section) { return offsetof(StateHeader, section_size) + 4 * size_t(section - 1); }

TEST_F(SaveState, RoundTripGivesBackEverySectionAndReplaysTheSameFrames) {
  run_frames(60);
  const std::vector<uint8_t> image = capture();
  ASSERT_FALSE(image.empty());
  const MachineSnapshot at_capture = snapshot();
  const uint64_t sub_instructions = machine.cd_machine.sub_context.instructions;
  const uint64_t sound_before = state_audio_pipeline()->stats.applied;
  reset_audio_digest();

  std::vector<FrameDigests> straight(kReplayFrames);
  for (FrameDigests& d : straight) {
    run_frames(1);
    compute_frame_digests(&machine, &d);
  }
  // The workload keeps both CPUs and the sound chips busy all along.
  EXPECT_GT(machine.cd_machine.sub_context.instructions, sub_instructions + 100000);
  EXPECT_GT(state_audio_pipeline()->stats.applied, sound_before + 1000);
  EXPECT_NE(straight.back().digest[16], kDigestBasis);

  ASSERT_EQ(restore(image), STATE_OK);
  reset_audio_digest();
  EXPECT_EQ(machine.frame_counter, 60u);
  // The record comes back whole apart from the caches that start over.
  const MachineSnapshot restored = snapshot();
  EXPECT_EQ(restored.ram, at_capture.ram);
  EXPECT_EQ(restored.clock, at_capture.clock);
  EXPECT_EQ(restored.side, at_capture.side);
  EXPECT_EQ(restored.fm, at_capture.fm);
  EXPECT_EQ(restored.psg, at_capture.psg);
  EXPECT_EQ(restored.pipeline, at_capture.pipeline);
  const std::vector<uint8_t> again = capture();
  ASSERT_EQ(again.size(), image.size());
  for (int s = 1; s <= 6; ++s) EXPECT_TRUE(section(again, s) == section(image, s)) << "section " << s;
  EXPECT_TRUE(again == image);

  for (uint64_t f = 0; f < kReplayFrames; ++f) {
    run_frames(1);
    FrameDigests d;
    compute_frame_digests(&machine, &d);
    for (uint32_t i = 0; i < kDigestCount; ++i)
      ASSERT_EQ(d.digest[i], straight[f].digest[i]) << "frame " << machine.frame_counter << " " << digest_name(i);
  }
}

TEST_F(SaveState, ImageHoldsTheHeaderAndNoHostValues) {
  run_frames(5);
  machine.cd_hardware.backup_ram[10] = 0x5A;
  const std::vector<uint8_t> image = capture();
  StateHeader h;
  std::memcpy(&h, image.data(), sizeof(h));
  EXPECT_EQ(std::memcmp(h.magic, "SARST01", 8), 0);
  EXPECT_EQ(std::memcmp(h.fingerprint, build_fingerprint.digest, 32), 0);
  EXPECT_EQ(h.header_size, 88u);
  EXPECT_EQ(h.section_count, 6u);
  EXPECT_EQ(h.section_size[0], 1650040u);
  EXPECT_EQ(h.section_size[1], 65536u);
  EXPECT_EQ(h.section_size[2], 64u);
  EXPECT_EQ(h.section_size[4], 64u);
  EXPECT_EQ(h.section_size[5], 229968u + 32u * state_audio_pipeline()->queued);
  EXPECT_EQ(h.reserved, 0u);
  EXPECT_EQ(h.frame, 5u);
  EXPECT_EQ(image.size(), 1715728u + h.section_size[3] + h.section_size[4] + h.section_size[5]);
  EXPECT_EQ(h.crc, crc32_ieee(image.data() + 88, image.size() - 88));

  const std::vector<uint8_t> record = section(image, 1);
  const Machine& saved = *reinterpret_cast<const Machine*>(record.data());
  EXPECT_TRUE(std::all_of(std::begin(saved.cd_hardware.firmware), std::end(saved.cd_hardware.firmware),
                          [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(std::begin(saved.cd_hardware.backup_ram), std::end(saved.cd_hardware.backup_ram),
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(saved.cd_machine.machine, nullptr);
  EXPECT_EQ(saved.cd_machine.main_context.bus.read8, nullptr);
  EXPECT_EQ(saved.cd_machine.sub_context.bus_user, nullptr);
  EXPECT_EQ(saved.cd_machine.pc_index[0], nullptr);
  EXPECT_EQ(saved.cd_machine.lookup[0].hits, 0u);
  EXPECT_EQ(saved.z80.step, nullptr);
  EXPECT_EQ(saved.genesis_bus.vdp, nullptr);
  EXPECT_EQ(saved.vdp.dma_source_read, nullptr);
  EXPECT_EQ(saved.chip_write, nullptr);
  EXPECT_EQ(saved.frame_counter, 5u);
  EXPECT_EQ(saved.cd_machine.main_context.pc, machine.cd_machine.main_context.pc);
  // The running machine keeps all of them.
  EXPECT_NE(machine.cd_machine.pc_index[0], nullptr);
  EXPECT_EQ(machine.cd_hardware.backup_ram[10], 0x5A);

  // Section 3: frame, last sound writer, cycles (always 0), offset, zero;
  // the fast-read schedule (tick, completed transfers, transfers at the last
  // sector, transfer length); the signature's repeats and the signature.
  const std::vector<uint8_t> clock = section(image, 3);
  uint64_t frame;
  std::memcpy(&frame, clock.data(), 8);
  EXPECT_EQ(frame, genesis_bus_clock.frame);
  EXPECT_EQ(get_u32(clock, 8), genesis_bus_clock.last_sound_writer_pc);
  EXPECT_EQ(get_u32(clock, 12), 0u);
  EXPECT_EQ(get_u32(clock, 16), genesis_bus_clock.offset);
  EXPECT_EQ(get_u32(clock, 20), 0u);
  const auto get_u64 = [&](size_t at) {
    uint64_t v;
    std::memcpy(&v, clock.data() + at, 8);
    return v;
  };
  EXPECT_EQ(get_u64(24), fast_tick_time);
  EXPECT_EQ(get_u64(32), completed_transfers);
  EXPECT_EQ(get_u64(40), transfers_at_last_sector);
  EXPECT_EQ(get_u32(clock, 48), transfer_length);
  EXPECT_EQ(get_u32(clock, 52), signature_repeats);
  EXPECT_EQ(get_u64(56), picture_signature);

  // A restore keeps the backup RAM as it is now, not as it was captured.
  run_frames(3);
  machine.cd_hardware.backup_ram[10] = 0xA5;
  ASSERT_EQ(restore(image), STATE_OK);
  EXPECT_EQ(machine.cd_hardware.backup_ram[10], 0xA5);
  EXPECT_EQ(machine.frame_counter, 5u);
  // After a restore the lookup caches and PC indexes start empty.
  EXPECT_EQ(machine.cd_machine.lookup[0].hits, 0u);
  EXPECT_EQ(machine.cd_machine.pc_index[0]->entries, 0u);
  run_frames(2);
}

// The drive's fast-read schedule and the host's picture-signature run are
// held by the state beside the record: a restore puts them back (a new
// process or another machine having left them anywhere), and the fast-read
// factor follows from the run as the frame loop sets it, under the setting
// in force.
TEST_F(SaveState, FastReadScheduleAndSignatureRunComeBack) {
  run_frames(5);
  fast_reads_on_frozen_screen = true;
  set_picture_signature_run(0x5EED5EED, 5);
  ASSERT_EQ(fast_read_multiplier, 3u);
  fast_tick_time = machine.cd_hardware.cdd.cycles + 1000;
  completed_transfers = 41;
  transfers_at_last_sector = 40;
  transfer_length = 2048;
  const std::vector<uint8_t> image = capture();
  const MachineSnapshot at_capture = snapshot();

  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    fast_reads_on_frozen_screen = allowed;
    set_picture_signature_run(1, 0);
    fast_tick_time = 0;
    completed_transfers = transfers_at_last_sector = 900;
    transfer_length = 16;
    ASSERT_EQ(restore(image), STATE_OK);
    EXPECT_EQ(fast_tick_time, machine.cd_hardware.cdd.cycles + 1000);
    EXPECT_EQ(completed_transfers, 41u);
    EXPECT_EQ(transfers_at_last_sector, 40u);
    EXPECT_EQ(transfer_length, 2048u);
    EXPECT_EQ(picture_signature, 0x5EED5EEDu);
    EXPECT_EQ(signature_repeats, 5u);
    EXPECT_EQ(fast_read_multiplier, allowed ? 3u : 1u);
    EXPECT_TRUE(capture() == image);
  }
  fast_reads_on_frozen_screen = true;
  ASSERT_EQ(restore(image), STATE_OK);
  EXPECT_EQ(snapshot().side, at_capture.side);
  fast_reads_on_frozen_screen = false;
  set_picture_signature_run(0, 0);
}

TEST_F(SaveState, ReservedAndFrameFieldsAreNotExamined) {
  run_frames(3);
  std::vector<uint8_t> image = capture();
  set_u32(&image, offsetof(StateHeader, reserved), 7);
  set_u32(&image, offsetof(StateHeader, frame), 999);
  run_frames(2);
  ASSERT_EQ(restore(image), STATE_OK);
  EXPECT_EQ(machine.frame_counter, 3u);
}

TEST_F(SaveState, PipelineSectionFollowsTheRegistration) {
  run_frames(3);
  set_state_audio_pipeline(nullptr);
  const std::vector<uint8_t> without = capture();
  StateHeader h;
  std::memcpy(&h, without.data(), sizeof(h));
  EXPECT_EQ(h.section_size[5], 0u);
  EXPECT_EQ(without.size(), 1715728u + h.section_size[3] + h.section_size[4]);
  EXPECT_EQ(restore(without), STATE_OK);
  set_state_audio_pipeline(pipeline);
  const MachineSnapshot before = snapshot();
  EXPECT_EQ(restore(without), STATE_DAMAGED);
  EXPECT_TRUE(snapshot() == before);
  // Without a pipeline, a pipeline section is skipped.
  const std::vector<uint8_t> with = capture();
  set_state_audio_pipeline(nullptr);
  EXPECT_EQ(restore(with), STATE_OK);
  set_state_audio_pipeline(pipeline);
}

TEST_F(SaveState, CaptureInsideAStepIsRefusedAtOnce) {
  run_frames(2);
  machine.cd_machine.busy[1] = 1;
  uint8_t* image = reinterpret_cast<uint8_t*>(1);
  uint64_t size = 7;
  EXPECT_EQ(capture_state(&machine, &image, &size), STATE_NOT_AT_FRAME_BOUNDARY);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(size, 0u);
  machine.cd_machine.busy[1] = 0;
  EXPECT_EQ(capture_state(nullptr, &image, &size), STATE_NOT_AT_FRAME_BOUNDARY);
}

// Each refusal in the order of the checks, with the status it gives; the
// running machine, work RAM, bus clock, FM, PSG and pipeline stay exactly as
// they were.
TEST_F(SaveState, RefusalsLeaveTheRunningMachineAsItWas) {
  run_frames(20);
  const std::vector<uint8_t> valid = capture();
  run_frames(7);  // the running machine is now elsewhere
  StateHeader h;
  std::memcpy(&h, valid.data(), sizeof(h));
  const size_t fm_at = 1715728, psg_at = fm_at + h.section_size[3], audio_at = psg_at + h.section_size[4];
  const size_t machine_at = 88;
  auto field = [&](size_t offset_in_machine) { return machine_at + offset_in_machine; };

  struct Case {
    const char* name;
    StateStatus status;
    std::function<void(std::vector<uint8_t>*)> change;
    bool crc_fixed;
  };
  const Case cases[] = {
      {"shorter than the header", STATE_DAMAGED, [](auto* i) { i->resize(87); }, false},
      {"wrong magic", STATE_DAMAGED, [](auto* i) { (*i)[6] = '2'; }, false},
      {"header size 89", STATE_OTHER_VERSION, [](auto* i) { set_u32(i, offsetof(StateHeader, header_size), 89); }, false},
      {"section count 7", STATE_OTHER_VERSION, [](auto* i) { set_u32(i, offsetof(StateHeader, section_count), 7); }, false},
      {"made by another version", STATE_OTHER_VERSION, [](auto* i) { (*i)[8 + 31] ^= 1; }, false},
      {"section 1 size", STATE_DAMAGED, [](auto* i) { set_u32(i, size_field(1), 1650041); }, false},
      {"section 2 size", STATE_DAMAGED, [](auto* i) { set_u32(i, size_field(2), 65535); }, false},
      {"section 3 size", STATE_DAMAGED, [](auto* i) { set_u32(i, size_field(3), 32); }, false},
      {"FM size 0", STATE_DAMAGED, [](auto* i) { set_u32(i, size_field(4), 0); }, false},
      {"PSG size 0", STATE_DAMAGED, [](auto* i) { set_u32(i, size_field(5), 0); }, false},
      {"truncated file", STATE_DAMAGED, [](auto* i) { i->pop_back(); }, false},
      {"oversize file", STATE_DAMAGED, [](auto* i) { i->push_back(0); }, true},
      {"sizes beyond the file", STATE_DAMAGED, [](auto* i) { set_u32(i, size_field(6), 0xFFFFFFFF); }, false},
      {"CRC mismatch", STATE_DAMAGED, [](auto* i) { (*i)[88 + 1650040 + 5] ^= 0x40; }, false},
      {"PCM bank", STATE_DAMAGED,
       [&](auto* i) { (*i)[field(offsetof(CdHardware, pcm) + offsetof(PcmChip, bank))] = 16; }, true},
      {"CD-DA buffer position", STATE_DAMAGED,
       [&](auto* i) {
         uint16_t p = 588;
         std::memcpy(i->data() + field(offsetof(CdHardware, cdda) + offsetof(CddaOutput, position)), &p, 2);
       },
       true},
      {"CDC latch", STATE_DAMAGED,
       [&](auto* i) { (*i)[field(offsetof(CdHardware, cdc) + offsetof(CdcDecoder, latch_select))] = 2; }, true},
      {"PRG-RAM bank", STATE_DAMAGED,
       [&](auto* i) { (*i)[field(offsetof(CdHardware, gate) + offsetof(GateArray, prg_bank))] = 4; }, true},
      {"main CPU interrupt level", STATE_DAMAGED,
       [&](auto* i) { set_u32(i, field(offsetof(Machine, cd_machine) + offsetof(CdMachine, main_irq_level)), 8); },
       true},
      {"picture width", STATE_DAMAGED, [&](auto* i) { set_u32(i, field(offsetof(Machine, picture_width)), 513); },
       true},
      {"pipeline section empty", STATE_DAMAGED,
       [&](auto* i) {
         i->resize(audio_at);
         set_u32(i, size_field(6), 0);
       },
       true},
      {"pipeline refuses its section", STATE_DAMAGED, [&](auto* i) { (*i)[audio_at + sizeof(AudioPipeline)] ^= 1; }, true},
      {"FM section refused", STATE_DAMAGED, [&](auto* i) { set_u32(i, fm_at, 0xFFFFFF); }, true},
      {"FM section longer than its state", STATE_DAMAGED,
       [&](auto* i) {
         i->insert(i->begin() + psg_at, 0);
         set_u32(i, size_field(4), h.section_size[3] + 1);
       },
       true},
      {"PSG section refused", STATE_DAMAGED, [&](auto* i) { (*i)[psg_at + 23] = 16; }, true},
      // Bytes a capture writes as zeros: a capture after the restore would
      // not give the image back.
      {"firmware byte in the record", STATE_DAMAGED,
       [&](auto* i) { (*i)[field(offsetof(Machine, cd_hardware) + offsetof(CdHardware, firmware) + 0x100)] = 1; },
       true},
      {"backup RAM byte in the record", STATE_DAMAGED,
       [&](auto* i) { (*i)[field(offsetof(Machine, cd_hardware) + offsetof(CdHardware, backup_ram) + 8191)] = 1; },
       true},
      {"sub CPU bus operation in the record", STATE_DAMAGED,
       [&](auto* i) {
         (*i)[field(offsetof(Machine, cd_machine) + offsetof(CdMachine, sub_context) + offsetof(CpuContext, bus))] = 1;
       },
       true},
      {"unused scheduler byte in the record", STATE_DAMAGED,
       [&](auto* i) { (*i)[field(offsetof(Machine, cd_machine) + offsetof(CdMachine, reserved) + 100)] = 1; }, true},
      {"chip write callback in the record", STATE_DAMAGED,
       [&](auto* i) { (*i)[field(offsetof(Machine, chip_write) + 7)] = 1; }, true},
      {"side values padding", STATE_DAMAGED,
       [&](auto* i) { set_u32(i, fm_at - kBusClockSectionBytes + offsetof(StateSideValues, zero), 1); }, true},
      {"pipeline host field", STATE_DAMAGED, [&](auto* i) { (*i)[audio_at + offsetof(AudioPipeline, queue)] = 1; },
       true},
      {"pipeline span counter", STATE_DAMAGED,
       [&](auto* i) { (*i)[audio_at + offsetof(AudioPipeline, span_points) + 8] = 1; }, true},
      {"PSG spare byte", STATE_DAMAGED, [&](auto* i) { (*i)[psg_at + 38] = 1; }, true},
      {"PSG section longer than its state", STATE_DAMAGED,
       [&](auto* i) {
         i->insert(i->begin() + audio_at, 0);
         set_u32(i, size_field(5), h.section_size[4] + 1);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = valid;
    c.change(&image);
    if (c.crc_fixed) fix_crc(&image);
    const MachineSnapshot before = snapshot();
    EXPECT_EQ(restore(image), c.status);
    EXPECT_TRUE(snapshot() == before);
  }

  // Not at a frame boundary comes first, before any look at the image.
  const MachineSnapshot before = snapshot();
  machine.cd_machine.busy[0] = 1;
  EXPECT_EQ(restore(valid), STATE_NOT_AT_FRAME_BOUNDARY);
  machine.cd_machine.busy[0] = 0;
  machine.z80.in_step = 1;
  EXPECT_EQ(restore(valid), STATE_NOT_AT_FRAME_BOUNDARY);
  machine.z80.in_step = 0;
  EXPECT_EQ(restore_state(&machine, nullptr, 0), STATE_DAMAGED);
  EXPECT_TRUE(snapshot() == before);

  // Without a build fingerprint every restore after the magic is an error.
  const int32_t state = build_fingerprint.state;
  build_fingerprint.state = -1;
  EXPECT_EQ(restore(valid), STATE_ERROR);
  std::vector<uint8_t> bad_magic = valid;
  bad_magic[0] = 'X';
  EXPECT_EQ(restore(bad_magic), STATE_DAMAGED);
  uint8_t* image = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(capture_state(&machine, &image, &size), STATE_ERROR);
  EXPECT_EQ(image, nullptr);
  build_fingerprint.state = state;
  EXPECT_TRUE(snapshot() == before);

  // The valid image itself still restores.
  EXPECT_EQ(restore(valid), STATE_OK);
}

// Values of a machine record that the runtime could not run with.
TEST_F(SaveState, MachineSectionChecksNameTheUnsoundValue) {
  static Machine copy;
  // As its creation leaves it, before the first catch-up began line 0.
  std::memcpy(static_cast<void*>(&copy), &machine, sizeof(Machine));
  ASSERT_EQ(copy.line_counter, 0u);
  EXPECT_EQ(machine_section_problem(&copy), nullptr);
  run_frames(150);
  std::memcpy(static_cast<void*>(&copy), &machine, sizeof(Machine));
  ASSERT_EQ(machine_section_problem(&copy), nullptr);
  ASSERT_NE(machine.genesis_bus.z80_ram[kZ80Counter], 0);
  const uint64_t now = machine.cd_machine.hardware_time;
  ASSERT_GT(now, 2 * main_cpu_longest_step());
  // Timer A's latest next overflow: its longest period after an access of
  // the main CPU as far ahead as its longest step.
  const uint64_t timer_a_latest = subclock_to_master(now + main_cpu_longest_step()) + ym_timer_a_period(0);
  struct Case {
    const char* problem;
    std::function<void(Machine&)> change;
  };
  const Case cases[] = {
      {"hardware clock", [](Machine& m) { m.cd_machine.hardware_time = uint64_t(1) << 61; }},
      {"inside a step", [](Machine& m) { m.cd_machine.z80_access = 1; }},
      {"main CPU interrupt level", [](Machine& m) { m.cd_machine.main_irq_level = 8; }},
      {"bus wait step limit", [](Machine& m) { m.cd_machine.step_limit = 100001; }},
      {"main CPU clock", [&](Machine& m) { m.cd_machine.cpu_time[0] = now + 2 * SUBCLOCK_HZ; }},
      {"main CPU clock", [&](Machine& m) { m.cd_machine.main_remainder = MASTER_CLOCK_HZ; }},
      {"sub CPU clock", [&](Machine& m) { m.cd_machine.cpu_time[1] = now - 2 * SUBCLOCK_HZ; }},
      {"Z80 clock", [&](Machine& m) { m.z80.time = now + 2 * SUBCLOCK_HZ; }},
      {"Z80 clock", [&](Machine& m) { m.z80.remainder = Z80_SUBCLOCK_DEN; }},
      {"line counter", [](Machine& m) { m.line_counter += 100000; }},
      {"line counter", [](Machine& m) { m.line_counter = ~0ull; }},
      // The scheduler's clocks as a frame's end leaves them: the hardware
      // within the line the line counter last began, no CPU behind it, none
      // further ahead than its longest step, and the hardware's next
      // catch-up no further than the next line.
      {"line counter", [](Machine& m) { m.line_counter = 0; }},
      {"line counter", [](Machine& m) { m.cd_machine.hardware_time = genesis_line_start(m.line_counter); }},
      {"line counter", [](Machine& m) { m.cd_machine.hardware_time = genesis_line_start(m.line_counter - 1) - 1; }},
      {"main CPU clock", [&](Machine& m) { m.cd_machine.cpu_time[0] = now - 1; }},
      {"main CPU clock",
       [&](Machine& m) {
         m.genesis_bus.z80_busreq = 0;
         m.z80.time = now;
         m.cd_machine.cpu_time[0] = now + 3 * SUBCLOCK_HZ / 10;
       }},
      {"sub CPU clock", [&](Machine& m) { m.cd_machine.cpu_time[1] = now - 1; }},
      {"sub CPU clock", [](Machine& m) { m.cd_machine.cpu_time[1] = m.cd_machine.cpu_time[0] + SUBCLOCK_HZ / 100; }},
      {"sub CPU clock",
       [](Machine& m) {
         m.cd_hardware.gate.main_control = 3;  // held by a bus request: it goes on from its clock
         m.cd_machine.cpu_time[1] = m.cd_machine.cpu_time[0] + SUBCLOCK_HZ;
       }},
      {"sub CPU clock",
       [&](Machine& m) {
         m.cd_hardware.gate.main_control = 0;
         m.cd_machine.cpu_time[1] = now - SUBCLOCK_HZ / 2;
       }},
      {"Z80 clock",
       [&](Machine& m) {
         m.genesis_bus.z80_busreq = 0;
         m.z80.time = now - 1;
       }},
      {"Z80 clock",
       [&](Machine& m) {
         m.genesis_bus.z80_busreq = 1;
         m.z80.time = now + SUBCLOCK_HZ / 100;
       }},
      {"hardware catch-up",
       [&](Machine& m) {
         m.cd_hardware.gate.main_control = 3;
         m.genesis_bus.z80_busreq = 1;
         m.cd_machine.cpu_time[0] = now + SUBCLOCK_HZ / 10;
       }},
      {"hardware catch-up",
       [&](Machine& m) {
         // Going on after a hold, the sub CPU takes the main CPU's clock.
         m.cd_machine.sub_running = 0;
         m.cd_machine.cpu_time[1] = now;
         m.genesis_bus.z80_busreq = 1;
         m.cd_machine.cpu_time[0] = now + SUBCLOCK_HZ / 10;
       }},
      {"drive clock", [&](Machine& m) { m.cd_hardware.cdd.cycles = now + 1; }},
      {"gate array clock", [&](Machine& m) { m.cd_hardware.gate.sub_time = now - 1; }},
      {"picture size", [](Machine& m) { m.picture_height = 241; }},
      {"PCM", [](Machine& m) { m.cd_hardware.pcm.bank = 16; }},
      {"PCM", [](Machine& m) { m.cd_hardware.pcm.remainder = 384; }},
      {"drive track count", [](Machine& m) { m.cd_hardware.cdd.toc.track_count = 100; }},
      {"drive clock", [](Machine& m) { m.cd_hardware.cdd.cycles += 3 * SUBCLOCK_HZ; }},
      {"drive tick",
       [](Machine& m) {
         m.cd_hardware.cdd.control |= 4;
         m.cd_hardware.cdd.tick_base = 0;
         m.cd_hardware.cdd.tick_count = 1;
       }},
      {"drive track skip", [](Machine& m) { m.cd_hardware.cdd.skip_step_time = 5; }},
      {"drive track skip",
       [](Machine& m) {
         m.cd_hardware.cdd.track_skip_active = 1;
         m.cd_hardware.cdd.skip_tracks = 0x10000;
       }},
      {"CD-DA buffers", [](Machine& m) { m.cd_hardware.cdda.read_index = 2; }},
      {"CD-DA buffers", [](Machine& m) { m.cd_hardware.cdda.buffered = 3; }},
      {"CD-DA buffers", [](Machine& m) { m.cd_hardware.cdda.phase = SUBCLOCK_HZ; }},
      {"CD-DA clock", [](Machine& m) { m.cd_hardware.cdda.render_time = 0; }},
      {"CDC host data latch", [](Machine& m) { m.cd_hardware.cdc.fifo_count = 3; }},
      {"CDC transfer", [](Machine& m) { m.cd_hardware.transfer.remainder = 6; }},
      {"PRG-RAM bank", [](Machine& m) { m.cd_hardware.gate.prg_bank = 4; }},
      {"stamp size", [](Machine& m) { m.cd_hardware.stamp.latched[5] = 0x200; }},
      {"gate array clock", [](Machine& m) { m.cd_hardware.gate.sub_time = 0; }},
      {"no code at the main CPU", [](Machine& m) { m.cd_machine.main_context.pc = 0x400000; }},
      {"no code at the sub CPU", [](Machine& m) { m.cd_machine.sub_context.pc = 0x07FFFE; }},
      {"Z80 clock", [](Machine& m) { m.z80.registers.t_states = ~0ull; }},
      // The Z80 as the runtime leaves it, and where it runs on.
      {"Z80 interrupt mode", [](Machine& m) { m.z80.registers.interrupt_mode = 3; }},
      {"Z80 flags", [](Machine& m) { m.z80.registers.iff1 = 2; }},
      {"Z80 flags", [](Machine& m) { m.z80.irq_pending = 0x80; }},
      {"Z80 bus lines", [](Machine& m) { m.genesis_bus.z80_bank = 0x200; }},
      {"Z80 bus lines", [](Machine& m) { m.genesis_bus.z80_busreq = 2; }},
      {"Z80 program counter",
       [](Machine& m) {
         m.genesis_bus.z80_released = 0;
         m.genesis_bus.z80_reset_pulse = 0;
         m.z80.registers.pc = 0x0012;
       }},
      {"Z80 clock",
       [&](Machine& m) {
         m.genesis_bus.z80_busreq = 0;
         m.z80.time = now - SUBCLOCK_HZ / 2;
       }},
      {"Z80 clock", [](Machine& m) { m.z80.time = ~0ull - SUBCLOCK_HZ / 2; }},
      {"no code at the Z80",
       [](Machine& m) {
         m.genesis_bus.z80_busreq = 0;
         m.z80.registers.pc = 0x0100;
       }},
      {"no code at the Z80",
       [](Machine& m) {
         m.genesis_bus.z80_busreq = 0;
         m.z80.registers.pc = 0x3F00;
       }},
      // Later in the run a held Z80's clock may lie as far behind the
      // hardware's as the main CPU's longest step, not further.
      {"Z80 clock",
       [&](Machine& m) {
         m.genesis_bus.z80_busreq = 1;
         m.z80.time = now - main_cpu_longest_step() - 1;
       }},
      {"frame counter", [](Machine& m) { m.frame_counter += 1; }},
      {"frame counter", [](Machine& m) { m.frame_counter -= 1; }},
      // The YM2612's timers and status on the Genesis bus.
      {"YM2612 timers", [](Machine& m) { m.genesis_bus.ym_status = 0x80; }},
      {"YM2612 timers", [](Machine& m) { m.genesis_bus.ym_timer_a_low = 4; }},
      {"YM2612 timers",
       [](Machine& m) {
         m.genesis_bus.ym_timer_b = 0x10;
         m.genesis_bus.ym_timer_b_period = 16128;
       }},
      {"YM2612 timers",
       [&](Machine& m) {
         m.genesis_bus.ym_timer_a_on = 1;
         m.genesis_bus.ym_timer_a_next = subclock_to_master(now) + 3600 * MASTER_CLOCK_HZ;
       }},
      {"YM2612 timers",
       [&](Machine& m) {
         m.genesis_bus.ym_timer_a_on = 1;
         m.genesis_bus.ym_timer_a_next = timer_a_latest + 1;
       }},
      {"YM2612 timers",
       [&](Machine& m) {
         m.genesis_bus.ym_timer_b_on = 1;
         m.genesis_bus.ym_timer_b = 0;
         m.genesis_bus.ym_timer_b_period = 256 * 16128;
         m.genesis_bus.ym_timer_b_next = subclock_to_master(now) + MASTER_CLOCK_HZ / 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    std::memcpy(static_cast<void*>(&copy), &machine, sizeof(Machine));
    c.change(copy);
    const char* problem = machine_section_problem(&copy);
    ASSERT_NE(problem, nullptr);
    EXPECT_STREQ(problem, c.problem);
  }

  // Clocks at the ends of what a frame's end can leave: a CPU at the
  // hardware's clock, the main CPU as far ahead as the longest VDP transfer's
  // stall puts it while the sub CPU or the Z80 holds the hardware back, held
  // CPUs as far behind, the sub CPU a long instruction ahead of the main CPU,
  // the Z80 at the next line's start, a YM2612 timer's longest period ahead.
  const struct Edge {
    const char* name;
    std::function<void(Machine&)> change;
  } edges[] = {
      {"YM2612 timer A a longest period after the main CPU's latest access",
       [&](Machine& m) {
         m.genesis_bus.ym_timer_a_on = 1;
         m.genesis_bus.ym_timer_a_next = timer_a_latest;
       }},
      {"main CPU at the hardware's clock", [&](Machine& m) { m.cd_machine.cpu_time[0] = now; }},
      {"sub CPU at the hardware's clock", [&](Machine& m) { m.cd_machine.cpu_time[1] = now; }},
      {"main CPU a long transfer ahead, the Z80 holding the hardware back",
       [&](Machine& m) {
         m.genesis_bus.z80_busreq = 0;
         m.z80.time = now;
         m.cd_machine.cpu_time[0] = now + SUBCLOCK_HZ / 4;
       }},
      {"main CPU a long transfer ahead, the sub CPU holding the hardware back",
       [&](Machine& m) {
         m.genesis_bus.z80_busreq = 1;
         m.cd_machine.cpu_time[1] = now;
         m.cd_machine.cpu_time[0] = now + SUBCLOCK_HZ / 4;
       }},
      {"sub CPU a long division ahead of the main CPU",
       [](Machine& m) { m.cd_machine.cpu_time[1] = m.cd_machine.cpu_time[0] + 170; }},
      {"sub CPU held a long transfer behind",
       [&](Machine& m) {
         m.cd_hardware.gate.main_control = 3;
         m.cd_machine.cpu_time[1] = now - SUBCLOCK_HZ / 4;
       }},
      {"Z80 held a long transfer behind",
       [&](Machine& m) {
         m.genesis_bus.z80_busreq = 1;
         m.z80.time = now - main_cpu_longest_step();
       }},
      {"Z80 held at its loop",
       [](Machine& m) {
         m.genesis_bus.z80_busreq = 1;
         m.z80.registers.pc = kZ80Loop;
       }},
      // Held by a bus request, it may be in the middle of a load: its RAM
      // says nothing of what it runs next.
      {"Z80 held by a bus request where no code lies",
       [](Machine& m) {
         m.genesis_bus.z80_busreq = 1;
         m.z80.registers.pc = 0x0100;
       }},
      {"Z80 with a reset due where no code lies",
       [](Machine& m) {
         m.genesis_bus.z80_busreq = 1;
         m.genesis_bus.z80_reset_pulse = 1;
         m.z80.registers.pc = 0x0100;
       }},
      {"Z80 at the next line's start",
       [](Machine& m) {
         m.genesis_bus.z80_busreq = 0;
         m.z80.time = genesis_line_start(m.line_counter);
       }},
      {"Z80 behind, with a reset due",
       [&](Machine& m) {
         m.genesis_bus.z80_reset_pulse = 1;
         m.genesis_bus.z80_busreq = 0;
         m.z80.registers.pc = 0;
         m.z80.time = now - SUBCLOCK_HZ / 4;
       }},
      {"hardware at the start of its line",
       [](Machine& m) {
         const uint64_t t = genesis_line_start(m.line_counter - 1);
         m.cd_machine.hardware_time = m.cd_hardware.cdd.cycles = m.cd_hardware.cdda.render_time =
             m.cd_hardware.gate.sub_time = t;
         m.cd_machine.cpu_time[0] = m.cd_machine.cpu_time[1] = m.z80.time = t;
       }},
      {"YM2612 timer B a longest period ahead",
       [&](Machine& m) {
         m.genesis_bus.ym_timer_b_on = 1;
         m.genesis_bus.ym_timer_b = 0;
         m.genesis_bus.ym_timer_b_period = 256 * 16128;
         m.genesis_bus.ym_timer_b_next = subclock_to_master(now) + 256 * 16128;
       }},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.name);
    std::memcpy(static_cast<void*>(&copy), &machine, sizeof(Machine));
    e.change(copy);
    EXPECT_EQ(machine_section_problem(&copy), nullptr);
  }
}

// Writes value at offset `at` of the image.
template <typename T>
void put_at(std::vector<uint8_t>* image, size_t at, T value) {
  std::memcpy(image->data() + at, &value, sizeof(T));
}
template <typename T>
T get_at(const std::vector<uint8_t>& image, size_t at) {
  T value;
  std::memcpy(&value, image.data() + at, sizeof(T));
  return value;
}

// The running workload with a disc in its drive (two tracks, leadout
// 40,000), spun up, in the middle of a long track skip outward.
class DiscInTheDrive : public RunningMachine {
 protected:
  CddDrive& drive() { return machine.cd_hardware.cdd; }
  void command(std::initializer_list<uint8_t> nibbles) {
    const auto n = cdtest::drive_packet(nibbles);
    for (int k = 0; k < 10; ++k) cdd_write_reg(&drive(), 0x42 + k, n[k]);
  }
  void skip_in_progress() {
    run_frames(5);
    DiscToc toc{};
    toc.track_count = 2;
    toc.entries[0] = {-150, 0, 20000, 1};
    toc.entries[1] = {20000, 20150, 40000, 0};
    toc.leadout = 40000;
    ASSERT_EQ(cdd_load_toc(&drive(), &toc), 1);
    cdd_write_reg(&drive(), 0x37, 4);  // drive clock on
    command({1});                      // stop: the next ticks read the table and pause
    run_frames(3);
    ASSERT_EQ(drive().status, CDD_PAUSED);
    command({10, 0, 0, 0, 0, 15, 15, 15});  // 4,095 tracks outward
    run_frames(3);
    ASSERT_EQ(drive().status, CDD_TRACK_SKIP);
    ASSERT_GT(drive().lba, 0);
  }
};

// A state whose machine could not go on as a game does (a drive position
// off the disc, a table of contents the drive would refuse, a CD audio
// output or a sound pipeline out of step with the machine, a recorded stop,
// a program counter no instruction can be at) is refused as damaged, with
// its CRC-32 made right, and the running machine stays exactly as it was; the
// state it was made from restores and runs on.
TEST_F(DiscInTheDrive, StatesThatWouldStopTheGameAreRefused) {
  skip_in_progress();
  const std::vector<uint8_t> valid = capture();
  run_frames(2);
  StateHeader h;
  std::memcpy(&h, valid.data(), sizeof(h));
  const size_t audio_at = kStateFixedBytes + h.section_size[3] + h.section_size[4];
  const auto hw = [](size_t field) { return kStateHeaderBytes + offsetof(Machine, cd_hardware) + field; };
  const auto cdd = [&](size_t field) { return hw(offsetof(CdHardware, cdd) + field); };
  const auto toc = [&](size_t field) { return cdd(offsetof(CddDrive, toc) + field); };
  const auto entry = [&](int i, size_t field) {
    return toc(offsetof(DiscToc, entries) + size_t(i) * sizeof(DiscTocEntry) + field);
  };
  const auto cdm = [](size_t field) { return kStateHeaderBytes + offsetof(Machine, cd_machine) + field; };
  const auto pipe = [&](size_t field) { return audio_at + field; };
  const int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
  const uint64_t drive_clock = get_at<uint64_t>(valid, cdd(offsetof(CddDrive, cycles)));
  const size_t main_pc = cdm(offsetof(CdMachine, main_context) + offsetof(CpuContext, pc));
  const size_t sub_pc = cdm(offsetof(CdMachine, sub_context) + offsetof(CpuContext, pc));
  const size_t z80_tstates =
      kStateHeaderBytes + offsetof(Machine, z80) + offsetof(Z80Context, registers) + offsetof(Z80Registers, t_states);
  const auto z80 = [](size_t field) {
    return kStateHeaderBytes + offsetof(Machine, z80) + offsetof(Z80Context, registers) + field;
  };
  const auto bus = [](size_t field) { return kStateHeaderBytes + offsetof(Machine, genesis_bus) + field; };
  const size_t hardware_clock = cdm(offsetof(CdMachine, hardware_time));
  const size_t main_clock = cdm(offsetof(CdMachine, cpu_time));
  const size_t sub_clock = main_clock + sizeof(uint64_t);
  const size_t z80_clock = kStateHeaderBytes + offsetof(Machine, z80) + offsetof(Z80Context, time);
  const auto shift = [](std::vector<uint8_t>* i, size_t at, int64_t by) {
    put_at<uint64_t>(i, at, get_at<uint64_t>(*i, at) + uint64_t(by));
  };
  // The Z80 runs (neither held in reset nor by a bus request), or is held
  // by a bus request.
  const auto z80_at = [&](std::vector<uint8_t>* i, uint16_t pc, uint8_t busreq = 0) {
    put_at<uint16_t>(i, z80(offsetof(Z80Registers, pc)), pc);
    put_at<uint8_t>(i, bus(offsetof(GenesisBus, z80_busreq)), busreq);
  };
  ASSERT_EQ(get_at<uint8_t>(valid, bus(offsetof(GenesisBus, z80_released))), 1);
  ASSERT_NE(get_at<uint8_t>(valid, bus(offsetof(GenesisBus, z80_ram) + kZ80Counter)), 0);
  // The FM and PSG remainders of a sample not yet rendered: those of the
  // end of the capture's frame.
  const size_t fm_at = kStateFixedBytes, psg_at = kStateFixedBytes + h.section_size[3];
  const size_t fm_residual = fm_at + 4 + get_at<uint32_t>(valid, fm_at);
  const uint64_t frame_end = get_at<uint64_t>(valid, kStateHeaderBytes + offsetof(Machine, frame_counter)) *
                             FRAME_MASTER_CLOCKS;
  ASSERT_EQ(get_at<uint32_t>(valid, fm_residual), frame_end % 1008);
  ASSERT_EQ(get_at<uint32_t>(valid, psg_at + 48), frame_end % 240);
  // Early in the run: half a second back is before 0.
  ASSERT_LT(get_at<uint64_t>(valid, kStateHeaderBytes + offsetof(Machine, z80) + offsetof(Z80Context, time)),
            SUBCLOCK_HZ / 2);
  const auto side = [](size_t field) { return kStateFixedBytes - kBusClockSectionBytes + field; };
  // The PCM channel of the CD audio spans holds a constant segment: the
  // workload's PCM is silent.
  const auto channel = [&](size_t field) {
    return pipe(offsetof(AudioPipeline, spans) + offsetof(CdAudioSpans, channels) + field);
  };
  const auto constant = [&](size_t field) { return channel(offsetof(SpanChannel, constant) + field); };
  ASSERT_GT(get_at<uint16_t>(valid, channel(offsetof(SpanChannel, constant_count))), 1);
  const uint16_t constant_first = get_at<uint16_t>(valid, channel(offsetof(SpanChannel, constant_first)));

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> change;
  };
  const Case cases[] = {
      // The table of contents and the positions on the disc.
      {"leadout at the 32-bit limit during the skip",
       [&](auto* i) {
         put_at<int32_t>(i, toc(offsetof(DiscToc, leadout)), kMax);
         put_at<int32_t>(i, entry(1, offsetof(DiscTocEntry, end)), kMax);
       }},
      {"first track from the 32-bit minimum",
       [&](auto* i) { put_at<int32_t>(i, entry(0, offsetof(DiscTocEntry, start)), kMin); }},
      {"leadout at the 32-bit minimum", [&](auto* i) { put_at<int32_t>(i, toc(offsetof(DiscToc, leadout)), kMin); }},
      {"track starts not ascending",
       [&](auto* i) {
         put_at<int32_t>(i, entry(1, offsetof(DiscTocEntry, start)), -100);
         put_at<int32_t>(i, entry(0, offsetof(DiscTocEntry, end)), -100);
       }},
      {"track beyond the leadout", [&](auto* i) { put_at<int32_t>(i, entry(1, offsetof(DiscTocEntry, end)), 40001); }},
      {"100 tracks", [&](auto* i) { put_at<uint32_t>(i, toc(offsetof(DiscToc, track_count)), 100); }},
      {"pickup beyond the leadout", [&](auto* i) { put_at<int32_t>(i, cdd(offsetof(CddDrive, lba)), 40001); }},
      {"pickup before the first track", [&](auto* i) { put_at<int32_t>(i, cdd(offsetof(CddDrive, lba)), -151); }},
      {"seek target at the 32-bit limit",
       [&](auto* i) { put_at<int32_t>(i, cdd(offsetof(CddDrive, seek_target)), kMax); }},
      {"skip start before the disc",
       [&](auto* i) { put_at<int32_t>(i, cdd(offsetof(CddDrive, skip_start_lba)), kMin); }},
      {"skip target beyond the leadout",
       [&](auto* i) { put_at<int32_t>(i, cdd(offsetof(CddDrive, skip_target)), 1 << 30); }},
      {"skip step out of its time",
       [&](auto* i) { put_at<uint64_t>(i, cdd(offsetof(CddDrive, skip_step_time)), drive_clock + 5000); }},
      {"drive state unknown", [&](auto* i) { put_at<uint8_t>(i, cdd(offsetof(CddDrive, status)), 7); }},
      {"tick in the past", [&](auto* i) { put_at<uint64_t>(i, cdd(offsetof(CddDrive, tick_count)), 1); }},
      {"answer an hour away",
       [&](auto* i) {
         put_at<uint64_t>(i, cdd(offsetof(CddDrive, answer_time)), drive_clock + 3600 * SUBCLOCK_HZ);
         put_at<uint8_t>(i, cdd(offsetof(CddDrive, command_pending)), 1);
       }},
      {"unsupported drive command", [&](auto* i) { put_at<uint8_t>(i, cdd(offsetof(CddDrive, unsupported_command)), 5); }},
      // The CD audio output and the sound pipeline.
      {"CD-DA render time an hour ahead",
       [&](auto* i) {
         put_at<uint64_t>(i, hw(offsetof(CdHardware, cdda) + offsetof(CddaOutput, render_time)),
                          drive_clock + 3600 * SUBCLOCK_HZ);
       }},
      {"CD-DA fader de-emphasis",
       [&](auto* i) { put_at<uint16_t>(i, hw(offsetof(CdHardware, cdda) + offsetof(CddaOutput, errors)), 4); }},
      {"CD-DA sticky error", [&](auto* i) { put_at<uint8_t>(i, hw(offsetof(CdHardware, cdda_error)), 4); }},
      {"frame counter one ahead",
       [&](auto* i) {
         const size_t at = kStateHeaderBytes + offsetof(Machine, frame_counter);
         put_at<uint64_t>(i, at, get_at<uint64_t>(*i, at) + 1);
       }},
      {"pipeline a frame ahead of the machine",
       [&](auto* i) {
         // Sound of one frame more, its counters and CD audio interval moved
         // on with it: a pipeline sound in itself, but not the machine's.
         // The record lies unaligned in the image: it is changed in a copy.
         auto copy = std::make_unique<AudioPipeline>();
         AudioPipeline& p = *copy;
         std::memcpy(static_cast<void*>(&p), i->data() + audio_at, sizeof(AudioPipeline));
         const uint64_t psg_before = p.stats.psg_samples;
         p.applied_time += FRAME_MASTER_CLOCKS;
         p.stats.psg_samples = p.applied_time / 240;
         p.stats.fm_samples = p.applied_time / 1008;
         p.psg_position = p.stats.psg_samples;
         p.held_start += p.stats.psg_samples - psg_before;
         const uint64_t scaled = (p.held_start + 1) * kPsgStepNumerator;
         p.spans.next_start = scaled / kPsgStepDenominator;
         p.spans.next_fraction = uint32_t(scaled % kPsgStepDenominator);
         std::memcpy(i->data() + audio_at, static_cast<const void*>(&p), sizeof(AudioPipeline));
       }},
      {"audio interval not following on",
       [&](auto* i) {
         const size_t at = pipe(offsetof(AudioPipeline, spans) + offsetof(CdAudioSpans, next_start));
         put_at<uint64_t>(i, at, get_at<uint64_t>(*i, at) + 1);
       }},
      {"audio interval left open",
       [&](auto* i) { put_at<uint8_t>(i, pipe(offsetof(AudioPipeline, spans) + offsetof(CdAudioSpans, interval_open)), 1); }},
      {"pipeline stopped",
       [&](auto* i) {
         put_at<uint32_t>(i, pipe(offsetof(AudioPipeline, stats) + offsetof(AudioPipelineStats, faults)), 2);
         put_at<uint32_t>(i, pipe(offsetof(AudioPipeline, stats) + offsetof(AudioPipelineStats, first_error)), 4);
       }},
      {"CD audio point after the drive's clock",
       [&](auto* i) {
         const size_t channel = offsetof(AudioPipeline, spans) + offsetof(CdAudioSpans, channels) + sizeof(SpanChannel);
         put_at<uint64_t>(i, pipe(channel + offsetof(SpanChannel, last_time)), drive_clock + 1000);
       }},
      // Recorded stops and program counters.
      {"run result", [&](auto* i) { put_at<uint32_t>(i, kStateHeaderBytes + offsetof(Machine, run_result), 3); }},
      {"main CPU fault",
       [&](auto* i) { put_at<uint8_t>(i, cdm(offsetof(CdMachine, main_context) + offsetof(CpuContext, fault)), 4); }},
      {"sub CPU fault",
       [&](auto* i) { put_at<uint8_t>(i, cdm(offsetof(CdMachine, sub_context) + offsetof(CpuContext, fault)), 3); }},
      {"Z80 stop",
       [&](auto* i) {
         put_at<uint32_t>(i, kStateHeaderBytes + offsetof(Machine, z80) + offsetof(Z80Context, stop_category), 1);
       }},
      {"main CPU beyond 24 bits",
       [&](auto* i) {
         put_at<uint32_t>(i, cdm(offsetof(CdMachine, main_context) + offsetof(CpuContext, pc)), 0x01FF0000);
       }},
      {"sub CPU at an odd address",
       [&](auto* i) {
         const size_t at = cdm(offsetof(CdMachine, sub_context) + offsetof(CpuContext, pc));
         put_at<uint32_t>(i, at, get_at<uint32_t>(*i, at) | 1);
       }},
      {"Z80 beyond its program",
       [&](auto* i) {
         put_at<uint16_t>(
             i, kStateHeaderBytes + offsetof(Machine, z80) + offsetof(Z80Context, registers) + offsetof(Z80Registers, pc),
             0x4000);
       }},
      // Program counters where the build has no code, and clocks the run
      // could not count on from.
      {"main CPU where no code lies", [&](auto* i) { put_at<uint32_t>(i, main_pc, 0x400000); }},
      {"sub CPU where no code lies", [&](auto* i) { put_at<uint32_t>(i, sub_pc, 0x07FFFE); }},
      {"Z80 T-states at the 64-bit limit", [&](auto* i) { put_at<uint64_t>(i, z80_tstates, ~0ull); }},
      // The Z80 where it would run into an instruction without a
      // translation: zeros (NOPs) from 0x0100 up to its counter, from 0x3F00
      // up to the end of its window.
      {"Z80 where no code lies", [&](auto* i) { z80_at(i, 0x0100); }},
      {"Z80 where no code lies in the mirror", [&](auto* i) { z80_at(i, 0x3F00); }},
      {"Z80 at its last address", [&](auto* i) { z80_at(i, 0x3FFF); }},
      {"Z80 a tenth of a second behind the frame's end",
       [&](auto* i) {
         z80_at(i, get_at<uint16_t>(*i, z80(offsetof(Z80Registers, pc))));
         const size_t at = kStateHeaderBytes + offsetof(Machine, z80) + offsetof(Z80Context, time);
         put_at<uint64_t>(i, at, get_at<uint64_t>(*i, at) - SUBCLOCK_HZ / 10);
       }},
      {"Z80 clock before 0 (it would never run again)",
       [&](auto* i) {
         const size_t at = kStateHeaderBytes + offsetof(Machine, z80) + offsetof(Z80Context, time);
         put_at<uint64_t>(i, at, get_at<uint64_t>(*i, at) - SUBCLOCK_HZ / 2);
       }},
      {"Z80 one Subclock behind the frame's end",
       [&](auto* i) {
         z80_at(i, get_at<uint16_t>(*i, z80(offsetof(Z80Registers, pc))));
         const size_t at = kStateHeaderBytes + offsetof(Machine, z80) + offsetof(Z80Context, time);
         uint64_t t = get_at<uint64_t>(*i, at);
         while (subclock_to_master(t) >= frame_end) --t;
         put_at<uint64_t>(i, at, t);
       }},
      // The scheduler's clocks early in the run, where half a second back is
      // before 0: a main CPU behind the hardware (it would write the sound
      // chips at times already rendered), a hardware clock off its line (its
      // next catch-up would run the lines of frames to come, or CD audio
      // before what the pipeline took), a held CPU's clock that would hold
      // it for ever, a main CPU ahead while nothing holds the hardware back.
      {"main CPU clock half a second back", [&](auto* i) { shift(i, main_clock, -int64_t(SUBCLOCK_HZ / 2)); }},
      {"main CPU clock a Subclock behind the hardware",
       [&](auto* i) { put_at<uint64_t>(i, main_clock, get_at<uint64_t>(*i, hardware_clock) - 1); }},
      {"hardware clock a tenth of a second on", [&](auto* i) { shift(i, hardware_clock, SUBCLOCK_HZ / 10); }},
      {"hardware clock a tenth of a second back", [&](auto* i) { shift(i, hardware_clock, -int64_t(SUBCLOCK_HZ / 10)); }},
      {"hardware, drive, CD audio and gate array clocks a line on",
       [&](auto* i) {
         for (const size_t at : {hardware_clock, cdd(offsetof(CddDrive, cycles)),
                                 hw(offsetof(CdHardware, cdda) + offsetof(CddaOutput, render_time)),
                                 hw(offsetof(CdHardware, gate) + offsetof(GateArray, sub_time))})
           shift(i, at, 800);
       }},
      {"drive and CD audio clocks a Subclock on",
       [&](auto* i) {
         shift(i, cdd(offsetof(CddDrive, cycles)), 1);
         shift(i, hw(offsetof(CdHardware, cdda) + offsetof(CddaOutput, render_time)), 1);
       }},
      {"sub CPU clock half a second back", [&](auto* i) { shift(i, sub_clock, -int64_t(SUBCLOCK_HZ / 2)); }},
      {"sub CPU held by a bus request, its clock a second on",
       [&](auto* i) {
         put_at<uint8_t>(i, hw(offsetof(CdHardware, gate) + offsetof(GateArray, main_control)), 3);
         shift(i, sub_clock, SUBCLOCK_HZ);
       }},
      {"Z80 held by a bus request, its clock half a second back",
       [&](auto* i) {
         put_at<uint8_t>(i, bus(offsetof(GenesisBus, z80_busreq)), 1);
         shift(i, z80_clock, -int64_t(SUBCLOCK_HZ / 2));
       }},
      {"main CPU a tenth of a second on, the sub CPU and the Z80 held",
       [&](auto* i) {
         put_at<uint8_t>(i, hw(offsetof(CdHardware, gate) + offsetof(GateArray, main_control)), 3);
         put_at<uint8_t>(i, bus(offsetof(GenesisBus, z80_busreq)), 1);
         shift(i, main_clock, SUBCLOCK_HZ / 10);
       }},
      {"Z80 interrupt mode 3", [&](auto* i) { put_at<uint8_t>(i, z80(offsetof(Z80Registers, interrupt_mode)), 3); }},
      {"Z80 held in reset away from 0",
       [&](auto* i) {
         put_at<uint8_t>(i, bus(offsetof(GenesisBus, z80_released)), 0);
         put_at<uint16_t>(i, z80(offsetof(Z80Registers, pc)), 0x0012);
       }},
      // Sound: FM and PSG remainders that are not those of the frame's end
      // (the FM frame would be a sample short or long), the YM2612's busy
      // bit, a timer that would not run out for an hour.
      {"FM remainder 0", [&](auto* i) { put_at<uint32_t>(i, fm_residual, 0); }},
      {"FM remainder 1", [&](auto* i) { put_at<uint32_t>(i, fm_residual, 1); }},
      {"FM remainder 0x7F", [&](auto* i) { put_at<uint32_t>(i, fm_residual, 0x7F); }},
      {"FM remainder 0x80", [&](auto* i) { put_at<uint32_t>(i, fm_residual, 0x80); }},
      {"FM remainder 719", [&](auto* i) { put_at<uint32_t>(i, fm_residual, 719); }},
      {"FM remainder 1007", [&](auto* i) { put_at<uint32_t>(i, fm_residual, 1007); }},
      {"FM remainder one on", [&](auto* i) { put_at<uint32_t>(i, fm_residual, frame_end % 1008 + 1); }},
      {"PSG remainder 0x80", [&](auto* i) { put_at<uint32_t>(i, psg_at + 48, 0x80); }},
      {"PSG remainder of the other frame", [&](auto* i) { put_at<uint32_t>(i, psg_at + 48, 120 - frame_end % 240); }},
      {"PSG noise register 0", [&](auto* i) { put_at<uint16_t>(i, psg_at + 32, 0); }},
      {"YM2612 busy", [&](auto* i) { put_at<uint8_t>(i, bus(offsetof(GenesisBus, ym_status)), 0x80); }},
      {"YM2612 timer A an hour away",
       [&](auto* i) {
         put_at<uint8_t>(i, bus(offsetof(GenesisBus, ym_timer_a_on)), 1);
         put_at<uint64_t>(i, bus(offsetof(GenesisBus, ym_timer_a_next)), frame_end + 3600 * MASTER_CLOCK_HZ);
       }},
      {"fast-read tick before the drive's clock",
       [&](auto* i) { put_at<uint64_t>(i, side(offsetof(StateSideValues, fast_tick_time)), drive_clock); }},
      {"fast-read tick beyond the next drive tick",
       [&](auto* i) {
         put_at<uint64_t>(i, side(offsetof(StateSideValues, fast_tick_time)), drive_clock + SUBCLOCK_HZ / 75 + 1);
       }},
      {"CD audio constant segment from the 64-bit limit",
       [&](auto* i) { put_at<uint64_t>(i, constant(offsetof(SpanConstant, start)), ~0ull); }},
      {"CD audio constant segment a step of all ones",
       [&](auto* i) { put_at<uint32_t>(i, constant(offsetof(SpanConstant, step)), ~0u); }},
      {"CD audio constant segment outside its ring",
       [&](auto* i) { put_at<uint16_t>(i, channel(offsetof(SpanChannel, constant_first)), constant_first + 1); }},
      {"CD audio ring newest point not the last accepted",
       [&](auto* i) {
         const size_t at = channel(offsetof(SpanChannel, last_time));
         put_at<uint64_t>(i, at, get_at<uint64_t>(*i, at) - 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = valid;
    c.change(&image);
    fix_crc(&image);
    const MachineSnapshot before = snapshot();
    EXPECT_EQ(restore(image), STATE_DAMAGED);
    EXPECT_TRUE(snapshot() == before);
  }

  // The sub CPU's program counter does not matter while the sub CPU is held
  // in reset or by a bus request: it starts again from its vectors.
  for (const uint8_t control : {0, 2, 3}) {
    SCOPED_TRACE(int(control));
    std::vector<uint8_t> image = valid;
    put_at<uint32_t>(&image, sub_pc, 0x07FFFE);
    put_at<uint8_t>(&image, hw(offsetof(CdHardware, gate) + offsetof(GateArray, main_control)), control);
    fix_crc(&image);
    EXPECT_EQ(restore(image), STATE_OK);
  }

  // The Z80's program counter does not matter while a reset is due: it
  // starts again at 0. The look ahead lets a Z80 that reaches its chips or
  // its bank run on, at the start of its program as in the middle of its
  // loop, running or held by a bus request.
  struct Z80Start {
    uint8_t busreq, pulse;
    uint16_t pc;
  };
  for (const Z80Start& z : {Z80Start{1, 1, 0x0100}, {0, 1, 0x0100}, {0, 0, 0x0000}, {0, 0, kZ80Loop},
                            {0, 0, kZ80Wait}, {1, 0, kZ80Loop}, {1, 0, kZ80Wait}}) {
    SCOPED_TRACE(z.pc);
    std::vector<uint8_t> image = valid;
    put_at<uint16_t>(&image, z80(offsetof(Z80Registers, pc)), z.pc);
    put_at<uint8_t>(&image, bus(offsetof(GenesisBus, z80_busreq)), z.busreq);
    put_at<uint8_t>(&image, bus(offsetof(GenesisBus, z80_reset_pulse)), z.pulse);
    fix_crc(&image);
    ASSERT_EQ(restore(image), STATE_OK);
    run_frames(10);
    EXPECT_EQ(machine.run_result, 0u);
  }

  // Held by a bus request, the Z80's RAM is not looked at: the main CPU may
  // be loading a new program into it, which it resets the Z80 into once the
  // copy is complete. So a state whose held Z80 was moved where no code lies
  // restores, and the game stops only once the main CPU gives the bus back
  // (its next bus round trip) and the Z80 runs from there.
  for (const uint16_t pc : {0x0100, 0x0066, 0x1000, 0x3FFF}) {
    SCOPED_TRACE(pc);
    std::vector<uint8_t> image = valid;
    z80_at(&image, pc, 1);
    fix_crc(&image);
    ASSERT_EQ(restore(image), STATE_OK);
    bool released = false;
    for (int f = 0; f < 300 && machine.run_result == 0; ++f) {
      if (!released) ASSERT_EQ(machine.z80.registers.pc, pc) << "frame " << f << ": held";
      run_frame(&machine);
      released = released || !machine.genesis_bus.z80_busreq;
    }
    EXPECT_TRUE(released);
    EXPECT_NE(machine.run_result, 0u);
    EXPECT_NE(machine.z80.stop_category, 0u);
  }

  // A main CPU as far ahead as a long VDP transfer's stall puts it, while
  // the running Z80 holds the hardware back, goes on.
  {
    std::vector<uint8_t> image = valid;
    z80_at(&image, get_at<uint16_t>(valid, z80(offsetof(Z80Registers, pc))));
    put_at<uint64_t>(&image, z80_clock, get_at<uint64_t>(valid, hardware_clock));
    shift(&image, main_clock, SUBCLOCK_HZ / 4);
    fix_crc(&image);
    ASSERT_EQ(restore(image), STATE_OK);
    run_frames(20);
  }

  // The state itself restores, mid-skip, and the skip goes on to its end.
  ASSERT_EQ(restore(valid), STATE_OK);
  EXPECT_EQ(drive().status, CDD_TRACK_SKIP);
  run_frames(30);
  EXPECT_EQ(drive().status, CDD_PAUSED);
  EXPECT_EQ(drive().lba, 39999);
}

TEST_F(SaveState, RestoringTheSameImageTwiceGivesTheSameState) {
  run_frames(10);
  const std::vector<uint8_t> image = capture();
  run_frames(5);
  ASSERT_EQ(restore(image), STATE_OK);
  run_frames(5);
  const std::vector<uint8_t> first = capture();
  ASSERT_EQ(restore(image), STATE_OK);
  run_frames(5);
  EXPECT_TRUE(capture() == first);
}

}  // namespace
