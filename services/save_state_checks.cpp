// What a restored machine record must hold before the runtime may run it.
// A state file comes from anywhere: every emulated value that the runtime
// later uses as an index, position or length into an array is checked here,
// and so are the clocks whose distance bounds the work of the next frame (a
// clock far behind the others, or a clock remainder beyond its divisor,
// would have the machine catch up for hours).
#include "runtime/machine.h"
#include "segacd/cdd.h"
#include "services/save_state.h"

namespace {

// One second of Subclocks: far more than any two clocks of a machine at a
// frame boundary lie apart, far less than a frame's catch-up could mind.
constexpr uint64_t kClockSlack = SUBCLOCK_HZ;
// Clocks above this would overflow the time arithmetic.
constexpr uint64_t kClockLimit = uint64_t(1) << 60;
// The longest track skip: 0xFFFF steps of 1,251 Subclocks.
constexpr uint64_t kLongestTrackSkip = 0x10000ull * 1251;

bool near(uint64_t a, uint64_t b) { return a - b + kClockSlack <= 2 * kClockSlack; }

const char* drive_problem(const CddDrive& d, uint64_t now) {
  if (d.toc.track_count > 99) return "drive track count";
  if (d.cycles >= kClockLimit || !near(d.cycles, now)) return "drive clock";
  if (d.control & 4) {
    if (d.tick_count >= kClockLimit / SUBCLOCK_HZ || d.tick_base >= kClockLimit) return "drive tick";
    if (cdd_tick_time(&d, d.tick_count) + kClockSlack < d.cycles) return "drive tick";
  }
  if (!d.track_skip_active) return d.skip_step_time ? "drive track skip" : nullptr;
  if (d.skip_tracks > 0xFFFF || d.skip_steps >= d.skip_tracks || d.skip_start_time > d.cycles ||
      d.cycles - d.skip_start_time > kLongestTrackSkip + kClockSlack)
    return "drive track skip";
  return nullptr;
}

const char* cd_problem(const CdHardware& hw, uint64_t now) {
  if (hw.pcm.bank > 15 || hw.pcm.channel > 7 || hw.pcm.remainder >= kPcmSampleClocks) return "PCM";
  if (const char* p = drive_problem(hw.cdd, now)) return p;
  const CddaOutput& a = hw.cdda;
  if (a.read_index > 1 || a.buffered > 2 || a.position >= 588 || a.phase >= SUBCLOCK_HZ) return "CD-DA buffers";
  if (!hw.cdda_error && a.render_time + kClockSlack < hw.cdd.cycles) return "CD-DA clock";
  if (hw.cdc.latch_select > 1 || hw.cdc.fifo_count > 2) return "CDC host data latch";
  if (hw.transfer.remainder >= kCdcWordClocks) return "CDC transfer";
  // An operation draws at most 255 lines of 511 dots, as the registers hold them.
  const StampUnit& st = hw.stamp;
  if (st.registers[5] > 0x1FF || st.latched[5] > 0x1FF || st.registers[6] > 0xFF || st.latched[6] > 0xFF)
    return "stamp size";
  if (hw.gate.prg_bank > 3) return "PRG-RAM bank";
  if (!near(hw.gate.sub_time, now)) return "gate array clock";
  return nullptr;
}

}  // namespace

const char* machine_section_problem(const Machine* m) {
  const CdMachine& cd = m->cd_machine;
  const uint64_t now = cd.hardware_time;
  if (now >= kClockLimit) return "hardware clock";
  if (cd.busy[0] || cd.busy[1] || cd.z80_access || m->z80.in_step) return "inside a step";
  if (cd.main_irq_level > 7) return "main CPU interrupt level";
  if (cd.step_limit > 100000) return "bus wait step limit";
  if (!near(cd.cpu_time[0], now) || cd.main_remainder >= MASTER_CLOCK_HZ) return "main CPU clock";
  if (cd_sub_released(&m->cd_hardware) && !near(cd.cpu_time[1], now)) return "sub CPU clock";
  if (!near(m->z80.time, now) || m->z80.remainder >= Z80_SUBCLOCK_DEN) return "Z80 clock";
  if (m->line_counter >= kClockLimit / LINE_MASTER_CLOCKS || !near(genesis_line_start(m->line_counter), now))
    return "line counter";
  if (m->picture_width > 512 || m->picture_height > 240) return "picture size";
  return cd_problem(m->cd_hardware, now);
}
