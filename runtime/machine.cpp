// The machine record: creation, the frame run, the single machine step and
// the host's small operations; the Genesis side's hooks and bus operations.
#include "runtime/machine.h"

#include <cstring>

#include "runtime/shortcut_counts.h"
#include "video/hd_capture.h"
#include "video/render.h"

namespace {

// The one live machine: set as the last step of machine_create and cleared by machine_destroy.
// Entry points compare their argument with it, and it is how functions without a machine argument,
// such as audio_chip_write, find the machine.
Machine* current = nullptr;
LineCallback line_callback = nullptr;
void* line_callback_user = nullptr;
// True only while the host's line callback runs. Stepping, destroying, arming a lease and changing
// the callback are refused meanwhile, because the callback is called from the middle of a line
// boundary; setting a pad and fetching the pixels still work.
bool in_callback = false;
// The clock latches lag behind genesis_time (set by Z80 RAM accesses).
bool clock_pending = false;

// Sound-chip writes held back while the Z80 runs ahead of the 68000 side.
struct HeldWrite {
  uint64_t time;
  uint8_t kind;
  uint8_t value;
};
constexpr uint32_t kHeldWrites = 4096;
HeldWrite held_writes[kHeldWrites];
uint32_t held_count = 0;
bool holding = false;

// The 68000 side's Genesis bus time stamps: how many, and the last.
uint64_t main_stamp_count = 0;
uint64_t main_stamp_time = 0;

// The host-settable operations a code lease relies on.
struct LeaseSnapshot {
  CdHostOps host_ops;
  BusOps genesis_bus;
  void* genesis_user;
  CodePointerOp genesis_code_pointer;
  GenesisAdvanceHook genesis_advance;
  GenesisTimeHook genesis_next_line;
  GenesisTimeHook genesis_next_event;
  MediaInvalidateHook media_invalidate_hook;
  ChipWriteCallback chip_write;
  void* chip_write_user;
  LineCallback line_callback;
  void* line_callback_user;
  BusOps bus[2];
  void* bus_user[2];
  CodePointerOp code_pointer[2];
  const ImageDescriptor* const* images[2];
  uint64_t image_counts[2];
};
LeaseSnapshot lease_snapshot;

void take_snapshot(const Machine* m, LeaseSnapshot* s) {
  // Snapshots are compared with memcmp, so the whole record is zeroed first; otherwise stray bytes
  // between fields could make two equal snapshots differ.
  std::memset(s, 0, sizeof(*s));
  const CdMachine& cd = m->cd_machine;
  s->host_ops = cd.host_ops;
  s->genesis_bus = cd.genesis_bus;
  s->genesis_user = cd.genesis_user;
  s->genesis_code_pointer = cd.genesis_code_pointer;
  s->genesis_advance = cd.genesis_advance;
  s->genesis_next_line = cd.genesis_next_line;
  s->genesis_next_event = cd.genesis_next_event;
  s->media_invalidate_hook = cd.media_invalidate_hook;
  s->chip_write = m->chip_write;
  s->chip_write_user = m->chip_write_user;
  s->line_callback = line_callback;
  s->line_callback_user = line_callback_user;
  const CpuContext* ctx[2] = {&cd.main_context, &cd.sub_context};
  for (int i = 0; i < 2; ++i) {
    s->bus[i] = ctx[i]->bus;
    s->bus_user[i] = ctx[i]->bus_user;
    s->code_pointer[i] = ctx[i]->code_pointer;
    s->images[i] = cd.images[i];
    s->image_counts[i] = cd.image_counts[i];
  }
}

// Takes a fresh snapshot and compares it with the one from arming time. A host-settable operation
// added to LeaseSnapshot must also be filled in by take_snapshot, or its changes go unnoticed.
bool snapshot_matches(const Machine* m) {
  LeaseSnapshot now;
  take_snapshot(m, &now);
  return std::memcmp(&now, &lease_snapshot, sizeof(now)) == 0;
}

// Line start cache shared by genesis_advance and genesis_next_line_time.
uint64_t cached_line = ~0ull;
// Valid only for the line held in cached_line, where all ones means that no line is cached.
uint64_t cached_line_time = 0;

inline bool cpu_busy(const Machine* m) {
  const CdMachine& cd = m->cd_machine;
  return cd.busy[0] || cd.busy[1] || cd.z80_access || m->z80.in_step;
}

// Z80 machine hooks: the scheduler seen from the Z80 runtime.
uint64_t hook_hardware_time(CdMachine* cd) { return cd_hardware_time(cd); }
uint32_t hook_run_until(CdMachine* cd, uint64_t t) { return run_until(cd, t); }
uint32_t hook_run_until_light(CdMachine* cd, uint64_t t) { return run_until_light(cd, t); }
uint32_t hook_bus_read(CdMachine* cd, uint32_t a, uint8_t* out) { return z80_bus_read(cd, a, out); }
uint32_t hook_bus_write(CdMachine* cd, uint32_t a, uint8_t v) { return z80_bus_write(cd, a, v); }
const Z80MachineHooks z80_hooks = {hook_hardware_time, hook_run_until, hook_run_until_light,
                                   hook_bus_read, hook_bus_write};

int z80_continue(void* user) { return z80_may_run(user); }

// ---- the Z80 running ahead ----
uint32_t hook_run_ahead(CdMachine* cd, Z80RunAhead* plan) { return run_until_ahead(cd, plan); }
uint8_t* hook_z80_ram(void* user) { return static_cast<Machine*>(user)->genesis_bus.z80_ram; }

// The Z80's side: the bus record from the bank register to the YM2612
// timers, the clock latches and the time stamp.
struct SideBytes {
  // Copied as raw bytes, so the field order of GenesisBus decides what is saved: a field placed
  // between z80_bank and pad joins the Z80's side, and one placed outside that range is not
  // restored by hook_load_side.
  uint8_t bus[offsetof(GenesisBus, pad) - offsetof(GenesisBus, z80_bank)];
  GenesisBusClock clock;
  uint64_t genesis_time;
  uint8_t clock_pending;
};
static_assert(sizeof(SideBytes) <= kZ80SideBytes, "the Z80's side fits its bytes");

void hook_save_side(void* user, uint8_t* out) {
  Machine* m = static_cast<Machine*>(user);
  SideBytes b;
  std::memset(&b, 0, sizeof(b));
  std::memcpy(b.bus, reinterpret_cast<const uint8_t*>(&m->genesis_bus) + offsetof(GenesisBus, z80_bank),
              sizeof(b.bus));
  b.clock = genesis_bus_clock;
  b.genesis_time = m->genesis_time;
  // The pending flag travels with the latches: without it, a restored clock that was still behind
  // genesis_time would be taken for a settled one.
  b.clock_pending = clock_pending ? 1 : 0;
  std::memcpy(out, &b, sizeof(b));
}

void hook_load_side(void* user, const uint8_t* in) {
  Machine* m = static_cast<Machine*>(user);
  SideBytes b;
  std::memcpy(&b, in, sizeof(b));
  std::memcpy(reinterpret_cast<uint8_t*>(&m->genesis_bus) + offsetof(GenesisBus, z80_bank), b.bus,
              sizeof(b.bus));
  genesis_bus_clock = b.clock;
  m->genesis_time = b.genesis_time;
  clock_pending = b.clock_pending != 0;
}

void hook_hold_chip_writes(void*, int on) { holding = on != 0; }
uint32_t hook_held_chip_writes(void*) { return held_count; }
// Hands the held writes to the host in the order they were made, each with the time it was
// recorded at rather than the present time. The count is cleared first, so without a chip callback
// the writes are simply discarded.
void hook_release_chip_writes(void*) {
  const uint32_t n = held_count;
  held_count = 0;
  if (!current || !current->chip_write) return;
  for (uint32_t i = 0; i < n; ++i)
    current->chip_write(current->chip_write_user, held_writes[i].time, held_writes[i].kind, held_writes[i].value);
}
// Keeps the first `from` writes and forgets the later ones; with five held, a `from` of 3 leaves
// entries 0 to 2. A count read earlier through hook_held_chip_writes can thus serve as a mark to
// return to.
void hook_drop_chip_writes(void*, uint32_t from) {
  if (from < held_count) held_count = from;
}
// The first Subclock time whose master clock reaches the next overflow of a
// running YM2612 timer (all ones when none runs), and whether it is timer B's.
uint64_t hook_side_quiet_until(void* user, bool* timer_b) {
  const GenesisBus& b = static_cast<Machine*>(user)->genesis_bus;
  // All ones stands for no overflow. Timer B must be strictly earlier to replace timer A, so a tie
  // is reported as timer A's.
  uint64_t e = ~0ull;
  if (b.ym_timer_a_on && b.ym_timer_a_next < e) e = b.ym_timer_a_next;
  *timer_b = b.ym_timer_b_on && b.ym_timer_b_period != 0 && b.ym_timer_b_next < e;
  if (*timer_b) e = b.ym_timer_b_next;
  if (e == ~0ull) return ~0ull;
  // The product is formed in 128 bits because a master clock count times a frequency can exceed
  // 64. Rounding up matters: a time rounded down would lie just before the overflow.
  const unsigned __int128 t =
      ((unsigned __int128)e * SUBCLOCK_HZ + MASTER_CLOCK_HZ - 1) / MASTER_CLOCK_HZ;  // subclock_to_master(t) >= e
  return t > ~0ull ? ~0ull : uint64_t(t);
}

uint64_t hook_main_stamps(void*, uint64_t* last_time) {
  *last_time = main_stamp_time;
  return main_stamp_count;
}
// Moves only the bus time; the stamp count and last stamp time reported by hook_main_stamps stay
// as they are.
void hook_restamp(void* user, uint64_t time) {
  static_cast<Machine*>(user)->genesis_time = time;
  clock_pending = true;
}

const Z80RunAheadHooks run_ahead_hooks = {
    run_ahead_quiet_until,  run_ahead_quiet_after_line, hook_run_ahead,          hook_z80_ram,           hook_save_side,
    hook_load_side,         hook_hold_chip_writes,   hook_held_chip_writes,  hook_release_chip_writes,
    hook_drop_chip_writes,  hook_side_quiet_until,   hook_main_stamps,       hook_restamp};

}  // namespace

