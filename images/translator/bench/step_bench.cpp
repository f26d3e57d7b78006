// Speed of translated code on the CPU-bound test programs (CRC-32, shell sort,
// LZ pack/unpack, integer mix), in emulated instructions per second, through
// paths that each drop one part of the step:
//   Slots        the machine's step: step slot, word check in one load, handler
//   Catalog      lookup cache and PC index, word check through the code pointer, handler
//   Full         m68k_find_record: binary search, word check, jump point, handler
//   Indexed      direct PC index, then m68k_step_record (word check, jump point, handler)
//   Trusted      direct PC index, m68k_step_record trusted (jump point, handler)
//   HandlerOnly  direct PC index, the step's field set-up and the handler call
// scripts/step-cost.sh counts the host instructions per emulated instruction of
// each path with callgrind, split into the step, the handler and this loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "images/translator/tests/flat_machine.h"
#include "runtime/step_slots.h"
#include "m68k_test_programs.h"

namespace {

constexpr uint32_t kSelect = 0x180000;
enum Path { SLOTS, CATALOG, FULL, INDEXED, TRUSTED, HANDLER_ONLY };

class Bench {
 public:
  Bench() {
    m_.load_file(M68K_TEST_PROGRAMS_BIN, 0);
    image_.assign(m_.memory(), m_.memory() + m68k_test_programs_image.size);
    const ImageDescriptor& d = m68k_test_programs_image;
    index_.assign(d.size / 2, nullptr);
    for (uint64_t i = 0; i < d.record_count; ++i) index_[d.records[i].pc / 2] = &d.records[i];
  }

  void prepare(uint32_t program) {
    std::memcpy(m_.memory(), image_.data(), image_.size());
    std::memset(m_.memory() + 0x180000, 0, 0x80000);
    m_.put32(kSelect, program);
    m68k_reset(&m_.ctx);
  }

  // Kept out of line so that a profiler can count the steps alone.
  __attribute__((noinline)) bool run(Path path) {
    CpuContext* c = &m_.ctx;
    const ImageDescriptor* d = &m68k_test_programs_image;
    switch (path) {
      case SLOTS: {
        const ImageDescriptor* list[] = {d};
        StepSlots* slots = slots_;
        PcIndex* index = pc_index_;
        LookupCache* cache = &cache_;
        while (!c->stopped)
          if (catalog_step_slots(slots, index, cache, c, list, 1) != RUN_OK) return false;
        return true;
      }
      case CATALOG: {
        const ImageDescriptor* list[] = {d};
        while (!c->stopped)
          if (catalog_step(pc_index_, &cache_, c, list, 1) != RUN_OK) return false;
        return true;
      }
      case FULL:
        while (!c->stopped)
          if (m68k_find_record(c, d) != RUN_OK) return false;
        return true;
      case INDEXED:
      case TRUSTED: {
        const int trusted = path == TRUSTED;
        while (!c->stopped) {
          const CatalogRecord* r = index_[c->pc >> 1];
          if (m68k_step_record(c, r, r->handler, trusted) != RUN_OK) return false;
        }
        return true;
      }
      case HANDLER_ONLY:
        while (!c->stopped) {
          const uint32_t pc = c->pc;
          const CatalogRecord* r = index_[pc >> 1];
          c->instruction_address = pc;
          c->opcode = r->words[0];
          c->exception_vector = 0;
          c->instruction_cycles = r->cycles;
          c->pc = (pc + 2u * r->length) & 0xFFFFFF;
          r->handler(c);
          c->cycles += c->instruction_cycles;
          c->instructions += 1;
        }
        return true;
    }
    return false;
  }

  ~Bench() {
    pc_index_destroy(pc_index_);
    step_slots_destroy(slots_);
  }

  CpuContext& ctx() { return m_.ctx; }
  uint32_t result() const { return m_.get32(0x180004); }

 private:
  FlatMachine m_;
  std::vector<uint8_t> image_;
  std::vector<const CatalogRecord*> index_;
  LookupCache cache_{};
  PcIndex* pc_index_ = pc_index_create();
  StepSlots* slots_ = step_slots_create();
};

void BM_Program(benchmark::State& state, Path path) {
  static Bench bench;
  const uint32_t program = static_cast<uint32_t>(state.range(0));
  uint64_t instructions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.prepare(program);
    state.ResumeTiming();
    if (!bench.run(path)) {
      state.SkipWithError("step failed");
      return;
    }
    instructions += bench.ctx().instructions;
  }
  state.counters["instructions_per_second"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
  state.counters["instructions_per_run"] = static_cast<double>(bench.ctx().instructions);
}

// Programs 0 crc32, 1 sort, 2 unpack, 3 mix.
void program_args(benchmark::internal::Benchmark* b) {
  for (int p = 0; p < 4; ++p) b->Arg(p);
  b->ArgName("program");
}

BENCHMARK_CAPTURE(BM_Program, Slots, SLOTS)->Apply(program_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program, Catalog, CATALOG)->Apply(program_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program, Full, FULL)->Apply(program_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program, Indexed, INDEXED)->Apply(program_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program, Trusted, TRUSTED)->Apply(program_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program, HandlerOnly, HANDLER_ONLY)->Apply(program_args)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
