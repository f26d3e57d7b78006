// The scheduler: both 68000s, the CD hardware and the Genesis side on one
// Subclock axis; image installation, leases, CPU bus routing and bus waits.
#include <cassert>
#include <cstddef>
#include <cstring>

#include "runtime/machine.h"
#include "runtime/shortcut_counts.h"
#include "runtime/step_slots.h"

// ---- time base ---------------------------------------------------------------

// At most 2^32 - 1 cycles, whose product with MAIN_CYCLE_NUM cannot overflow.
static inline void main_chunk_to_subclocks(uint64_t chunk, uint64_t* time, uint64_t* remainder) {
  const uint64_t total = *remainder + chunk * MAIN_CYCLE_NUM;
  *time += total / MASTER_CLOCK_HZ;
  *remainder = total % MASTER_CLOCK_HZ;
}

void main_cycles_to_subclocks(uint64_t cycles, uint64_t* time, uint64_t* remainder) {
  while (cycles) {
    uint64_t chunk = cycles > 0xFFFFFFFFull ? 0xFFFFFFFFull : cycles;
    cycles -= chunk;
    main_chunk_to_subclocks(chunk, time, remainder);
  }
}

// ---- hardware behind the CPUs ------------------------------------------------------

namespace {
// Between the Z80's synchronisations of one burst the hardware may stay
// behind: `time` is where the step-by-step catch-ups would have it, and
// `deadline` the next deadline from the last exact state (time < deadline).
struct HardwareLag {
  CdMachine* cd;
  uint64_t time;
  uint64_t deadline;
};
HardwareLag lag;

// While the 68000 side runs through a stretch the Z80 ran ahead (Z80RunAhead),
// the Z80 time that bounds the hardware after a step is that of the
// synchronisation during which the step would have run.
Z80RunAhead* ahead = nullptr;
// Start time of the CPU step (not one run inside a bus wait) in progress or
// last run, for the stretch's bounds.
uint64_t outer_step_time = 0;
uint64_t ahead_steps0 = 0;  // steps_taken at the start of the run through the stretch

uint64_t interrupts_taken = 0;  // by either CPU, since start-up

// Instructions and interrupt entries of both CPUs so far.
inline uint64_t steps_taken(const CdMachine* cd) {
  return cd->native_steps[0] + cd->native_steps[1] + interrupts_taken;
}
// The Z80 time of a final catch-up replayed for one of those synchronisations.
uint64_t final_z = 0;
bool final_z_set = false;

// With `due`, events already due count as well (at their own time for a
// line, at the hardware's time for the drive).
uint64_t next_deadline_from(CdMachine* cd, uint64_t now, uint64_t d, bool with_line = true,
                            bool due = false);

inline uint64_t z80_bound(CdMachine* cd) {
  if (final_z_set) return final_z;
  if (ahead) return z80_run_ahead_sync_after(ahead, outer_step_time);
  return cd->genesis_next_event ? cd->genesis_next_event(cd->genesis_user) : ~0ull;
}
}  // namespace

// ---- CD hardware facts ------------------------------------------------------------

static inline CdHardware* hw_of(const CdMachine* cd) { return &cd->machine->cd_hardware; }

bool cd_halted(const CdMachine* cd) { return cd_hardware_faulted(hw_of(cd)); }

// A halt state ends the run with a bus error blamed on the sub CPU.
static RunResult halt_check(CdMachine* cd) {
  if (cd_halted(cd)) {
    cd->last_cpu = 1;
    cd->last_result = RUN_BUS_ERROR;
    return RUN_BUS_ERROR;
  }
  return RUN_OK;
}

static inline CpuContext* ctx_of(CdMachine* cd, int cpu) {
  return cpu ? &cd->sub_context : &cd->main_context;
}

// ---- leases and images -----------------------------------------------------------

static void revoke_both(CdMachine* cd) {
  cd->lookup[0].lease_token = 0;
  cd->lookup[1].lease_token = 0;
}

static bool any_step_busy(const CdMachine* cd) { return cd->busy[0] || cd->busy[1]; }

void revoke_code_lease(CdMachine* cd, int cpu) {
  if (cd && (cpu == 0 || cpu == 1)) cd->lookup[cpu].lease_token = 0;
}

int grant_code_lease(CdMachine* cd, int cpu, uint32_t lo, uint32_t hi) {
  if (!cd || any_step_busy(cd) || cd->z80_access || cpu < 0 || cpu > 1 || lo >= hi ||
      hi > 0x1000000 || cd->lookup[cpu].lease_token != 0)
    return 0;
  uint64_t token;
  if (cd->lease_generation == ~0ull) {
    lookup_cache_clear(&cd->lookup[0]);
    lookup_cache_clear(&cd->lookup[1]);
    for (PcIndex*& index : cd->pc_index) {
      pc_index_destroy(index);
      index = nullptr;
    }
    for (StepSlots* slots : cd->step_slots) step_slots_clear(slots);
    token = 1;
  } else {
    token = cd->lease_generation + 1;
  }
  if (cd->lookup[cpu].lease_lo != lo || cd->lookup[cpu].lease_hi != hi)
    step_slots_lease_range(cd->step_slots[cpu], lo, hi);
  cd->lookup[cpu].lease_lo = lo;
  cd->lookup[cpu].lease_hi = hi;
  cd->lease_generation = token;
  cd->lookup[cpu].lease_token = token;
  return 1;
}

// The words that select each CPU's memory map (main_control, write_protect,
// prg_bank, memory_mode), the bits of them that move code, and where.
static_assert(offsetof(GateArray, main_control) == 0 && offsetof(GateArray, write_protect) == 1 &&
                  offsetof(GateArray, prg_bank) == 2 && offsetof(GateArray, memory_mode) == 3,
              "the map bytes lie together");
constexpr uint32_t kMapMask[2] = {
    0x03u | 0xFFu << 16 | uint32_t(MEMORY_MODE_RET | MEMORY_MODE_1M) << 24,  // release, bank, Word RAM
    uint32_t(MEMORY_MODE_RET | MEMORY_MODE_1M) << 24,                        // Word RAM
};
constexpr StepRange kBanked[2][2] = {{{0x020000, 0x040000}, {0x200000, 0x240000}},
                                     {{0x080000, 0x0E0000}, {0, 0}}};

static StepSlots* make_step_slots(CdMachine* cd, int cpu) {
  StepSlots* t = step_slots_create();
  if (!t) return nullptr;
  t->map = &hw_of(cd)->gate.main_control;
  t->map_mask = kMapMask[cpu];
  t->banked_count = cpu ? 1 : 2;
  t->banked[0] = kBanked[cpu][0];
  t->banked[1] = kBanked[cpu][1];
  return t;
}

int set_pc_indexes(CdMachine* cd, int on) {
  if (!cd || any_step_busy(cd) || cd->z80_access) return 0;
  for (PcIndex*& index : cd->pc_index) {
    if (on) {
      if (!index) index = pc_index_create();
    } else {
      pc_index_destroy(index);
      index = nullptr;
    }
  }
  for (int cpu = 0; cpu < 2; ++cpu) {
    StepSlots*& slots = cd->step_slots[cpu];
    if (on) {
      if (!slots) slots = make_step_slots(cd, cpu);
    } else {
      step_slots_destroy(slots);
      slots = nullptr;
    }
  }
  cd->pc_indexes_on = on ? 1 : 0;
  return 1;
}

int install_images(CdMachine* cd, int cpu, const ImageDescriptor* const* list, uint64_t count) {
  if (!cd || cpu < 0 || cpu > 1 || (count > 0 && !list) || any_step_busy(cd)) return 0;
  for (uint64_t i = 0; i < count; ++i)
    if (!image_descriptor_valid(list[i])) return 0;
  revoke_both(cd);
  cd->images[cpu] = list;
  cd->image_counts[cpu] = count;
  pc_index_destroy(cd->pc_index[cpu]);
  cd->pc_index[cpu] = cd->pc_indexes_on ? pc_index_create() : nullptr;
  cd->retired_lease_reuses += cd->lookup[cpu].lease_reuses;
  lookup_cache_clear(&cd->lookup[cpu]);
  step_slots_clear(cd->step_slots[cpu]);
  return 1;
}

