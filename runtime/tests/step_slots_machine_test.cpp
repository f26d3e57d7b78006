// New words written over code that has run, on both CPUs and in every kind of
// memory the step reaches it by (a plain step slot, a slot whose host pointer
// depends on the memory map, a long instruction, memory without a host
// pointer): by the CPU itself, by the CD decoder's DMA, by a Word RAM or
// program RAM bank swap, and by restoring an earlier machine state. The next
// step must run the record of the new words, or miss when none matches.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "runtime/tests/flat_bus.h"
#include "runtime/tests/machine_fixture.h"

namespace {

void h_a(CpuContext* c) { c->d[1] = 1; }
void h_b(CpuContext* c) { c->d[1] = 2; }

// The writer instruction of each CPU writes `writer_words` at `writer_target`.
uint32_t writer_target;
std::vector<uint16_t> writer_words;
void h_writer(CpuContext* c) {
  for (size_t i = 0; i < writer_words.size(); ++i)
    m68k_write16(c, writer_target + 2 * uint32_t(i), writer_words[i]);
}

constexpr uint16_t kNop = 0x4E71;
const std::vector<uint16_t> kShortA = {0x7201}, kShortB = {0x7202};
const std::vector<uint16_t> kLongA = {0x23FC, 0x1234, 0x5678, 0x00FF, 0x0010};
const std::vector<uint16_t> kLongB = {0x23FC, 0x1234, 0x5678, 0x00FF, 0x0012};

CatalogRecord rec(uint32_t pc, const std::vector<uint16_t>& words, InstructionHandler h) {
  return make_record(pc, words, 4, h);
}

// Where the code lies, and which way a step reaches its words there.
enum Path { PLAIN, BANKED, LONG, NO_HOST_POINTER };
struct Place {
  const char* name;
  int cpu;
  uint32_t pc;
  Path path;
  bool long_words;
};
const Place kMainWorkRam{"main work RAM", 0, 0xFF1000, PLAIN, false};
const Place kMainLong{"main work RAM, long", 0, 0xFF2000, LONG, true};
const Place kMainPrgWindow{"main program RAM window", 0, 0x023000, BANKED, false};
const Place kMainWordRam{"main Word RAM 2M", 0, 0x201000, BANKED, false};
const Place kSubPrgRam{"sub program RAM", 1, 0x001000, PLAIN, false};
const Place kSubLong{"sub program RAM, long", 1, 0x002000, LONG, true};
const Place kSubWordRam{"sub Word RAM 2M", 1, 0x081000, BANKED, false};
const Place kSubWordRam1M{"sub Word RAM 1M", 1, 0x0C1000, NO_HOST_POINTER, false};
constexpr uint32_t kWriterPc[2] = {0xFF0000, 0x000F00};

const CatalogRecord main_loop[] = {{0x200, {0x5280}, 1, 8, h_a}, {0x202, {0x60FC}, 1, 10, h_a}};
const ImageDescriptor main_loop_image{"loop", 0x200, 4, 0, main_loop, 2};
const CatalogRecord main_a[] = {rec(0x023000, kShortA, h_a), rec(0x201000, kShortA, h_a),
                                rec(0xFF0000, {kNop}, h_writer), rec(0xFF1000, kShortA, h_a),
                                rec(0xFF2000, kLongA, h_a)};
const CatalogRecord main_b[] = {rec(0x023000, kShortB, h_b), rec(0x201000, kShortB, h_b),
                                rec(0xFF1000, kShortB, h_b), rec(0xFF2000, kLongB, h_b)};
const ImageDescriptor main_a_image{"main a", 0x023000, 0xFF3000 - 0x023000, 0, main_a, 5};
const ImageDescriptor main_b_image{"main b", 0x023000, 0xFF3000 - 0x023000, 0, main_b, 4};
const CatalogRecord sub_a[] = {rec(0x000F00, {kNop}, h_writer), rec(0x001000, kShortA, h_a),
                               rec(0x002000, kLongA, h_a), rec(0x081000, kShortA, h_a),
                               rec(0x0C1000, kShortA, h_a)};
const CatalogRecord sub_b[] = {rec(0x001000, kShortB, h_b), rec(0x002000, kLongB, h_b),
                               rec(0x081000, kShortB, h_b), rec(0x0C1000, kShortB, h_b)};
const ImageDescriptor sub_a_image{"sub a", 0x000F00, 0x0C2000 - 0x000F00, 0, sub_a, 5};
const ImageDescriptor sub_b_image{"sub b", 0x000F00, 0x0C2000 - 0x000F00, 0, sub_b, 4};

struct CodeRewrites : MachineTest {
  void prepare_firmware() override {
    MachineTest::prepare_firmware();
    put16(firmware, 0x200, 0x5280);
    put16(firmware, 0x202, 0x60FC);
    main_list = {&main_loop_image, &main_a_image, &main_b_image};
    sub_list = {&sub_a_image, &sub_b_image};
  }
  CdMachine& cd() { return machine->cd_machine; }
  CdHardware& hw() { return machine->cd_hardware; }
  CpuContext& ctx(int cpu) { return cpu ? cd().sub_context : cd().main_context; }