// Converts the line's master clock to Subclock time, rounded up. Whole seconds are converted apart
// from the remainder to keep the products small. With made-up rates of 10 master clocks and 4
// subclocks a second, m = 23 gives 2 * 4 + (3 * 4 + 9) / 10 = 10, the ceiling of 9.2.
uint64_t genesis_line_start(uint64_t line) {
  uint64_t m = line * LINE_MASTER_CLOCKS;
  return (m / MASTER_CLOCK_HZ) * SUBCLOCK_HZ +
         ((m % MASTER_CLOCK_HZ) * SUBCLOCK_HZ + MASTER_CLOCK_HZ - 1) / MASTER_CLOCK_HZ;
}

// A cache of one entry is enough for repeated questions about the same upcoming line, as in the
// loop of genesis_advance.
static inline uint64_t line_time(uint64_t line) {
  if (cached_line != line) {
    cached_line = line;
    cached_line_time = genesis_line_start(line);
  }
  return cached_line_time;
}

Machine* machine_current() { return current; }

// A null machine is accepted and then only the callback state counts.
bool machine_busy(const Machine* m) { return in_callback || (m && cpu_busy(m)); }

int machine_create(Machine* m, const uint8_t* firmware, uint64_t size, const ImageRegistry* reg) {
  // Only one machine can exist at a time, since work RAM, the clock latches and the hooks are
  // global. The firmware must be exactly 128 KiB, and a Z80 step function is required. The caller
  // provides the storage for the machine, which is cleared here.
  if (!m || !firmware || !reg || size != 131072 || current || !reg->z80_step) return 0;
  std::memset(m, 0, sizeof(*m));
  std::memset(work_ram, 0, sizeof(work_ram));
  std::memset(&genesis_bus_clock, 0, sizeof(genesis_bus_clock));
  clock_pending = false;
  m->picture_width = 320;
  m->picture_height = 224;
  cached_line = ~0ull;
  if (!cd_hardware_init(&m->cd_hardware, firmware, size)) return 0;
  vdp_init(&m->vdp);
  genesis_bus_init(&m->genesis_bus, &m->vdp);
  m->vdp.dma_source_read = vdp_dma_source_read;
  m->vdp.dma_source_user = m;
  static const BusOps genesis_ops = {genesis_op_read8,  genesis_op_read16, genesis_op_write8,
                                     genesis_op_write16, genesis_op_fetch16, nullptr,
                                     genesis_op_irq_ack, nullptr};
  // The CD machine must know its machine before the main CPU reads its vectors.
  if (!cd_machine_init(&m->cd_machine, m, &genesis_ops, m)) return 0;
  if (!install_images(&m->cd_machine, 0, reg->main_images, reg->main_count)) return 0;
  if (!install_images(&m->cd_machine, 1, reg->sub_images, reg->sub_count)) return 0;
  const Z80Ops zops = {genesis_z80_read, genesis_z80_write, genesis_z80_bank};
  z80_set_machine_hooks(&z80_hooks);
  z80_set_run_ahead_hooks(&run_ahead_hooks);
  idle_loops_reset();
  shortcut_counts_reset();
  held_count = 0;
  holding = false;
  main_stamp_count = main_stamp_time = 0;
  if (!z80_init(&m->z80, &m->cd_machine, &zops, m, reg->z80_step)) return 0;
  cd_set_genesis_code_pointer(&m->cd_machine, genesis_code_pointer);
  cd_set_genesis_hooks(&m->cd_machine, genesis_advance, genesis_next_line_time);
  cd_set_genesis_next_event(&m->cd_machine, genesis_next_event);
  set_pc_indexes(&m->cd_machine, 1);
  line_callback = nullptr;
  line_callback_user = nullptr;
  in_callback = false;
  // Set only after every step has succeeded, so a failed creation leaves no current machine and
  // may be tried again. Until this point audio_chip_write drops what it is given.
  current = m;
  return 1;
}