// ---- scheduler -----------------------------------------------------------------

int cd_machine_init(CdMachine* cd, Machine* m, const BusOps* genesis, void* genesis_user) {
  if (!cd || !m) return 0;
  std::memset(cd, 0, sizeof(*cd));
  cd->machine = m;
  cd->genesis_user = genesis_user;
  cd->step_limit = 100000;
  if (genesis) cd->genesis_bus = *genesis;
  const GateArray& g = m->cd_hardware.gate;
  cd->reset_generation_seen = g.sub_reset_count;
  cd->hardware_time = cd->cpu_time[0] = cd->cpu_time[1] = g.sub_time;
  static const BusOps cpu_ops = {cd_cpu_read8,   cd_cpu_read16, cd_cpu_write8,
                                 cd_cpu_write16, cd_cpu_fetch16, bus_wait,
                                 cd_cpu_irq_ack, nullptr};
  for (int cpu = 0; cpu < 2; ++cpu) {
    cd->bus_users[cpu] = CdBusUser{cd, uint32_t(cpu)};
    m68k_init_context(ctx_of(cd, cpu), &cpu_ops, &cd->bus_users[cpu]);
    m68k_set_code_pointer(ctx_of(cd, cpu), cd_cpu_code_pointer);
  }
  return m68k_reset(&cd->main_context) == RUN_OK ? 1 : 0;
}

void set_main_irq_level(CdMachine* cd, uint32_t level) {
  if (cd && level <= 7) cd->main_irq_level = level;
}

void cd_set_genesis_hooks(CdMachine* cd, GenesisAdvanceHook advance, GenesisTimeHook next_line) {
  if (!cd || any_step_busy(cd)) return;
  revoke_both(cd);
  cd->genesis_advance = advance;
  cd->genesis_next_line = next_line;
}

void cd_set_genesis_next_event(CdMachine* cd, GenesisTimeHook next_event) {
  if (!cd || any_step_busy(cd)) return;
  revoke_both(cd);
  cd->genesis_next_event = next_event;
}

void advance_hardware(CdMachine* cd) {
  cd->deadline_cached = 0;
  CdHardware* hw = hw_of(cd);
  uint64_t target = cd->cpu_time[0];
  if (cd_sub_released(hw) && cd->cpu_time[1] < target) target = cd->cpu_time[1];
  if (!cd->z80_access && cd->genesis_next_event) {
    const uint64_t z = z80_bound(cd);
    if (z < target) target = z;
  }
  if (lag.cd == cd) {
    if (target < lag.time) target = lag.time;
    lag.cd = nullptr;
  }
  while (cd->hardware_time < target) {
    uint64_t n = target - cd->hardware_time;
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
    cd_hardware_advance(hw, uint32_t(n), &cd->host_ops);
    cd->hardware_time += n;
  }
  if (cd->genesis_advance) cd->genesis_advance(cd->genesis_user, cd->hardware_time);
}

RunResult sub_cpu_sync_start(CdMachine* cd) {
  CdHardware* hw = hw_of(cd);
  if (!cd_sub_released(hw)) {
    cd->sub_running = 0;
    cd->cpu_time[1] = cd->cpu_time[0];
    return RUN_OK;
  }
  if (!cd->sub_started || hw->gate.sub_reset_count != cd->reset_generation_seen) {
    if (cd->busy[1]) return RUN_REENTERED;
    cd->reset_generation_seen = hw->gate.sub_reset_count;
    RunResult r = m68k_reset(&cd->sub_context);
    if (r != RUN_OK) {
      cd->last_cpu = 1;
      return r;
    }
    cd->cpu_time[1] = cd->cpu_time[0];
    cd->sub_started = 1;
  } else if (!cd->sub_running) {
    if (cd->cpu_time[1] < cd->cpu_time[0]) cd->cpu_time[1] = cd->cpu_time[0];
  }
  cd->sub_running = 1;
  return RUN_OK;
}

static inline void charge_cycles(CdMachine* cd, int cpu, uint64_t before) {
  const uint64_t delta = ctx_of(cd, cpu)->cycles - before;
  if (cpu) {
    cd->cpu_time[1] += delta;
  } else if (__builtin_expect(delta <= 0xFFFFFFFFull, 1)) {
    // One chunk: the conversion without its loop.
    main_chunk_to_subclocks(delta, &cd->cpu_time[0], &cd->main_remainder);
  } else {
    main_cycles_to_subclocks(delta, &cd->cpu_time[0], &cd->main_remainder);
  }
}

static inline int presented_level(CdMachine* cd, int cpu) {
  return cpu ? cd_irq_level(hw_of(cd)) : int(cd->main_irq_level);
}

// An interrupt presented at level 1-7 at the start of a step; true when taken.
static __attribute__((noinline)) bool take_interrupt(CdMachine* cd, int cpu, int level,
                                                     uint64_t cycles_before) {
  CpuContext* c = ctx_of(cd, cpu);
  const uint32_t pc_before = c->pc;
  if (!m68k_interrupt(c, level)) return false;
  cd->irq_accepted[cpu][level] += 1;
  interrupts_taken += 1;
  cd->irq_entry_pc[cpu] = pc_before;
  cd->irq_target_pc[cpu] = c->pc;
  cd->irq_vector[cpu] = c->exception_vector;
  cd->irq_level[cpu] = uint8_t(level);
  charge_cycles(cd, cpu, cycles_before);
  return true;
}

// The interrupt test that starts every step; true when an interrupt was taken.
static inline bool try_interrupt(CdMachine* cd, int cpu, uint64_t cycles_before) {
  const int level = presented_level(cd, cpu);
  if (__builtin_expect(level == 0, 1)) {
    // Nothing presented: only the edge memory of level 7 changes.
    CpuContext* c = ctx_of(cd, cpu);
    if (__builtin_expect(c->irq_pins != 0, 0) && !c->jump_point && !c->fault) c->irq_pins = 0;
    return false;
  }
  return take_interrupt(cd, cpu, level, cycles_before);
}

// The steps the inline one below leaves: no step slots (PC indexes off), or
// anything but the common slot step.
static __attribute__((noinline)) RunResult catalog_step_cpu_other(CdMachine* cd, int cpu) {
  CpuContext* c = ctx_of(cd, cpu);
  if (StepSlots* slots = cd->step_slots[cpu])
    return step_slots_other(slots, cd->pc_index[cpu], &cd->lookup[cpu], c, cd->images[cpu],
                            cd->image_counts[cpu]);
  return catalog_step(cd->pc_index[cpu], &cd->lookup[cpu], c, cd->images[cpu], cd->image_counts[cpu]);
}

static __attribute__((always_inline)) inline RunResult catalog_step_cpu(CdMachine* cd, int cpu) {
  CpuContext* c = ctx_of(cd, cpu);
  if (StepSlots* slots = cd->step_slots[cpu]) {
    if (const StepSlot* s = step_slot_ready(slots, &cd->lookup[cpu], c))
      return step_plain_slot(c, *s, c->pc);
  }
  return catalog_step_cpu_other(cd, cpu);
}

// One step of a known CPU at the interrupt level it is presented: an
// interrupt taken, or one instruction. The deferred steps keep the level
// between catch-ups of the hardware, where it cannot change.
template <int CPU>
static __attribute__((always_inline)) inline RunResult cpu_step_at(CdMachine* cd, int level) {
  assert(level == presented_level(cd, CPU));
  if (cd->busy[CPU]) return RUN_REENTERED;
  outer_step_time = cd->cpu_time[CPU];
  cd->last_cpu = uint32_t(CPU);
  CpuContext* c = CPU ? &cd->sub_context : &cd->main_context;
  const uint64_t before = c->cycles;
  if (__builtin_expect(level == 0, 1)) {
    // Nothing presented: only the edge memory of level 7 changes.
    if (__builtin_expect(c->irq_pins != 0, 0) && !c->jump_point && !c->fault) c->irq_pins = 0;
  } else if (take_interrupt(cd, CPU, level, before)) {
    return RUN_OK;
  }
  if (c->fault) return RunResult(c->fault);
  cd->busy[CPU] = 1;
  RunResult r = catalog_step_cpu(cd, CPU);
  cd->busy[CPU] = 0;
  cd->last_cpu = uint32_t(CPU);
  if (r != RUN_OK) return r;
  cd->native_steps[CPU] += 1;
  charge_cycles(cd, CPU, before);
  return RUN_OK;
}

