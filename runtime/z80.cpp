// Z80 runtime: bursts, interrupt entry, time keeping and the step function's
// memory and I/O calls.
#include "runtime/z80.h"

#include <cstring>

Z80Registers z80_live;

namespace {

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

inline void burst_times(uint64_t* time, uint64_t* remainder) {
  z80_convert_tstates(z80_live.t_states - g_burst.t0, g_burst.c0 + g_burst.extra, g_burst.r0, time,
                      remainder);
}

inline uint64_t live_time() {
  uint64_t time, remainder;
  burst_times(&time, &remainder);
  return time;
}

inline void step_r() { z80_live.r = (uint8_t)((z80_live.r & 0x80) | ((z80_live.r + 1) & 0x7F)); }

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
    uint64_t before = z80_live.t_states;
    if (z80_live.halted) {
      z80_live.t_states += 4;
      step_r();
    } else {
      step();
    }
    if (z80_live.t_states <= before) z80_stop(Z80_STOP_INTERNAL, RUN_MISS);
    sync(false);
    if (z80_live.ei_delay) {
      z80_live.ei_delay = 0;
    } else if (z->irq_pending && z80_live.iff1) {
      accept_interrupt(z);
    }
    sync(false);
    z->instructions += 1;
    if (!g_burst.deadline_mode) return;
    if (live_time() >= deadline) break;
    write_back(z);
    if (!cont(user)) break;
  }
  sync(true);
}

}  // namespace

int z80_set_machine_hooks(const Z80MachineHooks* hooks) {
  if (g_burst.active) return 0;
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

Z80Context* z80_active() { return g_burst.active; }

void z80_stop(uint32_t category, uint32_t code) {
  Z80Context* z = g_burst.active;
  if (!z) return;
  z->stop_category = category;
  z->stop_code = code;
  M68K_LONGJMP(g_jump);
}

uint8_t z80_read(uint16_t address) {
  Z80Context* z = g_burst.active;
  if (!z) return 0xFF;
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
  if (!z) return;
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
  if (!g_burst.active) return 0xFF;
  sync(true);
  z80_stop(Z80_STOP_MACHINE, RUN_UNSUPPORTED);
  return 0xFF;
}

void z80_out(uint16_t, uint8_t) {
  if (!g_burst.active) return;
  sync(true);
  z80_stop(Z80_STOP_MACHINE, RUN_UNSUPPORTED);
}

void z80_miss(uint16_t pc) {
  Z80Context* z = g_burst.active;
  if (!z) return;
  sync(true);
  z->miss_address = pc;
  z80_stop(Z80_STOP_MISS, RUN_MISS);
}
