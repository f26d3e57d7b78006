// Z80 runtime: bursts, interrupt entry, time keeping, the step function's
// memory and I/O calls, and stretches run ahead of the 68000 side.
#include "runtime/z80.h"

#include <cstring>

#include "runtime/shortcut_counts.h"

Z80Registers z80_live;
bool z80_run_ahead_watch = false;
Z80FastReads z80_fast = {nullptr, ~0ull, ~0ull};

namespace {

constexpr uint64_t kUnknown = ~0ull;

uint64_t default_hardware_time(CdMachine*) { return 0; }
uint32_t default_run_until(CdMachine*, uint64_t) { return RUN_OK; }
uint32_t default_bus_read(CdMachine*, uint32_t, uint8_t*) { return RUN_BUS_ERROR; }
uint32_t default_bus_write(CdMachine*, uint32_t, uint8_t) { return RUN_BUS_ERROR; }

const Z80MachineHooks kDefaultHooks = {default_hardware_time, default_run_until, default_run_until,
                                       default_bus_read, default_bus_write};
Z80MachineHooks g_hooks = kDefaultHooks;

// The burst in progress.
struct Burst {
  Z80Context* active;
  uint64_t t0;         // live t_states at burst start
  uint64_t c0;         // context time at burst start
  uint64_t r0;         // remainder at burst start
  uint64_t extra;      // Subclocks spent waiting for the 68000 bus
  uint64_t stalled0;   // stalled count at burst start
  bool deadline_mode;
  bool synced;
  bool sync_exact;
  uint64_t sync_time;
};
Burst g_burst;
M68kJumpBuffer g_jump;

// The look ahead of z80_runs_on: the step function runs outside any burst,
// where the memory and I/O calls would do nothing, over a copy of Z80 RAM.
struct Probe {
  bool on;
  bool stopped;  // a burst would stop here
  bool outside;  // a read beyond Z80 RAM or a write beyond the Z80's window: what follows is not known
  uint8_t ram[0x2000];
};
Probe g_probe;

__attribute__((cold, noinline)) uint8_t probe_read(uint16_t address) {
  if (!g_probe.on) return 0xFF;
  if (address < 0x4000) return g_probe.ram[address & 0x1FFF];
  g_probe.outside = true;
  return 0xFF;
}

// The YM2612, bank and PSG writes below 0x8000 change nothing the Z80 reads
// from its RAM.
__attribute__((cold, noinline)) void probe_write(uint16_t address, uint8_t value) {
  if (!g_probe.on) return;
  if (address < 0x4000)
    g_probe.ram[address & 0x1FFF] = value;
  else if (address >= 0x8000)
    g_probe.outside = true;
}

__attribute__((cold, noinline)) void probe_stop() {
  if (g_probe.on) g_probe.stopped = true;
}

inline void burst_times(uint64_t* time, uint64_t* remainder) {
  z80_convert_tstates(z80_live.t_states - g_burst.t0, g_burst.c0 + g_burst.extra, g_burst.r0, time,
                      remainder);
}

// The burst's time at T-state count t.
inline uint64_t time_at(uint64_t t) {
  const uint64_t d = t - g_burst.t0;
  if (__builtin_expect(d < Z80_SUBCLOCK_DEN, 1))
    return g_burst.c0 + g_burst.extra + (d * Z80_SUBCLOCK_NUM + g_burst.r0) / Z80_SUBCLOCK_DEN;
  uint64_t time, remainder;
  z80_convert_tstates(d, g_burst.c0 + g_burst.extra, g_burst.r0, &time, &remainder);
  return time;
}

inline uint64_t live_time() { return time_at(z80_live.t_states); }

inline void step_r() { z80_live.r = (uint8_t)((z80_live.r & 0x80) | ((z80_live.r + 1) & 0x7F)); }

// ---- running ahead ----------------------------------------------------------------
// A stretch is made of passes of the burst loop (an instruction or a halted
// step, the interrupt check, the count). While one is run ahead, every
// synchronisation the pass would make is written down with the place in the
// pass where it comes, Z80 RAM writes go to an undo log and the sound-chip
// writes are held. Going back to a synchronisation means undoing the whole
// stretch and running its passes again, without writing anything down, up to
// that place: the Z80 is deterministic, so it then stands exactly where it
// stood when that synchronisation came.

// Where the burst loop picks up: a pass's end (write back, continue test,
// then the next pass), a pass's start (its step), or within a pass before its
// first synchronisation (S1), its interrupt check, or its second
// synchronisation (S2).
enum Place : uint8_t { kAtEnd, kAtS1, kAtIrq, kAtS2, kAtStep };

struct SyncMemory {
  uint64_t time;
  bool synced;
  bool exact;
};

struct Record {
  uint32_t pass;      // the pass it belongs to
  Place place;        // where in that pass the burst loop picks up to make it
};

constexpr uint32_t kMaxRecords = 2048;
constexpr uint32_t kMaxUndo = 4096;
constexpr uint32_t kMaxPasses = 1u << 24;
constexpr uint32_t kLoopPasses = 16;  // pass starts looked back at for a loop
constexpr uint32_t kMaxHeld = 3000;  // sound-chip writes; the machine holds more

struct RunAheadUndo {
  uint16_t address;
  uint8_t old;
};

// Where a pass run ahead goes when it meets an access or check it cannot
// make (the pass is then taken back).
M68kJumpBuffer g_pass_jump;
[[noreturn]] __attribute__((noinline)) void stop_pass() { M68K_LONGJMP(g_pass_jump); }

struct RunAhead {
  bool hooked;
  Z80RunAheadHooks hooks;
  Z80Context* z;
  bool active;     // accesses are made ahead (write down or replay)
  bool replaying;  // running passes again, writing nothing down
  uint32_t replay_syncs;
  uint32_t stop_sync;    // replay: the synchronisation that ends the burst
  uint32_t stop_result;  // ... with this result
  Place place;           // of the pass in progress
  uint32_t passes;
  SyncMemory sync;
  // z80_fast holds the T-states of the Z80's latest access (~0: none) and of
  // the synchronisation `sync` remembers while it holds (~0: not known).
  bool side_saved;  // the pass in progress saved the side first
  uint8_t* ram;
  // The stretch's start.
  Z80Registers start_regs;
  uint64_t start_instructions;
  uint8_t start_irq;
  uint32_t start_held;
  SyncMemory start_sync;
  uint64_t start_access_tstates;
  uint8_t start_side[kZ80SideBytes];
  uint64_t main_stamps;  // the 68000 side's stamp count at the stretch's start
  // The pass in progress's start (its registers in g_starts).
  uint64_t pass_instructions;
  uint8_t pass_irq;
  uint32_t pass_undo;
  uint32_t pass_records;
  uint32_t pass_held;
  SyncMemory pass_sync;
  uint64_t pass_access_tstates;
  uint64_t pass_sync_tstates;
  uint8_t pass_side[kZ80SideBytes];
  // Idle loops: passes that wrote nothing and read only Z80 RAM and the
  // YM2612's status are clean; `dirty` counts the others.
  uint32_t dirty;
  bool pass_dirty;
  uint64_t status_read_tstates;  // the latest YM2612 status read (~0: none)
  uint64_t pass_status_read;
  uint32_t loop_from;            // pass starts before this one are not looked at
  uint32_t clean_from;           // the passes from this one on were clean
  // Written down.
  uint32_t records;
  uint32_t undos;
  uint32_t held;  // sound-chip writes held (as of the last side access)
  Place resume;  // where the burst loop goes on after going back
  uint32_t lockstep_passes;  // passes to run step by step before running ahead again
  Z80RunAhead plan;
};
RunAhead ra;
Record g_records[kMaxRecords];
uint64_t g_times[kMaxRecords];
uint64_t g_record_tstates[kMaxRecords];
uint8_t g_exact[kMaxRecords];

// The state at the start of the last passes (by pass number modulo kLoopPasses).
struct PassStart {
  Z80Registers regs;
  uint32_t records;
  uint32_t dirty;
  uint64_t access_tstates;
  uint64_t sync_tstates;
  uint8_t irq;
};
PassStart g_starts[kLoopPasses];
RunAheadUndo g_undo[kMaxUndo];

void settle_stamp();

inline void note_access() { z80_fast.access_tstates = z80_live.t_states; }

// sync() as it would have gone: written down (or counted when replaying).
// Equal T-state counts are equal times, and unequal ones unequal times.
inline void sync_ahead(bool exact) {
  SyncMemory& m = ra.sync;
  const uint64_t tstates = z80_live.t_states;
  uint64_t t;
  if (tstates == z80_fast.synced_tstates) {
    if (m.exact || !exact) return;
    t = m.time;
  } else {
    t = live_time();
    if (m.synced && m.time == t && (m.exact || !exact)) {
      z80_fast.synced_tstates = tstates;
      return;
    }
  }
  if (ra.replaying) {
    if (ra.replay_syncs == ra.stop_sync) {
      // The synchronisation during which the 68000 side stopped: the burst
      // ends here, as it did when the synchronisation was made.
      ra.active = ra.replaying = false;
      z80_fast.synced_tstates = kUnknown;
      ra.hooks.release_chip_writes(ra.z->user);
      ra.hooks.hold_chip_writes(ra.z->user, 0);
      settle_stamp();
      z80_stop(Z80_STOP_MACHINE, ra.stop_result);
    }
    ra.replay_syncs += 1;
  } else {
    if (ra.records == kMaxRecords) stop_pass();
    Record& r = g_records[ra.records];
    r.pass = ra.passes;
    r.place = ra.place;
    g_times[ra.records] = t;
    g_record_tstates[ra.records] = tstates;
    g_exact[ra.records] = exact ? 1 : 0;
    ra.records += 1;
  }
  m = SyncMemory{t, true, exact};
  z80_fast.synced_tstates = tstates;
}

void save_side_for_pass() {
  if (ra.side_saved || ra.replaying) return;
  ra.hooks.save_side(ra.z->user, ra.pass_side);
  ra.side_saved = true;
}

uint8_t read_ahead(uint16_t address) {
  Z80Context* z = ra.z;
  if (address >= 0x8000) stop_pass();
  sync_ahead(address > 0x3FFF);
  note_access();
  if (address < 0x4000) return ra.ram[address & 0x1FFF];
  save_side_for_pass();
  if (address < 0x6000) ra.status_read_tstates = z80_live.t_states;
  const uint8_t value = z->read_op(z->user, address, live_time());
  if (!ra.replaying) ra.held = ra.hooks.held_chip_writes(z->user);
  return value;
}

void write_ahead(uint16_t address, uint8_t value) {
  Z80Context* z = ra.z;
  if (address >= 0x8000) stop_pass();
  ra.pass_dirty = true;
  sync_ahead(true);
  note_access();
  if (address < 0x4000) {
    uint8_t& cell = ra.ram[address & 0x1FFF];
    if (!ra.replaying) {
      if (ra.undos == kMaxUndo) stop_pass();
      g_undo[ra.undos++] = RunAheadUndo{address, cell};
    }
    cell = value;
  } else {
    save_side_for_pass();
    z->write_op(z->user, address, value, live_time());
    if (!ra.replaying) ra.held = ra.hooks.held_chip_writes(z->user);
  }
  ra.sync.synced = false;
  z80_fast.synced_tstates = kUnknown;
}

void accept_interrupt(Z80Context* z);

// How a pass run ahead ended: whole and before the stretch's limit; at or
// after it (to be taken back); or with its step across the burst's line
// boundary, kept up to its first synchronisation (the rest of the pass
// follows in step with the 68000 side, once the line has begun).
enum PassEnd { kPassKept, kPassOver, kPassCrossed };

// One pass run ahead, up to `through` (kAtEnd: the whole pass). `limit` and
// `line` are T-state counts: the stretch's limit and the line boundary the
// step may cross (all ones when it may not). Leaves through stop_pass when
// the pass cannot be run ahead.
PassEnd pass_ahead(Z80Context* z, Place through, uint64_t limit, uint64_t line) {
  ra.place = kAtStep;  // synchronisations of the step: picked up at the pass's start
  const uint64_t before = z80_live.t_states;
  if (z80_live.halted) {
    z80_live.t_states += 4;
    step_r();
  } else {
    z->step();
  }
  if (z80_live.t_states <= before) stop_pass();
  if (through == kAtS1) return kPassKept;
  ra.place = kAtS1;
  sync_ahead(false);
  if (z80_live.t_states >= line) return kPassCrossed;
  if (through == kAtIrq) return kPassKept;
  ra.place = kAtIrq;
  if (z80_live.ei_delay) {
    z80_live.ei_delay = 0;
  } else if (z->irq_pending && z80_live.iff1) {
    accept_interrupt(z);
  }
  if (through == kAtS2) return kPassKept;
  ra.place = kAtS2;
  sync_ahead(false);
  z->instructions += 1;
  return z80_live.t_states < limit ? kPassKept : kPassOver;
}

// The T-state count at which the burst's time reaches t (all ones beyond reach).
uint64_t tstates_at(uint64_t t) {
  const uint64_t base = g_burst.c0 + g_burst.extra;
  if (t <= base) return g_burst.t0;
  const unsigned __int128 need = (unsigned __int128)(t - base) * Z80_SUBCLOCK_DEN;
  if (need <= g_burst.r0) return g_burst.t0;
  const unsigned __int128 d = (need - g_burst.r0 + Z80_SUBCLOCK_NUM - 1) / Z80_SUBCLOCK_NUM;
  if (d >= Z80_SUBCLOCK_DEN) return ~0ull;  // time_at's short form no longer holds
  return g_burst.t0 + uint64_t(d);
}

void begin_pass(Z80Context* z) {
  PassStart& st = g_starts[ra.passes % kLoopPasses];
  st.regs = z80_live;
  st.records = ra.records;
  st.dirty = ra.dirty;
  st.access_tstates = z80_fast.access_tstates;
  st.sync_tstates = z80_fast.synced_tstates;
  st.irq = z->irq_pending;
  ra.pass_dirty = false;
  ra.pass_status_read = ra.status_read_tstates;
  ra.pass_instructions = z->instructions;
  ra.pass_irq = z->irq_pending;
  ra.pass_undo = ra.undos;
  ra.pass_records = ra.records;
  ra.pass_held = ra.held;
  ra.pass_sync = ra.sync;
  ra.pass_access_tstates = z80_fast.access_tstates;
  ra.pass_sync_tstates = z80_fast.synced_tstates;
  ra.side_saved = false;
}

void undo_ram(uint32_t to) {
  while (ra.undos > to) {
    const RunAheadUndo& u = g_undo[--ra.undos];
    ra.ram[u.address & 0x1FFF] = u.old;
  }
}

// Takes back the pass in progress.
void drop_pass(Z80Context* z) {
  shortcut_counts.z80_dropped_passes += 1;
  z80_live = g_starts[ra.passes % kLoopPasses].regs;
  z->instructions = ra.pass_instructions;
  z->irq_pending = ra.pass_irq;
  undo_ram(ra.pass_undo);
  ra.records = ra.pass_records;
  ra.hooks.drop_chip_writes(z->user, ra.pass_held);
  ra.held = ra.pass_held;
  ra.sync = ra.pass_sync;
  z80_fast.access_tstates = ra.pass_access_tstates;
  z80_fast.synced_tstates = ra.pass_sync_tstates;
  ra.status_read_tstates = ra.pass_status_read;
  if (ra.side_saved) ra.hooks.load_side(z->user, ra.pass_side);
  ra.side_saved = false;
}

// The Genesis bus time stamp as the interleaved accesses leave it: the
// 68000 side's last stamp when it came after the Z80's last access (a 68000
// step that starts at or after an access runs after it), else the Z80's.
void settle_stamp() {
  uint64_t main_time = 0;
  const bool main_stamped = ra.hooks.main_stamps(ra.z->user, &main_time) != ra.main_stamps;
  if (z80_fast.access_tstates == kUnknown) return;
  const uint64_t access_time = time_at(z80_fast.access_tstates);
  if (!main_stamped || main_time < access_time) ra.hooks.restamp(ra.z->user, access_time);
}

// Back to the stretch's start, then its passes again up to `pass`/`place`
// (kAtStep: the pass's start).
void go_back_to(uint32_t pass, Place place) {
  Z80Context* z = ra.z;
  z80_live = ra.start_regs;
  z->instructions = ra.start_instructions;
  z->irq_pending = ra.start_irq;
  undo_ram(0);
  ra.hooks.drop_chip_writes(z->user, ra.start_held);
  ra.hooks.load_side(z->user, ra.start_side);
  ra.sync = ra.start_sync;
  z80_fast.access_tstates = ra.start_access_tstates;
  z80_fast.synced_tstates = kUnknown;
  ra.active = true;
  ra.replaying = true;
  for (uint32_t p = 0; p < pass; ++p) pass_ahead(z, kAtEnd, ~0ull, ~0ull);
  if (place != kAtStep && place != kAtEnd) pass_ahead(z, place, ~0ull, ~0ull);
  ra.replaying = false;
  ra.active = false;
  z80_fast.synced_tstates = kUnknown;
}

// The stretch is over: the held sound-chip writes go out, the bus stamp
// settles and the burst loop carries on from where the stretch left the
// synchronisations.
void end_stretch() {
  ra.hooks.release_chip_writes(ra.z->user);
  ra.hooks.hold_chip_writes(ra.z->user, 0);
  settle_stamp();
  g_burst.synced = ra.sync.synced;
  g_burst.sync_time = ra.sync.time;
  g_burst.sync_exact = ra.sync.exact;
}

// The first synchronisation after t, by index.
uint32_t sync_index_after(uint64_t t) {
  z80_run_ahead_sync_after(&ra.plan, t);
  return ra.plan.hint;
}

// The 68000 side stopped after a step (starting at t) during the stretch's
// synchronisation j: the Z80 goes back to just before j and the burst loop
// carries on from there, making j itself.
void go_back_before(uint64_t t) {
  shortcut_counts.z80_go_backs += 1;
  const uint32_t j = sync_index_after(t);
  const Record& r = g_records[j];
  ra.stop_sync = ~0u;
  go_back_to(r.pass, r.place);
  end_stretch();
  ra.resume = r.place;
  ra.lockstep_passes = 1;
}

// Whether two register blocks are equal but for R and the T-state count.
inline bool same_but_r(const Z80Registers& a, const Z80Registers& b) {
  constexpr size_t r = offsetof(Z80Registers, r);
  constexpr size_t t = offsetof(Z80Registers, t_states);
  const uint8_t* pa = reinterpret_cast<const uint8_t*>(&a);
  const uint8_t* pb = reinterpret_cast<const uint8_t*>(&b);
  return std::memcmp(pa, pb, r) == 0 && std::memcmp(pa + r + 1, pb + r + 1, t - r - 1) == 0;
}

// At a pass's start: when the Z80 stands where it stood at an earlier pass's
// start, in the same state but for R and the time, and the passes since
// wrote nothing and read only its RAM and the YM2612's status (which
// nothing changes before the 68000 side runs or a timer runs out), it goes
// round the same loop again. Its rounds up to the stretch's limits are
// taken at once, with the synchronisations they make written down.
bool skip_idle_loop(Z80Context* z, uint64_t limit_tstates, uint64_t line_tstates) {
  const uint32_t i = ra.passes;
  const uint16_t pc = z80_live.pc;
  const uint32_t from = ra.loop_from > ra.clean_from ? ra.loop_from : ra.clean_from;
  for (uint32_t back = 1; back < kLoopPasses && back <= i - from; ++back) {
    const PassStart& st = g_starts[(i - back) % kLoopPasses];
    if (st.regs.pc != pc) continue;
    if (st.dirty != ra.dirty || st.irq != z->irq_pending || !same_but_r(st.regs, z80_live)) return false;
    const uint32_t n = back;
    const uint64_t t0 = st.regs.t_states, t1 = z80_live.t_states, dt = t1 - t0;
    const uint32_t rec0 = st.records, rec1 = ra.records, per = rec1 - rec0;
    const bool synced = ra.sync.synced;
    if (dt == 0 || (synced && z80_fast.synced_tstates == kUnknown)) return false;
    // Rounds that end before the limit and the line, and whose records fit.
    const uint64_t end = limit_tstates < line_tstates ? limit_tstates : line_tstates;
    if (end <= t1 + dt) return false;
    uint64_t k = (end - 1 - t1) / dt;
    if (per) {
      const uint64_t room = kMaxRecords - 16 - ra.records;
      if (room / per < k) k = room / per;
    }
    // Status reads before a timer runs out.
    const uint64_t status = ra.status_read_tstates;
    if (status != kUnknown && status >= t0) {
      bool timer_b = false;
      const uint64_t quiet = tstates_at(ra.hooks.side_quiet_until(z->user, &timer_b));
      if (quiet <= status + dt) return false;
      const uint64_t ks = (quiet - 1 - status) / dt;
      if (ks < k) {
        k = ks;
        shortcut_counts.z80_timer_limits += 1;
        shortcut_counts.z80_timer_b_limits += timer_b;
      }
    }
    if (k == 0) return false;
    for (uint64_t m = 1; m <= k; ++m) {
      for (uint32_t q = rec0; q < rec1; ++q) {
        const uint32_t to = ra.records++;
        g_records[to] = Record{uint32_t(g_records[q].pass + m * n), g_records[q].place};
        const uint64_t t = g_record_tstates[q] + m * dt;
        g_record_tstates[to] = t;
        g_times[to] = time_at(t);
        g_exact[to] = g_exact[q];
      }
    }
    const uint64_t shift = k * dt;
    const uint8_t dr = uint8_t((z80_live.r - st.regs.r) & 0x7F);
    z80_live.t_states = t1 + shift;
    z80_live.r = uint8_t((z80_live.r & 0x80) | ((z80_live.r + k * dr) & 0x7F));
    z->instructions += k * n;
    ra.passes += uint32_t(k * n);
    if (z80_fast.access_tstates != kUnknown && z80_fast.access_tstates >= t0) z80_fast.access_tstates += shift;
    if (status != kUnknown && status >= t0) ra.status_read_tstates = status + shift;
    if (synced) {
      z80_fast.synced_tstates += shift;
      ra.sync.time = time_at(z80_fast.synced_tstates);
    }
    ra.loop_from = ra.passes;
    shortcut_counts.z80_idle_skips += 1;
    shortcut_counts.z80_idle_rounds += k;
    shortcut_counts.z80_idle_pending += z->irq_pending;
    return true;
  }
  return false;
}

// Runs a stretch ahead and the 68000 side through it. Returns where the burst
// loop goes on, or kAtEnd with nothing run (`*ran` false).
Place run_ahead(Z80Context* z, uint64_t deadline, bool* ran) {
  *ran = false;
  CdMachine* cd = z->cd_machine;
  const uint64_t quiet = ra.hooks.quiet_until(cd);
  const uint64_t limit = quiet < deadline ? quiet : deadline;
  if (quiet == 0 || live_time() >= limit) return kAtEnd;
  const uint64_t limit_tstates = tstates_at(limit);
  // The last pass's step may cross the line boundary that ends the burst
  // when that boundary is the hardware's next event.
  const uint64_t line_tstates = quiet >= deadline ? tstates_at(deadline) : ~0ull;
  bool crossed = false;
  // The stretch's start.
  ra.z = z;
  ra.ram = ra.hooks.ram(z->user);
  ra.start_regs = z80_live;
  ra.start_instructions = z->instructions;
  ra.start_irq = z->irq_pending;
  ra.hooks.hold_chip_writes(z->user, 1);
  ra.start_held = ra.held = ra.hooks.held_chip_writes(z->user);
  ra.sync = SyncMemory{g_burst.sync_time, g_burst.synced, g_burst.sync_exact};
  ra.start_sync = ra.sync;
  z80_fast.ram = ra.ram;
  z80_fast.access_tstates = kUnknown;
  z80_fast.synced_tstates = kUnknown;
  ra.start_access_tstates = kUnknown;
  ra.hooks.save_side(z->user, ra.start_side);
  uint64_t ignored;
  ra.main_stamps = ra.hooks.main_stamps(z->user, &ignored);
  ra.passes = 0;
  ra.records = 0;
  ra.undos = 0;
  ra.dirty = 0;
  ra.loop_from = 0;
  ra.clean_from = 0;
  ra.status_read_tstates = kUnknown;
  ra.active = true;
  ra.replaying = false;
  if (M68K_SETJMP(g_pass_jump) == 0) {
    while (ra.passes < kMaxPasses && ra.records + 16 < kMaxRecords && ra.undos + 16 < kMaxUndo &&
           ra.held < kMaxHeld) {
      if (skip_idle_loop(z, limit_tstates, line_tstates)) continue;
      begin_pass(z);
      const PassEnd end = pass_ahead(z, kAtEnd, limit_tstates, line_tstates);
      if (end == kPassCrossed) {
        // Nothing else of the hardware's may happen up to the step's end.
        if (ra.hooks.quiet_after_line(cd) > live_time()) {
          crossed = true;
          shortcut_counts.z80_line_crossings += 1;
        } else {
          drop_pass(z);
        }
        break;
      }
      if (end == kPassOver) {
        drop_pass(z);
        break;
      }
      if (ra.pass_dirty) {
        ra.dirty += 1;
        ra.clean_from = ra.passes + 1;
      }
      ra.passes += 1;
    }
  } else {
    drop_pass(z);  // the pass in progress stopped
  }
  ra.active = false;
  z80_fast.synced_tstates = kUnknown;
  if (ra.passes == 0 && !crossed) {
    ra.hooks.hold_chip_writes(z->user, 0);
    return kAtEnd;
  }
  *ran = true;
  shortcut_counts.z80_stretches += 1;
  // The 68000 side through the stretch, watched.
  ra.plan = Z80RunAhead{g_times, g_exact, ra.records, 0, g_times[ra.records - 1], crossed ? deadline : ~0ull,
                        0, 0, 0};
  ra.resume = kAtEnd;
  z80_run_ahead_watch = true;
  const uint32_t result = ra.hooks.run(cd, &ra.plan);
  z80_run_ahead_watch = false;
  if (ra.plan.cut) {
    // Gone back already (by the 68000 access or the scheduler's cut).
    return ra.resume;
  }
  if (result != RUN_OK) {
    // The synchronisation during which the failing step ran ends the burst:
    // run the passes again up to it.
    const uint32_t j = sync_index_after(ra.plan.outer_time);
    ra.stop_sync = j;
    ra.stop_result = result;
    ra.replay_syncs = 0;
    go_back_to(ra.passes, crossed ? kAtIrq : kAtEnd);  // reaches synchronisation j and stops there
    // Not reached: the stop is at or before the stretch's last synchronisation.
    ra.hooks.release_chip_writes(z->user);
    ra.hooks.hold_chip_writes(z->user, 0);
    z80_stop(Z80_STOP_INTERNAL, RUN_MISS);
    return kAtEnd;
  }
  end_stretch();
  return crossed ? kAtIrq : kAtEnd;
}

void sync(bool exact) {
  uint64_t t = live_time();
  if (!g_burst.deadline_mode) {
    exact = true;
  } else if (g_burst.synced && g_burst.sync_time == t && (g_burst.sync_exact || !exact)) {
    return;
  }
  CdMachine* cd = g_burst.active->cd_machine;
  uint32_t result = exact ? g_hooks.run_until(cd, t) : g_hooks.run_until_light(cd, t);
  if (result != RUN_OK) z80_stop(Z80_STOP_MACHINE, result);
  g_burst.synced = true;
  g_burst.sync_time = t;
  g_burst.sync_exact = exact;
}

// Writes the live state back into the context (registers, time, stall count).
void write_back(Z80Context* z) {
  z->registers = z80_live;
  burst_times(&z->time, &z->remainder);
  z->stalled = g_burst.stalled0 + g_burst.extra;
}

void accept_interrupt(Z80Context* z) {
  z->irq_pending = 0;
  z80_live.halted = 0;
  z80_live.iff1 = 0;
  z80_live.iff2 = 0;
  step_r();
  uint16_t target;
  switch (z80_live.interrupt_mode) {
    case 0:
    case 1:
      z80_live.t_states += 13;
      target = 0x0038;
      break;
    case 2: {
      z80_live.t_states += 19;
      uint16_t vector = (uint16_t)((z80_live.i << 8) | 0xFF);
      uint8_t lo = z80_read(vector);
      uint8_t hi = z80_read((uint16_t)(vector + 1));
      target = (uint16_t)(lo | (hi << 8));
      break;
    }
    default:
      z80_stop(Z80_STOP_INTERNAL, RUN_MISS);
      return;
  }
  z80_live.sp = (uint16_t)(z80_live.sp - 2);
  z80_write(z80_live.sp, (uint8_t)(z80_live.pc & 0xFF));
  z80_write((uint16_t)(z80_live.sp + 1), (uint8_t)(z80_live.pc >> 8));
  z80_live.pc = target;
  z80_live.wz = target;
}

// The instruction loop of a burst; leaves normally or through the jump point.
__attribute__((noinline)) void burst_loop(Z80Context* z, uint64_t deadline, Z80ContinueTest cont,
                                          void* user) {
  const Z80StepFunction step = z->step;
  for (;;) {
    if (ra.lockstep_passes > 0) {
      ra.lockstep_passes -= 1;
    } else if (ra.hooked && g_burst.deadline_mode) {
      bool ran;
      switch (run_ahead(z, deadline, &ran)) {
        case kAtS1:
          goto s1;
        case kAtIrq:
          goto irq;
        case kAtS2:
          goto s2;
        case kAtStep:
          // The synchronisation is in the step: the continue test after the
          // pass before came before it.
          break;
        case kAtEnd:
          if (ran) goto end;
          break;
      }
    }
    {
      uint64_t before = z80_live.t_states;
      if (z80_live.halted) {
        z80_live.t_states += 4;
        step_r();
      } else {
        step();
      }
      if (z80_live.t_states <= before) z80_stop(Z80_STOP_INTERNAL, RUN_MISS);
    }
  s1:
    sync(false);
  irq:
    if (z80_live.ei_delay) {
      z80_live.ei_delay = 0;
    } else if (z->irq_pending && z80_live.iff1) {
      accept_interrupt(z);
    }
  s2:
    sync(false);
    z->instructions += 1;
    if (!g_burst.deadline_mode) return;
    if (live_time() >= deadline) break;
  end:
    write_back(z);
    if (!cont(user)) break;
  }
  sync(true);
}

}  // namespace

