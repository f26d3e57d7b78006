// A 68000 context on a flat 16 MiB memory for tests and benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/m68k.h"

// Provides 16 MiB of zeroed big-endian memory and a CpuContext whose bus callbacks read and write
// it. The constructor connects the two by passing this, and the static callbacks cast that pointer
// back. Tests fill memory, set registers in ctx, and then step records themselves or call run. An
// optional address range makes bus accesses fail.
class FlatMachine {
 public:
  FlatMachine() : mem_(1u << 24, 0) {
    static const BusOps ops = {read8, read16, write8, write16, read16, nullptr, nullptr, nullptr};
    // The callbacks get this pointer back as u, so the machine has to stay at the same address
    // while ctx is in use.
    m68k_init_context(&ctx, &ops, this);
    m68k_set_code_pointer(&ctx, code_pointer);
  }

  CpuContext ctx;

  uint8_t* memory() { return mem_.data(); }

  bool load_file(const std::string& path, uint32_t address) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Subtracting avoids overflow in address + size; address must be at most 0x1000000.
    if (b.size() > mem_.size() - address) return false;
    std::memcpy(mem_.data() + address, b.data(), b.size());
    return true;
  }

  void put16(uint32_t a, uint16_t v) {
    // Each byte address wraps on its own, so a word at 0xFFFFFF continues at 0. Odd addresses are
    // accepted.
    mem_[a & 0xFFFFFF] = static_cast<uint8_t>(v >> 8);
    mem_[(a + 1) & 0xFFFFFF] = static_cast<uint8_t>(v);
  }
  void put32(uint32_t a, uint32_t v) {
    put16(a, static_cast<uint16_t>(v >> 16));
    put16(a + 2, static_cast<uint16_t>(v));
  }
  uint16_t get16(uint32_t a) const {
    return static_cast<uint16_t>((mem_[a & 0xFFFFFF] << 8) | mem_[(a + 1) & 0xFFFFFF]);
  }
  uint32_t get32(uint32_t a) const { return (static_cast<uint32_t>(get16(a)) << 16) | get16(a + 2); }

  // Runs through the catalog until STOP, a non-zero result or the step limit.
  RunResult run(const ImageDescriptor* image, uint64_t max_steps) {
    for (uint64_t i = 0; i < max_steps && !ctx.stopped; ++i) {
      const RunResult r = m68k_find_record(&ctx, image);
      if (r != RUN_OK) return r;
    }
    // Also reached when the step limit runs out; ctx.stopped tells the two apart.
    return RUN_OK;
  }

  // Accesses in a given range fail with a bus error (fault tests); reads
  // only while fail_reads is set.
  uint32_t fail_from = 0x1000000, fail_to = 0x1000000;
  bool fail_reads = true;

 private:
  bool fails(uint32_t a) const { return a >= fail_from && a < fail_to; }
  static int read8(void* u, uint32_t a, uint8_t* out) {
    auto* m = static_cast<FlatMachine*>(u);
    // Returning 0 instead of BUS_DONE reports the bus error, with out left unwritten.
    if (m->fail_reads && m->fails(a)) return 0;
    *out = m->mem_[a];
    return BUS_DONE;
  }
  static int read16(void* u, uint32_t a, uint16_t* out) {
    auto* m = static_cast<FlatMachine*>(u);
    if (m->fail_reads && m->fails(a)) return 0;
    *out = m->get16(a);
    return BUS_DONE;
  }
  static int write8(void* u, uint32_t a, uint8_t v) {
    auto* m = static_cast<FlatMachine*>(u);
    if (m->fails(a)) return 0;
    // Indexed without a mask, so a must already fit in 24 bits.
    m->mem_[a] = v;
    return BUS_DONE;
  }
  static int write16(void* u, uint32_t a, uint16_t v) {
    auto* m = static_cast<FlatMachine*>(u);
    if (m->fails(a)) return 0;
    m->put16(a, v);
    return BUS_DONE;
  }
  static const uint8_t* code_pointer(void* u, uint32_t a, uint32_t) {
    // Ignores the failing range, so code can still be fetched from it.
    return static_cast<FlatMachine*>(u)->mem_.data() + a;
  }

  std::vector<uint8_t> mem_;
};
