// The common step through a step slot, inlined into the scheduler's CPU step:
// the slot of pc, the instruction's words compared in one load, the handler.
#pragma once

#include <cstring>

#include "runtime/catalog.h"
#include "runtime/m68k_step.h"

// A plain slot whose words match memory, with no trace. The instruction
// counts with its cycles once its handler is done: while it runs, both
// counters read what the instructions before it left (0 and 0 for the first
// after a reset).
__attribute__((always_inline)) inline RunResult step_plain_slot(CpuContext* ctx, const StepSlot& s,
                                                                uint32_t pc) {
  const InstructionHandler handler = s.handler;
  ctx->jump_point = &m68k_instruction_mark;
  ctx->instruction_address = pc;
  ctx->opcode = s.opcode;
  ctx->exception_vector = 0;
  ctx->instruction_cycles = s.cycles;
  ctx->pc = s.next_pc;
  try {
    handler(ctx);
  } catch (const M68kInstructionExit& exit) {
    if (exit.ctx != ctx) throw;
    ctx->jump_point = nullptr;
    goto faulted;  // the result is read once the exception is gone
  }
  ctx->cycles += ctx->instruction_cycles;
  ctx->instructions += 1;
  ctx->jump_point = nullptr;
  return RUN_OK;
faulted:
  return static_cast<RunResult>(ctx->fault);
}

inline bool step_slot_words_match(const StepSlot& s) {
  uint64_t q;
  std::memcpy(&q, s.host, 8);
  return ((q ^ s.words) & s.mask) == 0;
}

// The slot for the common steps: a plain slot whose words match memory, or a
// leasable one verified under the current lease, with no trace. The step is
// counted (a hit or a lease reuse) as the slot is found; null for every other
// step.
__attribute__((always_inline)) inline const StepSlot* step_slot_ready(StepSlots* slots,
                                                                     LookupCache* cache,
                                                                     const CpuContext* ctx) {
  const uint32_t pc = ctx->pc;
  const StepSlot& s = step_slot(slots, pc);
  const bool trace = ctx->sr & 0x8000;
  if (__builtin_expect(s.tag == pc, 1)) {
    if (__builtin_expect(!step_slot_words_match(s) || trace, 0)) return nullptr;
    cache->hits += 1;
    return &s;
  }
  // Leased: the words were compared under this lease (long or not, no matter).
  constexpr uint64_t kLeased = uint64_t(STEP_SLOT_LEASABLE) << 32;
  const uint64_t token = cache->lease_token;
  if ((s.tag & ~(uint64_t(STEP_SLOT_LONG) << 32)) != (pc | kLeased) || token == 0 || s.key != token ||
      trace)
    return nullptr;
  cache->lease_reuses += 1;
  return &s;
}

// catalog_step with step slots in front. The caller has checked that no
// instruction of this CPU is running and no fault is pending.
__attribute__((always_inline)) inline RunResult catalog_step_slots(
    StepSlots* slots, PcIndex* index, LookupCache* cache, CpuContext* ctx,
    const ImageDescriptor* const* images, uint64_t count) {
  if (const StepSlot* s = step_slot_ready(slots, cache, ctx)) return step_plain_slot(ctx, *s, ctx->pc);
  return step_slots_other(slots, index, cache, ctx, images, count);
}