int z80_set_machine_hooks(const Z80MachineHooks* hooks) {
  if (g_burst.active) return 0;
  ra.hooked = false;
  if (!hooks) {
    g_hooks = kDefaultHooks;
    return 1;
  }
  if (!hooks->hardware_time || !hooks->run_until || !hooks->run_until_light || !hooks->bus_read ||
      !hooks->bus_write)
    return 0;
  g_hooks = *hooks;
  return 1;
}

int z80_set_run_ahead_hooks(const Z80RunAheadHooks* hooks) {
  if (g_burst.active) return 0;
  if (!hooks) {
    ra.hooked = false;
    return 1;
  }
  if (!hooks->quiet_until || !hooks->quiet_after_line || !hooks->run || !hooks->ram || !hooks->save_side || !hooks->load_side ||
      !hooks->hold_chip_writes || !hooks->held_chip_writes || !hooks->release_chip_writes ||
      !hooks->drop_chip_writes || !hooks->side_quiet_until || !hooks->main_stamps || !hooks->restamp)
    return 0;
  ra.hooks = *hooks;
  ra.hooked = true;
  return 1;
}

uint64_t z80_run_ahead_sync_after(Z80RunAhead* p, uint64_t t) {
  const uint32_t n = p->sync_count;
  if (n == 0) return p->until;
  uint32_t i = p->hint < n ? p->hint : 0;
  if (p->sync_times[i] > t) {
    while (i > 0 && p->sync_times[i - 1] > t) --i;
  } else {
    while (i + 1 < n && p->sync_times[i] <= t) ++i;
  }
  p->hint = i;
  return p->sync_times[i];
}

