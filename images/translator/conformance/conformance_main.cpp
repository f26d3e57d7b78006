// Runs every translated reference-test instruction through m68k_step_record on
// a flat 16 MiB memory and compares registers, SR, PC, memory and cycles with
// the reference's final state.
//
//   m68k_conformance DIR [--show N]   (N failures printed per file)
//
// Where this system deliberately differs from a real 68000, a case is
// classified by a rule (never by its name) and the count per rule is printed.
// The last line is "N passed, N failed, N skipped"; the exit status is 1 when
// a case failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "images/translator/conformance/cases.h"
#include "images/translator/conformance/ref_tests.h"
#include "images/translator/translator.h"
#include "runtime/m68k.h"

namespace {

using namespace m68k_conformance;

// The 68000's 24-bit address space. The 0xFFFFFF masks in FlatMemory keep each index inside this
// size, so an access past the top wraps to 0.
constexpr uint32_t kMemSize = 1u << 24;

// Memory reused for all cases. poke sets up a case and is not logged; store serves the
// instruction's writes and logs the old byte, so the log holds only what the step wrote, in order.
// Both record the address in touched, which lets clear zero just those bytes instead of 16 MiB per
// case.
struct FlatMemory {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kMemSize, 0);
  std::vector<std::pair<uint32_t, uint8_t>> log;  // writes: (address, old byte)
  std::vector<uint32_t> touched;

  void poke(uint32_t a, uint8_t v) {
    a &= 0xFFFFFF;
    touched.push_back(a);
    bytes[a] = v;
  }
  void store(uint32_t a, uint8_t v) {
    a &= 0xFFFFFF;
    log.emplace_back(a, bytes[a]);
    touched.push_back(a);
    bytes[a] = v;
  }
  uint16_t word(uint32_t a) const {
    return static_cast<uint16_t>((bytes[a & 0xFFFFFF] << 8) | bytes[(a + 1) & 0xFFFFFF]);
  }
  uint32_t long_at(uint32_t a) const { return (static_cast<uint32_t>(word(a)) << 16) | word(a + 2); }
  void clear() {
    for (uint32_t a : touched) bytes[a] = 0;
    touched.clear();
    log.clear();
  }
};

int bus_read8(void* u, uint32_t a, uint8_t* out) {
  *out = static_cast<FlatMemory*>(u)->bytes[a & 0xFFFFFF];
  return BUS_DONE;
}
int bus_read16(void* u, uint32_t a, uint16_t* out) {
  *out = static_cast<FlatMemory*>(u)->word(a);
  return BUS_DONE;
}
int bus_write8(void* u, uint32_t a, uint8_t v) {
  static_cast<FlatMemory*>(u)->store(a, v);
  return BUS_DONE;
}
// High byte first, as two log entries. undo_trace relies on this order when it recognises the
// trace frame.
int bus_write16(void* u, uint32_t a, uint16_t v) {
  auto* m = static_cast<FlatMemory*>(u);
  m->store(a, static_cast<uint8_t>(v >> 8));
  m->store(a + 1, static_cast<uint8_t>(v));
  return BUS_DONE;
}

const BusOps kBus = {bus_read8, bus_read16, bus_write8, bus_write16, bus_read16, nullptr, nullptr, nullptr};

// ---- rules -----------------------------------------------------------------

enum Rule {
  RULE_ADDRESS_ERROR,
  RULE_LONG_ORDER,
  RULE_TRACE,
  RULE_TRACE_FAULT,
  RULE_FIXED_CYCLES,
  RULE_PUBLISHED_CYCLES,
  RULE_TAS_CYCLES,
  RULE_DIV_ZERO_FLAGS,
  RULE_CHK_FLAGS,
  RULE_BCD_FLAGS,
  RULE_BCD_NONDECIMAL,
  RULE_STOP_PC,
  RULE_NO_RECORD,
  RULE_COUNT
};

