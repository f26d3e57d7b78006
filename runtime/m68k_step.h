// The body of one record step, inlined into the lookup so that the common step
// (a cached record, its words compared in place, the handler) is one call deep.
#pragma once

#include <cstring>

#include "runtime/m68k.h"

// Thrown by m68k_fault inside an instruction and caught by the step running it.
// Faults end the machine's run, so they are rare; leaving by an exception costs
// the steps nothing, where arming a jump buffer would cost every one of them.
struct M68kInstructionExit {
  CpuContext* ctx;
};

// What `jump_point` holds while an instruction runs: a fault leaves the
// instruction by M68kInstructionExit, so no buffer is filled.
inline M68kJumpBuffer m68k_instruction_mark;

// The words through bus fetches, for memory without a host pointer.
bool m68k_words_match_fetched(CpuContext* ctx, const CatalogRecord* rec, uint32_t pc);
// The trace exception after an instruction that entered no other exception.
void m68k_trace_after(CpuContext* ctx);

inline bool m68k_words_match(CpuContext* ctx, const CatalogRecord* rec, uint32_t pc) {
  const uint32_t len = rec->length;
  if (ctx->code_pointer && pc < 0x1000000u && 0x1000000u - pc >= 2 * len) {
    if (const uint8_t* p = ctx->code_pointer(ctx->bus_user, pc, 2 * len)) {
      for (uint32_t i = 0; i < len; ++i) {
        uint16_t w;
        std::memcpy(&w, p + 2 * i, 2);
        if (__builtin_bswap16(w) != rec->words[i]) return false;
      }
      return true;
    }
  }
  return m68k_words_match_fetched(ctx, rec, pc);
}

// What a step takes from a catalog record (step slots give the same fields).
inline uint32_t step_next_pc(const CatalogRecord& rec) { return (rec.pc + 2u * rec.length) & 0xFFFFFF; }
inline uint16_t step_opcode(const CatalogRecord& rec) { return rec.words[0]; }
inline uint16_t step_cycles(const CatalogRecord& rec) { return rec.cycles; }

// One instruction at `pc` from `verify` on: with the jump point set, `verify`
// decides whether the words match memory (it may fault), then the step's
// preparation from `src`, the handler, the trace exception and the counters.
// Faults inside leave through M68kInstructionExit.
template <typename Source, typename Verify>
__attribute__((always_inline)) inline RunResult m68k_step_verified(CpuContext* ctx, uint32_t pc,
                                                                   const Source& src,
                                                                   InstructionHandler handler,
                                                                   Verify verify) {
  ctx->jump_point = &m68k_instruction_mark;
  try {
    if (!verify()) {
      ctx->jump_point = nullptr;
      return RUN_MISS;
    }
    ctx->instruction_address = pc;
    ctx->opcode = step_opcode(src);
    ctx->exception_vector = 0;
    ctx->instruction_cycles = step_cycles(src);
    ctx->pc = step_next_pc(src);
    const bool trace = ctx->sr & 0x8000;
    handler(ctx);
    if (__builtin_expect(trace, 0)) m68k_trace_after(ctx);
  } catch (const M68kInstructionExit& exit) {
    if (exit.ctx != ctx) throw;
    ctx->jump_point = nullptr;
    return static_cast<RunResult>(ctx->fault);
  }
  ctx->cycles += ctx->instruction_cycles;
  ctx->instructions += 1;
  ctx->jump_point = nullptr;
  return RUN_OK;
}

// A record step as m68k_step_record makes it; `on_match` runs once the words
// were found equal to memory (or the record is trusted), before the handler.
template <typename OnMatch>
__attribute__((always_inline)) inline RunResult m68k_step_inline(CpuContext* ctx,
                                                                 const CatalogRecord* rec,
                                                                 InstructionHandler handler,
                                                                 int trusted, OnMatch on_match) {
  if (ctx->jump_point) return RUN_REENTERED;
  if (ctx->fault) return static_cast<RunResult>(ctx->fault);
  const uint32_t pc = ctx->pc;
  if (rec->pc != pc || !handler || rec->cycles == 0 || uint8_t(rec->length - 1) > 10 ||
      !ctx->bus.fetch16)
    return RUN_MISS;
  return m68k_step_verified(ctx, pc, *rec, handler, [&] {
    if (!trusted && !m68k_words_match(ctx, rec, pc)) return false;
    on_match();
    return true;
  });
}

__attribute__((always_inline)) inline RunResult m68k_step_inline(CpuContext* ctx,
                                                                 const CatalogRecord* rec,
                                                                 InstructionHandler handler,
                                                                 int trusted) {
  return m68k_step_inline(ctx, rec, handler, trusted, [] {});
}
