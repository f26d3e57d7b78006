/*
 * Decodes byte accesses from the two CPUs to the gate-array registers and turns some of them into
 * actions on the CDC, CDD, fader and stamp units. gate_array_read8 and gate_array_write8 pick the
 * CPU's own decoder, which returns 1 for an accepted offset and 0 for a refused one. Word
 * registers are stored whole and accessed by halves, the even offset being the high byte. The CPUs
 * talk through shared state: the main CPU writes the commands and flags[0], the sub CPU the
 * statuses and flags[1], and both can read all of it. Accesses can have side effects, so repeating
 * one is not neutral.
 */
#include "segacd/gate_array.h"

#include "segacd/cd_hardware.h"

namespace {

inline uint8_t word_byte(uint16_t w, uint32_t offset) { return (offset & 1) ? uint8_t(w) : uint8_t(w >> 8); }

// Replaces one half and keeps the other: 0x1234 with v = 0xAB becomes 0xAB34 at an even offset and
// 0x12AB at an odd one. Between the two byte writes of a word the register holds a mix of old and
// new.
inline void set_word_byte(uint16_t* w, uint32_t offset, uint8_t v) {
  *w = (offset & 1) ? uint16_t((*w & 0xFF00) | v) : uint16_t((*w & 0x00FF) | (v << 8));
}

// Derived from the clock on each read, so nothing has to tick it. 1000 clocks after the base it
// reads 2; it wraps to 0 after 4096 steps of 384 clocks.
inline uint16_t stopwatch(const CdHardware* hw) {
  return uint16_t(((hw->gate.sub_time - hw->gate.stopwatch_base) / 384) & 0xFFF);
}

// Expands four font bits into four 4-bit pixels, leftmost bit first. A 1 takes the high nibble of
// font_colour and a 0 the low one: colour 0x5A with bits 1010 gives 0x5A5A. k must be 0 to 3,
// where 0 takes the top four bits.
inline uint16_t font_word(const GateArray* g, uint32_t k) {
  uint16_t w = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t bit = (g->font_bits >> (15 - 4 * k - i)) & 1;
    const uint32_t pixel = bit ? (g->font_colour >> 4) : (g->font_colour & 0xF);
    w = uint16_t(w | (pixel << (12 - 4 * i)));
  }
  return w;
}

// Shared by both CPUs: 0x08-0x0F and 0x10-0x2F reads.
bool common_read(const CdHardware* hw, uint32_t offset, uint8_t* out) {
  const GateArray* g = &hw->gate;
  // The latch is only looked at here; hw is const, so this read takes nothing out of the FIFO.
  if (offset == 0x08 || offset == 0x09) {
    *out = word_byte(gate_array_latch_word(hw), offset);
    return true;
  }
  if (offset == 0x0C || offset == 0x0D) {
    *out = word_byte(stopwatch(hw), offset);
    return true;
  }
  if (offset == 0x0E || offset == 0x0F) {
    *out = g->flags[offset & 1];
    return true;
  }
  if (offset >= 0x10 && offset <= 0x1F) {
    *out = word_byte(g->commands[(offset - 0x10) >> 1], offset);
    return true;
  }
  if (offset >= 0x20 && offset <= 0x2F) {
    *out = word_byte(g->statuses[(offset - 0x20) >> 1], offset);
    return true;
  }
  return false;
}

int main_read(CdHardware* hw, uint32_t offset, uint8_t* out) {
  const GateArray* g = &hw->gate;
  switch (offset) {
    // Bit 7 shows whether the sub CPU has enabled mask bit 2, and bit 0 whether that interrupt is
    // still pending.
    case 0x00: *out = uint8_t(((g->irq_mask & 4) ? 0x80 : 0) | ((g->irq_pending & 4) ? 1 : 0)); return 1;
    case 0x01: *out = g->main_control; return 1;
    case 0x02: *out = g->write_protect; return 1;
    // Bank in the top two bits, mode in the low three: bank 2 with mode 5 reads 0x85. Mode bits 3
    // and 4 are shown to the sub CPU only.
    case 0x03: *out = uint8_t((g->prg_bank << 6) | (g->memory_mode & 7)); return 1;
    case 0x04:
      *out = uint8_t((hw->cdc.end ? 0x80 : 0) | (hw->cdc.fifo_count == 2 ? 0x40 : 0) | (hw->cdc_destination & 7));
      return 1;
    case 0x05: *out = 0; return 1;
    case 0x06:
    case 0x07: *out = word_byte(g->hint_vector, offset); return 1;
    case 0x0A:
    case 0x0B: return 0;
    default: break;
  }
  if (offset <= 0x2F && common_read(hw, offset, out)) return 1;
  return 0;
}