const char* const kRuleText[RULE_COUNT] = {
    "address-error (skipped): the reference takes an address error; here a fault ends the run with "
    "address_error at the same access, or a flow instruction or exception leaves an odd PC unchecked",
    "long-order (skipped, counted in address-error too): the fault lies in the other word of a long "
    "operand, because long accesses here always take the high word first",
    "trace (compared): T was set; the runtime's trace frame (vector 9, +34 cycles) was checked and taken "
    "off before the comparison",
    "trace-fault (skipped): T was set and the trace frame met an odd stack pointer: the fault ends the run",
    "fixed-cycles (compared, cycles masked): MULU/MULS 54+EA, DIVU/DIVS 140+EA/158+EA, BCHG/BSET Dn,Dn 8 "
    "and BCLR Dn,Dn 10, CHK traps 40+EA, whatever the operands",
    "published-cycles (compared, cycles masked): BTST Dn,#imm costs 4 + the #imm time",
    "tas-cycles (compared, cycles masked): the reference's TAS timing is unverified; TAS costs 14+EA",
    "div-zero-flags (compared, N Z V masked): a divide by zero clears C and keeps X N Z V",
    "chk-flags (compared, Z V C masked, N too without a trap): CHK changes only N, and only when it traps",
    "bcd-flags (compared, V masked): ABCD, SBCD and NBCD clear V",
    "bcd-nondecimal (skipped): a decimal operand has a digit above 9; the result follows this system's "
    "own digit rules",
    "stop-pc (compared): after STOP the reference has not prefetched, so its PC is the next instruction's "
    "address without the +4",
    "no-record (failed): the instruction had no record",
};

// With both flags false the case passed. main tests failed before skipped.
struct Outcome {
  bool skipped = false;
  bool failed = false;
  std::string why;
};

// Appends, so one case can report several mismatches. run and undo_trace take a non-empty text as
// failure.
void diff(std::string* why, const char* what, uint32_t want, uint32_t got) {
  char buf[128];
  std::snprintf(buf, sizeof buf, " %s want %08X got %08X;", what, want, got);
  *why += buf;
}

// Runs one case at a time on the shared memory: sets up the initial state, steps once, sorts out
// faults and traces, then compares what is left with the reference's final state under the masks
// that the rules choose.
class Runner {
 public:
  explicit Runner(FlatMemory* mem) : mem_(mem) {}

