// A flat 16 MiB test memory behind BusOps, with scripted busy answers and
// unmapped ranges, for driving a CpuContext directly.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/m68k.h"

// Serves as a scripted bus and flat memory for a CPU context under test. attach() hands the
// context the static callbacks with this object as the user pointer, so the object must stay at
// its address while the context uses it. Each read, write or fetch callback first goes through
// pre(), which counts the call and picks the answer, and touches memory only on BUS_DONE. code()
// gives a direct pointer instead, so word checks through it leave the counters and scripted busy
// answers alone.
struct FlatBus {
  std::vector<uint8_t> mem = std::vector<uint8_t>(0x1000000, 0);
  // The default bounds form an empty range, since no address is both at least 0xFFFFFFFF and below
  // 0.
  uint32_t unmapped_lo = 0xFFFFFFFF, unmapped_hi = 0;  // accesses in [lo, hi) answer 3
  int busy_answers = 0;       // this many accesses answer busy before completing
  int wait_calls = 0;
  int op_calls = 0;
  bool wait_gives_up = false;
  int last_ack_level = 0;
  int ack_answer = 256;

  bool unmapped(uint32_t a) const { return a >= unmapped_lo && a < unmapped_hi; }
  int pre(uint32_t a) {
    ++op_calls;
    // Tested before the busy script, so an unmapped access doesn't use up a busy answer.
    if (unmapped(a)) return 3;
    if (busy_answers > 0) {
      --busy_answers;
      return BUS_BUSY;
    }
    return BUS_DONE;
  }
  void put16(uint32_t a, uint16_t v) {
    mem[a & 0xFFFFFF] = uint8_t(v >> 8);
    mem[(a + 1) & 0xFFFFFF] = uint8_t(v);
  }
  void put32(uint32_t a, uint32_t v) {
    put16(a, uint16_t(v >> 16));
    put16(a + 2, uint16_t(v));
  }
  uint16_t get16(uint32_t a) const {
    return uint16_t(mem[a & 0xFFFFFF] << 8 | mem[(a + 1) & 0xFFFFFF]);
  }
  uint32_t get32(uint32_t a) const { return uint32_t(get16(a)) << 16 | get16(a + 2); }

  static FlatBus* self(void* u) { return static_cast<FlatBus*>(u); }
  static int r8(void* u, uint32_t a, uint8_t* o) {
    int r = self(u)->pre(a);
    // The index isn't masked here, unlike in put16 and get16, so the address must already fit in
    // 24 bits.
    if (r == BUS_DONE) *o = self(u)->mem[a];
    return r;
  }
  static int r16(void* u, uint32_t a, uint16_t* o) {
    int r = self(u)->pre(a);
    if (r == BUS_DONE) *o = self(u)->get16(a);
    return r;
  }
  static int w8(void* u, uint32_t a, uint8_t v) {
    int r = self(u)->pre(a);
    if (r == BUS_DONE) self(u)->mem[a] = v;
    return r;
  }
  static int w16(void* u, uint32_t a, uint16_t v) {
    int r = self(u)->pre(a);
    if (r == BUS_DONE) self(u)->put16(a, v);
    return r;
  }
  static int wait(void* u, uint32_t, int) {
    ++self(u)->wait_calls;
    return self(u)->wait_gives_up ? 0 : 1;
  }
  static int ack(void* u, int level) {
    self(u)->last_ack_level = level;
    return self(u)->ack_answer;
  }
  static const uint8_t* code(void* u, uint32_t a, uint32_t n) {
    if (self(u)->unmapped(a) || self(u)->unmapped(a + n - 1)) return nullptr;
    return &self(u)->mem[a];
  }

  BusOps ops(bool with_wait = true) const {
    BusOps o{};
    o.read8 = r8;
    o.read16 = r16;
    o.write8 = w8;
    o.write16 = w16;
    o.fetch16 = r16;
    o.wait = with_wait ? wait : nullptr;
    o.irq_ack = ack;
    return o;
  }
  void attach(CpuContext* ctx, bool with_wait = true) {
    BusOps o = ops(with_wait);
    m68k_init_context(ctx, &o, this);
  }
};

// A catalog record for hand-written handlers.
inline CatalogRecord make_record(uint32_t pc, const std::vector<uint16_t>& words, uint16_t cycles,
                                 InstructionHandler h) {
  CatalogRecord r{};
  r.pc = pc;
  // Copies at most 11 words while length keeps the full count, so a 12-word list gives length 12.
  for (size_t i = 0; i < words.size() && i < 11; ++i) r.words[i] = words[i];
  r.length = uint8_t(words.size());
  r.cycles = cycles;
  r.handler = h;
  return r;
}
inline CatalogRecord make_record(uint32_t pc, std::initializer_list<uint16_t> words,
                                 uint16_t cycles, InstructionHandler h) {
  return make_record(pc, std::vector<uint16_t>(words), cycles, h);
}