RunResult cpu_step(CdMachine* cd, int cpu) {
  return cpu ? cpu_step_at<1>(cd, presented_level(cd, 1)) : cpu_step_at<0>(cd, presented_level(cd, 0));
}

// ---- idle loops -------------------------------------------------------------------
// A CPU that goes round a short loop whose passes only read memory that
// nothing else changes before a known time comes back to the loop's head in
// the same state every pass (or every second pass, when a read toggles
// something, as the VDP's status read does). Once two arrivals show that,
// the passes up to that time are taken in one step, leaving the cycles,
// counts and time stamps the single steps would have left.
namespace {

constexpr uint32_t kNoHead = ~0u;
constexpr size_t kIdleRegBytes = offsetof(CpuContext, cycles);  // D0-D7, A0-A7, SR, PC, USP, SSP

struct IdlePass {
  uint64_t cycles, instructions, hits, reuses;
  uint32_t stamps;          // Genesis bus accesses (each stamps the bus time)
  uint32_t status_reads;    // VDP status reads among them
  uint64_t last_stamp;      // cycles from the pass's start to the instruction of the last stamp
  bool stable;              // only reads of memory that stays put
  bool comm;                // the sub CPU read the communication flags or words
};

struct IdleLoop {
  uint32_t head;             // the loop's head, kNoHead when none is watched
  uint32_t passes;           // passes watched
  uint32_t misses;           // undisturbed arrivals in a row whose state did not repeat
  // Heads of loops that are not idle (their passes write, read memory that
  // may change, or never repeat): each is looked at again only after its
  // CPU has run a number of instructions that doubles every time.
  struct Busy {
    uint32_t head;
    uint32_t count;
    uint64_t until;  // the CPU's instruction count
  } busy[4];
  uint32_t busy_next;        // the entry to replace
  Busy hot;                  // the busy loop met last, looked at first
  // The pass in progress.
  uint64_t cycles0, instructions0, hits0, reuses0, searches0, changes0;
  IdlePass now;
  IdlePass last;             // the pass before
  uint8_t regs[2][kIdleRegBytes];  // at the last two arrivals, the latest in [0]
};
IdleLoop idle[2];
bool idle_watch[2];          // a pass is watched: the CPU's accesses are noted
bool idle_due[2];            // the CPU stands at the watched loop's head
uint64_t idle_changes = 0;   // changes a pass could see (Genesis lines, Z80 bus writes)

inline void idle_forget(int cpu) {
  idle[cpu].head = kNoHead;
  idle_watch[cpu] = false;
  idle_due[cpu] = false;
}

// A loop whose passes write or read memory that may change is no idle loop:
// the same loop is looked at again after longer and longer stretches.
inline void idle_busy_loop(CdMachine* cd, int cpu) {
  IdleLoop& l = idle[cpu];
  IdleLoop::Busy* b = nullptr;
  for (IdleLoop::Busy& e : l.busy)
    if (e.head == l.head) b = &e;
  if (b) {
    if (b->count < 20) b->count += 1;
  } else {
    b = &l.busy[l.busy_next++ & 3];
    *b = IdleLoop::Busy{l.head, 0, 0};
  }
  b->until = ctx_of(cd, cpu)->instructions + (uint64_t(64) << b->count);
  l.hot = *b;
  idle_forget(cpu);
}

inline void idle_begin_pass(CdMachine* cd, int cpu) {
  IdleLoop& l = idle[cpu];
  const CpuContext* c = ctx_of(cd, cpu);
  const LookupCache& cache = cd->lookup[cpu];
  l.cycles0 = c->cycles;
  l.instructions0 = c->instructions;
  l.hits0 = cache.hits;
  l.reuses0 = cache.lease_reuses;
  l.searches0 = cache.descriptor_searches;
  l.changes0 = idle_changes;
  l.now = IdlePass{0, 0, 0, 0, 0, 0, 0, true, false};
  idle_watch[cpu] = true;
}

// A CPU access while a pass is watched.
__attribute__((noinline)) void idle_note(CdMachine* cd, int cpu, uint32_t a, bool write) {
  IdlePass& p = idle[cpu].now;
  a &= 0xFFFFFF;
  if (write) {
    p.stable = false;
    return;
  }
  if (cpu == 1) {
    // Program RAM, and the communication flags and words: nothing but the
    // CPUs writes these, and the main CPU (or the Z80 through its bank) only
    // at or after the time that bounds the sub CPU's passes (idle_bound).
    if (a >= 0xFF800E && a <= 0xFF802F)
      p.comm = true;
    else if (a >= 0x80000)
      p.stable = false;
    return;
  }
  const bool status = a >= 0xC00004 && a <= 0xC00007;
  if (a >= 0xFF0000 || status || (a >= 0xC00008 && a <= 0xC0000F)) {
    p.stamps += 1;
    p.status_reads += status ? 1 : 0;
    p.last_stamp = cd->main_context.cycles - idle[cpu].cycles0;
  } else {
    p.stable = false;
  }
}

// After a step that jumped back: a short jump starts watching for a loop
// (and a watch whose pass grew long ends).
__attribute__((noinline)) void idle_jumped_back(CdMachine* cd, int cpu) {
  IdleLoop& l = idle[cpu];
  const CpuContext* c = ctx_of(cd, cpu);
  if (l.head != kNoHead) {
    if (c->pc == l.head) {
      idle_due[cpu] = true;
      return;
    }
    if (c->instructions - l.instructions0 <= 32) return;
    idle_forget(cpu);
  }
  if (c->instruction_address - c->pc > 64) return;
  for (const IdleLoop::Busy& e : l.busy)
    if (e.head == c->pc && c->instructions < e.until) {
      l.hot = e;
      return;
    }
  l.head = c->pc;
  l.passes = 0;
  l.misses = 0;
  std::memcpy(l.regs[0], c, kIdleRegBytes);
  idle_begin_pass(cd, cpu);
}

inline void idle_after_step(CdMachine* cd, int cpu) {
  const CpuContext* c = ctx_of(cd, cpu);
  if (__builtin_expect(c->pc < c->instruction_address, 0)) {
    const IdleLoop::Busy& hot = idle[cpu].hot;
    if (c->pc != hot.head || c->instructions >= hot.until) idle_jumped_back(cd, cpu);
  }
}

// Main-CPU cycles to its Subclock time from (time, remainder).
inline uint64_t main_time_after(uint64_t time, uint64_t remainder, uint64_t cycles) {
  main_cycles_to_subclocks(cycles, &time, &remainder);
  return time;
}

// At the loop's head, before stepping: ends the pass, and when the state
// repeats takes the passes up to `bound` in one go. True when it did.
__attribute__((noinline)) bool idle_at_head(CdMachine* cd, int cpu, uint64_t bound) {
  idle_due[cpu] = false;
  IdleLoop& l = idle[cpu];
  CpuContext* c = ctx_of(cd, cpu);
  if (c->pc != l.head) return false;
  const LookupCache& cache = cd->lookup[cpu];
  IdlePass p = l.now;
  if (!p.stable) {
    idle_busy_loop(cd, cpu);
    return false;
  }
  p.cycles = c->cycles - l.cycles0;
  p.instructions = c->instructions - l.instructions0;
  p.hits = cache.hits - l.hits0;
  p.reuses = cache.lease_reuses - l.reuses0;
  p.stable = p.stable && cache.descriptor_searches == l.searches0 && idle_changes == l.changes0 &&
             p.instructions > 0 && !(c->sr & 0x8000);
  l.passes += 1;
  // The repeating unit: one pass, or the last two.
  IdlePass u{};
  bool found = false;
  uint64_t unit_passes = 1;
  if (p.stable && (p.status_reads & 1) == 0 && std::memcmp(c, l.regs[0], kIdleRegBytes) == 0) {
    u = p;
    found = true;
  } else if (p.stable && l.passes >= 2 && l.last.stable && ((p.status_reads + l.last.status_reads) & 1) == 0 &&
             std::memcmp(c, l.regs[1], kIdleRegBytes) == 0) {
    u = IdlePass{p.cycles + l.last.cycles, p.instructions + l.last.instructions, p.hits + l.last.hits,
                 p.reuses + l.last.reuses, p.stamps + l.last.stamps, p.status_reads + l.last.status_reads,
                 p.stamps ? l.last.cycles + p.last_stamp : l.last.last_stamp, true, p.comm || l.last.comm};
    found = true;
    unit_passes = 2;
  }
  // An interrupt that would be taken ends the idling.
  const int level = presented_level(cd, cpu);
  if (found && (level == 7 || level > ((c->sr >> 8) & 7))) {
    found = false;
    shortcut_counts.idle_interrupts[cpu] += 1;
  }
  uint64_t units = 0;
  if (found && u.cycles > 0) {
    const uint64_t t = cd->cpu_time[cpu];
    if (bound > t) {
      if (cpu) {
        units = (bound - t) / u.cycles;
      } else {
        // The most units whose end is at or before the bound.
        const unsigned __int128 room = (unsigned __int128)(bound - t) * MASTER_CLOCK_HZ + (MASTER_CLOCK_HZ - 1) -
                                       cd->main_remainder;
        units = uint64_t(room / ((unsigned __int128)u.cycles * MAIN_CYCLE_NUM));
        while (units && main_time_after(t, cd->main_remainder, units * u.cycles) > bound) --units;
      }
    }
  }
  // A state that does not repeat although nothing disturbed the passes: the
  // loop changes something each pass (a counter, say).
  if (found)
    l.misses = 0;
  else if (p.stable && l.last.stable && l.passes >= 3)
    l.misses += 1;
  if (units == 0) {
    if (l.misses >= 2) {
      idle_busy_loop(cd, cpu);
      return false;
    }
    std::memcpy(l.regs[1], l.regs[0], kIdleRegBytes);
    std::memcpy(l.regs[0], c, kIdleRegBytes);
    l.last = p;
    idle_begin_pass(cd, cpu);
    return false;
  }
  // The passes as their single steps would have left things.
  shortcut_counts.idle_skips[cpu] += 1;
  shortcut_counts.idle_passes[cpu] += units * unit_passes;
  shortcut_counts.sub_comm_idle_skips += u.comm;
  outer_step_time = cd->cpu_time[cpu];
  const uint64_t cycles = units * u.cycles;
  if (u.stamps) {
    const uint64_t last = main_time_after(cd->cpu_time[0], cd->main_remainder, cycles - u.cycles + u.last_stamp);
    genesis_skipped_reads(cd->machine, units * u.stamps, last, units * u.status_reads);
  }
  c->cycles += cycles;
  c->instructions += units * u.instructions;
  cd->native_steps[cpu] += units * u.instructions;
  cd->lookup[cpu].hits += units * u.hits;
  cd->lookup[cpu].lease_reuses += units * u.reuses;
  if (cpu)
    cd->cpu_time[1] += cycles;
  else
    main_cycles_to_subclocks(cycles, &cd->cpu_time[0], &cd->main_remainder);
  cd->last_cpu = uint32_t(cpu);
  idle_begin_pass(cd, cpu);
  l.passes = 0;
  return true;
}

// How far a CPU's idle passes may go: for the main CPU to the next Genesis
// line (the VDP's status, its counter and the interrupt level change there)
// and `limit` (where the Z80 may touch work RAM); for the sub CPU to the main
// CPU's time (which may interrupt it or write the communication words) and
// the hardware's next event.
uint64_t idle_bound(CdMachine* cd, int cpu, uint64_t limit) {
  uint64_t b = limit;
  if (cpu == 0) {
    const uint64_t line = cd->genesis_next_line ? cd->genesis_next_line(cd->genesis_user) : ~0ull;
    if (line < b) b = line;
  } else {
    if (cd->cpu_time[0] < b) b = cd->cpu_time[0];
    const uint64_t e = next_deadline_from(cd, cd_hardware_time(cd), ~0ull);
    if (e < b) b = e;
  }
  return b;
}

}  // namespace

