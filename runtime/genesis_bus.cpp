// Genesis bus and I/O: the main CPU's maps outside the CD area and the Z80's
// maps below 0x8000.
#include "runtime/genesis_bus.h"

#include <cstring>

#include "runtime/machine.h"
#include "video/vdp.h"

// Decodes main CPU and Z80 addresses into work RAM, Z80 RAM, VDP ports, sound chips, pads and
// control lines. The main CPU's byte accesses handle a few ranges themselves and hand the rest to
// the word functions, so a change to one often touches the other. The YM2612 timers do not tick: a
// status read or port write first brings them up to the current master-clock time. Both CPUs work
// on the same GenesisBus record and the same clock, which is settled before it is read.
uint8_t work_ram[65536];
GenesisBusClock genesis_bus_clock;

uint64_t genesis_access_time() {
  genesis_bus_clock_settle();
  return genesis_bus_clock.frame * FRAME_MASTER_CLOCKS + genesis_bus_clock.offset;
}

void genesis_bus_init(GenesisBus* bus, Vdp* vdp) {
  // Zero means no buttons held, both timers off and, through z80_released, the Z80 held in reset.
  std::memset(bus, 0, sizeof(*bus));
  bus->vdp = vdp;
  bus->version = 0x80;
}

// ---- YM2612 timers ------------------------------------------------------------

static inline uint64_t period_a(const GenesisBus* b) {
  // High 0xFF with low 3 gives 1023, so one step of 1008 clocks. The value cannot exceed 1023, so
  // the period is never zero and can be divided by.
  return ym_timer_a_period((uint32_t(b->ym_timer_a_high) << 2) | b->ym_timer_a_low);
}

void ym2612_timers_update(GenesisBus* b, uint64_t t) {
  if (b->ym_timer_a_on && t >= b->ym_timer_a_next) {
    if (b->ym_timer_control & 0x04) b->ym_status |= 1;
    uint64_t p = period_a(b);
    // Skips all missed expiries at once and lands strictly after t: next 1000, period 1008 and t
    // 3500 give 2 + 1 periods, so 4024.
    b->ym_timer_a_next += ((t - b->ym_timer_a_next) / p + 1) * p;
  }
  // A zero period means timer B was never loaded; the test keeps it out of the division below.
  if (b->ym_timer_b_on && b->ym_timer_b_period != 0 && t >= b->ym_timer_b_next) {
    if (b->ym_timer_control & 0x08) b->ym_status |= 2;
    uint64_t p = b->ym_timer_b_period;
    b->ym_timer_b_next += ((t - b->ym_timer_b_next) / p + 1) * p;
  }
}

void ym2612_timer_write(GenesisBus* b, int port, uint8_t v, uint64_t t) {
  // Expiries before this write must be counted under the old periods and enable bits, so catch up
  // first.
  ym2612_timers_update(b, t);
  if ((port & 1) == 0) {
    b->ym_address[(port >> 1) & 1] = v;
    return;
  }
  if (port != 1) return;
  switch (b->ym_address[0]) {
    case 0x24:
      b->ym_timer_a_high = v;
      break;
    case 0x25:
      b->ym_timer_a_low = v & 3;
      break;
    case 0x26:
      b->ym_timer_b = v;
      b->ym_timer_b_period = ym_timer_b_period(v);
      break;
    case 0x27: {
      // Bits 4 and 5 acknowledge the flags, including one raised by the catch-up just above.
      if (v & 0x10) b->ym_status &= ~1;
      if (v & 0x20) b->ym_status &= ~2;
      b->ym_timer_control = v;
      // Only an off-to-on change restarts the count; rewriting the register with the bit still set
      // keeps the running timer's phase.
      if (!b->ym_timer_a_on && (v & 1)) b->ym_timer_a_next = t + period_a(b);
      b->ym_timer_a_on = v & 1;
      if (v & 2) {
        if (!b->ym_timer_b_on) {
          if (b->ym_timer_b_period == 0) b->ym_timer_b_period = ym_timer_b_period(b->ym_timer_b);
          b->ym_timer_b_next = t + b->ym_timer_b_period;
        }
        b->ym_timer_b_on = 1;
      } else {
        b->ym_timer_b_on = 0;
      }
      break;
    }
    default:
      break;
  }
}

// ---- pads --------------------------------------------------------------------