// Detaches the machine but does not free its storage, which remains the caller's. Another machine
// can be created afterwards.
void machine_destroy(Machine* m) {
  if (!m || m != current || in_callback) return;
  set_pc_indexes(&m->cd_machine, 0);
  current = nullptr;
  line_callback = nullptr;
  line_callback_user = nullptr;
}

RunResult machine_step(Machine* m) {
  if (!m || m != current || machine_busy(m)) return RUN_REENTERED;
  note_genesis_change();
  // A non-zero result is sticky: once a run has ended, later steps return the same result without
  // running anything.
  if (m->run_result) return RunResult(m->run_result);
  GenesisBus& bus = m->genesis_bus;
  // The pulse is consumed before z80_may_run is asked, because that function answers no while a
  // pulse is waiting.
  if (bus.z80_reset_pulse) {
    z80_reset(&m->z80);
    bus.z80_reset_pulse = 0;
  }
  CdMachine& cd = m->cd_machine;
  if (z80_may_run(m)) {
    // The Z80 takes one step when it is level with the hardware or behind it, and that is the
    // whole machine step. When it is ahead, control falls through to the scheduler so that the
    // hardware can catch up.
    if (cd.hardware_time >= z80_time(&m->z80)) {
      const uint32_t stop = z80_step_one(&m->z80);
      cd_resolve_hardware_lag(&cd);
      if (stop != 0) {
        // A stop without a code still has to end the run, so it becomes RUN_UNSUPPORTED instead of
        // a zero that would read as success.
        m->run_result = m->z80.stop_code ? m->z80.stop_code : RUN_UNSUPPORTED;
        return RunResult(m->run_result);
      }
      return RunResult(m->run_result);
    }
  } else if (cd.hardware_time > m->z80.time || (cd.hardware_time == m->z80.time && m->z80.remainder)) {
    // A Z80 that may not run is carried along with the hardware time, so that on release it does
    // not execute the time it spent held.
    z80_skip_to(&m->z80, cd.hardware_time);
  }
  m->run_result = scheduler_step(&cd);
  return RunResult(m->run_result);
}