  // Words written as the CPU's own write would write them.
  void put(int cpu, uint32_t a, const std::vector<uint16_t>& words) {
    for (size_t i = 0; i < words.size(); ++i)
      ASSERT_EQ(cd_cpu_write16(&cd().bus_users[cpu], a + 2 * uint32_t(i), words[i]), BUS_DONE);
  }
  // Main CPU owns Word RAM in 2M mode (RET), or the sub CPU does (DMNA).
  void word_ram_2m(int owner) { hw().gate.memory_mode = owner == 0 ? MEMORY_MODE_RET : MEMORY_MODE_DMNA; }

  RunResult step(int cpu, uint32_t pc) {
    CpuContext& c = ctx(cpu);
    c.pc = pc;
    c.sr = 0x2700;
    c.d[1] = 0;
    return cpu_step(&cd(), cpu);
  }
  // What the step slot of pc holds: 0 nothing for pc, else its flags + 1.
  int slot_kind(int cpu, uint32_t pc) {
    const StepSlot& s = step_slot(cd().step_slots[cpu], pc);
    if (s.tag >= STEP_SLOT_EMPTY || uint32_t(s.tag) != pc) return 0;
    return int(s.tag >> 32) + 1;
  }
  int expected_kind(const Place& p) {
    switch (p.path) {
      case PLAIN: return 1;
      case BANKED: return 1 + STEP_SLOT_BANKED;
      case LONG: return 1 + STEP_SLOT_LONG;
      case NO_HOST_POINTER: return 0;
    }
    return -1;
  }
  void make_machine_fresh() {
    machine_destroy(machine.get());
    created = false;
    create();
  }
  // Sets the place up with the first record's words, runs it twice (the
  // second step from its slot, where it has one) and checks the path.
  void run_first_record(const Place& p) {
    if (p.pc == kMainWordRam.pc) word_ram_2m(0);
    if (p.pc == kSubWordRam.pc) word_ram_2m(1);
    if (p.pc == kSubWordRam1M.pc) hw().gate.memory_mode = MEMORY_MODE_1M;
    put(p.cpu, p.pc, p.long_words ? kLongA : kShortA);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(step(p.cpu, p.pc), RUN_OK);
      ASSERT_EQ(ctx(p.cpu).d[1], 1u);
    }
    ASSERT_EQ(slot_kind(p.cpu, p.pc), expected_kind(p)) << "the path under test";
  }
  const std::vector<uint16_t>& second_words(const Place& p) { return p.long_words ? kLongB : kShortB; }
  // The next step runs the second record (or misses when `miss`).
  void expect_second_record(const Place& p, bool miss = false) {
    if (miss) {
      EXPECT_EQ(step(p.cpu, p.pc), RUN_MISS);
      return;
    }
    ASSERT_EQ(step(p.cpu, p.pc), RUN_OK);
    EXPECT_EQ(ctx(p.cpu).d[1], 2u) << "the other record runs";
    ASSERT_EQ(step(p.cpu, p.pc), RUN_OK);
    EXPECT_EQ(ctx(p.cpu).d[1], 2u);
  }
};