void z80_run_ahead_touch(uint64_t step_start) {
  if (!z80_run_ahead_watch) return;
  z80_run_ahead_watch = false;
  ra.plan.cut = 1;
  go_back_before(step_start);
}

void z80_run_ahead_cut() {
  if (!z80_run_ahead_watch) return;
  z80_run_ahead_watch = false;
  go_back_before(ra.plan.outer_time);
}

int z80_init(Z80Context* z, CdMachine* cd, const Z80Ops* ops, void* user, Z80StepFunction step) {
  if (!z || !cd || !ops || !ops->read || !ops->write || !ops->bank || !step || g_burst.active)
    return 0;
  std::memset(z, 0, sizeof(*z));
  z->cd_machine = cd;
  z->read_op = ops->read;
  z->write_op = ops->write;
  z->bank_op = ops->bank;
  z->user = user;
  z->step = step;
  z->registers.a = 0xFF;
  z->registers.f = 0xFF;
  z->registers.sp = 0xFFFF;
  z->time = g_hooks.hardware_time(cd);
  return 1;
}

void z80_reset(Z80Context* z) {
  if (!z || g_burst.active || z->stop_category) return;
  Z80Registers& r = z->registers;
  r.iff1 = r.iff2 = 0;
  r.interrupt_mode = 0;
  r.halted = 0;
  r.ei_delay = 0;
  r.pc = 0;
  z->irq_pending = 0;
  z->remainder = 0;
  z->time = g_hooks.hardware_time(z->cd_machine);
}