uint64_t outer_step_start() { return outer_step_time; }

void idle_loops_reset() {
  for (int cpu = 0; cpu < 2; ++cpu) {
    idle_forget(cpu);
    for (IdleLoop::Busy& e : idle[cpu].busy) e = IdleLoop::Busy{kNoHead, 0, 0};
    idle[cpu].hot = IdleLoop::Busy{kNoHead, 0, 0};
  }
}

void note_genesis_change() { idle_changes += 1; }

// ---- deferred catch-up ----------------------------------------------------------
// Between two hardware deadlines the CD hardware and the Genesis side only count
// time, so run_frame may leave them behind while the CPUs step and bring them up
// in one go. The state seen by anything outside the CPUs is the same as with the
// catch-ups around every step: an access that could see or change the hardware
// first brings it (and the held Z80's clock) exactly to where the step-by-step
// run would have it during that step, and the step then ends with the ordinary
// catch-up.
namespace {

struct DeferredStep {
  CdMachine* cd;       // set while a deferred step runs with the hardware behind
  uint64_t step_time;  // the hardware time during that step when run step by step
  bool synced;         // the step brought the hardware up
  bool frame_mode;     // run_frame's steps, where machine_step moves a held Z80 along
  bool changed;        // the step wrote to, or was answered by, more than plain memory
  bool active;         // a deferred step is running
};
static_assert(offsetof(DeferredStep, active) == offsetof(DeferredStep, synced) + 3, "the flags lie together");
DeferredStep deferred_step;
bool deferral_enabled = true;

// Memory that the hardware neither reads nor writes while it only counts time:
// program RAM, Word RAM, the firmware ROM and the work RAM, and the gate
// array's communication flags and words (0x0E-0x2F), which only the two CPUs
// see.
inline bool plain_memory(int cpu, uint32_t a) {
  a &= 0xFFFFFF;
  if (cpu) return a < 0x0E0000 || (a >= 0xFF800E && a <= 0xFF802F);
  return (a & 0xDC0000) == 0 || a >= 0xE00000 || (a >= 0xA1200E && a <= 0xA1202F);
}

// The CD hardware, the Genesis side and the held Z80 as the step-by-step run
// leaves them once the hardware stands at `time`.
void bring_hardware_to(CdMachine* cd, uint64_t time, bool frame_mode, bool clear_deadline = true) {
  if (lag.cd == cd) lag.cd = nullptr;
  CdHardware* hw = hw_of(cd);
  while (cd->hardware_time < time) {
    uint64_t n = time - cd->hardware_time;
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
    cd_hardware_advance(hw, uint32_t(n), &cd->host_ops);
    cd->hardware_time += n;
  }
  if (cd->genesis_advance) cd->genesis_advance(cd->genesis_user, cd->hardware_time);
  if (clear_deadline) cd->deadline_cached = 0;
  Machine* m = cd->machine;
  const bool z80_behind =
      cd->hardware_time > m->z80.time || (cd->hardware_time == m->z80.time && m->z80.remainder);
  if (frame_mode && !z80_may_run(m) && z80_behind) z80_skip_to(&m->z80, cd->hardware_time);
}

inline void sync_deferred_now() {
  if (CdMachine* cd = deferred_step.cd) {
    deferred_step.cd = nullptr;
    deferred_step.synced = true;
    bring_hardware_to(cd, deferred_step.step_time, deferred_step.frame_mode);
  }
}

// Interrupt acknowledges, bus waits and writes beyond plain memory may change
// what the hardware does next: the step ends with the ordinary catch-up.
inline void sync_deferred() {
  if (deferred_step.active) {
    deferred_step.changed = true;
    sync_deferred_now();
  }
}

inline void sync_deferred(int cpu, uint32_t a) {
  if (deferred_step.active && !plain_memory(cpu, a)) sync_deferred();
}

// Reads need the hardware where it stands but leave its course alone. Reads
// of the VDP's data, control and counter ports see only the VDP, which changes
// between line boundaries through the main CPU's own accesses alone.
inline void sync_deferred_read(int cpu, uint32_t a) {
  const bool vdp_port = cpu == 0 && (a & 0xFFFFF0) == 0xC00000;
  if (deferred_step.cd && !plain_memory(cpu, a) && !vdp_port) sync_deferred_now();
}

// The hardware brought up to where the Z80's synchronisations left it, for
// anything outside the CPUs' steps that looks at it.
inline void resolve_lag(CdMachine* cd) {
  if (lag.cd == cd) bring_hardware_to(cd, lag.time, false, false);
}

// Where the hardware catches up to around a step: the earlier clock of the
// running CPUs (the sub CPU's only when `released`), at most z80_limit.
inline uint64_t step_target(const CdMachine* cd, bool released, uint64_t z80_limit) {
  uint64_t t = cd->cpu_time[0];
  if (released && cd->cpu_time[1] < t) t = cd->cpu_time[1];
  return t < z80_limit ? t : z80_limit;
}

inline uint64_t step_target(const CdMachine* cd, uint64_t z80_limit) {
  return step_target(cd, cd_sub_released(hw_of(cd)), z80_limit);
}

// The hardware only counts time until the next deadline: no decoder transfer,
// no stamp rendering, enough CD-DA samples buffered for a whole quantum, the sub
// CPU held or running without a pending start, and nothing for machine_step to
// do before the scheduler.
bool deferrable(const CdMachine* cd) {
  const CdHardware* hw = hw_of(cd);
  const Machine* m = cd->machine;
  if (cd->busy[0] || cd->busy[1] || cd->z80_access || cd_hardware_faulted(hw) || m->run_result ||
      m->genesis_bus.z80_reset_pulse)
    return false;
  if (hw->transfer.active) return false;
  const CddaOutput& a = hw->cdda;
  if (a.mode == 1 && a.started && uint32_t(a.buffered) * 588 < uint32_t(a.position) + 3) {
    shortcut_counts.cdda_refusals += 1;
    return false;
  }
  if (cd_sub_released(hw))
    return cd->sub_started && cd->sub_running &&
           hw->gate.sub_reset_count == cd->reset_generation_seen;
  return true;
}

}  // namespace