uint8_t pad_read(GenesisBus* b, int port) {
  uint16_t w = b->pad[port & 1];
  auto up = [w](uint16_t bit) { return (w & bit) ? 0 : 1; };
  if (b->pad_data[port & 1] & 0x40) {
    return uint8_t(0x40 | up(PAD_C) << 5 | up(PAD_B) << 4 | up(PAD_RIGHT) << 3 | up(PAD_LEFT) << 2 |
                   up(PAD_DOWN) << 1 | up(PAD_UP));
  }
  return uint8_t(up(PAD_START) << 5 | up(PAD_A) << 4 | up(PAD_DOWN) << 1 | up(PAD_UP));
}

// ---- main CPU maps --------------------------------------------------------------

uint16_t genesis_bus_read16(GenesisBus* b, uint32_t a) {
  a &= 0xFFFFFF;
  if (a <= 0x3FFFFF) return 0;
  if (a >= 0xFF0000) return uint16_t(work_ram[a & 0xFFFF] << 8 | work_ram[(a + 1) & 0xFFFF]);
  if (a >= 0xC00000 && a <= 0xC00003) return vdp_read_data(b->vdp);
  if (a >= 0xC00004 && a <= 0xC00007) return vdp_read_status(b->vdp);
  if (a >= 0xC00008 && a <= 0xC0000F) return vdp_read_hv(b->vdp);
  if (a >= 0xA00000 && a <= 0xA0FFFF) {
    uint32_t off = a & 0xFFFF;
    if (off < 0x2000) return uint16_t(b->z80_ram[a & 0x1FFF] << 8 | b->z80_ram[(a + 1) & 0x1FFF]);
    if (off < 0x6000) {
      ym2612_timers_update(b, genesis_access_time());
      // The status fills both halves, so a byte read gets it at an even or odd address.
      return uint16_t(b->ym_status * 0x0101);
    }
    return 0xFFFF;
  }
  if (a >= 0xA10000 && a <= 0xA1001F) {
    switch (a & 0x1E) {
      case 0x00:
        return b->version;
      case 0x02:
        return pad_read(b, 0);
      case 0x04:
        return pad_read(b, 1);
      case 0x06:
        return 0xFF;
      case 0x08:
        return b->io_control[0];
      case 0x0A:
        return b->io_control[1];
      case 0x0C:
        return b->io_control[2];
      default:
        return 0;
    }
  }
  // A request reads back as granted (bit 8 clear) at once; there is no delay to wait out.
  if (a == 0xA11100) return b->z80_busreq ? 0x0000 : 0x0100;
  if (a == 0xA11200) return b->z80_released ? 0x0100 : 0x0000;
  return 0xFFFF;
}

uint8_t genesis_bus_read8(GenesisBus* b, uint32_t a) {
  a &= 0xFFFFFF;
  if (a >= 0xA00000 && a <= 0xA01FFF) return b->z80_ram[a & 0x1FFF];
  // The whole word is read even for one byte, so a byte read of a VDP port has the word read's
  // side effects.
  uint16_t w = genesis_bus_read16(b, a & 0xFFFFFE);
  return (a & 1) ? uint8_t(w) : uint8_t(w >> 8);
}

// Folds any address into work RAM by its low 16 bits, so it never touches a device or advances a
// timer.
uint16_t genesis_bus_peek16(GenesisBus*, uint32_t a) {
  return uint16_t(work_ram[a & 0xFFFF] << 8 | work_ram[(a + 1) & 0xFFFF]);
}

static void sound_write_68k(uint8_t kind, uint8_t value) {
  audio_chip_write(nullptr, kind, value);
  // 0xFFFF stands for the main CPU here; Z80 writes record that CPU's live program counter
  // instead.
  genesis_bus_clock.last_sound_writer_pc = 0xFFFF;
}

static void ym_write_68k(GenesisBus* b, uint32_t a, uint8_t v) {
  int p = a & 3;
  ym2612_timer_write(b, p, v, genesis_access_time());
  sound_write_68k(uint8_t(p), v);
}

static void take_vdp_stall() {
  uint32_t stall = vdp_take_dma_stall();
  if (stall) steal_main_cycles(stall);
}