RunResult run_frame(Machine* m) {
  if (!m || m != current || machine_busy(m)) return RUN_REENTERED;
  note_genesis_change();
  CdMachine& cd = m->cd_machine;
  bool granted = false;
  if (m->lease_armed) {
    if (!snapshot_matches(m)) {
      // One changed operation disarms the lease for good; the host must call
      // machine_arm_code_lease again to get it back.
      m->lease_armed = 0;
    } else if (grant_code_lease(&cd, 0, 0x74, 0x20000)) {
      granted = true;
      // The busy state and the result are looked at again after the grant, and both early returns
      // give the lease back first.
      if (machine_busy(m)) {
        revoke_code_lease(&cd, 0);
        return RUN_REENTERED;
      }
      if (m->run_result) {
        revoke_code_lease(&cd, 0);
        return RunResult(m->run_result);
      }
    }
  }
  RunResult result = RunResult(m->run_result);
  if (result == RUN_OK) {
    // The frame ends when genesis_line_boundary changes this counter, which may happen inside any
    // of the branches below, so it is compared after each pass.
    const uint64_t frame = m->frame_counter;
    for (;;) {
      if (m->run_result == 0 && !m->genesis_bus.z80_reset_pulse && z80_may_run(m) &&
          cd.hardware_time >= z80_time(&m->z80)) {
        // This is the same case as the Z80 branch of machine_step, but run as a burst that is
        // given the next line start as its deadline. A waiting reset pulse is excluded above
        // because only machine_step consumes it.
        uint64_t deadline = line_time(m->line_counter);
        const uint32_t stop = z80_run(&m->z80, deadline, z80_continue, m);
        cd_resolve_hardware_lag(&cd);
        if (stop != 0) {
          m->run_result = m->z80.stop_code ? m->z80.stop_code : RUN_UNSUPPORTED;
          result = RunResult(m->run_result);
          break;
        }
      } else {
        RunResult r = RUN_OK;
        // A non-zero answer means that this pass was used by deferred steps, so machine_step is
        // left for the next one. Zero means there was nothing to do here.
        if (run_deferred_steps(&cd, &r) != 0) {
          if (r != RUN_OK) {
            m->run_result = r;
            result = r;
            break;
          }
        } else {
          result = machine_step(m);
          if (result != RUN_OK) break;
        }
      }
      if (m->frame_counter != frame) break;
    }
  }
  // Every way out of the loop is a break, so a granted lease always reaches this line and never
  // outlives the frame.
  if (granted) revoke_code_lease(&cd, 0);
  return result;
}

