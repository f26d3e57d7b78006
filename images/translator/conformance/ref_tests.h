// Reader of the single-step 68000 reference test files (*.json.bin).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace m68k_conformance {

struct RefState {
  uint32_t d[8] = {};
  uint32_t a[7] = {};
  uint32_t usp = 0, ssp = 0, sr = 0, pc = 0;
  uint32_t prefetch[2] = {};
  std::vector<std::pair<uint32_t, uint16_t>> ram;  // (even address, word)
};

struct RefTransaction {
  uint8_t kind = 0;  // 0 idle, 1 write, 2 read, 3 read-modify-write, 4/5 read/write address error
  uint32_t cycles = 0, function_code = 0, address = 0, data = 0, uds = 0, lds = 0;
};

struct RefTest {
  std::string name;
  RefState initial, final_state;
  uint32_t total_cycles = 0;
  std::vector<RefTransaction> transactions;

  // Address of the instruction under test (the reference keeps PC at +4).
  uint32_t instruction_address() const { return (initial.pc - 4) & 0xFFFFFF; }
  bool takes_address_error() const;
  // Address of the first access that takes the address error.
  uint32_t address_error_address() const;
  // The instruction's first five words: the two prefetched, then from RAM.
  void instruction_words(uint16_t out[5]) const;
};

// Loads a whole file. Returns false with a message on a malformed file.
bool load_ref_file(const std::string& path, std::vector<RefTest>* tests, std::string* error);

// The *.json.bin files of a directory, sorted by name.
std::vector<std::string> list_ref_files(const std::string& dir);

}  // namespace m68k_conformance