int main_write(CdHardware* hw, uint32_t offset, uint8_t v) {
  GateArray* g = &hw->gate;
  switch (offset) {
    case 0x00:
      // A request made while the sub CPU has the interrupt masked is dropped, not kept for later.
      if ((v & 1) && (g->irq_mask & 4)) g->irq_pending |= 4;
      return 1;
    case 0x01:
      // Counts only the change of bit 0 from 1 to 0, so it must run before main_control is
      // overwritten. Writing 0 again adds nothing.
      if ((g->main_control & 1) && !(v & 1)) g->sub_reset_count += 1;
      g->main_control = v & 3;
      return 1;
    case 0x02: g->write_protect = v; return 1;
    case 0x03:
      g->prg_bank = v >> 6;
      // In 1M mode a write with DMNA clear is what sets the flag, and one with DMNA set changes
      // nothing. In 2M mode it is the reverse: setting DMNA drops RET and keeps only bits 3 and 4,
      // and clearing it has no effect.
      if (g->memory_mode & MEMORY_MODE_1M) {
        if (!(v & MEMORY_MODE_DMNA)) g->memory_mode |= MEMORY_MODE_DMNA;
      } else if (v & MEMORY_MODE_DMNA) {
        g->memory_mode = uint8_t((g->memory_mode & 0x18) | MEMORY_MODE_DMNA);
      }
      return 1;
    // Accepted without effect, so writing these registers does not count as a refused access.
    case 0x04:
    case 0x05:
    case 0x08:
    case 0x09:
    case 0x0C:
    case 0x0D:
    case 0x0F: return 1;
    case 0x06:
    case 0x07: set_word_byte(&g->hint_vector, offset, v); return 1;
    case 0x0A:
    case 0x0B: return 0;
    case 0x0E: g->flags[0] = v; return 1;
    default: break;
  }
  if (offset >= 0x10 && offset <= 0x1F) {
    set_word_byte(&g->commands[(offset - 0x10) >> 1], offset, v);
    return 1;
  }
  if (offset >= 0x20 && offset <= 0x2F) return 1;
  return 0;
}

// Applies the sub CPU's mode write. In 1M mode the value is taken nearly as written, with bit 1
// forced to 0. In 2M mode RET can be set but not cleared: a write without it keeps the current
// RET/DMNA pair, unless the unit is just leaving 1M mode, which yields DMNA.
void sub_memory_mode_write(GateArray* g, uint8_t v) {
  if (v & MEMORY_MODE_1M) {
    g->memory_mode = v & 0x1D;
    return;
  }
  const bool was_1m = g->memory_mode & MEMORY_MODE_1M;
  uint8_t ret_dmna = g->memory_mode & 3;
  if (v & MEMORY_MODE_RET) ret_dmna = MEMORY_MODE_RET;
  else if (was_1m) ret_dmna = MEMORY_MODE_DMNA;
  g->memory_mode = uint8_t((v & 0x18) | ret_dmna);
}

int sub_read(CdHardware* hw, uint32_t offset, uint8_t* out) {
  const GateArray* g = &hw->gate;
  switch (offset) {
    case 0x00: *out = uint8_t(g->led_bits >> 8); return 1;
    // Reads 0 until sub_time reaches the end of the peripheral reset, then 1.
    case 0x01: *out = g->sub_time >= g->peripheral_reset_end ? 1 : 0; return 1;
    case 0x02: *out = g->write_protect; return 1;
    case 0x03: *out = g->memory_mode & 0x1F; return 1;
    case 0x04:
      *out = uint8_t((hw->cdc.end ? 0x80 : 0) | (hw->cdc.fifo_count == 2 ? 0x40 : 0) |
                     (hw->cdc.fifo_count == 1 ? 0x20 : 0) | (hw->cdc_destination & 7));
      return 1;
    case 0x05: *out = hw->cdc.ar; return 1;
    case 0x06: *out = 0; return 1;
    // This read also advances the CDC's register address, so it must happen once per bus access.
    case 0x07: *out = cdc_read_register_advance(&hw->cdc); return 1;
    case 0x0A:
    case 0x0B: *out = 0; return 1;
    case 0x30: *out = 0; return 1;
    case 0x31: *out = g->timer_interval; return 1;
    case 0x32: *out = 0; return 1;
    case 0x33: *out = g->irq_mask; return 1;
    case 0x4C: *out = 0; return 1;
    case 0x4D: *out = g->font_colour; return 1;
    case 0x4E:
    case 0x4F: *out = word_byte(g->font_bits, offset); return 1;
    default: break;
  }
  if (offset <= 0x2F && common_read(hw, offset, out)) return 1;
  if (offset >= 0x34 && offset <= 0x4B) {
    *out = cdd_read_reg(&hw->cdd, offset);
    return 1;
  }
  if (offset >= 0x50 && offset <= 0x57) {
    *out = word_byte(font_word(g, (offset - 0x50) >> 1), offset);
    return 1;
  }
  // Word indexes run 0 to 7; stamp_read_reg returns 0 for index 7, so 0x66 and 0x67 read as 0.
  if (offset >= 0x58 && offset <= 0x67) {
    *out = word_byte(stamp_read_reg(&hw->stamp, (offset - 0x58) >> 1), offset);
    return 1;
  }
  return 0;
}

