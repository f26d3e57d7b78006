// Stamp rotation and scaling unit: draws an image buffer in Word RAM line by
// line from a trace table, 5 Subclocks per dot.
#pragma once

#include <cstdint>

struct StampUnit {
  uint16_t registers[8];
  uint16_t latched[7];
  uint32_t trace_address;
  uint32_t lines_done;
  uint32_t line_cost;
  uint32_t remaining_clocks;
  uint8_t busy;
  uint64_t operations;
  uint64_t dots;
};

void stamp_reset(StampUnit* stamp);
uint16_t stamp_read_reg(const StampUnit* stamp, uint32_t i);
void stamp_write_reg(StampUnit* stamp, uint32_t i, uint16_t value);
void stamp_start(StampUnit* stamp, uint16_t value);
// word_ram is the 256 KiB Word RAM in its 2M layout.
int stamp_render(StampUnit* stamp, uint8_t* word_ram, uint32_t pm, uint32_t n);
