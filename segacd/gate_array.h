// Gate-array register file: main CPU at 0xA12000-0xA1202F, sub CPU at
// 0xFF8000-0xFF81FF. Byte accesses only; the memory maps split words.
#pragma once

#include <cstdint>

struct CdHardware;

int gate_array_read8(CdHardware* hw, int cpu, uint32_t offset, uint8_t* out);
int gate_array_write8(CdHardware* hw, int cpu, uint32_t offset, uint8_t value);
// The 16-bit CDC host-data latch word when it holds two bytes, else 0xFFFF.
uint16_t gate_array_latch_word(const CdHardware* hw);