  // Fills rules with those that apply to this case; several can be set together. The early returns
  // are for cases that cannot be compared; the others collect differences in why, and an empty why
  // means a pass.
  Outcome run(const RefTest& t, const CatalogRecord& rec, bool rules[RULE_COUNT]) {
    Outcome o;
    std::memset(rules, 0, sizeof(bool) * RULE_COUNT);
    if (!rec.handler) {
      rules[RULE_NO_RECORD] = true;
      o.failed = true;
      o.why = " no record";
      return o;
    }
    mem_->clear();
    for (const auto& e : t.initial.ram) {
      mem_->poke(e.first, static_cast<uint8_t>(e.second >> 8));
      mem_->poke(e.first + 1, static_cast<uint8_t>(e.second));
    }
    // The reference lists the two prefetched words apart from its RAM. They must be in memory too,
    // since the step reads the instruction's words there to check them against the record.
    const uint32_t ia = t.instruction_address();
    for (int i = 0; i < 2; ++i) {
      mem_->poke(ia + 2u * i, static_cast<uint8_t>(t.initial.prefetch[i] >> 8));
      mem_->poke(ia + 2u * i + 1, static_cast<uint8_t>(t.initial.prefetch[i]));
    }
    CpuContext c;
    m68k_init_context(&c, &kBus, mem_);
    for (int i = 0; i < 8; ++i) c.d[i] = t.initial.d[i];
    for (int i = 0; i < 7; ++i) c.a[i] = t.initial.a[i];
    // Keeps the bits a 68000 SR has: T, S, the interrupt mask and X N Z V C.
    c.sr = static_cast<uint16_t>(t.initial.sr & 0xA71F);
    const bool super = c.sr & 0x2000;
    // a[7] holds the active stack pointer, chosen by S; the comparison below picks USP and SSP
    // apart in the same way.
    c.a[7] = super ? t.initial.ssp : t.initial.usp;
    c.usp = t.initial.usp;
    c.ssp = t.initial.ssp;
    c.pc = ia;

    uint16_t words[5];
    t.instruction_words(words);
    const std::string mn = m68k_translator::decode_instruction(words).mnemonic;

    // The last argument 0 means not trusted, so the step also checks the instruction words in
    // memory.
    const RunResult res = m68k_step_record(&c, &rec, rec.handler, 0);

    // Vector 9 with T set at the start means that the step ended by stacking a trace frame. From
    // then on PC, SR and a[7] belong to the trace exception, not to the instruction.
    const bool traced = res == RUN_OK && (t.initial.sr & 0x8000) && c.exception_vector == 9;
    if (t.takes_address_error()) {
      rules[RULE_ADDRESS_ERROR] = true;
      // With a trace the PC the instruction left is the stacked one.
      const uint32_t left_pc = traced ? mem_->long_at(c.a[7] + 2) : c.pc;
      if (res == RUN_ADDRESS_ERROR) {
        // The access that faults must be the one the reference faults on.
        const uint32_t want = t.address_error_address() & 0xFFFFFF;
        o.skipped = true;
        const uint32_t got = c.fault_address & 0xFFFFFF;
        const uint32_t apart = ((want > got ? want - got : got - want)) & 0xFFFFFF;
        // The low bit is ignored, so the same word counts as the same access. For a long at -(An)
        // with An=0x1001 the reference faults at 0x0FFF and this system at 0x0FFD: 2 apart, the
        // other word of the operand. The limit is 3 because the low bits may differ as well.
        if ((got & 0xFFFFFE) != (want & 0xFFFFFE)) {
          if (apart <= 3) {
            // The real processor takes a long operand at -(An) low word first;
            // here every long access starts with its high word.
            rules[RULE_LONG_ORDER] = true;
          } else {
            o.skipped = false;
            o.failed = true;
            diff(&o.why, "fault address", want, c.fault_address);
          }
        }
      } else if (res == RUN_OK && (left_pc & 1)) {
        o.skipped = true;
      } else {
        o.failed = true;
        o.why = " reference takes an address error; here result " + std::string(run_result_name(res));
      }
      return o;
    }
    // The fault address equals the odd stack pointer, which marks the fault as coming from the
    // stacking of the trace frame.
    if (res == RUN_ADDRESS_ERROR && (t.initial.sr & 0x8000) && (c.a[7] & 1) &&
        c.fault_address == (c.a[7] & 0xFFFFFF)) {
      rules[RULE_TRACE_FAULT] = true;
      o.skipped = true;
      return o;
    }
    if (res != RUN_OK) {
      o.failed = true;
      o.why = " step result " + std::string(run_result_name(res));
      return o;
    }

    uint64_t cycles = c.cycles;
    // STOP in user mode ends in vector 8, the privilege violation; its PC is then compared like
    // that of other instructions.
    const bool stop_done = mn == "stop" && c.exception_vector != 8;
    // Must come before the comparisons, which read the registers, memory, cycles and exception
    // vector that undo_trace restores.
    if (traced) {
      rules[RULE_TRACE] = true;
      if (!undo_trace(&c, &cycles, &o.why)) {
        o.failed = true;
        return o;
      }
    }

    // Flags the real processor leaves undefined and this system defines.
    uint32_t flag_mask = 0x1F;
    const bool div = mn == "divu" || mn == "divs";
    const uint32_t op = words[0];
    // Bit 8 set and mode 000 select the Dn,Dn bit instructions; bits 7-6 not zero leave out BTST.
    // For example 0x0380, BCLR D1,D0, gives 0x0100 under the mask and 2 in bits 7-6.
    const bool bit_dn_dn = (op & 0xF138) == 0x0100 && ((op >> 6) & 3) != 0;
    if (div || mn == "mulu" || mn == "muls" || bit_dn_dn || (mn == "chk" && c.exception_vector == 6))
      rules[RULE_FIXED_CYCLES] = true;
    // BTST Dn,#imm with any Dn: 0x033C (D1) becomes 0x013C under the mask.
    if ((op & 0xF1FF) == 0x013C) rules[RULE_PUBLISHED_CYCLES] = true;
    if (mn == "tas") rules[RULE_TAS_CYCLES] = true;
    if ((mn == "abcd" || mn == "sbcd" || mn == "nbcd") && bcd_nondecimal(t, words)) {
      rules[RULE_BCD_NONDECIMAL] = true;
      o.skipped = true;
      return o;
    }
    if (div && c.exception_vector == 5) {
      rules[RULE_DIV_ZERO_FLAGS] = true;
      // 0x0E is N, Z and V, so X and C are still compared.
      flag_mask &= ~0x0Eu;
    }
    if (mn == "chk") {
      rules[RULE_CHK_FLAGS] = true;
      // After a trap N and X are still compared; without one, only X.
      flag_mask &= c.exception_vector == 6 ? ~0x07u : ~0x0Fu;
    }
    if (mn == "abcd" || mn == "sbcd" || mn == "nbcd") {
      rules[RULE_BCD_FLAGS] = true;
      flag_mask &= ~0x02u;
    }
    // The upper byte is compared whole. Bits 5 to 7 are left out, as the 68000 has no flags there.
    const uint32_t sr_mask = 0xFF00u | flag_mask;

    const RefState& f = t.final_state;
    for (int i = 0; i < 8; ++i)
      if (c.d[i] != f.d[i]) diff(&o.why, ("D" + std::to_string(i)).c_str(), f.d[i], c.d[i]);
    for (int i = 0; i < 7; ++i)
      if (c.a[i] != f.a[i]) diff(&o.why, ("A" + std::to_string(i)).c_str(), f.a[i], c.a[i]);
    const bool s_now = c.sr & 0x2000;
    const uint32_t usp = s_now ? c.usp : c.a[7];
    const uint32_t ssp = s_now ? c.a[7] : c.ssp;
    if (usp != f.usp) diff(&o.why, "USP", f.usp, usp);
    if (ssp != f.ssp) diff(&o.why, "SSP", f.ssp, ssp);
    if ((c.sr & sr_mask) != (f.sr & sr_mask)) diff(&o.why, "SR", f.sr, c.sr);
    if (stop_done) {
      rules[RULE_STOP_PC] = true;
      if ((c.pc & 0xFFFFFF) != (f.pc & 0xFFFFFF)) diff(&o.why, "PC", f.pc, c.pc);
    } else if (((c.pc + 4) & 0xFFFFFF) != (f.pc & 0xFFFFFF)) {
      diff(&o.why, "PC+4", f.pc, c.pc + 4);
    }

    // The stacked SR of an exception the instruction raised carries the same
    // undefined flags.
    const bool stacked = c.exception_vector != 0 && c.exception_vector != 9;
    // The exception frame starts with SR at the stack pointer, so the flags are in the byte at +1.
    // Only that byte gets the flag mask; 0xE0 keeps its upper three bits in the comparison.
    const uint32_t stacked_sr_at = c.a[7] & 0xFFFFFF;
    // The reference gives RAM as words. Split into bytes, they can be matched with byte writes and
    // with the log's addresses.
    std::map<uint32_t, uint8_t> expected;
    for (const auto& e : f.ram) {
      expected[e.first] = static_cast<uint8_t>(e.second >> 8);
      expected[(e.first + 1) & 0xFFFFFF] = static_cast<uint8_t>(e.second);
    }
    for (const auto& [addr, want] : expected) {
      uint8_t got = mem_->bytes[addr];
      uint8_t w = want;
      if (stacked && addr == ((stacked_sr_at + 1) & 0xFFFFFF)) {
        got &= static_cast<uint8_t>(flag_mask | 0xE0);
        w &= static_cast<uint8_t>(flag_mask | 0xE0);
      }
      if (got != w) diff(&o.why, ("mem[" + hex(addr) + "]").c_str(), want, got);
    }
    // Writes that the reference does not list must leave memory as it was.
    for (const auto& [addr, old] : mem_->log) {
      (void)old;
      // Listed addresses were compared above. For the others the final byte counts, not the write,
      // so storing the old value again is no difference.
      if (expected.count(addr)) continue;
      const uint8_t initial = initial_byte(t, addr);
      if (mem_->bytes[addr] != initial) diff(&o.why, ("stray write mem[" + hex(addr) + "]").c_str(), initial, mem_->bytes[addr]);
    }
    const bool cycles_masked = rules[RULE_FIXED_CYCLES] || rules[RULE_PUBLISHED_CYCLES] || rules[RULE_TAS_CYCLES];
    if (!cycles_masked && cycles != t.total_cycles)
      diff(&o.why, "cycles", t.total_cycles, static_cast<uint32_t>(cycles));
    o.failed = !o.why.empty();
    return o;
  }

