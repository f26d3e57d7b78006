// The two CPUs' views of the CD memories and the Word RAM modes.
#pragma once

#include <cstdint>

struct CdHardware;

// Results of the access operations.
enum CdAccess : int {
  CD_UNMAPPED = 0,
  CD_DONE = 1,
  CD_BUSY = 2,
  CD_ODD = 3,
};

enum : int { CD_CPU_MAIN = 0, CD_CPU_SUB = 1 };

struct CdHostSpan {
  uint32_t first;  // first CPU address of the span
  uint32_t size;   // bytes
  uint8_t* host;   // host pointer to the byte at `first`
};

int cd_read8(CdHardware* hw, int cpu, uint32_t address, uint8_t* out);
int cd_read16(CdHardware* hw, int cpu, uint32_t address, uint16_t* out);
int cd_write8(CdHardware* hw, int cpu, uint32_t address, uint8_t value);
int cd_write16(CdHardware* hw, int cpu, uint32_t address, uint16_t value);
// -> 1 mapped, 2 busy, 0 not Word RAM; nibble 0 byte, 1 upper, 2 lower (dot image).
int word_ram_map(const CdHardware* hw, int cpu, uint32_t address, uint32_t* offset, uint32_t* nibble);
// Storage offset of byte d of 1M bank k.
inline uint32_t word_ram_bank_offset(uint32_t d, uint32_t k) {
  return ((d << 1) & 0x3FFFC) | (k << 1) | (d & 1);
}
uint8_t* cd_host_pointer(CdHardware* hw, int cpu, uint32_t address, uint32_t size);
int cd_host_spans(CdHardware* hw, int cpu, uint32_t address, uint32_t size, int for_write, CdHostSpan* span);