void genesis_bus_write16(GenesisBus* b, uint32_t a, uint16_t v) {
  a &= 0xFFFFFF;
  if (a >= 0xFF0000) {
    work_ram[a & 0xFFFF] = uint8_t(v >> 8);
    work_ram[(a + 1) & 0xFFFF] = uint8_t(v);
    return;
  }
  if (a <= 0x3FFFFF) return;
  if (a >= 0xC00000 && a <= 0xC0000F) {
    if (a <= 0xC00003)
      vdp_write_data(b->vdp, v);
    else if (a <= 0xC00007)
      vdp_write_control(b->vdp, v);
    // Any DMA stall left by the port write is charged to the main CPU before it goes on.
    take_vdp_stall();
    return;
  }
  if (a >= 0xC00010 && a <= 0xC00017) {
    sound_write_68k(4, uint8_t(v));
    return;
  }
  if (a >= 0xA00000 && a <= 0xA01FFF) {
    // A word write reaches Z80 RAM as its high byte only; the low byte is dropped.
    b->z80_ram[a & 0x1FFF] = uint8_t(v >> 8);
    return;
  }
  if (a >= 0xA04000 && a <= 0xA04003) {
    ym_write_68k(b, a, uint8_t(v));
    return;
  }
  if (a >= 0xA00000 && a <= 0xA0FFFF) return;
  if (a >= 0xA10000 && a <= 0xA1001F) {
    switch (a & 0x1E) {
      case 0x02:
        b->pad_data[0] = uint8_t(v);
        break;
      case 0x04:
        b->pad_data[1] = uint8_t(v);
        break;
      case 0x06:
        b->ext_data = uint8_t(v);
        break;
      case 0x08:
        b->io_control[0] = uint8_t(v);
        break;
      case 0x0A:
        b->io_control[1] = uint8_t(v);
        break;
      case 0x0C:
        b->io_control[2] = uint8_t(v);
        break;
      default:
        break;
    }
    return;
  }
  if (a == 0xA11100) {
    b->z80_busreq = (v >> 8) & 1;
    return;
  }
  if (a == 0xA11200) {
    uint8_t released = (v >> 8) & 1;
    // Latches the change from released to held, so a hold followed quickly by a release still
    // leaves a mark.
    if (b->z80_released && !released) b->z80_reset_pulse = 1;
    b->z80_released = released;
  }
}

void genesis_bus_write8(GenesisBus* b, uint32_t a, uint8_t v) {
  a &= 0xFFFFFF;
  if (a >= 0xFF0000) {
    work_ram[a & 0xFFFF] = v;
    return;
  }
  if (a >= 0xA00000 && a <= 0xA01FFF) {
    b->z80_ram[a & 0x1FFF] = v;
    return;
  }
  if (a >= 0xA04000 && a <= 0xA04003) {
    ym_write_68k(b, a, v);
    return;
  }
  if (a >= 0xA00000 && a <= 0xA0FFFF) return;
  if (a == 0xC00011) {
    sound_write_68k(4, v);
    return;
  }
  // The byte is doubled so registers that look at either half see it: writing 1 to 0xA11100
  // becomes 0x0101, and bit 8 sets the bus request.
  genesis_bus_write16(b, a & 0xFFFFFE, uint16_t(v << 8 | v));
}

// ---- Z80 maps ---------------------------------------------------------------------

uint8_t genesis_bus_z80_read(GenesisBus* b, uint16_t a) {
  if (a < 0x4000) return b->z80_ram[a & 0x1FFF];
  if (a < 0x6000) {
    genesis_bus_clock_settle();
    ym2612_timers_update(b, genesis_bus_clock.frame * FRAME_MASTER_CLOCKS + genesis_clock_in_frame());
    return b->ym_status;
  }
  return 0xFF;
}

void genesis_bus_z80_write(GenesisBus* b, uint16_t a, uint8_t v) {
  if (a < 0x4000) {
    b->z80_ram[a & 0x1FFF] = v;
    return;
  }
  if (a < 0x6000) {
    int p = a & 3;
    ym2612_timer_write(b, p, v, genesis_access_time());
    genesis_bus_clock.last_sound_writer_pc = z80_live_pc();
    // Sends the latched register number again ahead of the data; port 3 sends ym_address[1] as
    // kind 2, then the data as kind 3.
    if (p & 1) audio_chip_write(nullptr, uint8_t(p - 1), b->ym_address[p >> 1]);
    audio_chip_write(nullptr, uint8_t(p), v);
    return;
  }
  if (a < 0x6100) {
    // The 9-bit bank arrives one bit per write, lowest first: a 1 followed by eight 0s moves from
    // 0x100 down to 1.
    b->z80_bank = (((v & 1u) << 8) | (b->z80_bank >> 1)) & 0x1FF;
    return;
  }
  if (a == 0x7F11) {
    genesis_bus_clock.last_sound_writer_pc = z80_live_pc();
    audio_chip_write(nullptr, 4, v);
  }
}