 private:
  static std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06X", v);
    return buf;
  }

  // The byte before the step, rebuilt from the test because memory may have been overwritten. It
  // looks in the listed RAM, then in the prefetched words (even offset is the high byte), and
  // otherwise gives 0, the value clear leaves.
  static uint8_t initial_byte(const RefTest& t, uint32_t addr) {
    for (const auto& e : t.initial.ram) {
      if (e.first == addr) return static_cast<uint8_t>(e.second >> 8);
      if (((e.first + 1) & 0xFFFFFF) == addr) return static_cast<uint8_t>(e.second);
    }
    const uint32_t ia = t.instruction_address();
    for (uint32_t i = 0; i < 4; ++i)
      if (((ia + i) & 0xFFFFFF) == addr) return static_cast<uint8_t>(t.initial.prefetch[i / 2] >> ((i & 1) ? 0 : 8));
    return 0;
  }

  static bool nondecimal(uint32_t b) { return (b & 0xF) > 9 || ((b >> 4) & 0xF) > 9; }

  // True when an operand of ABCD, SBCD or NBCD holds a digit above 9. The
  // operands are read from the initial state; a memory destination is the
  // byte the instruction wrote.
  bool bcd_nondecimal(const RefTest& t, const uint16_t* words) const {
    const uint32_t op = words[0];
    // The initial registers are needed because the step has already decremented the address
    // registers.
    const auto initial_reg_a = [&](int r) {
      if (r < 7) return t.initial.a[r];
      return (t.initial.sr & 0x2000) ? t.initial.ssp : t.initial.usp;
    };
    uint32_t dest_at = 0;
    bool dest_mem = false;
    // Takes the first logged write as the destination. If nothing was written, the destination
    // does not count as nondecimal.
    for (const auto& e : mem_->log) {
      dest_at = e.first;
      dest_mem = true;
      break;
    }
    if ((op & 0xFFC0) == 0x4800) {  // NBCD
      const uint32_t v = ((op >> 3) & 7) == 0 ? t.initial.d[op & 7] : (dest_mem ? initial_byte(t, dest_at) : 0u);
      return nondecimal(v & 0xFF);
    }
    const int rx = (op >> 9) & 7, ry = op & 7;
    if (!(op & 8)) return nondecimal(t.initial.d[ry] & 0xFF) || nondecimal(t.initial.d[rx] & 0xFF);
    // Predecrement of a byte takes 1, but 2 for A7 to keep the stack pointer even: A7=0x2000 reads
    // its source at 0x1FFE.
    const uint32_t src_at = (initial_reg_a(ry) - (ry == 7 ? 2u : 1u)) & 0xFFFFFF;
    return nondecimal(initial_byte(t, src_at)) || (dest_mem && nondecimal(initial_byte(t, dest_at)));
  }

  // Checks the trace frame the runtime stacked after the instruction and
  // takes it off again, so that the instruction's own effect can be compared.
  bool undo_trace(CpuContext* c, uint64_t* cycles, std::string* why) {
    const uint32_t sp = c->a[7];
    const auto& log = mem_->log;
    if (log.size() < 6) {
      *why = " trace frame missing";
      return false;
    }
    // The last six log entries must be the frame. Address and order are both checked, so that an
    // instruction's own writes are not taken off by mistake.
    for (size_t i = 0; i < 6; ++i) {
      // Frame order: PC high, PC low (at sp+2..5), then SR (at sp..1).
      static const uint32_t offs[6] = {2, 3, 4, 5, 0, 1};
      if (log[log.size() - 6 + i].first != ((sp + offs[i]) & 0xFFFFFF)) {
        *why = " trace frame not at the stack pointer";
        return false;
      }
    }
    const uint16_t stacked_sr = mem_->word(sp);
    const uint32_t stacked_pc = mem_->long_at(sp + 2);
    // Vector 9's handler address is the long at 0x24.
    const uint32_t vector = mem_->long_at(9 * 4) & 0xFFFFFF;
    if (c->pc != vector) diff(why, "trace PC", vector, c->pc);
    // Exception entry clears T, sets S and keeps the interrupt mask and flags: a stacked 0xA704
    // must leave 0x2704.
    if (c->sr != ((stacked_sr & 0x071F) | 0x2000)) diff(why, "trace SR", (stacked_sr & 0x071F) | 0x2000, c->sr);
    if (!why->empty()) return false;
    // Puts back the bytes from before the frame and shortens the log, so the stray-write check
    // sees only the instruction's own writes.
    for (size_t i = 0; i < 6; ++i) {
      const auto e = mem_->log.back();
      mem_->bytes[e.first] = e.second;
      mem_->log.pop_back();
    }
    c->a[7] = sp + 6;
    // The stacked SR tells the mode the instruction ended in. In user mode the popped pointer goes
    // back to ssp and usp becomes the active a[7].
    if (!(stacked_sr & 0x2000)) {
      c->ssp = c->a[7];
      c->a[7] = c->usp;
    }
    c->sr = stacked_sr;
    c->pc = stacked_pc;
    // Cleared so that run does not take the frame for an exception of the instruction.
    c->exception_vector = 0;
    *cycles -= 34;
    return true;
  }

  FlatMemory* mem_;
};

}  // namespace