TEST_F(CodeRewrites, ByTheCpu) {
  for (const Place& p : {kMainWorkRam, kMainLong, kMainPrgWindow, kMainWordRam, kSubPrgRam, kSubLong,
                         kSubWordRam, kSubWordRam1M}) {
    SCOPED_TRACE(p.name);
    make_machine_fresh();
    put(p.cpu, kWriterPc[p.cpu], {kNop});
    run_first_record(p);
    writer_target = p.pc;
    writer_words = second_words(p);
    ASSERT_EQ(step(p.cpu, kWriterPc[p.cpu]), RUN_OK);
    expect_second_record(p);
    // Words that no record has: a miss.
    writer_words = {0x4AFC};
    ASSERT_EQ(step(p.cpu, kWriterPc[p.cpu]), RUN_OK);
    EXPECT_EQ(step(p.cpu, p.pc), RUN_MISS);
  }
}

// The decoder's DMA into program RAM (seen by the sub CPU and, through its
// window, by the main CPU) and into Word RAM.
TEST_F(CodeRewrites, ByDecoderDma) {
  struct Case {
    Place place;
    uint8_t destination;  // 5 program RAM, 7 Word RAM
    uint32_t address;     // byte address of the DMA
  };
  const Case cases[] = {{kSubPrgRam, 5, 0x1000},
                        {kSubLong, 5, 0x2000},
                        {kMainPrgWindow, 5, 0x3000},
                        {kSubWordRam, 7, 0x1000},
                        {kSubWordRam1M, 7, 0x1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place.name);
    make_machine_fresh();
    run_first_record(c.place);
    // Decoder ring holds the new words; DMA them to the place.
    const std::vector<uint16_t>& words = second_words(c.place);
    CdcDecoder& cdc = hw().cdc;
    const uint32_t count = 2 * uint32_t(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      cdc.ring[0x200 + 2 * i] = uint8_t(words[i] >> 8);
      cdc.ring[0x200 + 2 * i + 1] = uint8_t(words[i]);
    }
    auto sub_write = [&](uint32_t off, uint8_t v) {
      ASSERT_EQ(cd_write8(&hw(), CD_CPU_SUB, 0xFF8000 + off, v), CD_DONE);
    };
    auto decoder_register = [&](uint8_t r, uint8_t v) {
      sub_write(0x05, r);
      sub_write(0x07, v);
    };
    sub_write(0x04, c.destination);
    decoder_register(1, 0x02);  // DOUTEN
    decoder_register(2, uint8_t(count - 1));
    decoder_register(3, uint8_t((count - 1) >> 8));
    decoder_register(4, 0x00);  // DAC 0x200
    decoder_register(5, 0x02);
    sub_write(0x0A, uint8_t((c.address / 8) >> 8));
    sub_write(0x0B, uint8_t(c.address / 8));
    decoder_register(6, 0);  // DTTRG
    ASSERT_EQ(hw().transfer.active, 1);
    cd_hardware_advance(&hw(), 6 * (count / 2 + 1), &cd().host_ops);
    ASSERT_EQ(hw().transfer.words, count / 2);
    expect_second_record(c.place);
  }
}

