// The Genesis half of the main CPU's address space and the Z80's view of the
// console: work RAM, Z80 RAM and bank, bus request and reset lines, YM2612
// timers and status, pads, I/O control and version registers, VDP ports.
#pragma once

#include <cstdint>

struct Vdp;

struct GenesisBus {
  Vdp* vdp;
  uint8_t z80_ram[8192];
  uint32_t z80_bank;
  uint8_t z80_busreq;
  uint8_t z80_released;
  uint8_t z80_reset_pulse;
  uint8_t ym_address[2];
  uint8_t ym_timer_a_high;
  uint8_t ym_timer_a_low;
  uint8_t ym_timer_b;
  uint8_t ym_timer_control;
  uint8_t ym_status;
  uint8_t ym_timer_a_on;
  uint8_t ym_timer_b_on;
  uint64_t ym_timer_a_next;
  uint64_t ym_timer_b_next;
  uint64_t ym_timer_b_period;
  uint16_t pad[2];
  uint8_t pad_data[2];
  uint8_t ext_data;
  uint8_t io_control[3];
  uint8_t version;
  // Keeps the saved record at its fixed size.
  uint8_t reserved[16421];
};

// The YM2612 timers' periods in master clocks, from their registers: timer
// A's 10-bit value, timer B's 8-bit one.
constexpr uint64_t ym_timer_a_period(uint32_t value) { return (1024u - value) * 1008ull; }
constexpr uint64_t ym_timer_b_period(uint32_t value) { return (256u - value) * 16128ull; }

// PadMask bits.
enum : uint16_t {
  PAD_UP = 1u << 0,
  PAD_DOWN = 1u << 1,
  PAD_LEFT = 1u << 2,
  PAD_RIGHT = 1u << 3,
  PAD_B = 1u << 4,
  PAD_C = 1u << 5,
  PAD_A = 1u << 6,
  PAD_START = 1u << 7,
  PAD_X = 1u << 8,
  PAD_Y = 1u << 9,
  PAD_Z = 1u << 10,
  PAD_MODE = 1u << 11,
};

void genesis_bus_init(GenesisBus* bus, Vdp* vdp);
uint8_t genesis_bus_read8(GenesisBus* bus, uint32_t address);
uint16_t genesis_bus_read16(GenesisBus* bus, uint32_t address);
void genesis_bus_write8(GenesisBus* bus, uint32_t address, uint8_t value);
void genesis_bus_write16(GenesisBus* bus, uint32_t address, uint16_t value);
uint16_t genesis_bus_peek16(GenesisBus* bus, uint32_t address);
uint8_t genesis_bus_z80_read(GenesisBus* bus, uint16_t address);
void genesis_bus_z80_write(GenesisBus* bus, uint16_t address, uint8_t value);
uint8_t pad_read(GenesisBus* bus, int port);
void ym2612_timers_update(GenesisBus* bus, uint64_t time);
void ym2612_timer_write(GenesisBus* bus, int port, uint8_t value, uint64_t time);
// Master-clock time of the access in progress (frame latch x 896,040 + clock latch).
uint64_t genesis_access_time();
static_assert(sizeof(GenesisBus) == 24672, "GenesisBus is saved byte for byte");