// Goes through the case table in order, runs each case and counts it as failed, skipped or passed.
// Exit status 2 stands for a usage error, a reference file that does not load or a case the file
// lacks, apart from 1 for failed cases.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: m68k_conformance DIR [--show N]\n");
    return 2;
  }
  const std::string dir = argv[1];
  int show = 3;  // failures printed per file
  for (int i = 2; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--show") == 0) show = std::atoi(argv[i + 1]);

  static FlatMemory mem;
  Runner runner(&mem);
  size_t passed = 0, failed = 0, skipped = 0;
  size_t rule_count[RULE_COUNT] = {};
  std::map<std::string, size_t> failed_per_file;
  int current = -1;
  std::vector<RefTest> tests;
  for (size_t k = 0; k < kCaseCount; ++k) {
    const ConformanceCase& cc = kCases[k];
    // A reference file is loaded only when the file number changes, so cases grouped by file load
    // each file once.
    if (static_cast<int>(cc.file) != current) {
      current = cc.file;
      std::string error;
      if (!load_ref_file(dir + "/" + kCaseFiles[cc.file], &tests, &error)) {
        std::fprintf(stderr, "m68k_conformance: %s\n", error.c_str());
        return 2;
      }
    }
    // The cases are compiled in while the tests are read at run time, so the two can disagree.
    if (cc.index >= tests.size()) {
      std::fprintf(stderr, "m68k_conformance: %s has no test %u (regenerate the cases)\n", kCaseFiles[cc.file],
                   cc.index);
      return 2;
    }
    const RefTest& t = tests[cc.index];
    bool rules[RULE_COUNT];
    const Outcome o = runner.run(t, cc.record, rules);
    // One case can count under several rules, for example trace and fixed-cycles, so these counts
    // need not add up to the number of cases.
    for (int r = 0; r < RULE_COUNT; ++r)
      if (rules[r]) ++rule_count[r];
    if (o.failed) {
      ++failed;
      ++failed_per_file[kCaseFiles[cc.file]];
      if (static_cast<int>(failed_per_file[kCaseFiles[cc.file]]) <= show) std::printf("FAIL %s #%u \"%s\":%s\n", kCaseFiles[cc.file], cc.index, t.name.c_str(), o.why.c_str());
    } else if (o.skipped) {
      ++skipped;
    } else {
      ++passed;
    }
  }
  // Gives the full count per file, also where --show held back FAIL lines.
  for (const auto& [file, n] : failed_per_file) std::printf("failed in %s: %zu\n", file.c_str(), n);
  std::printf("cases classified by rule:\n");
  for (int r = 0; r < RULE_COUNT; ++r) std::printf("  %6zu  %s\n", rule_count[r], kRuleText[r]);
  std::printf("%zu passed, %zu failed, %zu skipped\n", passed, failed, skipped);
  return failed ? 1 : 0;
}
