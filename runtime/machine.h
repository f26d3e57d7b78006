// The emulated console as one record: the CD side, the scheduler with both
// 68000 contexts, the Z80, the Genesis bus and the VDP, the picture and the
// sticky run result. A save state copies it byte for byte, so the layout is
// fixed and every record embedded here is plain data apart from the host
// values named as such.
#pragma once

#include <cstdint>

#include "runtime/catalog.h"
#include "runtime/genesis_bus.h"
#include "runtime/m68k.h"
#include "runtime/time_base.h"
#include "runtime/z80.h"
#include "segacd/cd_hardware.h"
#include "video/vdp.h"

struct Machine;

// ---- time base -----------------------------------------------------------------
constexpr uint64_t MASTER_CLOCK_HZ = kMasterClocksPerSecond;
constexpr uint64_t SUBCLOCK_HZ = kSubclocksPerSecond;
constexpr uint64_t LINE_MASTER_CLOCKS = 3420ull;
constexpr uint64_t LINES_PER_FRAME = 262ull;
constexpr uint64_t FRAME_MASTER_CLOCKS = LINE_MASTER_CLOCKS * LINES_PER_FRAME;  // 896,040
constexpr uint64_t MAIN_CYCLE_NUM = 87500000ull;  // Subclocks per main cycle x 53,693,175

// Start of Genesis line `line` (counted from creation) in Subclocks, rounded up.
uint64_t genesis_line_start(uint64_t line);
// Subclock time to master clocks, rounded down.
inline uint64_t subclock_to_master(uint64_t t) {
  return (t / SUBCLOCK_HZ) * MASTER_CLOCK_HZ + ((t % SUBCLOCK_HZ) * MASTER_CLOCK_HZ) / SUBCLOCK_HZ;
}
// Adds main-CPU cycles to a Subclock time with a carried remainder.
void main_cycles_to_subclocks(uint64_t cycles, uint64_t* time, uint64_t* remainder);

// ---- the scheduler record --------------------------------------------------------

struct CdMachine;

struct CdBusUser {
  CdMachine* cd;
  uint32_t cpu;
};

struct CddCommandLogEntry {
  uint8_t packet[10];
  uint32_t pc;
  uint64_t clock;
  uint64_t deadline;
  int32_t lba;
  uint8_t status;
};

typedef void (*GenesisAdvanceHook)(void* user, uint64_t time);
typedef uint64_t (*GenesisTimeHook)(void* user);
typedef void (*MediaInvalidateHook)(void* media_user);

struct CdMachine {
  Machine* machine;
  CpuContext main_context;
  CpuContext sub_context;
  CdBusUser bus_users[2];
  BusOps genesis_bus;
  void* genesis_user;
  CdHostOps host_ops;
  GenesisAdvanceHook genesis_advance;
  GenesisTimeHook genesis_next_line;
  GenesisTimeHook genesis_next_event;
  const ImageDescriptor* const* images[2];
  uint64_t image_counts[2];
  uint64_t native_steps[2];
  uint64_t irq_accepted[2][8];
  uint32_t irq_entry_pc[2];
  uint32_t irq_target_pc[2];
  uint8_t irq_vector[2];
  uint8_t irq_level[2];
  uint64_t cpu_time[2];
  uint64_t hardware_time;
  uint64_t main_remainder;
  uint64_t waits;
  uint32_t reset_generation_seen;
  uint32_t wait_address;
  uint32_t step_limit;
  uint32_t main_irq_level;
  uint32_t last_cpu;
  uint32_t wait_cpu;
  uint32_t last_result;
  uint32_t wait_result;
  uint8_t busy[2];
  uint8_t sub_started;
  uint8_t sub_running;
  uint8_t z80_access;
  uint8_t stop_request;
  CddCommandLogEntry cdd_log[64];
  uint64_t cdd_log_count;
  void* floor_executor;  // unused slot kept for the record layout
  LookupCache lookup[2];
  PcIndex* pc_index[2];
  uint8_t pc_indexes_on;
  uint64_t lease_generation;
  uint64_t retired_lease_reuses;
  CodePointerOp genesis_code_pointer;
  RegionMapOp genesis_region_map;       // never installed in this system
  uint64_t owned_data_regions[2];       // printed at exit
  StepSlots* step_slots[2];             // per-CPU step slots, made with the PC indexes
  uint8_t reserved[22736];              // unused, keeps the record at its fixed size
  uint64_t deadline_cache;
  uint8_t deadline_cached;
  uint8_t sync_skip;
  MediaInvalidateHook media_invalidate_hook;
};
static_assert(sizeof(CdMachine) == 53280, "CdMachine is saved byte for byte");