// The map moves other memory under the program counter: the program RAM bank
// of the main CPU's window, Word RAM from 2M to 1M (and its 1M banks).
TEST_F(CodeRewrites, ByBankAndWordRamSwaps) {
  struct Case {
    Place place;
    std::function<void(CodeRewrites&)> second_words_elsewhere;  // where the swap will show them
    std::function<void(CodeRewrites&)> swap;
    bool miss;
  };
  auto main_write = [](CodeRewrites& t, uint32_t a, uint8_t v) {
    ASSERT_EQ(cd_cpu_write8(&t.cd().bus_users[0], a, v), BUS_DONE);
  };
  auto sub_write = [](CodeRewrites& t, uint32_t a, uint8_t v) {
    ASSERT_EQ(cd_cpu_write8(&t.cd().bus_users[1], a, v), BUS_DONE);
  };
  const Case cases[] = {
      // Bank 1 of program RAM holds the other words at the same window address.
      {kMainPrgWindow, [](CodeRewrites& t) { t.put(1, 0x20000 + 0x3000, kShortB); },
       [&](CodeRewrites& t) { main_write(t, 0xA12003, 1 << 6); }, false},
      // 1M mode: the main CPU's 0x201000 is byte 0x1000 of bank RET, which
      // lies interleaved at 0x2002 of the Word RAM.
      {kMainWordRam,
       [](CodeRewrites& t) {
         t.hw().word_ram[0x2002] = uint8_t(kShortB[0] >> 8);
         t.hw().word_ram[0x2003] = uint8_t(kShortB[0]);
       },
       [&](CodeRewrites& t) { sub_write(t, 0xFF8003, MEMORY_MODE_1M | MEMORY_MODE_RET); }, false},
      // 1M mode: the sub CPU's 0x81000 becomes the dot image, which holds
      // no record's words.
      {kSubWordRam, [](CodeRewrites&) {},
       [&](CodeRewrites& t) { sub_write(t, 0xFF8003, MEMORY_MODE_1M); }, true},
      // 1M banks swapped: the sub CPU sees bank 1 - RET at 0xC0000, so
      // byte 0x1000 moves from 0x2002 (bank 1) to 0x2000 (bank 0).
      {kSubWordRam1M,
       [](CodeRewrites& t) {
         t.hw().word_ram[0x2000] = uint8_t(kShortB[0] >> 8);
         t.hw().word_ram[0x2001] = uint8_t(kShortB[0]);
       },
       [&](CodeRewrites& t) { sub_write(t, 0xFF8003, MEMORY_MODE_1M | MEMORY_MODE_RET); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place.name);
    make_machine_fresh();
    run_first_record(c.place);
    c.second_words_elsewhere(*this);
    ASSERT_EQ(step(c.place.cpu, c.place.pc), RUN_OK) << "the first record still runs";
    ASSERT_EQ(ctx(c.place.cpu).d[1], 1u);
    c.swap(*this);
    expect_second_record(c.place, c.miss);
  }
}

// A restore puts back an earlier state, whose memory held other words.
TEST_F(CodeRewrites, ByRestoringAState) {
  for (const Place& p : {kMainWorkRam, kMainLong, kMainPrgWindow, kSubPrgRam, kSubWordRam}) {
    SCOPED_TRACE(p.name);
    make_machine_fresh();
    run_first_record(p);
    put(p.cpu, p.pc, second_words(p));
    auto saved = std::make_unique<Machine>(*machine);
    std::vector<uint8_t> saved_work_ram(work_ram, work_ram + sizeof(work_ram));
    put(p.cpu, p.pc, p.long_words ? kLongA : kShortA);
    ASSERT_EQ(step(p.cpu, p.pc), RUN_OK);
    ASSERT_EQ(ctx(p.cpu).d[1], 1u);
    ASSERT_NE(slot_kind(p.cpu, p.pc), 0);
    // As a restore does it: the record and work RAM, then the caches.
    *machine = *saved;
    std::copy(saved_work_ram.begin(), saved_work_ram.end(), work_ram);
    lookup_cache_clear(&cd().lookup[0]);
    lookup_cache_clear(&cd().lookup[1]);
    ASSERT_EQ(set_pc_indexes(&cd(), 0), 1);
    ASSERT_EQ(set_pc_indexes(&cd(), 1), 1);
    EXPECT_EQ(slot_kind(p.cpu, p.pc), 0) << "the slots start empty";
    expect_second_record(p);
  }
}

}  // namespace
