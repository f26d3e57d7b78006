// 68000 CPU context, bus access, exceptions and record stepping.
//
// Generated instruction handlers include this header and use only the
// inline access operations and the exception entry points declared here.
#pragma once

#include <cstddef>
#include <cstdint>

// Result of a run, a step or a failed access. Non-zero ends the frame.
enum RunResult : uint32_t {
  RUN_OK = 0,
  RUN_MISS = 1,
  RUN_STOPPED = 2,
  RUN_BUS_ERROR = 3,
  RUN_ADDRESS_ERROR = 4,
  RUN_NO_WAIT_HANDLER = 5,
  RUN_REENTERED = 6,
  RUN_UNSUPPORTED = 7,
};

// Text of a RunResult ("ok", "miss", ...); "unknown" outside the range.
const char* run_result_name(uint32_t result);

// Bus access answers.
enum : int { BUS_DONE = 1, BUS_BUSY = 2 };

struct BusOps {
  int (*read8)(void* user, uint32_t address, uint8_t* out);
  int (*read16)(void* user, uint32_t address, uint16_t* out);
  int (*write8)(void* user, uint32_t address, uint8_t value);
  int (*write16)(void* user, uint32_t address, uint16_t value);
  int (*fetch16)(void* user, uint32_t address, uint16_t* out);
  int (*wait)(void* user, uint32_t address, int is_write);
  int (*irq_ack)(void* user, int level);
  void (*reset)(void* user);
};

// (bus_user, address, byte count) -> the bytes as they lie in emulated memory, or null.
typedef const uint8_t* (*CodePointerOp)(void* user, uint32_t address, uint32_t count);
// Region-map operation kept for the record layout; this system never installs one.
typedef const uint8_t* (*RegionMapOp)(void* user, uint32_t address, uint32_t* size);

// A read or write region of plain memory (kept for layout; unused).
struct RegionCache {
  uint64_t base;
  uint64_t limit;
  uint64_t host;
};

// A jump buffer: the Z80 runtime leaves its bursts through one. For a 68000
// context, `jump_point` only marks the instruction in progress (faults leave
// it by an exception that the running step catches).
// Sanitizer builds use _setjmp so that the sanitizer sees the unwind.
#if defined(__SANITIZE_ADDRESS__)
#define SARVO_JMP_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SARVO_JMP_SANITIZER 1
#endif
#endif

#ifdef SARVO_JMP_SANITIZER
#include <setjmp.h>
typedef jmp_buf M68kJumpBuffer;
#define M68K_SETJMP(buf) _setjmp(buf)
#define M68K_LONGJMP(buf) _longjmp(buf, 1)
#else
typedef void* M68kJumpBuffer[5];
#define M68K_SETJMP(buf) __builtin_setjmp(buf)
#define M68K_LONGJMP(buf) __builtin_longjmp(buf, 1)
#endif

struct CpuContext {
  uint32_t d[8];
  uint32_t a[8];
  uint16_t sr;
  uint32_t pc;
  uint32_t usp;
  uint32_t ssp;
  uint64_t cycles;
  uint64_t instructions;
  uint32_t instruction_address;
  uint32_t fault_address;
  uint16_t opcode;
  uint8_t stopped;
  uint8_t irq_pins;
  uint8_t fault;
  uint8_t exception_vector;
  // Host values from here on.
  BusOps bus;
  void* bus_user;
  M68kJumpBuffer* jump_point;
  uint32_t instruction_cycles;
  CodePointerOp code_pointer;
  RegionMapOp region_map;
  RegionCache read_region;
  RegionCache write_region;
  uint32_t fast_region;
  uint64_t owned_rmw;
};

typedef void (*InstructionHandler)(CpuContext* ctx);

struct CatalogRecord {
  uint32_t pc;
  uint16_t words[11];
  uint8_t length;
  uint16_t cycles;
  InstructionHandler handler;
};
static_assert(sizeof(CatalogRecord) == 40, "catalog records are 40 bytes");

struct ImageDescriptor {
  const char* name;
  uint32_t base;
  uint32_t size;
  uint32_t crc32;
  const CatalogRecord* records;
  uint64_t record_count;
};

typedef void (*Z80StepFunction)();

struct ImageRegistry {
  const ImageDescriptor* const* main_images;
  const ImageDescriptor* const* sub_images;
  uint64_t main_count;
  uint64_t sub_count;
  Z80StepFunction z80_step;
};