FramePixels* machine_frame_pixels(Machine* m) { return m && m == current ? &m->pixels : nullptr; }

int machine_raster_stats(Machine* m, RasterStats* out) {
  if (!m || m != current || !out) return 0;
  std::memset(out, 0, sizeof(*out));
  return 1;
}

// A null callback removes the present one together with its user pointer. The callback is part of
// the lease snapshot, so changing it after arming makes the next run_frame disarm the lease.
int machine_set_line_callback(Machine* m, LineCallback cb, void* user) {
  if (!m || m != current || machine_busy(m)) return 0;
  line_callback = cb;
  line_callback_user = cb ? user : nullptr;
  return 1;
}

void machine_set_pad(Machine* m, unsigned port, uint16_t word) {
  if (!m || port > 1) return;
  // Only the low 12 bits are kept, so 0xF123 is stored as 0x0123.
  m->genesis_bus.pad[port] = word & 0x0FFF;
}

// Revokes any lease in force and, when turning on, records the operations as they stand now; set
// up hooks and callbacks beforehand. The lease itself is granted in run_frame.
int machine_arm_code_lease(Machine* m, int on) {
  if (!m || m != current || in_callback) return 0;
  const CdMachine& cd = m->cd_machine;
  if (cd.busy[0] || cd.busy[1] || m->z80.in_step) return 0;
  revoke_code_lease(&m->cd_machine, 0);
  if (on) take_snapshot(m, &lease_snapshot);
  m->lease_armed = on ? 1 : 0;
  return 1;
}

