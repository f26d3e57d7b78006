// Z80 runtime: the saved Z80 state, the live register block that the
// generated step function works on, bursts up to a deadline, interrupt entry,
// T-state to Subclock conversion and the memory and I/O calls of the step
// function.
#pragma once

#include <cstdint>

#include "runtime/m68k.h"

struct CdMachine;

// The register block. Pairs keep their high register first (A before F,
// B before C, ...), so a 16-bit view of such a pair swaps the two bytes.
struct Z80Registers {
  uint8_t a, f, b, c, d, e, h, l;
  uint8_t a_, f_, b_, c_, d_, e_, h_, l_;
  uint16_t ix, iy;
  uint16_t sp, pc, wz;
  uint8_t i, r;
  uint8_t iff1, iff2;
  uint8_t interrupt_mode;
  uint8_t halted;
  uint8_t ei_delay;
  uint8_t reserved[7];
  uint64_t t_states;
};
static_assert(sizeof(Z80Registers) == 48, "the Z80 register block is 48 bytes");
static_assert(offsetof(Z80Registers, ix) == 16 && offsetof(Z80Registers, sp) == 20 &&
                  offsetof(Z80Registers, wz) == 24 && offsetof(Z80Registers, i) == 26 &&
                  offsetof(Z80Registers, ei_delay) == 32 && offsetof(Z80Registers, t_states) == 40,
              "Z80 register offsets");

// (user, Z80 address, Subclock time) -> byte
typedef uint8_t (*Z80ReadOp)(void* user, uint16_t address, uint64_t time);
// (user, Z80 address, byte, Subclock time)
typedef void (*Z80WriteOp)(void* user, uint16_t address, uint8_t value, uint64_t time);
// (user) -> the 9-bit bank register
typedef uint16_t (*Z80BankOp)(void* user);

struct Z80Ops {
  Z80ReadOp read;
  Z80WriteOp write;
  Z80BankOp bank;
};

// Stop categories.
enum : uint32_t {
  Z80_RUNNING = 0,
  Z80_STOP_MISS = 1,
  Z80_STOP_MACHINE = 2,
  Z80_STOP_INTERNAL = 4,
};

struct Z80Context {
  Z80Registers registers;
  uint64_t time;
  uint64_t remainder;
  uint64_t instructions;
  uint64_t stalled;
  uint32_t stop_category;
  uint32_t stop_code;
  uint16_t miss_address;
  uint8_t irq_pending;
  uint8_t in_step;
  // Host values.
  CdMachine* cd_machine;
  Z80ReadOp read_op;
  Z80WriteOp write_op;
  Z80BankOp bank_op;
  void* user;
  Z80StepFunction step;
};
static_assert(sizeof(Z80Context) == 144, "the Z80 context is 144 bytes");
static_assert(offsetof(Z80Context, cd_machine) == 96, "host values follow the emulated state");

// The machine operations the runtime needs of the CD machine (the scheduler).
// The machine installs them once with z80_set_machine_hooks; until then a
// Z80 runs without a machine around it: time 0, syncs succeed, banked
// accesses fail with RUN_BUS_ERROR.
struct Z80MachineHooks {
  uint64_t (*hardware_time)(CdMachine* cd);
  uint32_t (*run_until)(CdMachine* cd, uint64_t deadline);
  uint32_t (*run_until_light)(CdMachine* cd, uint64_t deadline);
  uint32_t (*bus_read)(CdMachine* cd, uint32_t address, uint8_t* out);
  uint32_t (*bus_write)(CdMachine* cd, uint32_t address, uint8_t value);
};
// Installs the hooks (null restores the defaults) and removes the run-ahead
// hooks below. Refused (0) while a Z80 runs.
int z80_set_machine_hooks(const Z80MachineHooks* hooks);

// ---- running ahead of the 68000 side -------------------------------------------
// In a deadline burst the Z80 may run a stretch of instructions before the
// 68000 side catches up with it: while its accesses stay on its own side of
// the bus (its RAM, the YM2612, the bank register, the PSG), the
// synchronisations they would make are written down instead, and the 68000
// side then runs through all of them in one go. The scheduler does that so
// that it ends exactly where the separate synchronisations would have left
// it, and stops after a 68000 step that touches the Z80's side (or that
// brings a hardware deadline into the stretch); the Z80 then goes back to the
// synchronisation during which that step ran and carries on one
// synchronisation at a time.

// The stretch as the scheduler sees it while it runs the 68000 side through.
struct Z80RunAhead {
  const uint64_t* sync_times;  // the synchronisations, in order (ascending)
  const uint8_t* sync_exact;   // 1: exact (run_until), 0: light (run_until_light)
  uint32_t sync_count;
  uint32_t hint;               // index found by the last search
  uint64_t until;              // time of the last synchronisation
  uint64_t line;               // the Genesis line boundary inside the stretch (all ones: none)
  uint8_t cut;                 // stop after the 68000 step in progress
  uint8_t stepped;             // a 68000 step ran
  uint64_t outer_time;         // start time of the 68000 step in progress, or of the last
};
// The first synchronisation after time t: the one during which a 68000 step
// starting at t runs (the last one when none is later). Leaves its index in
// `hint`.
uint64_t z80_run_ahead_sync_after(Z80RunAhead* plan, uint64_t t);

// Bytes of the Z80's side of the Genesis bus that its accesses change
// (bank, YM2612 timers and latches, the bus clock and time stamp).
constexpr uint32_t kZ80SideBytes = 96;

