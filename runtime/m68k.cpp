// 68000 context: bus access with busy waits and faults, exception entry,
// interrupts, privilege, reset, and the step of one catalog record.
#include "runtime/m68k.h"

#include <cstring>

#include "runtime/m68k_step.h"

// Carries out the 68000 work around the instruction handlers: slow bus accesses, exceptions,
// interrupts, mode changes, reset and record lookup, plus a separate CRC-32. Bus failures meet in
// m68k_fault, which records the fault and, while an instruction is running, throws to leave it.
// Outside an instruction it returns, so code here tests ctx->fault after each access before going
// on. Traps, trace and interrupts share m68k_exception, which switches stacks, pushes the frame
// and loads the vector. A register A7 always belongs to the mode in SR, so the two must change
// together.
const char* run_result_name(uint32_t result) {
  static const char* const names[] = {"ok",           "miss",          "stopped",
                                      "bus_error",    "address_error", "no_wait_handler",
                                      "reentered",    "unsupported"};
  return result < 8 ? names[result] : "unknown";
}

void m68k_init_context(CpuContext* ctx, const BusOps* ops, void* bus_user) {
  std::memset(ctx, 0, sizeof(*ctx));
  // The callback table is copied, so later changes to the caller's table have no effect; with null
  // ops every callback stays null.
  if (ops) ctx->bus = *ops;
  ctx->bus_user = bus_user;
}

int m68k_set_code_pointer(CpuContext* ctx, CodePointerOp op) {
  // Refused while an instruction is running, which a set jump_point marks.
  if (!ctx || ctx->jump_point) return 0;
  ctx->code_pointer = op;
  return 1;
}

__attribute__((noinline)) void m68k_fault(CpuContext* ctx, uint8_t code, uint32_t address) {
  ctx->fault = code;
  ctx->fault_address = address & 0xFFFFFF;
  // Nothing after the call runs when this throws; without a jump point the caller gets control
  // back and must check ctx->fault.
  if (ctx->jump_point) throw M68kInstructionExit{ctx};
}

namespace {

// Resolves a first answer that was not "done". Returns 1 when the access
// completed after waits; otherwise the fault has been recorded (and, inside an
// instruction, control has left already).
template <typename Retry>
int resolve(CpuContext* ctx, uint32_t address, int result, int is_write, Retry retry) {
  for (;;) {
    if (result == BUS_DONE) return 1;
    if (result == -2) {
      m68k_fault(ctx, RUN_ADDRESS_ERROR, address);
      return 0;
    }
    if (result == -1) {
      m68k_fault(ctx, RUN_BUS_ERROR, address);
      return 0;
    }
    // An answer outside the known codes counts as a bus error rather than being retried.
    if (result != BUS_BUSY) {
      m68k_fault(ctx, RUN_BUS_ERROR, address);
      return 0;
    }
    // Each busy answer needs a nonzero return from the wait handler before the access is tried
    // again. The loop has no limit of its own, so the handler decides when to give up.
    if (!ctx->bus.wait || !ctx->bus.wait(ctx->bus_user, address, is_write)) {
      m68k_fault(ctx, RUN_NO_WAIT_HANDLER, address);
      return 0;
    }
    result = retry();
  }
}

}  // namespace

__attribute__((noinline)) uint8_t m68k_read8_slow(CpuContext* ctx, uint32_t address, int result,
                                                  uint8_t value) {
  resolve(ctx, address, result, 0, [&] {
    // Cleared before each retry so a value left by a busy attempt cannot pass for the final one.
    value = 0;
    return ctx->bus.read8(ctx->bus_user, address, &value);
  });
  return value;
}

__attribute__((noinline)) uint16_t m68k_read16_slow(CpuContext* ctx, uint32_t address,
                                                    int result, uint16_t value) {
  resolve(ctx, address, result, 0, [&] {
    value = 0;
    return ctx->bus.read16(ctx->bus_user, address, &value);
  });
  return value;
}

__attribute__((noinline)) void m68k_write8_slow(CpuContext* ctx, uint32_t address, uint8_t value,
                                                int result) {
  resolve(ctx, address, result, 1,
          [&] { return ctx->bus.write8(ctx->bus_user, address, value); });
}