// ---- bus access (called by handlers) -------------------------------------

void m68k_init_context(CpuContext* ctx, const BusOps* ops, void* bus_user);
int m68k_set_code_pointer(CpuContext* ctx, CodePointerOp op);

// Slow paths: a first answer other than "done" (result), missing operations
// (result -1), odd word addresses (result -2) and faults. Never inline.
uint8_t m68k_read8_slow(CpuContext* ctx, uint32_t address, int result, uint8_t value);
uint16_t m68k_read16_slow(CpuContext* ctx, uint32_t address, int result, uint16_t value);
void m68k_write8_slow(CpuContext* ctx, uint32_t address, uint8_t value, int result);
void m68k_write16_slow(CpuContext* ctx, uint32_t address, uint16_t value, int result);
uint16_t m68k_fetch16(CpuContext* ctx, uint32_t address);
// Records a fault and leaves the running instruction when there is one.
void m68k_fault(CpuContext* ctx, uint8_t code, uint32_t address);

inline uint8_t m68k_read8(CpuContext* ctx, uint32_t address) {
  address &= 0xFFFFFF;
  uint8_t v = 0;
  int r = ctx->bus.read8 ? ctx->bus.read8(ctx->bus_user, address, &v) : -1;
  if (__builtin_expect(r == BUS_DONE, 1)) return v;
  return m68k_read8_slow(ctx, address, r, v);
}

inline uint16_t m68k_read16(CpuContext* ctx, uint32_t address) {
  address &= 0xFFFFFF;
  uint16_t v = 0;
  int r = (address & 1) ? -2 : ctx->bus.read16 ? ctx->bus.read16(ctx->bus_user, address, &v) : -1;
  if (__builtin_expect(r == BUS_DONE, 1)) return v;
  return m68k_read16_slow(ctx, address, r, v);
}

inline uint32_t m68k_read32(CpuContext* ctx, uint32_t address) {
  uint32_t hi = m68k_read16(ctx, address);
  uint32_t lo = m68k_read16(ctx, address + 2);
  return (hi << 16) | lo;
}

inline void m68k_write8(CpuContext* ctx, uint32_t address, uint8_t value) {
  address &= 0xFFFFFF;
  int r = ctx->bus.write8 ? ctx->bus.write8(ctx->bus_user, address, value) : -1;
  if (__builtin_expect(r == BUS_DONE, 1)) return;
  m68k_write8_slow(ctx, address, value, r);
}

inline void m68k_write16(CpuContext* ctx, uint32_t address, uint16_t value) {
  address &= 0xFFFFFF;
  int r = (address & 1) ? -2 : ctx->bus.write16 ? ctx->bus.write16(ctx->bus_user, address, value) : -1;
  if (__builtin_expect(r == BUS_DONE, 1)) return;
  m68k_write16_slow(ctx, address, value, r);
}

inline void m68k_write32(CpuContext* ctx, uint32_t address, uint32_t value) {
  m68k_write16(ctx, address, static_cast<uint16_t>(value >> 16));
  m68k_write16(ctx, address + 2, static_cast<uint16_t>(value));
}

// ---- exceptions, interrupts and privilege ---------------------------------

void m68k_exception(CpuContext* ctx, int vector, uint32_t stacked_pc);
void m68k_raise_exception(CpuContext* ctx, int vector, uint32_t stacked_pc, uint32_t cycles);
int m68k_check_privilege(CpuContext* ctx);
void m68k_rte(CpuContext* ctx);
// Stores value & 0xA71F as SR (exchanging the stack pointers when S changes)
// and returns the stored SR.
uint16_t m68k_set_sr(CpuContext* ctx, uint32_t value);
int m68k_interrupt(CpuContext* ctx, int level);
RunResult m68k_reset(CpuContext* ctx);
// STOP and RESET: supervisor only (privilege violation otherwise).
void m68k_stop(CpuContext* ctx, uint32_t sr_value);
void m68k_reset_instruction(CpuContext* ctx);

// ---- code images and record stepping --------------------------------------

int image_descriptor_valid(const ImageDescriptor* desc);
RunResult m68k_step_record(CpuContext* ctx, const CatalogRecord* rec, InstructionHandler handler,
                           int trusted);
RunResult m68k_find_record(CpuContext* ctx, const ImageDescriptor* desc);
void m68k_illegal_handler(CpuContext* ctx);

// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
uint32_t crc32_ieee(const void* data, size_t size, uint32_t crc = 0);