void z80_raise_int(Z80Context* z) {
  if (z) z->irq_pending = 1;
}

uint32_t z80_run(Z80Context* z, uint64_t deadline, Z80ContinueTest cont, void* user) {
  if (!z) return Z80_STOP_INTERNAL;
  if (g_burst.active) return 3;
  if (z->stop_category) return z->stop_category;
  if (!z->step) {
    z->stop_category = Z80_STOP_INTERNAL;
    z->stop_code = RUN_MISS;
    return Z80_STOP_INTERNAL;
  }
  z->in_step = 1;
  g_burst = Burst{};
  g_burst.active = z;
  z80_live = z->registers;
  g_burst.t0 = z80_live.t_states;
  g_burst.c0 = z->time;
  g_burst.r0 = z->remainder;
  g_burst.stalled0 = z->stalled;
  g_burst.deadline_mode = cont != nullptr;
  ra.lockstep_passes = 0;
  if (M68K_SETJMP(g_jump) == 0) burst_loop(z, deadline, cont, user);
  z = g_burst.active;
  g_burst.active = nullptr;
  z->in_step = 0;
  write_back(z);
  return z->stop_category;
}

uint32_t z80_step_one(Z80Context* z) { return z80_run(z, 0, nullptr, nullptr); }

int z80_skip_to(Z80Context* z, uint64_t t) {
  if (!z || g_burst.active || z->stop_category) return 0;
  if (t < z->time || t < g_hooks.hardware_time(z->cd_machine)) return 0;
  z->time = t;
  z->remainder = 0;
  return 1;
}