// Until its next event the hardware only counts time: where its catch-ups
// fall is then seen by nothing (an event is where an interrupt is raised,
// a sector arrives, a line begins, or CD audio would run dry).
namespace {

uint64_t quiet_until(CdMachine* cd, bool with_line) {
  if (!deferral_enabled || !deferrable(cd)) return 0;
  const uint64_t now = cd_hardware_time(cd);
  // Events already due (a line boundary at the hardware's time that the
  // Genesis side has not run yet, a drive event on its clock) end it at once.
  uint64_t w = next_deadline_from(cd, now, ~0ull, with_line, true);
  // The decoder's interrupt request dropping by itself (when no read of its
  // status released it first).
  if (const uint32_t deci = hw_of(cd)->cdc.decoder_irq_clocks; deci && cd->hardware_time + deci == w)
    shortcut_counts.decoder_irq_limits += 1;
  const CddaOutput& a = hw_of(cd)->cdda;
  if (a.mode == 1 && a.started) {
    // Samples left, each at most 284 Subclocks apart.
    const uint64_t left = uint64_t(a.buffered) * 588 - a.position;
    const uint64_t dry = cd->hardware_time + (left > 1 ? (left - 1) * 283 : 0);
    if (dry < w) {
      w = dry;
      shortcut_counts.cdda_dry_limits += 1;
    }
  }
  return w;
}

}  // namespace

uint64_t run_ahead_quiet_until(CdMachine* cd) { return quiet_until(cd, true); }
uint64_t run_ahead_quiet_after_line(CdMachine* cd) { return quiet_until(cd, false); }

void set_deferred_catch_up(bool on) {
  deferral_enabled = on;
  if (!on && lag.cd) resolve_lag(lag.cd);
}

uint64_t cd_hardware_time(const CdMachine* cd) {
  return lag.cd == cd ? lag.time : cd->hardware_time;
}

void cd_resolve_hardware_lag(CdMachine* cd) {
  if (cd) resolve_lag(cd);
}

namespace {

// Ends the 68000 side's run through the Z80's stretch after the step just run.
void cut_stretch() {
  ahead->cut = 1;
  ahead->outer_time = outer_step_time;
  z80_run_ahead_cut();
}

// Whether run_until's loop goes on: a CPU that runs is before the deadline.
inline bool before_deadline(const CdMachine* cd, uint64_t until, bool released) {
  return cd->cpu_time[0] < until || (released && cd->cpu_time[1] < until);
}
inline bool before_deadline(const CdMachine* cd, uint64_t until) {
  return before_deadline(cd, until, cd_sub_released(hw_of(cd)));
}

// Scheduler steps with the catch-ups deferred, for run_frame (`until` all ones:
// also stops when the Z80 is due or the frame counter moves) or for run_until's
// loop (stops once both CPUs have reached `until`). Returns the steps run, with
// the machine exactly as step-by-step running leaves it.
uint64_t deferred_steps(CdMachine* cd, RunResult* result, uint64_t until) {
  *result = RUN_OK;
  if (!deferral_enabled || !deferrable(cd)) return 0;
  const bool frame_mode = until == ~0ull;
  Machine* m = cd->machine;
  const uint64_t frame = m->frame_counter;
  uint64_t steps = 0;
  for (;;) {
    // Limits: the next deadline from the last exact state, the Z80's clock.
    const uint64_t z80_limit =
        cd->genesis_next_event ? cd->genesis_next_event(cd->genesis_user) : ~0ull;
    const uint64_t z80_due = frame_mode && z80_may_run(m) ? z80_time(&m->z80) : ~0ull;
    uint64_t deadline, time;
    if (lag.cd == cd) {
      deadline = lag.deadline;
      time = lag.time;
    } else {
      deadline = quiet_until(cd, true);
      time = cd->hardware_time;
      if (ahead && steps_taken(cd) != ahead_steps0 &&
          quiet_until(cd, ahead->line == ~0ull) <= ahead->until) {
        // A step brought a hardware deadline into the Z80's stretch.
        cut_stretch();
        return steps;
      }
    }
    const uint64_t target = step_target(cd, z80_limit);
    if (target > time) {
      // For run_until the Z80 moved on: the catch-up before the step may be
      // left behind as well. run_frame's steps start from where the last
      // catch-up stopped.
      if (frame_mode || target >= deadline) return steps;
      time = target;
    }
    if (time >= deadline || time >= z80_due) return steps;
    // Whether the sub CPU is released changes only by a write to the gate
    // array, which brings the hardware up and so ends this loop.
    const bool released = cd_sub_released(hw_of(cd));
    // The flags of a step as it begins (synced, frame_mode, changed, active).
    const bool fresh_flags[4] = {false, frame_mode, false, true};
    uint32_t fresh;
    std::memcpy(&fresh, fresh_flags, sizeof fresh);
    // A step that met nothing but plain memory and leaves the hardware's time
    // before the horizon passes every test below: the next step follows at
    // once (run_until's Z80 is never before `until`).
    uint64_t horizon = deadline < z80_due ? deadline : z80_due;
    if (!frame_mode && until < horizon) horizon = until;
    // The levels the CPUs are presented: only a catch-up or an access that
    // brings the hardware up changes them.
    int main_level = presented_level(cd, 0);
    int sub_level = presented_level(cd, 1);
    for (;;) {
      if (!released) {
        cd->sub_running = 0;
        cd->cpu_time[1] = cd->cpu_time[0];
      }
      const int cpu = (released && cd->cpu_time[1] < cd->cpu_time[0]) ? 1 : 0;
      deferred_step.cd = cd;
      deferred_step.step_time = time;
      std::memcpy(&deferred_step.synced, &fresh, sizeof fresh);
      RunResult r;
      if (__builtin_expect(idle_due[cpu], 0) &&
          idle_at_head(cd, cpu, idle_bound(cd, cpu, frame_mode ? z80_due : until))) {
        r = RUN_OK;
      } else if (cpu) {
        r = cpu_step_at<1>(cd, sub_level);
        if (r == RUN_OK) idle_after_step(cd, 1);
      } else {
        r = cpu_step_at<0>(cd, main_level);
        if (r == RUN_OK) idle_after_step(cd, 0);
      }
      ++steps;
      uint64_t after = step_target(cd, released, z80_limit);
      if (after < time) after = time;
      if (__builtin_expect(r == RUN_OK && !deferred_step.synced && after < horizon, 1)) {
        time = after;
        cd->last_result = RUN_OK;
        continue;
      }
      deferred_step.cd = nullptr;
      deferred_step.active = false;
      const bool more = frame_mode || (before_deadline(cd, until, released) && !(ahead && ahead->cut));
      if (r == RUN_OK && deferred_step.synced && !deferred_step.changed && !cd_halted(cd) &&
          deferrable(cd)) {
        // Only reads brought the hardware up: it stands exactly at `time`, and
        // from there the next deadline may have moved.
        deadline = quiet_until(cd, true);
        deferred_step.synced = false;
        main_level = presented_level(cd, 0);
        sub_level = presented_level(cd, 1);
      }
      if (r == RUN_OK && !deferred_step.synced && after < deadline && after < z80_due &&
          (more || z80_active())) {
        time = after;
        cd->last_result = RUN_OK;
        if (more) continue;
        // run_until's deadline inside a Z80 burst: the hardware stays behind
        // until the Z80 or the end of its burst needs it.
        lag = HardwareLag{cd, time, deadline};
        cd->deadline_cached = 0;
        return steps;
      }
      // The ordinary end of the step, from the hardware as it stood during it.
      shortcut_counts.deferred_catch_ups += 1;
      if (!deferred_step.synced) bring_hardware_to(cd, time, frame_mode);
      advance_hardware(cd);
      if (r != RUN_OK) {
        cd->last_result = r;
        *result = r;
        return steps;
      }
      if ((*result = halt_check(cd)) != RUN_OK) return steps;
      cd->last_result = RUN_OK;
      if (!more || m->frame_counter != frame || !deferrable(cd)) return steps;
      break;
    }
  }
}

}  // namespace