struct Z80RunAheadHooks {
  // The time before which the 68000 side runs through synchronisations just
  // as through one at the last of them; 0 when the Z80 may not run ahead now.
  uint64_t (*quiet_until)(CdMachine* cd);
  // The same without the next Genesis line boundary.
  uint64_t (*quiet_after_line)(CdMachine* cd);
  // Runs the 68000 side through the stretch (stops early on `cut`).
  uint32_t (*run)(CdMachine* cd, Z80RunAhead* plan);
  // The Z80's 8 KiB RAM.
  uint8_t* (*ram)(void* user);
  void (*save_side)(void* user, uint8_t* out);
  void (*load_side)(void* user, const uint8_t* in);
  // Sound-chip writes held back while the Z80 runs ahead, passed on in order
  // by release, dropped from a count on.
  void (*hold_chip_writes)(void* user, int on);
  uint32_t (*held_chip_writes)(void* user);
  void (*release_chip_writes)(void* user);
  void (*drop_chip_writes)(void* user, uint32_t from);
  // The time before which the Z80's reads of its side answer as now and
  // change nothing there (the YM2612's next timer overflow); `timer_b` tells
  // whether that overflow is timer B's.
  uint64_t (*side_quiet_until)(void* user, bool* timer_b);
  // Genesis bus time stamps of the 68000 side: how many so far, and the last.
  uint64_t (*main_stamps)(void* user, uint64_t* last_time);
  // Sets the time of the latest Genesis bus access.
  void (*restamp)(void* user, uint64_t time);
};
// Installs the run-ahead hooks (null: the Z80 never runs ahead). Refused
// (0) while a Z80 runs or when an operation is missing.
int z80_set_run_ahead_hooks(const Z80RunAheadHooks* hooks);

// Set while the 68000 side runs through a stretch: its accesses to the
// Z80's side must be reported with z80_run_ahead_touch (with the start time
// of the step making them) before they are made.
extern bool z80_run_ahead_watch;
void z80_run_ahead_touch(uint64_t step_start);
// The scheduler's stop after a 68000 step that brought a hardware deadline
// into the stretch.
void z80_run_ahead_cut();

// Continue test of a deadline run: non-zero to go on.
typedef int (*Z80ContinueTest)(void* user);

// The live register block the step function works on (valid inside z80_run).
extern Z80Registers z80_live;

int z80_init(Z80Context* z, CdMachine* cd, const Z80Ops* ops, void* user, Z80StepFunction step);
void z80_reset(Z80Context* z);
void z80_raise_int(Z80Context* z);
uint32_t z80_run(Z80Context* z, uint64_t deadline, Z80ContinueTest cont, void* user);
uint32_t z80_step_one(Z80Context* z);
int z80_skip_to(Z80Context* z, uint64_t t);
uint64_t z80_time(const Z80Context* z);
// The program counter in the live register block (the sound-write source).
uint16_t z80_live_pc();
// Whether the Z80 goes on from the context's registers over the given 8 KiB
// of its RAM: the step function runs, outside any burst and with no machine
// around it, on copies of both, while it stays within its RAM and the
// YM2612, bank and PSG writes (whose effects it never reads back), until it
// halts, reads anything else or writes beyond its window, or has run
// `t_states` T-states. 0 when it stops on the way as a burst would (an
// instruction without a translation, a program counter beyond 0x3FFF, an
// I/O instruction), 1 otherwise; -1 while a Z80 runs or without a step
// function. Nothing of the context, the RAM or a burst changes.
int z80_runs_on(const Z80Context* z, const uint8_t* ram, uint64_t t_states);
// The context that z80_run is running, or null.
Z80Context* z80_active();

// Called by the step function. A read of Z80 RAM while the Z80 runs ahead
// at the T-state count of a synchronisation that still holds needs nothing
// else and is made here.
struct Z80FastReads {
  const uint8_t* ram;        // Z80 RAM (while running ahead)
  uint64_t synced_tstates;   // T-states of that synchronisation, ~0 when none holds
  uint64_t access_tstates;   // T-states of the Z80's latest access while running ahead (~0: none)
};
extern Z80FastReads z80_fast;
uint8_t z80_read_slow(uint16_t address);
__attribute__((always_inline)) inline uint8_t z80_read(uint16_t address) {
  if (address < 0x4000 && z80_live.t_states == z80_fast.synced_tstates) {
    z80_fast.access_tstates = z80_live.t_states;
    return z80_fast.ram[address & 0x1FFF];
  }
  return z80_read_slow(address);
}
void z80_write(uint16_t address, uint8_t value);
uint8_t z80_in(uint16_t port);
void z80_out(uint16_t port, uint8_t value);
void z80_miss(uint16_t pc);
// Leaves the burst through the jump point; returns only without an active context.
void z80_stop(uint32_t category, uint32_t code);

// T-states to Subclocks: t x 187,500,000 / 53,693,175 added to a time with
// a carried remainder (units of 1/53,693,175 Subclock).
constexpr uint64_t Z80_SUBCLOCK_NUM = 187500000ull;
constexpr uint64_t Z80_SUBCLOCK_DEN = 53693175ull;
inline void z80_convert_tstates(uint64_t tstates, uint64_t base_time, uint64_t base_remainder,
                                uint64_t* time, uint64_t* remainder) {
  uint64_t whole = tstates / Z80_SUBCLOCK_DEN;
  uint64_t part = (tstates % Z80_SUBCLOCK_DEN) * Z80_SUBCLOCK_NUM + base_remainder;
  *time = base_time + whole * Z80_SUBCLOCK_NUM + part / Z80_SUBCLOCK_DEN;
  *remainder = part % Z80_SUBCLOCK_DEN;
}