void audio_chip_write(void*, uint8_t kind, uint8_t value) {
  if (!current || !current->chip_write) return;
  if (holding) {
    // The time is stored with the write because genesis_time will have moved on when the write is
    // released.
    if (held_count < kHeldWrites) held_writes[held_count++] = HeldWrite{current->genesis_time, kind, value};
    return;
  }
  current->chip_write(current->chip_write_user, current->genesis_time, kind, value);
}

void steal_main_cycles(uint32_t cycles) {
  if (current) main_cycle_steal(&current->cd_machine, cycles);
}

uint64_t genesis_clock_in_frame() {
  if (!current) return 0;
  return subclock_to_master(current->genesis_time) % FRAME_MASTER_CLOCKS;
}

// ---- Genesis side ------------------------------------------------------------

static inline Machine* M(void* p) { return static_cast<Machine*>(p); }

// Processes line boundary `line_counter`: renders the line that just ended,
// counts frames and runs the line event.
static __attribute__((noinline)) void genesis_line_boundary(Machine* m) {
  const uint64_t i = m->line_counter;
  const int b = int(i % LINES_PER_FRAME);
  // Boundary 0 has no line before it, so nothing is drawn for it.
  if (i != 0) {
    const int c = (b + 261) % 262;
    if (c <= 239) {
      uint8_t row[512];
      int d = vdp_render_line(&m->vdp, c, row);
      // The answer is the number of pixels in the row. Outside 1 to 512 the line is skipped, and
      // the earlier contents of its pixel row stay.
      if (d >= 1 && d <= 512) {
        m->picture_width = uint32_t(d);
        uint32_t palette[256];
        vdp_build_row_palette(&m->vdp, palette);
        hd_capture_palette_line(c, palette, 256);
        uint32_t* out = m->pixels.pixels[c];
#pragma GCC unroll 8
        for (int k = 0; k < d; ++k) out[k] = palette[row[k]];
        if (line_callback && c < vdp_visible_lines(&m->vdp)) {
          in_callback = true;
          line_callback(line_callback_user, m, c);
          in_callback = false;
        }
      }
    }
  }
  note_genesis_change();
  // The frame is counted at the boundary that opens the next one, after its last line has been
  // dealt with. The height is sampled at this moment, once per frame.
  if (b == 0 && i != 0) {
    m->frame_counter += 1;
    m->picture_height = uint32_t(vdp_visible_lines(&m->vdp));
  }
  uint32_t flags = vdp_line_event(&m->vdp, b);
  if (flags & VDP_EVENT_VINT) {
    // The flag stays set for the main CPU until genesis_op_irq_ack clears it; the Z80 is told
    // separately.
    m->vint_pending = 1;
    z80_raise_int(&m->z80);
  }
  if (flags & VDP_EVENT_HINT) m->hint_pending = 1;
  // Advanced last, so the rendering, the line callback and the line event above still see the
  // boundary being processed.
  m->line_counter += 1;
}