uint64_t z80_time(const Z80Context* z) {
  if (!z) return 0;
  if (z == g_burst.active) return live_time();
  return z->time;
}

uint16_t z80_live_pc() { return z80_live.pc; }

int z80_runs_on(const Z80Context* z, const uint8_t* ram, uint64_t t_states) {
  if (!z || !ram || !z->step || g_burst.active || g_probe.on) return -1;
  const Z80Registers live = z80_live;
  const Z80FastReads fast = z80_fast;
  std::memcpy(g_probe.ram, ram, sizeof(g_probe.ram));
  g_probe.on = true;
  g_probe.stopped = false;
  g_probe.outside = false;
  z80_live = z->registers;
  z80_fast.synced_tstates = kUnknown;  // every read goes through z80_read_slow
  const uint64_t start = z80_live.t_states;
  const uint64_t end = start + t_states >= start ? start + t_states : ~0ull;
  while (!g_probe.stopped && !g_probe.outside && !z80_live.halted && z80_live.t_states < end) {
    const uint64_t before = z80_live.t_states;
    z->step();
    if (z80_live.t_states <= before) g_probe.stopped = true;  // as the burst loop's stop
  }
  const int result = g_probe.stopped && !g_probe.outside ? 0 : 1;
  g_probe.on = false;
  z80_live = live;
  z80_fast = fast;
  return result;
}

