// Equivalence of the scheduler's shortcuts: a program runs N frames step by
// step (set_deferred_catch_up(false): every shortcut off, the reference)
// and again with them on, wired as a headless run wires it (the sound
// pipeline connected, its output captured), and the two runs must agree in
// every frame's digests, in both 68000 records and the Z80's registers and
// time after every frame, in every sound-chip write (time, kind, value, in
// order) and in a save state taken at the end, byte for byte. A difference
// is named by its first frame and the digest or field. The run with the
// shortcuts must show that it went through the shortcuts the program is
// there for (their counts, ShortcutCounts, above zero) and that they took
// work off the steps (more than one pass or step in one go, on the whole);
// its progress is counted in frames and in those counts, never in host time
// (how fast the shortcuts are is the benchmarks' business). A frame that never
// ends (a shortcut that stalls) ends the process once the run is past a
// limit that only a hang reaches, on a loaded machine too.
//
//   equivalence::Program p{"name", frames, create, before_frame};
//   p.exercises = {equivalence::Shortcut::kSubIdle, ...};
//   equivalence::expect_equivalent(p);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/machine.h"
#include "runtime/shortcut_counts.h"
#include "segacd/cdd.h"
#include "services/frame_digests.h"
#include "services/save_state.h"
#include "sound/audio_output.h"
#include "sound/audio_pipeline.h"
#include "host/sound_link.h"
#include "tests/support/sanitized.h"
#include "tests/support/temp_dir.h"

