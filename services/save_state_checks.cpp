// What a restored machine record must hold before the runtime may run it.
// A state file comes from anywhere: every emulated value that the runtime
// later uses as an index, position or length into an array is checked here,
// and so are the clocks whose distance bounds the work of the next frame (a
// clock far behind the others, or a clock remainder beyond its divisor,
// would have the machine catch up for hours). A state is taken only between
// frames of a running game, so a record that would stop the game at once (a
// recorded run result or fault, a program counter no code can be at, a
// running Z80 that runs into an instruction without a translation, a drive
// or CD audio output out of step with its clock, sound chips out of step
// with the audio pipeline, a YM2612 timer or status the sound driver would
// wait on for ever) is refused as well. A value that a program faults on
// only when it comes to use it (an odd 68000 stack pointer) is the
// program's own behaviour, not damage.
#include <algorithm>
#include <cstring>

#include "runtime/machine.h"
#include "segacd/cdd.h"
#include "services/save_state.h"
#include "sound/audio_pipeline.h"
#include "sound/fm.h"

namespace {

// A second's slack beyond the longest track skip.
constexpr uint64_t kClockSlack = SUBCLOCK_HZ;
// Clocks above this would overflow the time arithmetic.
constexpr uint64_t kClockLimit = uint64_t(1) << 60;
// The longest track skip: 0xFFFF steps of 1,251 Subclocks.
constexpr uint64_t kLongestTrackSkip = 0x10000ull * 1251;
// The longest seek: its base time and the distance across the longest disc.
constexpr uint64_t kLongestSeek = 1250000 + uint64_t(kCddLongestLeadout + 150) * SUBCLOCK_HZ / 75000;

// The Z80's T-state count in as long as the clock limit: a count beyond it
// would wrap the run's T-state arithmetic.
constexpr uint64_t kZ80TStateLimit = kClockLimit / Z80_SUBCLOCK_NUM * Z80_SUBCLOCK_DEN;
// One 75 Hz drive tick.
constexpr uint64_t kDriveTick = SUBCLOCK_HZ / 75;
// One second of the Z80's clock (the master clock / 15): how far a restore
// looks ahead for a stop of the Z80.
constexpr uint64_t kZ80LookAhead = MASTER_CLOCK_HZ / 15;
// The YM2612 timers' longest periods in master clocks.
constexpr uint64_t kTimerALongest = ym_timer_a_period(0);
constexpr uint64_t kTimerBLongest = ym_timer_b_period(0);
// Master clocks per PSG sample.
constexpr uint64_t kPsgClocksPerSample = 240;

// How far the scheduler's clocks lie apart between frames. Each step of a
// CPU moves its clock on by the instruction it ran, and the hardware then
// catches up to the earliest of the clocks that hold it back: the main
// CPU's, the sub CPU's while it runs, the Z80's while it runs. So the
// hardware's clock is that earliest clock (or, after a Z80 burst during
// which it stayed behind, no later than the Z80), and each CPU is at most one
// of its steps ahead of it.
//
// The cycles a 68000 step charges for its instruction or exception entry:
// its catalog record holds them in 16 bits (the longest instruction takes a
// few hundred).
constexpr uint64_t kLongestInstructionCycles = 0x10000;
// The main CPU's longest step: an instruction that starts the longest VDP
// transfer from its memory (65,536 words at 16 a line while the display
// runs) is charged the transfer's stall. Passes of an idle loop end before
// the next line, far sooner.
constexpr uint64_t kLongestDmaStallCycles = 65536ull * 488 / 16;
constexpr uint64_t kMainCpuLead =
    ((kLongestDmaStallCycles + kLongestInstructionCycles) * MAIN_CYCLE_NUM + MASTER_CLOCK_HZ - 1) / MASTER_CLOCK_HZ;
// The sub CPU counts its cycles in Subclocks. It steps only while behind the
// main CPU (or, in a bus wait, from the main CPU's clock on), so it is at most
// an instruction ahead of it.
constexpr uint64_t kSubCpuLead = kLongestInstructionCycles;
// A pass of the Z80's burst loop: an instruction of at most 8 bytes with its
// prefixes (47 T-states) and an interrupt's acceptance (19). A burst runs
// until the pass that reaches the next line's start.
constexpr uint64_t kZ80PassTStates = 66;
constexpr uint64_t kZ80Pass = (kZ80PassTStates * Z80_SUBCLOCK_NUM + Z80_SUBCLOCK_DEN - 1) / Z80_SUBCLOCK_DEN;

// `lead` before `now`, 0 for a clock early in the run.
uint64_t before(uint64_t now, uint64_t lead) { return now > lead ? now - lead : 0; }

// A pending drive event: none (0), or after the drive's clock and no later
// than the drive schedules it.
bool pending_ok(uint64_t at, uint64_t now, uint64_t longest) { return at == 0 || (at > now && at - now <= longest); }

bool drive_state_known(uint8_t s) {
  switch (s) {
    case CDD_STOPPED:
    case CDD_PLAYING:
    case CDD_SEEKING:
    case CDD_SCANNING:
    case CDD_PAUSED:
    case CDD_TRAY_OPEN:
    case CDD_READING_TOC:
    case CDD_TRACK_SKIP:
    case CDD_NO_DISC:
    case CDD_END_OF_DISC: return true;
    default: return false;
  }
}

// The disc and the positions on it: a table of contents the drive would
// load (or none at all), and every LBA the drive keeps between the first
// track's start and the leadout (0 without a disc).
const char* disc_problem(const CddDrive& d) {
  const DiscToc& toc = d.toc;
  const bool disc = toc.track_count != 0;
  if (disc ? !cdd_toc_valid(&toc) : toc.leadout != 0) return "table of contents";
  if (!disc && d.status != CDD_STOPPED && d.status != CDD_TRAY_OPEN && d.status != CDD_NO_DISC)
    return "drive state";
  const int32_t first = disc ? toc.entries[0].start : 0;
  for (const int32_t lba : {d.lba, d.seek_target, d.skip_start_lba, d.skip_target})
    if (lba < first || lba > toc.leadout) return "drive position";
  return nullptr;
}

const char* drive_problem(const CddDrive& d, uint64_t now) {
  if (d.toc.track_count > 99) return "drive track count";
  if (const char* p = disc_problem(d)) return p;
  if (!drive_state_known(d.status) || d.report > 5 || (d.control & ~5) != 0 ||
      (d.post_seek_state != 0 && d.post_seek_state != CDD_PLAYING && d.post_seek_state != CDD_PAUSED) ||
      (d.scan_step != 0 && d.scan_step != 10 && d.scan_step != -10))
    return "drive state";
  for (const uint8_t flag : {d.report_valid, d.tray_open, d.command_pending, d.motor_started, d.track_skip_active,
                             d.skip_inward})
    if (flag > 1) return "drive state";
  for (int i = 0; i < 10; ++i)
    if (d.command_nibbles[i] > 0xF || d.status_nibbles[i] > 0xF || d.latched_command[i] > 0xF) return "drive ports";
  // The drive counts the hardware's time.
  if (d.cycles != now) return "drive clock";
  if (!pending_ok(d.answer_time, d.cycles, kCddAnswerDelay) || (d.answer_time != 0) != (d.command_pending != 0) ||
      ((d.control & 1) && !d.command_pending))
    return "drive command";
  if (!pending_ok(d.fader_busy_end, d.cycles, kCddAnswerDelay)) return "drive fader";
  if (!pending_ok(d.seek_deadline, d.cycles, kLongestSeek)) return "drive seek";
  // The drive clock lies between the last tick it ran and the next.
  if (d.control & 4) {
    if (d.tick_count == 0 || d.tick_count >= kClockLimit / SUBCLOCK_HZ || d.tick_base > d.cycles ||
        cdd_tick_time(&d, d.tick_count - 1) > d.cycles || cdd_tick_time(&d, d.tick_count) <= d.cycles)
      return "drive tick";
  }
  if ((d.status == CDD_TRACK_SKIP) != (d.track_skip_active != 0)) return "drive track skip";
  if (!d.track_skip_active) return d.skip_step_time ? "drive track skip" : nullptr;
  if (d.skip_tracks > 0xFFFF || d.skip_steps >= d.skip_tracks || d.skip_start_time > d.cycles ||
      d.cycles - d.skip_start_time > kLongestTrackSkip + kClockSlack)
    return "drive track skip";
  // The next step is the one after skip_steps, at its fixed time.
  const uint64_t next_step = (uint64_t(d.skip_steps) * SUBCLOCK_HZ + 12509999) / 10000 + d.skip_start_time;
  if (d.skip_step_time != next_step || d.skip_step_time <= d.cycles) return "drive track skip";
  return nullptr;
}

// The CD-DA output renders in step with the drive: up to the drive's clock,
// with nothing buffered while no stream plays, and no fault or fader setting
// that every later render would refuse.
const char* cdda_problem(const CdHardware& hw) {
  const CddaOutput& a = hw.cdda;
  if (a.read_index > 1 || a.buffered > 2 || a.position >= 588 || a.phase >= SUBCLOCK_HZ) return "CD-DA buffers";
  if (a.mode > 1 || a.started > a.mode || (!a.started && (a.buffered || a.position || a.read_index)))
    return "CD-DA buffers";
  if (a.errors || a.deemphasis || a.fader_bit1 || (a.fader_register & 0xE) || a.fader.current > 0x7FF ||
      a.fader.target > 0x7FF || a.fader.bits)
    return "CD-DA fader";
  if (a.render_time != hw.cdd.cycles) return "CD-DA clock";
  return nullptr;
}

const char* cd_problem(const CdHardware& hw, uint64_t now) {
  if (cd_hardware_faulted(&hw)) return "CD fault";
  if (hw.pcm.bank > 15 || hw.pcm.channel > 7 || hw.pcm.remainder >= kPcmSampleClocks) return "PCM";
  if (const char* p = drive_problem(hw.cdd, now)) return p;
  if (const char* p = cdda_problem(hw)) return p;
  if (hw.cdc.latch_select > 1 || hw.cdc.fifo_count > 2) return "CDC host data latch";
  if (hw.transfer.remainder >= kCdcWordClocks) return "CDC transfer";
  // An operation draws at most 255 lines of 511 dots, as the registers hold them.
  const StampUnit& st = hw.stamp;
  if (st.registers[5] > 0x1FF || st.latched[5] > 0x1FF || st.registers[6] > 0xFF || st.latched[6] > 0xFF)
    return "stamp size";
  if (hw.gate.prg_bank > 3) return "PRG-RAM bank";
  if (hw.gate.sub_time != now) return "gate array clock";
  return nullptr;
}

// True when the sub CPU's next step is the instruction at its program
// counter: released from reset and bus request, and started since its last
// reset. Otherwise it does not run, or it starts again from its vectors.
bool sub_cpu_runs_on(const Machine* m) {
  const CdMachine& cd = m->cd_machine;
  return cd_sub_released(&m->cd_hardware) && cd.sub_started &&
         cd.reset_generation_seen == m->cd_hardware.gate.sub_reset_count;
}

// The Z80's registers and bus lines as the runtime leaves them: an interrupt
// mode it can take an interrupt in, flags of 0 or 1, a program counter in
// its 16 KiB window, and 0 there while it is held in reset (the reset that
// holds it has set it so); a nine-bit bank, lines of 0 or 1.
const char* z80_problem(const Machine* m) {
  const Z80Context& z = m->z80;
  const Z80Registers& r = z.registers;
  if (z.stop_category || z.stop_code) return "Z80 stop";
  if (r.pc > 0x3FFF) return "Z80 program counter";
  if (r.interrupt_mode > 2) return "Z80 interrupt mode";
  for (const uint8_t flag : {r.iff1, r.iff2, r.halted, r.ei_delay, z.irq_pending})
    if (flag > 1) return "Z80 flags";
  const GenesisBus& b = m->genesis_bus;
  if (b.z80_bank > 0x1FF || b.z80_busreq > 1 || b.z80_released > 1 || b.z80_reset_pulse > 1) return "Z80 bus lines";
  if (!b.z80_released && !b.z80_reset_pulse && r.pc != 0) return "Z80 program counter";
  return nullptr;
}

// Released from reset and bus request, with no reset due: the Z80 runs on
// from its registers and its clock.
bool z80_runs_next(const GenesisBus& b) { return b.z80_released && !b.z80_reset_pulse && !b.z80_busreq; }

// Whether the Z80 stops, running on from its program counter, before it
// meets anything but its own RAM: an instruction the step function has no
// translation of, as its RAM holds it, or an I/O instruction. Only a Z80
// that runs next is looked at. One held in reset or with a reset due starts
// again at 0 over whatever its RAM then holds. One held by a bus request may
// be in the middle of a load: the main CPU copies a new program over the old
// one with the bus held and the reset released (a frame can end halfway
// through the copy), and resets the Z80 into it only once the copy is
// complete, so its RAM as it stands says nothing of what it will run. A
// program counter beyond its window is refused with the other registers.
const char* z80_code_problem(const Machine* m) {
  if (!z80_runs_next(m->genesis_bus)) return nullptr;
  return z80_runs_on(&m->z80, m->genesis_bus.z80_ram, kZ80LookAhead) == 0 ? "no code at the Z80" : nullptr;
}

// The YM2612 timers and status on the Genesis bus, as its register writes
// leave them: status bits of the two timers only (a set busy bit would hold
// every driver that waits for it), a two-bit low part of timer A, timer B's
// period that of its register (or none before it was first used), and a
// running timer's next overflow no later than its longest period after the
// clock of the access that last set it, the main CPU's or the Z80's, neither
// further ahead of the machine's clock than the main CPU's longest step (one
// that never came would hold the driver that waits for it).
const char* ym_timer_problem(const GenesisBus& b, uint64_t now) {
  if ((b.ym_status & ~3) || b.ym_timer_a_low > 3 || b.ym_timer_a_on > 1 || b.ym_timer_b_on > 1)
    return "YM2612 timers";
  if (b.ym_timer_b_period != 0 && b.ym_timer_b_period != ym_timer_b_period(b.ym_timer_b)) return "YM2612 timers";
  const uint64_t access = subclock_to_master(now + kMainCpuLead);
  if (b.ym_timer_a_on && b.ym_timer_a_next > access + kTimerALongest) return "YM2612 timers";
  if (b.ym_timer_b_on && (b.ym_timer_b_period == 0 || b.ym_timer_b_next > access + kTimerBLongest))
    return "YM2612 timers";
  return nullptr;
}

// A recorded stop, or a program counter at which no instruction can be
// found: odd, beyond the 24-bit bus, or an address for which no installed
// image has a catalog record (the record's image lists are the running
// machine's); the Z80's as z80_problem has it.
const char* stop_problem(const Machine* m) {
  if (m->run_result) return "run result";
  const CdMachine& cd = m->cd_machine;
  for (const CpuContext* c : {&cd.main_context, &cd.sub_context}) {
    if (c->fault) return "CPU fault";
    if (c->pc > 0xFFFFFF || (c->pc & 1)) return "program counter";
  }
  if (!catalog_has_record(cd.images[0], cd.image_counts[0], cd.main_context.pc)) return "no code at the main CPU";
  if (sub_cpu_runs_on(m) && !catalog_has_record(cd.images[1], cd.image_counts[1], cd.sub_context.pc))
    return "no code at the sub CPU";
  return z80_problem(m);
}

// The scheduler's clocks as the frame that ended left them (see kMainCpuLead
// above). The frame ended as the hardware's catch-up began line 262 x k:
// the hardware stands within the line the line counter last began. Every
// other clock follows from it. A clock the hardware has passed would have
// its CPU write the sound chips at times whose sound is rendered already; a
// clock far ahead would hold the hardware, or the CPU, for that long; a
// hardware catch-up several lines long would run lines of frames to come in
// one frame, whose sound would not fit it. Each stops the sound or the game.
const char* clock_problem(const Machine* m) {
  const CdMachine& cd = m->cd_machine;
  const uint64_t now = cd.hardware_time;
  const uint64_t line = m->line_counter;
  if (line >= kClockLimit / LINE_MASTER_CLOCKS) return "line counter";
  // The first catch-up begins line 0 at time 0.
  const uint64_t next_line = genesis_line_start(line);
  if (line == 0 ? now != 0 : (now < genesis_line_start(line - 1) || now >= next_line)) return "line counter";
  // A frame is counted as each line 262 x k (k >= 1) begins.
  if (m->frame_counter != (line ? (line - 1) / LINES_PER_FRAME : 0)) return "frame counter";

  const uint64_t main = cd.cpu_time[0];
  if (main < now || main - now > kMainCpuLead || cd.main_remainder >= MASTER_CLOCK_HZ) return "main CPU clock";
  // The sub CPU is never more than an instruction ahead of the main CPU.
  // While it runs the hardware has not passed its clock; held, it has the
  // main CPU's clock from before the main CPU's last step.
  const uint64_t sub = cd.cpu_time[1];
  const bool sub_runs = sub_cpu_runs_on(m) && cd.sub_running;
  if (sub > main + kSubCpuLead || sub < (sub_runs ? now : before(now, kMainCpuLead))) return "sub CPU clock";

  // The Z80 runs in bursts up to the next line's start. One that runs next
  // bounds the hardware; one held in reset or by a bus request follows the
  // hardware's clock before each step.
  const Z80Context& z = m->z80;
  const GenesisBus& b = m->genesis_bus;
  if (z.time > next_line + kZ80Pass || z.time < (z80_runs_next(b) ? now : before(now, kMainCpuLead)) ||
      z.remainder >= Z80_SUBCLOCK_DEN || z.registers.t_states >= kZ80TStateLimit)
    return "Z80 clock";

  // Where the next step's catch-up goes: the earliest clock that holds the
  // hardware back (a sub CPU going on after a hold takes the main CPU's
  // clock if its own is earlier, a Z80 reset takes the hardware's).
  uint64_t target = main;
  if (sub_cpu_runs_on(m)) target = std::min(target, cd.sub_running ? sub : std::max(sub, main));
  if (b.z80_released && !b.z80_busreq) target = std::min(target, b.z80_reset_pulse ? now : z.time);
  if (target > next_line + kZ80Pass) return "hardware catch-up";
  return nullptr;
}

template <typename T>
T read_at(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

}  // namespace

const char* machine_section_problem(const Machine* m) {
  const CdMachine& cd = m->cd_machine;
  const uint64_t now = cd.hardware_time;
  if (now >= kClockLimit) return "hardware clock";
  if (cd.busy[0] || cd.busy[1] || cd.z80_access || m->z80.in_step) return "inside a step";
  if (const char* p = stop_problem(m)) return p;
  if (cd.main_irq_level > 7) return "main CPU interrupt level";
  if (cd.step_limit > 100000) return "bus wait step limit";
  if (const char* p = clock_problem(m)) return p;
  if (m->picture_width > 512 || m->picture_height > 240) return "picture size";
  if (const char* p = ym_timer_problem(m->genesis_bus, now)) return p;
  if (const char* p = cd_problem(m->cd_hardware, now)) return p;
  // Last: the look ahead runs the Z80's program.
  return z80_code_problem(m);
}

uint64_t main_cpu_longest_step() { return kMainCpuLead; }

const char* pipeline_section_problem(const Machine* m, const uint8_t* section, uint64_t size) {
  if (size < sizeof(AudioPipeline)) return nullptr;  // the pipeline's own loader refuses it
  // The frame loop ends every frame's sound at the frame's last master clock.
  const uint64_t applied = read_at<uint64_t>(section, offsetof(AudioPipeline, applied_time));
  if (m->frame_counter > UINT64_MAX / FRAME_MASTER_CLOCKS || applied != m->frame_counter * FRAME_MASTER_CLOCKS)
    return "audio time";
  // CD audio points come from the CD side up to the drive's clock, one a
  // sample: none lies after it, none so long before it that the next one
  // would be refused.
  for (size_t ch = 0; ch < 2; ++ch) {
    const size_t channel = offsetof(AudioPipeline, spans) + offsetof(CdAudioSpans, channels) + ch * sizeof(SpanChannel);
    if (!read_at<uint8_t>(section, channel + offsetof(SpanChannel, has_last))) continue;
    const uint64_t last = read_at<uint64_t>(section, channel + offsetof(SpanChannel, last_time));
    const uint64_t drive = m->cd_hardware.cdd.cycles;
    if (last > drive || drive - last > kSpanMaxGap / 2) return "CD audio points";
  }
  return nullptr;
}

const char* chip_sections_problem(const Machine* m, const uint8_t* fm, uint64_t fm_size, const uint8_t* psg,
                                  uint64_t psg_size) {
  // Both chips have run up to the pipeline's time, the end of the machine's
  // last frame, from the pipeline's creation at time 0: what they keep of a
  // sample not yet rendered is that time's remainder. Any other remainder
  // renders a frame one sample short or long, which stops the sound.
  if (m->frame_counter > UINT64_MAX / FRAME_MASTER_CLOCKS) return "audio time";
  const uint64_t applied = m->frame_counter * FRAME_MASTER_CLOCKS;
  // FM: the chip state's length, the chip state, then the remainder. A
  // section too short for it is the loader's to refuse.
  if (fm_size >= 8) {
    const uint32_t n = read_at<uint32_t>(fm, 0);
    if (n <= fm_size - 8 && read_at<uint32_t>(fm, 4 + size_t(n)) != applied % FmUnit::kClocksPerSample)
      return "FM clock";
  }
  // PSG: the remainder follows the 48-byte register block.
  if (psg_size >= 52 && read_at<uint32_t>(psg, 48) != applied % kPsgClocksPerSample) return "PSG clock";
  // The noise shift register starts with one bit set, and neither of its
  // steps ever clears the last one: at 0 the noise would never sound again.
  if (psg_size >= 34 && read_at<uint16_t>(psg, 32) == 0) return "PSG noise register";
  return nullptr;
}

const char* side_section_problem(const Machine* m, const StateSideValues& side) {
  if (side.zero != 0) return "side values padding";
  // A fast-read tick is scheduled after the drive's clock, at most one
  // regular tick ahead; 0 is none.
  if (!pending_ok(side.fast_tick_time, m->cd_hardware.cdd.cycles, kDriveTick)) return "fast-read tick";
  return nullptr;
}