// Processes every line boundary at or before `target`, in order, so a long jump in time loses no
// line, then derives the main CPU's interrupt level.
void genesis_advance(void* user, uint64_t target) {
  Machine* m = M(user);
  while (target >= line_time(m->line_counter)) genesis_line_boundary(m);
  // Worked out even if no boundary was crossed, so an interrupt acknowledged since the last call
  // lowers the level here. The vertical interrupt, level 6, hides a pending horizontal one, level
  // 4, until it is acknowledged.
  m->cd_machine.main_irq_level = m->vint_pending ? 6 : m->hint_pending ? 4 : 0;
}

uint64_t genesis_next_line_time(void* user) { return line_time(M(user)->line_counter); }

// Reports the Z80's own time while it is in a step or is released with no bus request; otherwise
// it has no event to offer and the answer is all ones.
uint64_t genesis_next_event(void* user) {
  Machine* m = M(user);
  if (m->z80.in_step) return z80_time(&m->z80);
  if (m->genesis_bus.z80_released && !m->genesis_bus.z80_busreq) return z80_time(&m->z80);
  return ~0ull;
}

const uint8_t* genesis_code_pointer(void*, uint32_t a, uint32_t n) {
  // Only spans wholly inside work RAM get a pointer: at 0xFFFFFE two bytes fit, but four would
  // pass the end and get null. On null, m68k_words_match compares through bus fetches instead.
  if (a >= 0xFF0000 && a <= 0xFFFFFF && n != 0 && 0x1000000u - a >= n) return &work_ram[a & 0xFFFF];
  return nullptr;
}

// The clock latches of an access at Subclock `time`.
static inline void set_bus_clock(uint64_t time) {
  const uint64_t t = subclock_to_master(time);
  genesis_bus_clock.frame = t / FRAME_MASTER_CLOCKS;
  genesis_bus_clock.offset = uint32_t(t % FRAME_MASTER_CLOCKS);
  genesis_bus_clock.cycles = 0;
}

// Does the divisions of set_bus_clock only when the latches are wanted. Code that reads
// genesis_bus_clock after a stamped access must settle it first, or it sees the time of an earlier
// access.
void genesis_bus_clock_settle() {
  if (!clock_pending) return;
  clock_pending = false;
  if (current) set_bus_clock(current->genesis_time);
}

static inline void stamp_access(Machine* m) {
  // While the Z80 is using the main bus the access belongs to its time line; otherwise it happens
  // at the main CPU's time.
  m->genesis_time = m->cd_machine.z80_access ? z80_time(&m->z80) : m->cd_machine.cpu_time[0];
  clock_pending = true;
  main_stamp_count += 1;
  main_stamp_time = m->genesis_time;
}

// The main CPU's accesses that see or change the Z80's side of the bus: its
// RAM and the sound chips, the YM2612 and PSG, its bus request and reset.
static inline void watch_z80_side(uint32_t a, bool write) {
  if (__builtin_expect(!z80_run_ahead_watch, 1)) return;
  // Reads count only in the Z80's window, while writes also count for the bus request, reset and
  // PSG addresses. The access operations call this before stamping and touching the bus, so
  // z80_run_ahead_touch still finds both as they were.
  a &= 0xFFFFFF;
  if ((a >= 0xA00000 && a <= 0xA0FFFF) ||
      (write && ((a & 0xFFFFFE) == 0xA11100 || (a & 0xFFFFFE) == 0xA11200 || (a >= 0xC00010 && a <= 0xC00017))))
    z80_run_ahead_touch(outer_step_start());
}

int genesis_op_read8(void* user, uint32_t a, uint8_t* out) {
  watch_z80_side(a, false);
  stamp_access(M(user));
  *out = genesis_bus_read8(&M(user)->genesis_bus, a);
  return 1;
}