namespace equivalence {

// `normal` frames, or `sanitized` in the sanitizer build (several times
// slower): enough there to reach the program's interesting part.
constexpr uint32_t frames(uint32_t normal, uint32_t sanitized) { return kSanitized ? sanitized : normal; }

// What each shortcut counted (ShortcutCounts), by name.
enum class Shortcut {
  kMainIdle,             // the main CPU's idle loops skipped
  kSubIdle,              // the sub CPU's
  kSubIdleOnCommWords,   // the sub CPU's, on loops that read the communication words
  kMainIdleInterrupt,    // the main CPU's (never met: its interrupts come with a line, which
                         // already ends the pass as one that does not repeat)
  kSubIdleInterrupt,     // the sub CPU's
  kDeferredCatchUp,      // steps run with the hardware behind, then brought up in one go
  kCddaDryLimit,         // a deferral ended where CD audio would run dry
  kDecoderIrqLimit,      // a deferral ended where the decoder's interrupt request drops
  kCddaRefusal,          // no deferral with too little CD audio left
  kZ80Stretch,           // the Z80 ran a stretch ahead of the 68000 side
  kZ80DroppedPass,       // a pass run ahead taken back
  kZ80GoBack,            // the Z80 went back to a synchronisation inside a stretch
  kZ80Idle,              // the Z80's idle loops skipped
  kZ80IdlePending,       // the Z80's, with an interrupt pending (and not taken)
  kZ80LineCrossing,      // a stretch ended by the step across the line (its interrupt)
  kZ80TimerLimit,        // a Z80 idle skip cut short by the YM2612 timer
  kZ80TimerBLimit,       // by the YM2612's timer B
};

struct ShortcutCount {
  Shortcut shortcut;
  const char* name;
  uint64_t (*get)(const ShortcutCounts&);
};

inline const std::vector<ShortcutCount>& shortcut_counts_table() {
  using C = const ShortcutCounts&;
  static const std::vector<ShortcutCount> t = {
      {Shortcut::kMainIdle, "main CPU idle skips", [](C c) { return c.idle_skips[0]; }},
      {Shortcut::kSubIdle, "sub CPU idle skips", [](C c) { return c.idle_skips[1]; }},
      {Shortcut::kSubIdleOnCommWords, "sub CPU idle skips on the communication words",
       [](C c) { return c.sub_comm_idle_skips; }},
      {Shortcut::kMainIdleInterrupt, "main CPU idle heads with an interrupt due", [](C c) { return c.idle_interrupts[0]; }},
      {Shortcut::kSubIdleInterrupt, "sub CPU idle heads with an interrupt due", [](C c) { return c.idle_interrupts[1]; }},
      {Shortcut::kDeferredCatchUp, "deferred catch-ups", [](C c) { return c.deferred_catch_ups; }},
      {Shortcut::kCddaDryLimit, "deferrals ended where CD audio runs dry", [](C c) { return c.cdda_dry_limits; }},
      {Shortcut::kDecoderIrqLimit, "deferrals ended where the decoder interrupt drops",
       [](C c) { return c.decoder_irq_limits; }},
      {Shortcut::kCddaRefusal, "deferrals refused for CD audio", [](C c) { return c.cdda_refusals; }},
      {Shortcut::kZ80Stretch, "Z80 stretches run ahead", [](C c) { return c.z80_stretches; }},
      {Shortcut::kZ80DroppedPass, "Z80 passes taken back", [](C c) { return c.z80_dropped_passes; }},
      {Shortcut::kZ80GoBack, "Z80 returns inside a stretch", [](C c) { return c.z80_go_backs; }},
      {Shortcut::kZ80Idle, "Z80 idle skips", [](C c) { return c.z80_idle_skips; }},
      {Shortcut::kZ80IdlePending, "Z80 idle skips with an interrupt pending", [](C c) { return c.z80_idle_pending; }},
      {Shortcut::kZ80LineCrossing, "Z80 stretches across the line", [](C c) { return c.z80_line_crossings; }},
      {Shortcut::kZ80TimerLimit, "Z80 idle skips cut by the timer", [](C c) { return c.z80_timer_limits; }},
      {Shortcut::kZ80TimerBLimit, "Z80 idle skips cut by timer B", [](C c) { return c.z80_timer_b_limits; }},
  };
  return t;
}

// "name count, ..." of every count.
inline std::string describe(const ShortcutCounts& c) {
  std::string s;
  for (const ShortcutCount& k : shortcut_counts_table())
    s += std::string(s.empty() ? "" : ", ") + k.name + " " + std::to_string(k.get(c));
  s += ", idle passes " + std::to_string(c.idle_passes[0]) + "/" + std::to_string(c.idle_passes[1]) +
       ", deferred steps " + std::to_string(c.deferred_steps) + ", Z80 idle rounds " + std::to_string(c.z80_idle_rounds);
  return s;
}

// The host time a run's frames may take, with the shortcuts or without: far
// beyond what a run takes on a busy machine, so only a hang goes past it. A
// frame that never comes back ends the process kTimeSlack seconds later.
constexpr double kRunSeconds = kSanitized ? 600.0 : 120.0;
constexpr double kTimeSlack = 2.0;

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
  // The shortcuts the program is there for: each must count in the run with
  // the shortcuts on.
  std::vector<Shortcut> exercises;
  // How the run ends: all its frames (RUN_OK), or stopped with this result
  // in one of them.
  RunResult stop = RUN_OK;
  // A state saved after every frame and restored at once, as a player may
  // at any frame: a state the restore refuses fails the run.
  bool restore_every_frame = false;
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
  uint32_t frames = 0;  // frames run, the one that stopped the machine included
  RunResult stop = RUN_OK;
  std::string setup_failure;
  std::vector<FrameDigests> digests;
  std::vector<uint8_t> cpus;  // per frame: main, sub (kCpuBytes each), Z80 (kZ80Bytes)
  std::vector<ChipWrite> writes;
  std::vector<uint8_t> state;
  ShortcutCounts counts{};  // what the shortcuts did
  std::string time_limit;   // set when the run went past its time limit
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

// The host time of a run's frames against its limit. A frame that comes back
// late fails the run at the next frame; one that never comes back (a
// shortcut that stalls) ends the process kTimeSlack seconds after the limit.
class RunClock {
 public:
  RunClock(const char* name, double limit)
      : limit_(limit), start_(std::chrono::steady_clock::now()), watchdog_([this, name] {
          std::unique_lock<std::mutex> lock(mutex_);
          const auto wait = std::chrono::duration<double>(limit_ + kTimeSlack);
          if (done_cv_.wait_for(lock, wait, [this] { return done_; })) return;
          std::fprintf(stderr, "equivalence: %s: frame %u has not ended %.1f s into the run: a shortcut stalls\n",
                       name, frame_.load(), limit_ + kTimeSlack);
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  ~RunClock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    watchdog_.join();
  }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  // Before frame f: empty, or the failure when the run is past its limit.
  std::string before_frame(uint32_t f) {
    frame_.store(f);
    const double s = seconds();
    if (s <= limit_) return "";
    char text[160];
    std::snprintf(text, sizeof text, "frame %u began after %.1f s, past the limit of %.1f s", f, s, limit_);
    return text;
  }

 private:
  const double limit_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<uint32_t> frame_{0};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watchdog_;  // last: started once the rest is set
};

// Runs the program with the shortcuts on or off, for at most `limit`
// seconds of host time; the machine is destroyed and the shortcuts switched
// on again at the end.
inline Run run(const Program& p, bool shortcuts, double limit = kRunSeconds) {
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
    RunClock clock(p.name, limit);
    for (uint32_t f = 0; f < p.frames && out.setup_failure.empty(); ++f) {
      out.time_limit = clock.before_frame(f);
      if (!out.time_limit.empty()) break;
      recorder.frame = f;
      if (p.before_frame) p.before_frame(m, f);
      out.stop = run_frame(m);
      // A frame that stopped the machine is recorded as it stopped.
      if (out.stop == RUN_OK &&
          audio_pipeline_end_frame(pipeline, m->frame_counter * FRAME_MASTER_CLOCKS, uint32_t(m->frame_counter), 0) !=
              0) {
        out.setup_failure = "the sound pipeline stopped at frame " + std::to_string(f);
        break;
      }
      if (p.restore_every_frame && out.stop == RUN_OK) {
        uint8_t* image = nullptr;
        uint64_t size = 0;
        const StateStatus saved = capture_state(m, &image, &size);
        const StateStatus restored = saved == STATE_OK ? restore_state(m, image, size) : saved;
        std::free(image);
        if (restored != STATE_OK) {
          out.setup_failure = "the state saved after frame " + std::to_string(f) + ": " + state_status_text(restored);
          break;
        }
      }
      FrameDigests d;
      compute_frame_digests(m, &d);
      out.digests.push_back(d);
      detail::append(&out.cpus, &m->cd_machine.main_context, kCpuBytes);
      detail::append(&out.cpus, &m->cd_machine.sub_context, kCpuBytes);
      detail::append(&out.cpus, &m->z80, kZ80Bytes);
      out.frames = f + 1;
      if (out.stop != RUN_OK) break;
    }
    out.counts = shortcut_counts;
    if (out.setup_failure.empty() && out.time_limit.empty()) {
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
  const size_t n = reference.state.size();
  size_t i = first_difference(reference.state.data(), other.state.data(), n);
  if (i == n) return "";
  // A checksum that differs names the first byte it covers that differs.
  constexpr size_t crc_at = offsetof(StateHeader, crc), crc_end = crc_at + sizeof(uint32_t);
  if (i >= crc_at && i < crc_end && n > crc_end) {
    const size_t j =
        crc_end + first_difference(reference.state.data() + crc_end, other.state.data() + crc_end, n - crc_end);
    if (j < n) i = j;
  }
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
  EXPECT_EQ(reference.time_limit, "") << p.name << ": step by step";
  EXPECT_EQ(shortcuts.time_limit, "") << p.name << ": with the shortcuts";
  // Step by step no shortcut counts; with them, those the program is there for.
  for (const ShortcutCount& k : shortcut_counts_table()) {
    EXPECT_EQ(k.get(reference.counts), 0u) << p.name << ": step by step, " << k.name;
    std::string key = k.name;  // as a property name: words joined by underscores
    for (char& ch : key) ch = ch == ' ' ? '_' : ch;
    ::testing::Test::RecordProperty(key, std::to_string(k.get(shortcuts.counts)));
  }
  for (Shortcut s : p.exercises) {
    for (const ShortcutCount& k : shortcut_counts_table()) {
      if (k.shortcut == s) {
        EXPECT_GT(k.get(shortcuts.counts), 0u) << p.name << ": " << k.name << " (" << describe(shortcuts.counts) << ")";
      }
    }
  }
  // The shortcuts took work off the steps, on the whole more than one pass
  // of an idle loop a skip and more than one step a hardware catch-up: a
  // shortcut that keeps cutting itself short fails here, whatever the host
  // time.
  const ShortcutCounts& c = shortcuts.counts;
  const struct {
    Shortcut shortcut;
    const char* name;
    uint64_t work, times;
  } work[] = {
      {Shortcut::kMainIdle, "main CPU idle passes against skips", c.idle_passes[0], c.idle_skips[0]},
      {Shortcut::kSubIdle, "sub CPU idle passes against skips", c.idle_passes[1], c.idle_skips[1]},
      {Shortcut::kDeferredCatchUp, "deferred steps against catch-ups", c.deferred_steps, c.deferred_catch_ups},
      {Shortcut::kZ80Idle, "Z80 idle rounds against skips", c.z80_idle_rounds, c.z80_idle_skips},
  };
  for (const auto& w : work) {
    if (std::find(p.exercises.begin(), p.exercises.end(), w.shortcut) != p.exercises.end()) {
      EXPECT_GT(w.work, w.times) << p.name << ": " << w.name << " (" << describe(c) << ")";
    }
  }
  EXPECT_EQ(reference.stop, p.stop) << p.name << ": step by step, after " << reference.frames << " frames";
  if (p.stop == RUN_OK) {
    EXPECT_EQ(reference.frames, p.frames) << p.name;
  }
  EXPECT_FALSE(reference.state.empty()) << p.name << ": no save state";
  EXPECT_EQ(compare(reference, shortcuts), "") << p.name << ": the run with the shortcuts differs";
  return {std::move(reference), std::move(shortcuts)};
}

}  // namespace equivalence