// ---- Genesis-side callbacks -----------------------------------------------------

typedef void (*LineCallback)(void* user, Machine* machine, int line);
typedef void (*ChipWriteCallback)(void* user, uint64_t time, uint8_t kind, uint8_t value);

struct FramePixels {
  uint32_t pixels[240][512];
};

struct Machine {
  CdHardware cd_hardware;
  CdMachine cd_machine;
  Z80Context z80;
  GenesisBus genesis_bus;
  Vdp vdp;
  uint64_t line_counter;
  uint64_t frame_counter;
  uint64_t genesis_time;
  FramePixels pixels;
  uint32_t picture_width;
  uint32_t picture_height;
  uint32_t hint_pending;
  uint32_t vint_pending;
  uint32_t run_result;
  uint8_t lease_armed;
  ChipWriteCallback chip_write;
  void* chip_write_user;
};
static_assert(sizeof(Machine) == 1650040, "Machine is saved byte for byte");
static_assert(sizeof(Z80Context) == 144 && sizeof(GenesisBus) == 24672 && sizeof(Vdp) == 65824 &&
                  sizeof(CdHardware) == 1014536,
              "records embedded in the Machine have fixed sizes");

struct RasterStats {
  uint64_t rows_captured;
  uint64_t rows_composed;
  uint64_t rows_composed_eagerly;
  uint64_t retained_bytes;
  uint32_t deferred_capture;
};

// ---- machine ------------------------------------------------------------------

int machine_create(Machine* m, const uint8_t* firmware, uint64_t size, const ImageRegistry* registry);
void machine_destroy(Machine* m);
RunResult run_frame(Machine* m);
RunResult machine_step(Machine* m);
FramePixels* machine_frame_pixels(Machine* m);
int machine_raster_stats(Machine* m, RasterStats* out);
int machine_set_line_callback(Machine* m, LineCallback cb, void* user);
void machine_set_pad(Machine* m, unsigned port, uint16_t word);
int machine_arm_code_lease(Machine* m, int on);
void audio_chip_write(void* ignored, uint8_t kind, uint8_t value);
void steal_main_cycles(uint32_t cycles);
uint64_t genesis_clock_in_frame();
uint16_t z80_live_pc();
// The current machine, or null.
Machine* machine_current();
// True while any busy condition holds (a CPU step, a Z80 bus access, a Z80
// step, or a line callback).
bool machine_busy(const Machine* m);

// The main CPU's 64 KiB work RAM and the 4 MiB zero area beside the record.
extern uint8_t work_ram[65536];

struct GenesisBusClock {
  uint64_t frame;
  uint32_t offset;
  uint32_t cycles;
  uint32_t last_sound_writer_pc;
};
extern GenesisBusClock genesis_bus_clock;
// Z80 RAM accesses stamp only the machine's genesis_time; the clock latches
// follow it here, before anything reads them.
void genesis_bus_clock_settle();

// ---- scheduler -----------------------------------------------------------------

int cd_machine_init(CdMachine* cd, Machine* m, const BusOps* genesis, void* genesis_user);
RunResult scheduler_step(CdMachine* cd);
RunResult cpu_step(CdMachine* cd, int cpu);
void advance_hardware(CdMachine* cd);
RunResult sub_cpu_sync_start(CdMachine* cd);
void main_cycle_steal(CdMachine* cd, uint32_t cycles);
void set_main_irq_level(CdMachine* cd, uint32_t level);
void cd_set_genesis_hooks(CdMachine* cd, GenesisAdvanceHook advance, GenesisTimeHook next_line);
void cd_set_genesis_next_event(CdMachine* cd, GenesisTimeHook next_event);
// Scheduler steps for run_frame with the hardware catch-ups deferred between
// deadlines; returns the number of steps run (0 when the next step needs
// machine_step) with the machine as step-by-step running leaves it, and the
// result of the last step in *result.
uint64_t run_deferred_steps(CdMachine* cd, RunResult* result);
// Turns the deferral off so that tests can compare with step-by-step running.
void set_deferred_catch_up(bool on);
// The hardware time as step-by-step catch-ups would have it (during a Z80
// burst the hardware may stay behind between synchronisations), and bringing
// the hardware up to it.
uint64_t cd_hardware_time(const CdMachine* cd);
void cd_resolve_hardware_lag(CdMachine* cd);
// A CD hardware halt state holds (unsupported drive command, sector fault,
// CD-DA error, failed decoder transfer).
bool cd_halted(const CdMachine* cd);

