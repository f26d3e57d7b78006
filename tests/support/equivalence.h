// Equivalence of the scheduler's shortcuts: a program runs N frames step by
// step (set_deferred_catch_up(false): every shortcut off, the reference)
// and again with them on, wired as a headless run wires it (the sound
// pipeline connected, its output captured), and the two runs must agree in
// every frame's digests, in both 68000 records and the Z80's registers and
// time after every frame, in every sound-chip write (time, kind, value, in
// order) and in a save state taken at the end, byte for byte. A difference
// is named by its first frame and the digest or field.
//
//   equivalence::Program p{"name", frames, create, before_frame};
//   equivalence::expect_equivalent(p);
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/machine.h"
#include "segacd/cdd.h"
#include "services/frame_digests.h"
#include "services/save_state.h"
#include "sound/audio_output.h"
#include "sound/audio_pipeline.h"
#include "host/sound_link.h"
#include "tests/support/temp_dir.h"

namespace equivalence {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// `normal` frames, or `sanitized` in the sanitizer build (several times
// slower): enough there to reach the program's interesting part.
constexpr uint32_t frames(uint32_t normal, uint32_t sanitized) { return kSanitized ? sanitized : normal; }

struct Program {
  const char* name = "";
  uint32_t frames = 0;
  // Creates the machine and sets it up (disc, services); false on failure.
  std::function<bool(Machine*)> create;
  // Before frame `frame` (0 first): pads and the like. May be empty.
  std::function<void(Machine*, uint32_t frame)> before_frame;
  // After the last frame, before the machine goes: checks that the frames
  // covered what the program is there for. May be empty.
  std::function<void(const Machine&)> check;
  // After the machine is destroyed: what create opened. May be empty.
  std::function<void()> release;
};

struct ChipWrite {
  uint32_t frame;
  uint64_t time;
  uint8_t kind;
  uint8_t value;
  bool operator==(const ChipWrite&) const = default;
};

constexpr size_t kCpuBytes = offsetof(CpuContext, bus);
constexpr size_t kZ80Bytes = offsetof(Z80Context, cd_machine);

// What a run leaves after each frame, and at its end.
struct Run {
  uint32_t frames = 0;  // frames run to the end
  RunResult stop = RUN_OK;
  std::string setup_failure;
  std::vector<FrameDigests> digests;
  std::vector<uint8_t> cpus;  // per frame: main, sub (kCpuBytes each), Z80 (kZ80Bytes)
  std::vector<ChipWrite> writes;
  std::vector<uint8_t> state;
};

constexpr size_t kCpuRecordBytes = 2 * kCpuBytes + kZ80Bytes;

struct Field {
  const char* name;
  size_t offset;
  size_t size;
};

#define SARVO_EQ_FIELD(type, field) Field{#field, offsetof(type, field), sizeof(type::field)}

inline const std::vector<Field>& cpu_fields() {
  static const std::vector<Field> f = {
      SARVO_EQ_FIELD(CpuContext, d),           SARVO_EQ_FIELD(CpuContext, a),
      SARVO_EQ_FIELD(CpuContext, sr),          SARVO_EQ_FIELD(CpuContext, pc),
      SARVO_EQ_FIELD(CpuContext, usp),         SARVO_EQ_FIELD(CpuContext, ssp),
      SARVO_EQ_FIELD(CpuContext, cycles),      SARVO_EQ_FIELD(CpuContext, instructions),
      SARVO_EQ_FIELD(CpuContext, instruction_address), SARVO_EQ_FIELD(CpuContext, fault_address),
      SARVO_EQ_FIELD(CpuContext, opcode),      SARVO_EQ_FIELD(CpuContext, stopped),
      SARVO_EQ_FIELD(CpuContext, irq_pins),    SARVO_EQ_FIELD(CpuContext, fault),
      SARVO_EQ_FIELD(CpuContext, exception_vector)};
  return f;
}

inline const std::vector<Field>& z80_fields() {
  static const std::vector<Field> f = {
      SARVO_EQ_FIELD(Z80Registers, a),    SARVO_EQ_FIELD(Z80Registers, f),
      SARVO_EQ_FIELD(Z80Registers, b),    SARVO_EQ_FIELD(Z80Registers, c),
      SARVO_EQ_FIELD(Z80Registers, d),    SARVO_EQ_FIELD(Z80Registers, e),
      SARVO_EQ_FIELD(Z80Registers, h),    SARVO_EQ_FIELD(Z80Registers, l),
      SARVO_EQ_FIELD(Z80Registers, a_),   SARVO_EQ_FIELD(Z80Registers, f_),
      SARVO_EQ_FIELD(Z80Registers, b_),   SARVO_EQ_FIELD(Z80Registers, c_),
      SARVO_EQ_FIELD(Z80Registers, d_),   SARVO_EQ_FIELD(Z80Registers, e_),
      SARVO_EQ_FIELD(Z80Registers, h_),   SARVO_EQ_FIELD(Z80Registers, l_),
      SARVO_EQ_FIELD(Z80Registers, ix),   SARVO_EQ_FIELD(Z80Registers, iy),
      SARVO_EQ_FIELD(Z80Registers, sp),   SARVO_EQ_FIELD(Z80Registers, pc),
      SARVO_EQ_FIELD(Z80Registers, wz),   SARVO_EQ_FIELD(Z80Registers, i),
      SARVO_EQ_FIELD(Z80Registers, r),    SARVO_EQ_FIELD(Z80Registers, iff1),
      SARVO_EQ_FIELD(Z80Registers, iff2), SARVO_EQ_FIELD(Z80Registers, interrupt_mode),
      SARVO_EQ_FIELD(Z80Registers, halted), SARVO_EQ_FIELD(Z80Registers, ei_delay),
      SARVO_EQ_FIELD(Z80Registers, reserved), SARVO_EQ_FIELD(Z80Registers, t_states),
      SARVO_EQ_FIELD(Z80Context, time),   SARVO_EQ_FIELD(Z80Context, remainder),
      SARVO_EQ_FIELD(Z80Context, instructions), SARVO_EQ_FIELD(Z80Context, stalled),
      SARVO_EQ_FIELD(Z80Context, stop_category), SARVO_EQ_FIELD(Z80Context, stop_code),
      SARVO_EQ_FIELD(Z80Context, miss_address), SARVO_EQ_FIELD(Z80Context, irq_pending),
      SARVO_EQ_FIELD(Z80Context, in_step)};
  return f;
}

// The records of the Machine and, one level down, of its CD side and
// scheduler, for naming a byte of a save state's machine section.
inline const std::vector<Field>& machine_fields() {
  static const std::vector<Field> f = [] {
    std::vector<Field> v = {
        SARVO_EQ_FIELD(CdHardware, pcm),        SARVO_EQ_FIELD(CdHardware, cdd),
        SARVO_EQ_FIELD(CdHardware, cdda),       SARVO_EQ_FIELD(CdHardware, cdc),
        SARVO_EQ_FIELD(CdHardware, stamp),      SARVO_EQ_FIELD(CdHardware, transfer),
        SARVO_EQ_FIELD(CdHardware, cdc_destination), SARVO_EQ_FIELD(CdHardware, dma_address),
        SARVO_EQ_FIELD(CdHardware, sector_fault), SARVO_EQ_FIELD(CdHardware, cdda_error),
        SARVO_EQ_FIELD(CdHardware, sector_fault_lba), SARVO_EQ_FIELD(CdHardware, sectors_read),
        SARVO_EQ_FIELD(CdHardware, audio_sectors), SARVO_EQ_FIELD(CdHardware, firmware),
        SARVO_EQ_FIELD(CdHardware, prg_ram),    SARVO_EQ_FIELD(CdHardware, word_ram),
        SARVO_EQ_FIELD(CdHardware, backup_ram), SARVO_EQ_FIELD(CdHardware, gate)};
    for (Field& x : v) x.offset += offsetof(Machine, cd_hardware);
    const std::vector<Field> cd = {
        SARVO_EQ_FIELD(CdMachine, main_context), SARVO_EQ_FIELD(CdMachine, sub_context),
        SARVO_EQ_FIELD(CdMachine, native_steps), SARVO_EQ_FIELD(CdMachine, irq_accepted),
        SARVO_EQ_FIELD(CdMachine, irq_entry_pc), SARVO_EQ_FIELD(CdMachine, irq_target_pc),
        SARVO_EQ_FIELD(CdMachine, irq_vector),   SARVO_EQ_FIELD(CdMachine, irq_level),
        SARVO_EQ_FIELD(CdMachine, cpu_time),     SARVO_EQ_FIELD(CdMachine, hardware_time),
        SARVO_EQ_FIELD(CdMachine, main_remainder), SARVO_EQ_FIELD(CdMachine, waits),
        SARVO_EQ_FIELD(CdMachine, reset_generation_seen), SARVO_EQ_FIELD(CdMachine, wait_address),
        SARVO_EQ_FIELD(CdMachine, step_limit),   SARVO_EQ_FIELD(CdMachine, main_irq_level),
        SARVO_EQ_FIELD(CdMachine, last_cpu),     SARVO_EQ_FIELD(CdMachine, wait_cpu),
        SARVO_EQ_FIELD(CdMachine, last_result),  SARVO_EQ_FIELD(CdMachine, wait_result),
        SARVO_EQ_FIELD(CdMachine, busy),         SARVO_EQ_FIELD(CdMachine, sub_started),
        SARVO_EQ_FIELD(CdMachine, sub_running),  SARVO_EQ_FIELD(CdMachine, z80_access),
        SARVO_EQ_FIELD(CdMachine, stop_request), SARVO_EQ_FIELD(CdMachine, cdd_log),
        SARVO_EQ_FIELD(CdMachine, cdd_log_count), SARVO_EQ_FIELD(CdMachine, lookup),
        SARVO_EQ_FIELD(CdMachine, lease_generation), SARVO_EQ_FIELD(CdMachine, retired_lease_reuses),
        SARVO_EQ_FIELD(CdMachine, owned_data_regions), SARVO_EQ_FIELD(CdMachine, reserved),
        SARVO_EQ_FIELD(CdMachine, deadline_cache), SARVO_EQ_FIELD(CdMachine, deadline_cached),
        SARVO_EQ_FIELD(CdMachine, sync_skip)};
    for (Field x : cd) {
      x.offset += offsetof(Machine, cd_machine);
      v.push_back(x);
    }
    const std::vector<Field> top = {
        SARVO_EQ_FIELD(Machine, z80),           SARVO_EQ_FIELD(Machine, genesis_bus),
        SARVO_EQ_FIELD(Machine, vdp),           SARVO_EQ_FIELD(Machine, line_counter),
        SARVO_EQ_FIELD(Machine, frame_counter), SARVO_EQ_FIELD(Machine, genesis_time),
        SARVO_EQ_FIELD(Machine, pixels),        SARVO_EQ_FIELD(Machine, picture_width),
        SARVO_EQ_FIELD(Machine, picture_height), SARVO_EQ_FIELD(Machine, hint_pending),
        SARVO_EQ_FIELD(Machine, vint_pending),  SARVO_EQ_FIELD(Machine, run_result),
        SARVO_EQ_FIELD(Machine, lease_armed)};
    v.insert(v.end(), top.begin(), top.end());
    return v;
  }();
  return f;
}

#undef SARVO_EQ_FIELD

// "name + offset within it", or "+offset" when no field holds the byte.
inline std::string field_at(const std::vector<Field>& fields, size_t offset) {
  for (const Field& f : fields) {
    if (offset < f.offset || offset >= f.offset + f.size) continue;
    return std::string(f.name) + " + " + std::to_string(offset - f.offset);
  }
  return "+" + std::to_string(offset);
}

inline size_t first_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

namespace detail {

inline Machine machine;  // one address for both runs

struct Recorder {
  Run* run;
  void* pipeline;
  uint32_t frame;
};

inline void record_write(void* user, uint64_t time, uint8_t kind, uint8_t value) {
  Recorder* r = static_cast<Recorder*>(user);
  r->run->writes.push_back({r->frame, time, kind, value});
  queue_sound_write(r->pipeline, time, kind, value);
}

inline void append(std::vector<uint8_t>* out, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  out->insert(out->end(), b, b + n);
}

}  // namespace detail

// Runs the program with the shortcuts on or off; the machine is destroyed
// and the shortcuts switched on again at the end.
inline Run run(const Program& p, bool shortcuts) {
  Run out;
  Machine* m = &detail::machine;
  set_deferred_catch_up(shortcuts);
  TestTempDir folder("equivalence");
  AudioPipeline* pipeline = create_audio_pipeline(0);
  if (!pipeline) {
    out.setup_failure = "no sound pipeline";
  } else if (!p.create(m)) {
    out.setup_failure = "the machine could not be created";
    machine_destroy(m);  // when created before a later step failed
    if (p.release) p.release();
  } else {
    detail::Recorder recorder{&out, pipeline, 0};
    host_audio_connect(pipeline, m);
    m->chip_write = detail::record_write;
    m->chip_write_user = &recorder;
    set_state_audio_pipeline(pipeline);
    if (wav_capture_start(folder.file("out.wav").c_str()) != 0) out.setup_failure = "no WAV capture";
    arm_audio_digest();
    machine_arm_code_lease(m, 1);
    for (uint32_t f = 0; f < p.frames && out.setup_failure.empty(); ++f) {
      recorder.frame = f;
      if (p.before_frame) p.before_frame(m, f);
      out.stop = run_frame(m);
      if (out.stop != RUN_OK) break;
      if (audio_pipeline_end_frame(pipeline, m->frame_counter * FRAME_MASTER_CLOCKS, uint32_t(m->frame_counter), 0) !=
          0) {
        out.setup_failure = "the sound pipeline stopped at frame " + std::to_string(f);
        break;
      }
      FrameDigests d;
      compute_frame_digests(m, &d);
      out.digests.push_back(d);
      detail::append(&out.cpus, &m->cd_machine.main_context, kCpuBytes);
      detail::append(&out.cpus, &m->cd_machine.sub_context, kCpuBytes);
      detail::append(&out.cpus, &m->z80, kZ80Bytes);
      out.frames = f + 1;
    }
    if (out.setup_failure.empty() && out.stop == RUN_OK) {
      if (p.check) p.check(*m);
      uint8_t* image = nullptr;
      uint64_t size = 0;
      if (capture_state(m, &image, &size) == STATE_OK) out.state.assign(image, image + size);
      std::free(image);
    }
    wav_capture_stop();
    audio_set_frame_tap(nullptr);
    set_state_audio_pipeline(nullptr);
    m->chip_write = nullptr;
    m->chip_write_user = nullptr;
    machine_destroy(m);
    if (p.release) p.release();
  }
  if (pipeline) destroy_audio_pipeline(pipeline);
  set_deferred_catch_up(true);
  return out;
}

// The first difference of `other` from `reference`, or an empty text.
inline std::string compare(const Run& reference, const Run& other) {
  // The first sound-chip write that differs, and its frame.
  std::string write;
  uint32_t write_frame = ~0u;
  const size_t writes = reference.writes.size() < other.writes.size() ? reference.writes.size() : other.writes.size();
  for (size_t i = 0; i < writes && write.empty(); ++i) {
    const ChipWrite& a = reference.writes[i];
    const ChipWrite& b = other.writes[i];
    if (a == b) continue;
    write_frame = a.frame < b.frame ? a.frame : b.frame;
    write = "sound-chip write " + std::to_string(i) + " (time " + std::to_string(a.time) + " kind " +
            std::to_string(a.kind) + " value " + std::to_string(a.value) + " against time " + std::to_string(b.time) +
            " kind " + std::to_string(b.kind) + " value " + std::to_string(b.value) + ")";
  }
  if (write.empty() && reference.writes.size() != other.writes.size()) {
    const Run& longer = reference.writes.size() > other.writes.size() ? reference : other;
    write_frame = longer.writes[writes].frame;
    write = "sound-chip writes: " + std::to_string(reference.writes.size()) + " against " +
            std::to_string(other.writes.size());
  }
  const uint32_t frames = reference.frames < other.frames ? reference.frames : other.frames;
  for (uint32_t f = 0; f < frames; ++f) {
    std::string where;
    for (uint32_t i = 0; i < kDigestCount; ++i)
      if (reference.digests[f].digest[i] != other.digests[f].digest[i])
        where += std::string(where.empty() ? "" : ", ") + digest_name(i);
    const uint8_t* a = &reference.cpus[f * kCpuRecordBytes];
    const uint8_t* b = &other.cpus[f * kCpuRecordBytes];
    const char* const names[3] = {"main CPU", "sub CPU", "Z80"};
    const size_t starts[3] = {0, kCpuBytes, 2 * kCpuBytes};
    const size_t sizes[3] = {kCpuBytes, kCpuBytes, kZ80Bytes};
    for (int c = 0; c < 3; ++c) {
      const size_t i = first_difference(a + starts[c], b + starts[c], sizes[c]);
      if (i < sizes[c])
        where += std::string(where.empty() ? "" : ", ") + names[c] + " " +
                 field_at(c < 2 ? cpu_fields() : z80_fields(), i);
    }
    if (write_frame == f) where += std::string(where.empty() ? "" : ", ") + write;
    if (!where.empty()) return "frame " + std::to_string(f) + ": " + where;
  }
  if (!write.empty()) return "frame " + std::to_string(write_frame) + ": " + write;
  if (reference.frames != other.frames || reference.stop != other.stop)
    return "frames run: " + std::to_string(reference.frames) + " (" + run_result_name(reference.stop) + ") against " +
           std::to_string(other.frames) + " (" + run_result_name(other.stop) + ")";
  if (reference.state.size() != other.state.size())
    return "save state size: " + std::to_string(reference.state.size()) + " against " +
           std::to_string(other.state.size());
  const size_t i = first_difference(reference.state.data(), other.state.data(), reference.state.size());
  if (i == reference.state.size()) return "";
  StateHeader h;
  std::memcpy(&h, reference.state.data(), sizeof(h));
  if (i < kStateHeaderBytes) return "save state header + " + std::to_string(i);
  size_t at = kStateHeaderBytes;
  for (uint32_t s = 0; s < kStateSections; ++s) {
    if (i < at + h.section_size[s]) {
      const size_t offset = i - at;
      if (s == 0) return "save state: machine " + field_at(machine_fields(), offset);
      static const char* const kSections[] = {"machine", "work RAM", "bus clock", "FM", "PSG", "sound pipeline"};
      return std::string("save state: ") + kSections[s] + " + " + std::to_string(offset);
    }
    at += h.section_size[s];
  }
  return "save state + " + std::to_string(i);
}

// Runs the program both ways and expects the same results; returns the two
// runs for checks of what the program did.
inline std::pair<Run, Run> expect_equivalent(const Program& p) {
  Run reference = run(p, false);
  Run shortcuts = run(p, true);
  EXPECT_EQ(reference.setup_failure, "") << p.name;
  EXPECT_EQ(shortcuts.setup_failure, "") << p.name;
  EXPECT_EQ(reference.stop, RUN_OK) << p.name << ": step by step, stopped after " << reference.frames << " frames";
  EXPECT_EQ(reference.frames, p.frames) << p.name;
  EXPECT_FALSE(reference.state.empty()) << p.name << ": no save state";
  EXPECT_EQ(compare(reference, shortcuts), "") << p.name << ": the run with the shortcuts differs";
  return {std::move(reference), std::move(shortcuts)};
}

}  // namespace equivalence