Z80Context* z80_active() { return g_burst.active; }

void z80_stop(uint32_t category, uint32_t code) {
  Z80Context* z = g_burst.active;
  if (!z) return;
  if (ra.active) stop_pass();
  z->stop_category = category;
  z->stop_code = code;
  M68K_LONGJMP(g_jump);
}

uint8_t z80_read_slow(uint16_t address) {
  Z80Context* z = g_burst.active;
  if (!z) return probe_read(address);
  if (ra.active) return read_ahead(address);
  sync(address > 0x3FFF);
  if (address >= 0x8000) {
    uint32_t bus_address = (((uint32_t)z->bank_op(z->user) << 15) & 0xFF8000u) + (address - 0x8000u);
    CdMachine* cd = z->cd_machine;
    uint64_t before = g_hooks.hardware_time(cd);
    uint8_t value = 0xFF;
    uint32_t result = g_hooks.bus_read(cd, bus_address, &value);
    g_burst.synced = false;
    uint64_t after = g_hooks.hardware_time(cd);
    if (after > before) g_burst.extra += after - before;
    if (result != RUN_OK) z80_stop(Z80_STOP_MACHINE, result);
    return value;
  }
  return z->read_op(z->user, address, live_time());
}

void z80_write(uint16_t address, uint8_t value) {
  Z80Context* z = g_burst.active;
  if (!z) {
    probe_write(address, value);
    return;
  }
  if (ra.active) {
    write_ahead(address, value);
    return;
  }
  sync(true);
  if (address >= 0x8000) {
    uint32_t bus_address = (((uint32_t)z->bank_op(z->user) << 15) & 0xFF8000u) + (address - 0x8000u);
    CdMachine* cd = z->cd_machine;
    uint64_t before = g_hooks.hardware_time(cd);
    uint32_t result = g_hooks.bus_write(cd, bus_address, value);
    g_burst.synced = false;
    uint64_t after = g_hooks.hardware_time(cd);
    if (after > before) g_burst.extra += after - before;
    if (result != RUN_OK) z80_stop(Z80_STOP_MACHINE, result);
    return;
  }
  z->write_op(z->user, address, value, live_time());
  g_burst.synced = false;
}

uint8_t z80_in(uint16_t) {
  if (!g_burst.active) {
    probe_stop();
    return 0xFF;
  }
  if (ra.active) stop_pass();
  sync(true);
  z80_stop(Z80_STOP_MACHINE, RUN_UNSUPPORTED);
  return 0xFF;
}

void z80_out(uint16_t, uint8_t) {
  if (!g_burst.active) {
    probe_stop();
    return;
  }
  if (ra.active) stop_pass();
  sync(true);
  z80_stop(Z80_STOP_MACHINE, RUN_UNSUPPORTED);
}

void z80_miss(uint16_t pc) {
  Z80Context* z = g_burst.active;
  if (!z) {
    probe_stop();
    return;
  }
  if (ra.active) stop_pass();
  sync(true);
  z->miss_address = pc;
  z80_stop(Z80_STOP_MISS, RUN_MISS);
}