uint64_t run_deferred_steps(CdMachine* cd, RunResult* result) {
  resolve_lag(cd);
  const uint64_t steps = deferred_steps(cd, result, ~0ull);
  shortcut_counts.deferred_steps += steps;
  return steps;
}

RunResult scheduler_step(CdMachine* cd) {
  if (any_step_busy(cd)) return RUN_REENTERED;
  if (cd_halted(cd)) {
    cd->last_cpu = 1;
    return RUN_BUS_ERROR;
  }
  const CdHardware* hw = hw_of(cd);
  // The common case of the start rule: released, started and running.
  const bool settled = cd->sub_running && cd->sub_started && cd_sub_released(hw) &&
                       hw->gate.sub_reset_count == cd->reset_generation_seen;
  RunResult r = settled ? RUN_OK : sub_cpu_sync_start(cd);
  if (r != RUN_OK) {
    cd->last_result = r;
    return r;
  }
  cd->deadline_cached = 0;
  int cpu = (cd_sub_released(hw) && cd->cpu_time[1] < cd->cpu_time[0]) ? 1 : 0;
  outer_step_time = cd->cpu_time[cpu];  // the catch-up before this step counts as its own
  advance_hardware(cd);
  r = cpu_step(cd, cpu);
  advance_hardware(cd);
  if (r != RUN_OK) {
    cd->last_result = r;
    return r;
  }
  if (halt_check(cd) != RUN_OK) return RUN_BUS_ERROR;
  cd->last_result = RUN_OK;
  return RUN_OK;
}

void main_cycle_steal(CdMachine* cd, uint32_t cycles) {
  if (!cd || cycles == 0) return;
  if (cd->z80_access) {
    cd->stop_request = 1;
    return;
  }
  CpuContext* c = &cd->main_context;
  if (!c->jump_point) {
    c->cycles += cycles;
    main_cycles_to_subclocks(cycles, &cd->cpu_time[0], &cd->main_remainder);
    advance_hardware(cd);
  } else {
    c->instruction_cycles += cycles;
  }
}

// ---- CPU bus routing -------------------------------------------------------------

static inline int map_cd_result(int r) { return r == 1 ? 1 : r == 2 ? 2 : 3; }
static inline bool gate_window(uint32_t a) { return a >= 0xA12000 && a <= 0xA121FF; }

#define ROUTE_PROLOGUE                              \
  CdBusUser* u = static_cast<CdBusUser*>(user);     \
  CdMachine* cd = u->cd;                            \
  const int cpu = int(u->cpu);                      \
  CdHardware* hw = hw_of(cd);

// The communication words (0x10-0x2F of either CPU's gate-array window) as
// the gate array answers them.
static inline uint16_t* comm_word(CdHardware* hw, int cpu, uint32_t a) {
  const uint32_t off = a - (cpu ? 0xFF8010u : 0xA12010u);
  if (off >= 0x20) return nullptr;
  return off < 0x10 ? &hw->gate.commands[off >> 1] : &hw->gate.statuses[(off - 0x10) >> 1];
}

// Main-CPU addresses that only the Genesis side claims and whose accesses
// need no hardware catch-up: work RAM (0xE00000 up), and for reads the
// VDP's ports.
static inline bool genesis_only(int cpu, uint32_t a) {
  a &= 0xFFFFFF;
  return cpu == 0 && a >= 0xE00000;
}
static inline bool genesis_only_read(int cpu, uint32_t a) {
  a &= 0xFFFFFF;
  return cpu == 0 && (a >= 0xE00000 || (a & 0xFFFFF0) == 0xC00000);
}

int cd_cpu_read8(void* user, uint32_t a, uint8_t* out) {
  ROUTE_PROLOGUE
  if (__builtin_expect(idle_watch[cpu], 0)) idle_note(cd, cpu, a, false);
  if (genesis_only_read(cpu, a) && cd->genesis_bus.read8) return cd->genesis_bus.read8(cd->genesis_user, a, out);
  sync_deferred_read(cpu, a);
  int r = cd_read8(hw, cpu, a, out);
  if (r) return map_cd_result(r);
  if (cpu == 1 || gate_window(a) || !cd->genesis_bus.read8) return 3;
  return cd->genesis_bus.read8(cd->genesis_user, a, out);
}

int cd_cpu_read16(void* user, uint32_t a, uint16_t* out) {
  ROUTE_PROLOGUE
  if (__builtin_expect(idle_watch[cpu], 0)) idle_note(cd, cpu, a, false);
  if (genesis_only_read(cpu, a) && cd->genesis_bus.read16)
    return cd->genesis_bus.read16(cd->genesis_user, a, out);
  if (const uint16_t* w = comm_word(hw, cpu, a & 0xFFFFFF); w && !(a & 1)) {
    *out = *w;
    return 1;
  }
  sync_deferred_read(cpu, a);
  int r = cd_read16(hw, cpu, a, out);
  if (r) return map_cd_result(r);
  if (cpu == 1 || gate_window(a) || !cd->genesis_bus.read16) return 3;
  return cd->genesis_bus.read16(cd->genesis_user, a, out);
}

static void after_sub_write(CdMachine* cd, uint32_t a, bool word, uint16_t v) {
  if ((word && a == 0xFF8000 && !(v & 1)) || (!word && a == 0xFF8001 && !(v & 1))) {
    if (cd->media_invalidate_hook) cd->media_invalidate_hook(cd->host_ops.media_user);
  }
  if ((word && a == 0xFF804A) || (!word && a == 0xFF804B)) log_cdd_command(cd);
}

int cd_cpu_write8(void* user, uint32_t a, uint8_t v) {
  ROUTE_PROLOGUE
  if (__builtin_expect(idle_watch[cpu], 0)) idle_note(cd, cpu, a, true);
  if (genesis_only(cpu, a) && cd->genesis_bus.write8) return cd->genesis_bus.write8(cd->genesis_user, a, v);
  sync_deferred(cpu, a);
  int r = cd_write8(hw, cpu, a, v);
  if (r == 1 && cpu == 1) after_sub_write(cd, a, false, v);
  if (r) return map_cd_result(r);
  if (cpu == 1 || gate_window(a) || !cd->genesis_bus.write8) return 3;
  return cd->genesis_bus.write8(cd->genesis_user, a, v);
}