__attribute__((noinline)) void m68k_write16_slow(CpuContext* ctx, uint32_t address,
                                                 uint16_t value, int result) {
  resolve(ctx, address, result, 1,
          [&] { return ctx->bus.write16(ctx->bus_user, address, value); });
}

uint16_t m68k_fetch16(CpuContext* ctx, uint32_t address) {
  address &= 0xFFFFFF;
  uint16_t v = 0;
  // An odd address or absent callback gives a fault code, which resolve handles without retrying,
  // so the lambda never calls a null fetch16.
  int r = (address & 1) ? -2 : ctx->bus.fetch16 ? ctx->bus.fetch16(ctx->bus_user, address, &v) : -1;
  if (r == BUS_DONE) return v;
  resolve(ctx, address, r, 0, [&] {
    v = 0;
    return ctx->bus.fetch16(ctx->bus_user, address, &v);
  });
  return v;
}

// ---- exceptions ------------------------------------------------------------

static inline void swap_to_supervisor(CpuContext* ctx) {
  ctx->usp = ctx->a[7];
  ctx->a[7] = ctx->ssp;
}

// Builds a six-byte frame: with A7 at 0x1000 the PC goes to 0xFFC and the old SR to 0xFFA. The
// handler address comes from vector * 4, so vector 8 reads 0x20. A fault midway leaves SR and A7
// already changed but the PC untouched.
void m68k_exception(CpuContext* ctx, int vector, uint32_t stacked_pc) {
  uint16_t old_sr = ctx->sr;
  // Keeps the interrupt mask and condition codes, sets supervisor and clears trace, so the handler
  // itself is not traced.
  ctx->sr = static_cast<uint16_t>((old_sr & 0x071F) | 0x2000);
  if (!(old_sr & 0x2000)) swap_to_supervisor(ctx);
  ctx->a[7] -= 4;
  m68k_write16(ctx, ctx->a[7], static_cast<uint16_t>(stacked_pc >> 16));
  if (ctx->fault) return;
  m68k_write16(ctx, ctx->a[7] + 2, static_cast<uint16_t>(stacked_pc));
  if (ctx->fault) return;
  ctx->a[7] -= 2;
  m68k_write16(ctx, ctx->a[7], old_sr);
  if (ctx->fault) return;
  uint32_t hi = m68k_read16(ctx, static_cast<uint32_t>(vector) * 4);
  if (ctx->fault) return;
  uint32_t lo = m68k_read16(ctx, static_cast<uint32_t>(vector) * 4 + 2);
  if (ctx->fault) return;
  // Taking an exception is what ends the stopped state set by m68k_stop.
  ctx->stopped = 0;
  ctx->exception_vector = static_cast<uint8_t>(vector);
  ctx->pc = ((hi << 16) | lo) & 0xFFFFFF;
}

void m68k_raise_exception(CpuContext* ctx, int vector, uint32_t stacked_pc, uint32_t cycles) {
  ctx->instruction_cycles = cycles;
  m68k_exception(ctx, vector, stacked_pc);
}

static void privilege_violation(CpuContext* ctx) {
  ctx->instruction_cycles = 34;
  // Stacks the address of the refused instruction, not the next one, so a plain RTE would run it
  // again.
  m68k_exception(ctx, 8, ctx->instruction_address);
}

// On 0 the exception has already been entered, and the caller must return without doing the
// instruction's work.
int m68k_check_privilege(CpuContext* ctx) {
  if (ctx->sr & 0x2000) return 1;
  privilege_violation(ctx);
  return 0;
}

void m68k_rte(CpuContext* ctx) {
  if (!(ctx->sr & 0x2000)) {
    privilege_violation(ctx);
    return;
  }
  uint32_t sp = ctx->a[7];
  // All three words are read before any register changes, so a fault leaves A7, SR and PC as they
  // were.
  uint16_t new_sr = m68k_read16(ctx, sp);
  if (ctx->fault) return;
  uint32_t hi = m68k_read16(ctx, sp + 2);
  if (ctx->fault) return;
  uint32_t lo = m68k_read16(ctx, sp + 4);
  if (ctx->fault) return;
  ctx->a[7] = sp + 6;
  if (!(new_sr & 0x2000)) {
    // Save the supervisor pointer after the frame is popped, so the next exception starts from the
    // right place.
    ctx->ssp = ctx->a[7];
    ctx->a[7] = ctx->usp;
  }
  ctx->sr = new_sr & 0xA71F;
  ctx->pc = ((hi << 16) | lo) & 0xFFFFFF;
}

