// Acceptance and length of all 65,536 operation words against Debian's m68k
// disassembler restricted to the MC68000.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "images/translator/translator.h"

namespace {

// Every operation word gets four zero extension words (index D0.W with no
// displacement, bit number 0, empty MOVEM mask, zero displacements) and five
// NOPs after them, so that whatever the disassembler makes of the words it
// does not consume is back in step by the next slot.
constexpr int kSlotWords = 10;

struct Disassembly {
  bool valid = false;
  int length = 0;
  std::string text;
};

// Differences the acceptance rules call for explicitly; each is a word that
// objdump shows as an instruction but that is no MC68000 form.
const char* allowed_difference(uint16_t op) {
  if (op == 0x4AFC) return "ILLEGAL runs the shared illegal handler";
  if ((op & 0xF000) == 0xF000) return "every line-F word runs the shared illegal handler (objdump: PMMU forms)";
  if ((op & 0xF0F8) == 0x5008) return "ADDQ.B and SUBQ.B to an address register are no MC68000 forms";
  if (op == 0x4AFD) return "mode 7 register 5 is no addressing mode (objdump: the swbeg pseudo-op)";
  return nullptr;
}

bool run_objdump(const std::string& bin, std::vector<Disassembly>* out) {
  const std::string cmd = "m68k-linux-gnu-objdump -z -D -b binary -m m68k:68000 '" + bin + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  std::map<uint32_t, std::string> lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string s(buf);
    const size_t colon = s.find(":\t");
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const unsigned long addr = std::strtoul(s.c_str(), &end, 16);
    if (end != s.c_str() + colon) continue;
    const size_t tab2 = s.find('\t', colon + 2);
    if (tab2 == std::string::npos) continue;
    std::string text = s.substr(tab2 + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    lines[static_cast<uint32_t>(addr)] = text;
  }
  if (pclose(p) != 0) return false;
  out->assign(65536, {});
  for (uint32_t op = 0; op < 65536; ++op) {
    const uint32_t at = op * 2 * kSlotWords;
    auto it = lines.find(at);
    if (it == lines.end()) return false;
    auto next = std::next(it);
    Disassembly& d = (*out)[op];
    d.text = it->second;
    d.valid = d.text.rfind(".short", 0) != 0;
    d.length = next == lines.end() ? 1 : static_cast<int>((next->first - at) / 2);
  }
  return true;
}

TEST(ObjdumpComparison, AcceptanceAndLengthOfEveryOperationWord) {
  if (std::system("m68k-linux-gnu-objdump --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "m68k-linux-gnu-objdump is not installed";
  const std::string bin = ::testing::TempDir() + "m68k_all_opcodes.bin";
  {
    std::ofstream f(bin, std::ios::binary | std::ios::trunc);
    for (uint32_t op = 0; op < 65536; ++op) {
      const uint16_t slot[kSlotWords] = {static_cast<uint16_t>(op), 0, 0, 0, 0, 0x4E71, 0x4E71, 0x4E71, 0x4E71, 0x4E71};
      for (uint16_t w : slot) f.put(static_cast<char>(w >> 8)).put(static_cast<char>(w));
    }
  }
  std::vector<Disassembly> theirs;
  ASSERT_TRUE(run_objdump(bin, &theirs));
  std::remove(bin.c_str());
  int mismatches = 0, allowed = 0;
  std::ostringstream report;
  for (uint32_t op = 0; op < 65536; ++op) {
    const uint16_t words[5] = {static_cast<uint16_t>(op), 0, 0, 0, 0};
    const auto ours = m68k_translator::decode_instruction(words);
    const Disassembly& d = theirs[op];
    const bool same = ours.valid == d.valid && (!ours.valid || ours.length == d.length);
    if (same) continue;
    if (allowed_difference(static_cast<uint16_t>(op))) {
      ++allowed;
      continue;
    }
    if (++mismatches <= 40) {
      char line[160];
      std::snprintf(line, sizeof line, "%04X: ours %s/%d (%s), objdump %s/%d (%s)\n", op,
                    ours.valid ? "valid" : "illegal", ours.length, ours.mnemonic, d.valid ? "valid" : "illegal",
                    d.length, d.text.c_str());
      report << line;
    }
  }
  EXPECT_EQ(mismatches, 0) << report.str();
  RecordProperty("allowed_differences", allowed);
}

}  // namespace