int sub_write(CdHardware* hw, uint32_t offset, uint8_t v) {
  GateArray* g = &hw->gate;
  switch (offset) {
    case 0x00: g->led_bits = uint16_t((v << 8) & 0x300); return 1;
    case 0x01:
      // Writing 0 to bit 0 triggers the reset; writing 1 does nothing.
      if (!(v & 1)) cd_peripheral_reset(hw);
      return 1;
    case 0x03: sub_memory_mode_write(g, v); return 1;
    case 0x04:
      hw->cdc.end = 0;
      hw->cdc_destination = v & 7;
      // Destination 0 also rewinds the DMA address. The active check comes after the arm, so
      // destination 0 ends with the transfer inactive whatever the arm did.
      if (hw->cdc_destination == 0) {
        hw->dma_address = 0;
        cdc_transfer_arm(hw, &hw->transfer);
      }
      if (hw->cdc_destination != 4 && hw->cdc_destination != 5 && hw->cdc_destination != 7)
        hw->transfer.active = 0;
      return 1;
    case 0x05: cdc_set_address(&hw->cdc, v); return 1;
    case 0x07:
      // The transfer starts before the value is written, while ar still selects register 6. If the
      // start fails, the write is refused and the CDC register stays as it was.
      if (hw->cdc.ar == 6 && (hw->cdc.ifctrl & 2) && hw->cdc_destination > 3 && !hw->cdc.active) {
        if (cdc_transfer_start(hw, &hw->transfer) != 0) return 0;
      }
      cdc_write_register(&hw->cdc, v);
      return 1;
    case 0x0A:
    case 0x0B:
      set_word_byte(&hw->dma_address, offset, v);
      // Arms after each byte, so once both halves are written the transfer has been armed with the
      // full address.
      cdc_transfer_arm(hw, &hw->transfer);
      return 1;
    case 0x0F: g->flags[1] = v; return 1;
    case 0x31:
      g->timer_interval = v;
      // Any write restarts the timer period from now, even with an unchanged interval.
      g->timer_base = g->sub_time;
      return 1;
    case 0x33: g->irq_mask = v & 0x7E; return 1;
    case 0x4D: g->font_colour = v; return 1;
    case 0x4E:
    case 0x4F: set_word_byte(&g->font_bits, offset, v); return 1;
    default: break;
  }
  // Of the offsets left here only the statuses are stored. The rest, including the main CPU's
  // commands, are accepted and ignored.
  if (offset <= 0x2F) {
    if (offset >= 0x20) set_word_byte(&g->statuses[(offset - 0x20) >> 1], offset, v);
    return 1;
  }
  if (offset >= 0x34 && offset <= 0x4B) {
    cdd_write_reg(&hw->cdd, offset, v);
    // The fader is applied on the low byte, once the register write has been made. Only the first
    // error is kept.
    if (offset == 0x35) {
      const int r = cdda_write_fader(&hw->cdda, hw->cdd.fader_register);
      if (r != 0 && hw->cdda_error == 0) hw->cdda_error = uint8_t(r);
    }
    return 1;
  }
  if (offset >= 0x58 && offset <= 0x65) {
    const uint32_t i = (offset - 0x58) >> 1;
    // Merges into the stored register rather than stamp_read_reg's result, which would mix in the
    // busy bit. The range stops at register 6; 0x66 and 0x67 are accepted below without effect.
    uint16_t w = hw->stamp.registers[i];
    set_word_byte(&w, offset, v);
    stamp_write_reg(&hw->stamp, i, w);
    return 1;
  }
  if (offset == 0x30 || offset == 0x32 || offset == 0x4C || (offset >= 0x50 && offset <= 0x57) ||
      offset == 0x66 || offset == 0x67)
    return 1;
  return 0;
}

}  // namespace

uint16_t gate_array_latch_word(const CdHardware* hw) {
  const CdcDecoder* c = &hw->cdc;
  // One byte is not enough for a word. latch_select names the high byte: with 1 the word is
  // latch[1], then latch[0].
  if (c->fifo_count != 2) return 0xFFFF;
  return uint16_t((c->latch[c->latch_select] << 8) | c->latch[c->latch_select ^ 1]);
}

// When the result is 0, out has not been written.
int gate_array_read8(CdHardware* hw, int cpu, uint32_t offset, uint8_t* out) {
  if (cpu == CD_CPU_MAIN) return offset <= 0x2F ? main_read(hw, offset, out) : 0;
  return offset <= 0x1FF ? sub_read(hw, offset, out) : 0;
}

int gate_array_write8(CdHardware* hw, int cpu, uint32_t offset, uint8_t value) {
  if (cpu == CD_CPU_MAIN) return offset <= 0x2F ? main_write(hw, offset, value) : 0;
  return offset <= 0x1FF ? sub_write(hw, offset, value) : 0;
}