int cd_cpu_write16(void* user, uint32_t a, uint16_t v) {
  ROUTE_PROLOGUE
  if (__builtin_expect(idle_watch[cpu], 0)) idle_note(cd, cpu, a, true);
  if (genesis_only(cpu, a) && cd->genesis_bus.write16) return cd->genesis_bus.write16(cd->genesis_user, a, v);
  if (uint16_t* w = comm_word(hw, cpu, a & 0xFFFFFF); w && !(a & 1)) {
    // Each CPU writes its own half: the main CPU the commands, the sub CPU the statuses.
    if ((w < hw->gate.statuses) == (cpu == 0)) *w = v;
    return 1;
  }
  sync_deferred(cpu, a);
  int r = cd_write16(hw, cpu, a, v);
  if (r == 1 && cpu == 1) after_sub_write(cd, a, true, v);
  if (r) return map_cd_result(r);
  if (cpu == 1 || gate_window(a) || !cd->genesis_bus.write16) return 3;
  return cd->genesis_bus.write16(cd->genesis_user, a, v);
}

static inline bool main_cd_code_area(uint32_t a) { return (a & 0xDC0000) == 0; }

int cd_cpu_fetch16(void* user, uint32_t a, uint16_t* out) {
  ROUTE_PROLOGUE
  sync_deferred(cpu, a);
  if (cpu == 1) {
    if (a > 0x0DFFFF) return 3;
    int r = cd_read16(hw, 1, a, out);
    return r ? map_cd_result(r) : 3;
  }
  if (main_cd_code_area(a)) {
    int r = cd_read16(hw, 0, a, out);
    if (r) return map_cd_result(r);
  }
  if (gate_window(a) || !cd->genesis_bus.fetch16) return 3;
  return cd->genesis_bus.fetch16(cd->genesis_user, a, out);
}

int cd_cpu_irq_ack(void* user, int level) {
  ROUTE_PROLOGUE
  sync_deferred();
  if (cpu == 1) {
    cd_irq_ack(hw, level);
    return 256;
  }
  cd->main_irq_level = 0;
  if (cd->genesis_bus.irq_ack) return cd->genesis_bus.irq_ack(cd->genesis_user, level);
  return 256;
}

const uint8_t* cd_cpu_code_pointer(void* user, uint32_t a, uint32_t n) {
  ROUTE_PROLOGUE
  if (cpu == 1) return a > 0x0DFFFF ? nullptr : cd_host_pointer(hw, 1, a, n);
  if (main_cd_code_area(a)) return cd_host_pointer(hw, 0, a, n);
  if (gate_window(a) || !cd->genesis_code_pointer) return nullptr;
  return cd->genesis_code_pointer(cd->genesis_user, a, n);
}

#undef ROUTE_PROLOGUE

int cd_set_genesis_code_pointer(CdMachine* cd, CodePointerOp op) {
  if (!cd || any_step_busy(cd) || cd->z80_access) return 0;
  revoke_both(cd);
  cd->genesis_code_pointer = op;
  step_slots_clear(cd->step_slots[0]);
  return 1;
}

uint16_t cd_dma_source_read(CdMachine* cd, uint32_t a) {
  uint16_t w = m68k_read16(&cd->main_context, a);
  a &= 0xFFFFFF;
  if (a >= 0x200000 && a <= 0x23FFFF) {
    GateArray& g = hw_of(cd)->gate;
    uint16_t old = g.dma_word_latch;
    g.dma_word_latch = w;
    return old;
  }
  return w;
}

void log_cdd_command(CdMachine* cd) {
  const CddDrive& d = hw_of(cd)->cdd;
  if (!d.command_pending) return;
  uint8_t code = d.latched_command[0] & 0xF;
  if (code == 0) return;
  if (cd->media_invalidate_hook && ((0x37DAu >> code) & 1))
    cd->media_invalidate_hook(cd->host_ops.media_user);
  CddCommandLogEntry& e = cd->cdd_log[cd->cdd_log_count % 64];
  std::memcpy(e.packet, d.latched_command, sizeof(e.packet));
  e.pc = cd->sub_context.instruction_address;
  e.clock = d.cycles;
  e.deadline = d.answer_time;
  e.lba = d.lba;
  e.status = d.status;
  cd->cdd_log_count += 1;
}

void cd_set_media_reader(CdMachine* cd, MediaReadSector read, void* media_user, MediaAudioTap tap,
                         void* tap_user) {
  if (!cd || any_step_busy(cd)) return;
  revoke_both(cd);
  if (cd->media_invalidate_hook) {
    cd->media_invalidate_hook(cd->host_ops.media_user);
    cd->media_invalidate_hook = nullptr;
  }
  cd->host_ops.read_sector = read;
  cd->host_ops.media_user = media_user;
  cd->host_ops.audio_sector_tap = tap;
  cd->host_ops.tap_user = tap_user;
}

void cd_set_media_invalidate_hook(CdMachine* cd, MediaInvalidateHook hook) {
  if (!cd || any_step_busy(cd)) return;
  revoke_both(cd);
  cd->media_invalidate_hook = hook;
}

// ---- bus waits -----------------------------------------------------------------

int bus_wait(void* user, uint32_t address, int is_write) {
  CdBusUser* u = static_cast<CdBusUser*>(user);
  CdMachine* cd = u->cd;
  const int w = int(u->cpu);
  const int o = 1 - w;
  sync_deferred();
  CdHardware* hw = hw_of(cd);
  cd->waits += 1;
  cd->wait_address = address;
  cd->wait_cpu = uint32_t(o);
  cd->wait_result = 0;
  if (cd->busy[o]) {
    cd->wait_result = RUN_REENTERED;
    return 0;
  }
  if (w == 0 && !cd_sub_released(hw)) {
    cd->wait_result = RUN_STOPPED;
    return 0;
  }
  if (cd->step_limit == 0) {
    cd->wait_result = RUN_NO_WAIT_HANDLER;
    return 0;
  }
  CpuContext* oc = ctx_of(cd, o);
  for (uint32_t pass = 0; pass < cd->step_limit; ++pass) {
    if (cd->busy[o]) {
      cd->wait_result = RUN_REENTERED;
      return 0;
    }
    cd->last_cpu = uint32_t(o);
    uint64_t before = oc->cycles;
    if (!try_interrupt(cd, o, before)) {
      if (oc->fault) {
        cd->wait_result = oc->fault;
        return 0;
      }
      cd->busy[o] = 1;
      RunResult r = catalog_step_cpu(cd, o);
      cd->busy[o] = 0;
      if (r != RUN_OK) {
        cd->wait_result = r;
        return 0;
      }
      cd->native_steps[o] += 1;
      charge_cycles(cd, o, before);
    }
    if (cd->cpu_time[w] < cd->cpu_time[o]) cd->cpu_time[w] = cd->cpu_time[o];
    advance_hardware(cd);
    if (w == 1 && is_write && address == 0xFF8066) {
      uint8_t mode = hw->gate.memory_mode;
      if (mode & MEMORY_MODE_1M) return 0;
      if (!(mode & MEMORY_MODE_RET)) return 1;
      continue;
    }
    uint8_t probe = 0;
    int r = cd_read8(hw, w, address, &probe);
    if (r == 2) continue;
    return r == 1 ? 1 : 0;
  }
  cd->wait_result = RUN_NO_WAIT_HANDLER;
  return 0;
}

static RunResult run_loop(CdMachine* cd, uint64_t deadline) {
  if (any_step_busy(cd) || cd->z80_access) return RUN_REENTERED;
  if (cd->genesis_next_event && cd->genesis_next_event(cd->genesis_user) < deadline) {
    cd->last_result = RUN_NO_WAIT_HANDLER;
    return RUN_NO_WAIT_HANDLER;
  }
  while (before_deadline(cd, deadline) && !(ahead && ahead->cut)) {
    if (halt_check(cd) != RUN_OK) return RUN_BUS_ERROR;
    RunResult r = RUN_OK;
    const uint64_t steps = deferred_steps(cd, &r, deadline);
    shortcut_counts.deferred_steps += steps;
    if (steps == 0) r = scheduler_step(cd);
    if (r != RUN_OK) return r;
  }
  return RUN_OK;
}