// Code images, lookup and leases.
int install_images(CdMachine* cd, int cpu, const ImageDescriptor* const* list, uint64_t count);
int set_pc_indexes(CdMachine* cd, int on);
int grant_code_lease(CdMachine* cd, int cpu, uint32_t lo, uint32_t hi);
void revoke_code_lease(CdMachine* cd, int cpu);

// Bus routing of both 68000 contexts.
int cd_cpu_read8(void* user, uint32_t address, uint8_t* out);
int cd_cpu_read16(void* user, uint32_t address, uint16_t* out);
int cd_cpu_write8(void* user, uint32_t address, uint8_t value);
int cd_cpu_write16(void* user, uint32_t address, uint16_t value);
int cd_cpu_fetch16(void* user, uint32_t address, uint16_t* out);
int cd_cpu_irq_ack(void* user, int level);
const uint8_t* cd_cpu_code_pointer(void* user, uint32_t address, uint32_t count);
int cd_set_genesis_code_pointer(CdMachine* cd, CodePointerOp op);
uint16_t cd_dma_source_read(CdMachine* cd, uint32_t address);
void log_cdd_command(CdMachine* cd);
typedef int (*MediaReadSector)(void* user, int32_t lba, uint8_t* frame);
typedef void (*MediaAudioTap)(void* user, uint64_t time, int32_t lba, const uint8_t* frame);
void cd_set_media_reader(CdMachine* cd, MediaReadSector read, void* media_user, MediaAudioTap tap,
                         void* tap_user);
void cd_set_media_invalidate_hook(CdMachine* cd, MediaInvalidateHook hook);

// The Z80 running ahead (z80.h): the time before which the 68000 side runs
// through the Z80's synchronisations exactly as through one at the last of
// them (0 when the Z80 may not run ahead now), and that run.
uint64_t run_ahead_quiet_until(CdMachine* cd);
uint64_t run_ahead_quiet_after_line(CdMachine* cd);
RunResult run_until_ahead(CdMachine* cd, Z80RunAhead* plan);
// Start time of the CPU step in progress (or of the last one).
uint64_t outer_step_start();

// Idle loops: forgetting what was watched, and the changes a watched pass
// could see (Genesis lines, host changes between steps).
void idle_loops_reset();
void note_genesis_change();
// An idle main-CPU loop's reads taken in one go: `stamps` Genesis bus
// accesses, the last at `time`, `status_reads` of them of the VDP status.
void genesis_skipped_reads(Machine* m, uint64_t stamps, uint64_t time, uint64_t status_reads);

// Bus waits and the Z80's view of the machine.
int bus_wait(void* user, uint32_t address, int is_write);
RunResult run_until(CdMachine* cd, uint64_t deadline);
RunResult run_until_light(CdMachine* cd, uint64_t deadline);
uint64_t next_deadline(CdMachine* cd, uint64_t limit);
RunResult z80_bus_read(CdMachine* cd, uint32_t address, uint8_t* out);
RunResult z80_bus_write(CdMachine* cd, uint32_t address, uint8_t value);

// ---- Genesis side ------------------------------------------------------------------

void genesis_advance(void* machine, uint64_t target);
uint64_t genesis_next_line_time(void* machine);
uint64_t genesis_next_event(void* machine);
const uint8_t* genesis_code_pointer(void* machine, uint32_t address, uint32_t count);
int genesis_op_read8(void* machine, uint32_t address, uint8_t* out);
int genesis_op_read16(void* machine, uint32_t address, uint16_t* out);
int genesis_op_write8(void* machine, uint32_t address, uint8_t value);
int genesis_op_write16(void* machine, uint32_t address, uint16_t value);
int genesis_op_fetch16(void* machine, uint32_t address, uint16_t* out);
int genesis_op_irq_ack(void* machine, int level);
uint8_t genesis_z80_read(void* machine, uint16_t address, uint64_t time);
void genesis_z80_write(void* machine, uint16_t address, uint8_t value, uint64_t time);
uint16_t genesis_z80_bank(void* machine);
int z80_may_run(void* machine);
uint16_t vdp_dma_source_read(void* machine, uint32_t address);

// ---- firmware table service ----------------------------------------------------

// Puts the native Galois-field table routine in front of the sub CPU's images
// when the firmware is the qualified one; any failed condition changes nothing.
void install_bios_table_service(CdMachine* cd, const uint8_t* firmware, size_t size);
// The native routine on the machine's CD hardware: 1 done, 0 declined.
int run_bios_table_service(CdHardware* hw, CpuContext* cpu);