int genesis_op_read16(void* user, uint32_t a, uint16_t* out) {
  watch_z80_side(a, false);
  stamp_access(M(user));
  *out = genesis_bus_read16(&M(user)->genesis_bus, a);
  return 1;
}

int genesis_op_write8(void* user, uint32_t a, uint8_t v) {
  watch_z80_side(a, true);
  stamp_access(M(user));
  genesis_bus_write8(&M(user)->genesis_bus, a, v);
  return 1;
}

int genesis_op_write16(void* user, uint32_t a, uint16_t v) {
  watch_z80_side(a, true);
  stamp_access(M(user));
  genesis_bus_write16(&M(user)->genesis_bus, a, v);
  return 1;
}

int genesis_op_fetch16(void* user, uint32_t a, uint16_t* out) {
  // Addresses below work RAM are refused without writing `out`. A fetch that succeeds is a peek
  // and leaves the time stamps alone.
  if ((a & 0xFFFFFF) < 0xFF0000) return 3;
  *out = genesis_bus_peek16(&M(user)->genesis_bus, a);
  return 1;
}

int genesis_op_irq_ack(void* user, int level) {
  if (level == 6) M(user)->vint_pending = 0;
  if (level == 4) M(user)->hint_pending = 0;
  return 256;
}

// A Z80 access at `time`: Z80 RAM leaves the clock latches to follow later.
static inline void stamp_z80_access(Machine* m, uint16_t a, uint64_t time) {
  m->genesis_time = time;
  // RAM accesses do not need the latches, so their divisions are put off; the other addresses go
  // on to bus code, and the latches are brought up to date before it runs.
  if (a < 0x4000) {
    clock_pending = true;
  } else {
    clock_pending = false;
    set_bus_clock(time);
  }
}

uint8_t genesis_z80_read(void* user, uint16_t a, uint64_t time) {
  Machine* m = M(user);
  stamp_z80_access(m, a, time);
  // The 8 KiB of RAM appears twice below 0x4000: address 0x2005 reads byte 0x0005.
  if (a < 0x4000) return m->genesis_bus.z80_ram[a & 0x1FFF];
  return genesis_bus_z80_read(&m->genesis_bus, a);
}

void genesis_z80_write(void* user, uint16_t a, uint8_t v, uint64_t time) {
  Machine* m = M(user);
  stamp_z80_access(m, a, time);
  if (a < 0x4000) {
    m->genesis_bus.z80_ram[a & 0x1FFF] = v;
    return;
  }
  genesis_bus_z80_write(&m->genesis_bus, a, v);
}

// Leaves the state that a run of skipped reads would have left: the last access time, the number
// of stamps and, if status reads were among them, their side effects on the VDP.
void genesis_skipped_reads(Machine* m, uint64_t stamps, uint64_t time, uint64_t status_reads) {
  m->genesis_time = time;
  clock_pending = true;
  main_stamp_count += stamps;
  main_stamp_time = time;
  if (status_reads) {
    Vdp& v = m->vdp;
    v.second_word = 0;
    v.vint_pending = 0;
    // Each status read flips the toggle, so only an odd count changes it: three reads flip it once
    // in effect, four leave it as it was.
    if (status_reads & 1) v.hblank_toggle = !v.hblank_toggle;
  }
}

uint16_t genesis_z80_bank(void* user) { return uint16_t(M(user)->genesis_bus.z80_bank); }

// The Z80 runs only when it is out of reset, has no reset pulse waiting and has not been asked off
// its bus. z80_run gets the same test through z80_continue.
int z80_may_run(void* user) {
  const GenesisBus& b = M(user)->genesis_bus;
  return b.z80_released && !b.z80_reset_pulse && !b.z80_busreq;
}

uint16_t vdp_dma_source_read(void* user, uint32_t a) { return cd_dma_source_read(&M(user)->cd_machine, a); }