namespace {

// run_until's catch-up after its loop, with the Z80 at time z: it stays behind
// too while it crosses no deadline.
RunResult final_catch_up(CdMachine* cd, uint64_t z) {
  if (lag.cd == cd) {
    uint64_t t = step_target(cd, z);
    if (t < lag.time) t = lag.time;
    if (t < lag.deadline) {
      lag.time = t;
      cd->deadline_cached = 0;
      return halt_check(cd);
    }
  }
  advance_hardware(cd);
  return halt_check(cd);
}

// run_until_light's: only once the deadline has reached the next deadline.
RunResult final_catch_up_light(CdMachine* cd, uint64_t deadline) {
  if (!cd->deadline_cached) {
    cd->deadline_cache = next_deadline(cd, ~0ull);
    cd->deadline_cached = 1;
  }
  if (deadline >= cd->deadline_cache) advance_hardware(cd);
  return halt_check(cd);
}

}  // namespace

RunResult run_until(CdMachine* cd, uint64_t deadline) {
  RunResult r = run_loop(cd, deadline);
  if (r != RUN_OK) return r;
  return final_catch_up(cd, cd->genesis_next_event ? cd->genesis_next_event(cd->genesis_user) : ~0ull);
}

RunResult run_until_light(CdMachine* cd, uint64_t deadline) {
  RunResult r = run_loop(cd, deadline);
  if (r != RUN_OK) return r;
  return final_catch_up_light(cd, deadline);
}

// The stretch's synchronisations as one run: the steps of all of them, then
// the final catch-ups of those from the last step's on, each with the Z80 at
// its time, as the separate synchronisations leave them (the ones before had
// their effect overtaken by the steps after them).
RunResult run_until_ahead(CdMachine* cd, Z80RunAhead* plan) {
  ahead = plan;
  plan->cut = 0;
  plan->hint = 0;
  ahead_steps0 = steps_taken(cd);
  outer_step_time = step_target(cd, ~0ull);
  RunResult r = run_loop(cd, plan->until);
  plan->outer_time = outer_step_time;
  plan->stepped = steps_taken(cd) != ahead_steps0;
  uint32_t first = 0;  // the first synchronisation whose final catch-up is still due
  if (plan->stepped) {
    const uint64_t s = z80_run_ahead_sync_after(plan, plan->outer_time);
    first = plan->hint;
    // The last step's synchronisation left the hardware no further than itself.
    if (lag.cd == cd && lag.time > s) lag.time = s > cd->hardware_time ? s : cd->hardware_time;
  }
  ahead = nullptr;
  if (r != RUN_OK || plan->cut) return r;
  for (uint32_t i = first; i < plan->sync_count && r == RUN_OK; ++i) {
    const uint64_t t = plan->sync_times[i];
    const bool exact = plan->sync_exact[i] != 0;
    final_z = t;
    final_z_set = true;
    r = exact ? final_catch_up(cd, t) : final_catch_up_light(cd, t);
    final_z_set = false;
  }
  return r;
}

namespace {

// The next deadline from `d` on: the quantum's end (next_deadline) or all
// ones (the next time at which the hardware does something of its own).
uint64_t next_deadline_from(CdMachine* cd, uint64_t now, uint64_t d, bool with_line, bool due) {
  const CdHardware* hw = hw_of(cd);
  const uint64_t at = cd->hardware_time;
  auto replace_if_inside = [&](uint64_t t) {
    if (t > now && t <= d) d = t;
  };
  auto at_most = [&](uint64_t n) {
    uint64_t t = at + n;
    if (t < at) t = ~0ull;
    if (t < d) d = t;
  };
  if (uint64_t t = hw->gate.timer_interval) replace_if_inside(hw->gate.timer_base + (t + 1) * 384);
  if (with_line && cd->genesis_next_line) {
    const uint64_t line = cd->genesis_next_line(cd->genesis_user);
    if (due && line < d) d = line;
    replace_if_inside(line);
  }
  uint64_t ev = cdd_next_event(&hw->cdd);
  if (ev != ~0ull && hw->cdd.cycles < ev) at_most(ev - hw->cdd.cycles);
  else if (due && ev <= hw->cdd.cycles) at_most(0);
  if (hw->cdc.decoder_irq_clocks) at_most(hw->cdc.decoder_irq_clocks);
  if (hw->stamp.busy && (hw->gate.memory_mode & 5) == 0) at_most(hw->stamp.remaining_clocks);
  if (hw->transfer.active) at_most(6 - hw->transfer.remainder);
  return d;
}

}  // namespace

uint64_t next_deadline(CdMachine* cd, uint64_t limit) {
  // With the hardware behind, the quantum counts from where it would stand;
  // the drive, decoder, stamp and transfer clocks lag with it, so their
  // distances count from where it stands.
  const uint64_t now = cd_hardware_time(cd);
  const uint64_t d = next_deadline_from(cd, now, now > ~0ull - 384 ? ~0ull : now + 384);
  return d < limit ? d : limit;
}

static RunResult z80_bus_access(CdMachine* cd, uint32_t address, uint8_t* out, bool write, uint8_t value) {
  if (any_step_busy(cd) || cd->z80_access) return RUN_REENTERED;
  if (write) idle_changes += 1;
  if (!write && !out) return RUN_BUS_ERROR;
  resolve_lag(cd);
  address &= 0xFFFFFF;
  CdHardware* hw = hw_of(cd);
  cd->busy[0] = 1;
  cd->z80_access = 1;
  cd->stop_request = 0;
  uint8_t byte = 0;
  bool busy = false;
  auto attempt = [&]() -> RunResult {
    busy = false;
    int r = write ? cd_write8(hw, 0, address, value) : cd_read8(hw, 0, address, &byte);
    if (r == 2) {
      busy = true;
      return RUN_OK;
    }
    if (r == 1) return RUN_OK;
    if (r == 3) return RUN_ADDRESS_ERROR;
    if (r != 0) return RUN_BUS_ERROR;
    if (gate_window(address)) return RUN_BUS_ERROR;
    int g;
    if (write)
      g = cd->genesis_bus.write8 ? cd->genesis_bus.write8(cd->genesis_user, address, value) : 3;
    else
      g = cd->genesis_bus.read8 ? cd->genesis_bus.read8(cd->genesis_user, address, &byte) : 3;
    if (g == 1) return RUN_OK;
    return g == 2 ? RUN_NO_WAIT_HANDLER : RUN_BUS_ERROR;
  };
  // The tests after every try: true ends the access with `result`.
  auto settle = [&](RunResult& result) -> bool {
    if (cd->stop_request) {
      result = RUN_NO_WAIT_HANDLER;
      return true;
    }
    if (cd_halted(cd)) {
      cd->last_cpu = 1;
      result = RUN_BUS_ERROR;
      return true;
    }
    return !busy;
  };
  RunResult result;
  [&] {
    if (cd_halted(cd)) {
      cd->last_cpu = 1;
      result = RUN_BUS_ERROR;
      return;
    }
    result = attempt();
    if (settle(result)) return;
    if (cd->step_limit == 0) {
      result = RUN_NO_WAIT_HANDLER;
      return;
    }
    if (!cd_sub_released(hw)) {
      result = RUN_STOPPED;
      return;
    }
    if ((result = sub_cpu_sync_start(cd)) != RUN_OK) return;
    advance_hardware(cd);
    if (settle(result)) return;
    result = attempt();
    if (settle(result)) return;
    for (uint32_t pass = 0; pass < cd->step_limit; ++pass) {
      if (!cd_sub_released(hw)) {
        result = RUN_STOPPED;
        return;
      }
      RunResult r = cpu_step(cd, 1);
      if (r != RUN_OK) {
        result = r;
        return;
      }
      if (cd->cpu_time[0] < cd->cpu_time[1]) cd->cpu_time[0] = cd->cpu_time[1];
      advance_hardware(cd);
      if (settle(result)) return;
      if ((result = sub_cpu_sync_start(cd)) != RUN_OK) return;
      result = attempt();
      if (settle(result)) return;
    }
    result = RUN_NO_WAIT_HANDLER;
  }();
  cd->busy[0] = 0;
  cd->z80_access = 0;
  cd->stop_request = 0;
  if (result == RUN_OK && !write) *out = byte;
  return result;
}

RunResult z80_bus_read(CdMachine* cd, uint32_t address, uint8_t* out) {
  return z80_bus_access(cd, address, out, false, 0);
}

RunResult z80_bus_write(CdMachine* cd, uint32_t address, uint8_t value) {
  return z80_bus_access(cd, address, nullptr, true, value);
}