uint16_t m68k_set_sr(CpuContext* ctx, uint32_t value) {
  uint16_t v = static_cast<uint16_t>(value & 0xA71F);
  // Stacks are exchanged only when the supervisor bit really changes; the mask 0xA71F drops the
  // unimplemented SR bits.
  bool was_super = ctx->sr & 0x2000;
  bool is_super = v & 0x2000;
  if (was_super && !is_super) {
    ctx->ssp = ctx->a[7];
    ctx->a[7] = ctx->usp;
  } else if (!was_super && is_super) {
    swap_to_supervisor(ctx);
  }
  ctx->sr = v;
  return v;
}

int m68k_interrupt(CpuContext* ctx, int level) {
  if (ctx->jump_point || ctx->fault || level < 0 || level > 7) return 0;
  int previous = ctx->irq_pins;
  // The level is recorded even if the interrupt is not taken. Level 7 ignores the mask but needs a
  // change from another level, so holding it fires once.
  ctx->irq_pins = static_cast<uint8_t>(level);
  if (level == 0) return 0;
  if (level == 7) {
    if (previous == 7) return 0;
  } else if (level <= ((ctx->sr >> 8) & 7)) {
    return 0;
  }
  // The default is the autovector, such as 30 for level 6. An acknowledge of 256 keeps it, 0
  // selects vector 15 and other values are used as the vector.
  int vector = 24 + level;
  if (ctx->bus.irq_ack) {
    int v = ctx->bus.irq_ack(ctx->bus_user, level);
    if (v == 0)
      vector = 15;
    else if (v != 256)
      vector = v;
  }
  m68k_exception(ctx, vector, ctx->pc);
  if (ctx->fault) return 0;
  ctx->cycles += 44;
  // Raised only after the old SR is stacked, so RTE restores the former mask. At level 4 the
  // handler is then open to levels 5 to 7 only.
  ctx->sr = static_cast<uint16_t>((ctx->sr & ~0x0700) | (level << 8));
  return 1;
}

RunResult m68k_reset(CpuContext* ctx) {
  // Registers are wiped below, so a reset cannot run under a live instruction. The bus callbacks
  // and code pointer are kept.
  if (ctx->jump_point) return RUN_REENTERED;
  std::memset(ctx->d, 0, sizeof(ctx->d));
  std::memset(ctx->a, 0, sizeof(ctx->a));
  ctx->usp = ctx->ssp = ctx->pc = 0;
  ctx->cycles = ctx->instructions = 0;
  ctx->instruction_address = ctx->fault_address = 0;
  ctx->opcode = 0;
  // The old fault must go before the vector reads, or the checks after them would report it again.
  ctx->stopped = ctx->irq_pins = ctx->fault = ctx->exception_vector = 0;
  ctx->sr = 0x2700;
  uint32_t sp = m68k_read32(ctx, 0);
  if (ctx->fault) return static_cast<RunResult>(ctx->fault);
  ctx->a[7] = sp;
  ctx->ssp = sp;
  uint32_t pc = m68k_read32(ctx, 4);
  if (ctx->fault) return static_cast<RunResult>(ctx->fault);
  ctx->pc = pc & 0xFFFFFF;
  if (ctx->pc & 1) {
    ctx->fault = RUN_ADDRESS_ERROR;
    ctx->fault_address = ctx->pc;
    return RUN_ADDRESS_ERROR;
  }
  return static_cast<RunResult>(ctx->fault);
}

void m68k_stop(CpuContext* ctx, uint32_t sr_value) {
  if (!m68k_check_privilege(ctx)) return;
  m68k_set_sr(ctx, sr_value);
  ctx->stopped = 1;
}

void m68k_reset_instruction(CpuContext* ctx) {
  if (!m68k_check_privilege(ctx)) return;
  if (ctx->bus.reset) ctx->bus.reset(ctx->bus_user);
}

// ---- images and stepping ---------------------------------------------------

int image_descriptor_valid(const ImageDescriptor* desc) {
  if (!desc || !desc->name || desc->size == 0) return 0;
  // The subtraction form tests that the image ends within the 24-bit space without overflowing on
  // a large size.
  if (desc->base > 0xFFFFFF || 0x1000000u - desc->base < desc->size) return 0;
  if (desc->record_count == 0) return 1;
  if (!desc->records) return 0;
  uint64_t end = static_cast<uint64_t>(desc->base) + desc->size;
  for (uint64_t i = 0; i < desc->record_count; ++i) {
    const CatalogRecord& r = desc->records[i];
    if (!r.handler || r.length < 1 || r.length > 11 || r.cycles == 0 || (r.pc & 1)) return 0;
    if (r.pc < desc->base || r.pc >= end) return 0;
    // Length counts 16-bit words, so a record of 3 needs 6 bytes before the end of the image.
    if (end - r.pc < 2u * r.length) return 0;
    // Strictly rising addresses are what the binary search in m68k_find_record depends on;
    // duplicates fail too.
    if (i > 0 && r.pc <= desc->records[i - 1].pc) return 0;
  }
  return 1;
}

bool m68k_words_match_fetched(CpuContext* ctx, const CatalogRecord* rec, uint32_t pc) {
  for (uint32_t i = 0; i < rec->length; ++i) {
    // Words go through the bus one by one, and the first mismatch stops further fetches.
    if (m68k_fetch16(ctx, pc + 2 * i) != rec->words[i]) return false;
  }
  return true;
}

void m68k_trace_after(CpuContext* ctx) {
  // An instruction that took an exception itself gets no trace exception on top.
  if (ctx->exception_vector != 0) return;
  m68k_exception(ctx, 9, ctx->pc);
  // Added to the instruction's own cost, whereas the other exceptions here replace it.
  ctx->instruction_cycles += 34;
}

RunResult m68k_step_record(CpuContext* ctx, const CatalogRecord* rec, InstructionHandler handler,
                           int trusted) {
  return m68k_step_inline(ctx, rec, handler, trusted);
}

RunResult m68k_find_record(CpuContext* ctx, const ImageDescriptor* desc) {
  if (!desc || !desc->records || desc->record_count == 0) return RUN_MISS;
  uint64_t lo = 0, hi = desc->record_count;
  const uint32_t pc = ctx->pc;
  // The search range is half open, [lo, hi); a miss leaves the context unchanged.
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    uint32_t p = desc->records[mid].pc;
    if (p < pc)
      lo = mid + 1;
    else if (p > pc)
      hi = mid;
    else
      return m68k_step_record(ctx, &desc->records[mid], desc->records[mid].handler, 0);
  }
  return RUN_MISS;
}

void m68k_illegal_handler(CpuContext* ctx) {
  int vector = 4;
  // Opcodes 0xAxxx take vector 10 and 0xFxxx vector 11; the rest take 4.
  if ((ctx->opcode & 0xF000) == 0xA000)
    vector = 10;
  else if (ctx->opcode >= 0xF000)
    vector = 11;
  ctx->instruction_cycles = 34;
  m68k_exception(ctx, vector, ctx->instruction_address);
}

namespace {
// Slicing-by-8 tables: t[0] is the byte-wise table, t[k][i] the CRC of byte
// i followed by k zero bytes.
struct Crc32Tables {
  uint32_t t[8][256];
};

constexpr Crc32Tables make_crc32_tables() {
  Crc32Tables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables.t[0][i] = c;
  }
  // Each table extends the previous one by one zero byte, so t[0] must be complete first.
  for (uint32_t i = 0; i < 256; ++i)
    for (int k = 1; k < 8; ++k) tables.t[k][i] = (tables.t[k - 1][i] >> 8) ^ tables.t[0][tables.t[k - 1][i] & 0xFF];
  return tables;
}

constexpr Crc32Tables kCrc32 = make_crc32_tables();

// Built from single bytes, so the result does not depend on host byte order or alignment.
uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

// The inversion at both ends lets a previous result be passed back as crc to continue over the
// next block; an empty block returns it unchanged.
uint32_t crc32_ieee(const void* data, size_t size, uint32_t crc) {
  const auto& t = kCrc32.t;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (; size >= 8; size -= 8, p += 8) {
    const uint32_t lo = load_le32(p) ^ crc, hi = load_le32(p + 4);
    // The first byte uses t[7] because seven more follow it in the group, and the last uses t[0].
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  // Handles the tail of up to seven bytes: 13 bytes take one pass above and five here.
  for (; size > 0; --size, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
