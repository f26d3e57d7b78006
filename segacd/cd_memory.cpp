/*
 * Decodes 24-bit addresses for the main and sub CPU onto the arrays of CdHardware and passes the
 * rest to the gate array. Each access tests its ranges in order, and the first match ends it;
 * word_ram_map settles who owns Word RAM and where a byte lies in it. What an address reaches
 * depends on the live prg_bank, memory_mode, write_protect and main_control, so nothing is cached
 * here. cd_host_pointer and cd_host_spans offer direct host memory for the same views, but only
 * where the bytes run linearly and need no special handling.
 */
#include "segacd/cd_memory.h"

#include "segacd/cd_hardware.h"

namespace {

constexpr uint32_t kMainGateBase = 0xA12000;
constexpr uint32_t kSubGateBase = 0xFF8000;

inline bool one_m(const CdHardware* hw) { return (hw->gate.memory_mode & MEMORY_MODE_1M) != 0; }
inline uint32_t ret_bit(const CdHardware* hw) { return hw->gate.memory_mode & MEMORY_MODE_RET; }
inline uint32_t priority_mode(const CdHardware* hw) { return (hw->gate.memory_mode >> 3) & 3; }

// Turns an offset in the cell-image window into a linear bank offset. Each of the five regions
// maps onto itself as 64 columns of 4 bytes: stepping one longword moves down a 256-byte line, and
// stepping a whole column moves right by 4 bytes. In the first region 0x004 becomes 0x100 and
// 0x400 becomes 0x004. The regions differ only in column height, and the last two share the same
// one.
uint32_t cell_image_remap(uint32_t d) {
  uint32_t base, shift, mask;
  if (d < 0x10000) base = 0x00000, shift = 10, mask = 0x3FC;
  else if (d < 0x18000) base = 0x10000, shift = 9, mask = 0x1FC;
  else if (d < 0x1C000) base = 0x18000, shift = 8, mask = 0x0FC;
  else if (d < 0x1E000) base = 0x1C000, shift = 7, mask = 0x07C;
  else base = 0x1E000, shift = 7, mask = 0x07C;
  const uint32_t e = d - base;
  return base + (((e & mask) << 6) | ((e >> shift) << 2) | (e & 3));
}

// Dot-image pixel write under the priority mode; false when refused (mode 3).
inline bool put_pixel(uint8_t* byte, uint32_t nibble, uint32_t p, uint32_t pm) {
  if (pm == 3) return false;
  const bool upper = nibble == 1;
  const uint32_t o = upper ? (*byte >> 4) : (*byte & 0xF);
  // Mode 1 writes only where the old pixel is 0, mode 2 only when the new pixel is not 0, and mode
  // 0 always. A pixel dropped this way still returns true, because the access itself succeeded.
  if ((pm != 1 || o == 0) && (pm != 2 || p != 0))
    *byte = upper ? uint8_t((*byte & 0x0F) | (p << 4)) : uint8_t((*byte & 0xF0) | p);
  return true;
}

inline bool in_gate(int cpu, uint32_t a, uint32_t* offset) {
  // Both upper bounds are inclusive and odd, so a word access at an even offset always has its
  // second byte inside the range too.
  if (cpu == CD_CPU_MAIN) {
    if (a >= kMainGateBase && a <= kMainGateBase + 0x2F) {
      *offset = a - kMainGateBase;
      return true;
    }
  } else if (a >= kSubGateBase && a <= kSubGateBase + 0x1FF) {
    *offset = a - kSubGateBase;
    return true;
  }
  return false;
}

// Host-data word of the CDC for the CPU whose destination is selected.
uint16_t take_host_word(CdHardware* hw, int cpu) {
  const uint8_t want = cpu == CD_CPU_MAIN ? 2 : 3;
  // Without a full pair in the latch nothing is consumed, so a lone last byte of an odd transfer
  // is never delivered by this path.
  if (hw->cdc_destination != want || hw->cdc.fifo_count != 2) return 0xFFFF;
  uint8_t hi = 0xFF, lo = 0xFF;
  // The first byte taken becomes the high half. Each read also refills the latch, which readies
  // the next word.
  cdc_read_host_data(&hw->cdc, &hi);
  cdc_read_host_data(&hw->cdc, &lo);
  return uint16_t((hi << 8) | lo);
}

}  // namespace

// In 2M mode the whole 256 KB belongs to one CPU: main when RET is 1, sub when RET is 0. In 1M
// mode each CPU has one bank, main bank RET and sub the other. The offset is written only when the
// result is 1. Results 0, 1 and 2 equal CD_UNMAPPED, CD_DONE and CD_BUSY, which lets the sub paths
// return them unchanged.
int word_ram_map(const CdHardware* hw, int cpu, uint32_t address, uint32_t* offset, uint32_t* nibble) {
  *nibble = 0;
  if (cpu == CD_CPU_MAIN) {
    if (address < 0x200000 || address > 0x23FFFF) return 0;
    if (!one_m(hw)) {
      if (!ret_bit(hw)) return 2;
      *offset = address - 0x200000;
      return 1;
    }
    uint32_t d = address & 0x1FFFF;
    // The upper half of the main window shows the same bank as the lower half, rearranged by
    // cells.
    if (address & 0x20000) d = cell_image_remap(d);
    *offset = word_ram_bank_offset(d, ret_bit(hw));
    return 1;
  }
  if (!one_m(hw)) {
    if (address < 0x80000 || address > 0xBFFFF) return 0;
    if (ret_bit(hw)) return 2;
    *offset = address - 0x80000;
    return 1;
  }
  const uint32_t bank = 1 - ret_bit(hw);
  // Dot image: each CPU byte address is one 4-bit pixel, so two addresses share a stored byte.
  // Address 0x80003 gives byte 1 of the bank, lower nibble.
  if (address >= 0x80000 && address <= 0xBFFFF) {
    *nibble = (address & 1) ? 2 : 1;
    *offset = word_ram_bank_offset((address - 0x80000) >> 1, bank);
    return 1;
  }
  if (address >= 0xC0000 && address <= 0xDFFFF) {
    *offset = word_ram_bank_offset(address - 0xC0000, bank);
    return 1;
  }
  return 0;
}

int cd_read8(CdHardware* hw, int cpu, uint32_t a, uint8_t* out) {
  a &= 0xFFFFFF;
  uint32_t off, nib;
  if (cpu == CD_CPU_MAIN) {
    if (a < 0x20000) {
      // The horizontal interrupt vector's low word comes from a gate register, not from the
      // firmware image.
      if (a == 0x72) *out = uint8_t(hw->gate.hint_vector >> 8);
      else if (a == 0x73) *out = uint8_t(hw->gate.hint_vector);
      else *out = hw->firmware[a];
      return CD_DONE;
    }
    if (a < 0x40000) {
      // The main CPU sees PRG RAM only while the sub CPU is held in reset or off its bus.
      if (cd_sub_released(hw)) return CD_BUSY;
      *out = hw->prg_ram[uint32_t(hw->gate.prg_bank) * 0x20000 + (a - 0x20000)];
      return CD_DONE;
    }
    const int m = word_ram_map(hw, cpu, a, &off, &nib);
    if (m == 1) {
      *out = hw->word_ram[off];
      return CD_DONE;
    }
    // Main reads of Word RAM it does not own finish at once with 0, whereas the sub CPU gets
    // CD_BUSY for the same case.
    if (m == 2) {
      *out = 0;
      return CD_DONE;
    }
  } else {
    if (a < 0x80000) {
      *out = hw->prg_ram[a];
      return CD_DONE;
    }
    if (a < 0xE0000) {
      const int m = word_ram_map(hw, cpu, a, &off, &nib);
      if (m != 1) return m;
      const uint8_t b = hw->word_ram[off];
      *out = nib == 0 ? b : nib == 1 ? uint8_t(b >> 4) : uint8_t(b & 0xF);
      return CD_DONE;
    }
    if (a >= 0xFE0000 && a <= 0xFE3FFF) {
      *out = (a & 1) ? hw->backup_ram[(a - 0xFE0000) >> 1] : 0xFF;
      return CD_DONE;
    }
    if (a >= 0xFF0000 && a <= 0xFF3FFF) {
      *out = (a & 1) ? pcm_read(hw, (a - 0xFF0000) >> 1) : 0xFF;
      return CD_DONE;
    }
  }
  if (in_gate(cpu, a, &off)) return gate_array_read8(hw, cpu, off, out);
  return CD_UNMAPPED;
}

int cd_read16(CdHardware* hw, int cpu, uint32_t a, uint16_t* out) {
  a &= 0xFFFFFF;
  if (a & 1) return CD_ODD;
  uint32_t off, nib;
  if (cpu == CD_CPU_MAIN) {
    // The host-data port is matched before the gate range so that one word access takes both bytes
    // of the pair together.
    if (a == 0xA12008) {
      *out = take_host_word(hw, cpu);
      return CD_DONE;
    }
    if (a < 0x20000) {
      *out = a == 0x72 ? hw->gate.hint_vector : uint16_t((hw->firmware[a] << 8) | hw->firmware[a + 1]);
      return CD_DONE;
    }
    if (a < 0x40000) {
      if (cd_sub_released(hw)) return CD_BUSY;
      const uint8_t* p = &hw->prg_ram[uint32_t(hw->gate.prg_bank) * 0x20000 + (a - 0x20000)];
      *out = uint16_t((p[0] << 8) | p[1]);
      return CD_DONE;
    }
    const int m = word_ram_map(hw, cpu, a, &off, &nib);
    // The offset is even for an even address in every mode, since the bank and cell mappings keep
    // the low bit; the next byte therefore completes the same word.
    if (m == 1) {
      *out = uint16_t((hw->word_ram[off] << 8) | hw->word_ram[off + 1]);
      return CD_DONE;
    }
    if (m == 2) {
      *out = 0;
      return CD_DONE;
    }
  } else {
    if (a == 0xFF8008) {
      *out = take_host_word(hw, cpu);
      return CD_DONE;
    }
    if (a < 0x80000) {
      *out = uint16_t((hw->prg_ram[a] << 8) | hw->prg_ram[a + 1]);
      return CD_DONE;
    }
    if (a < 0xE0000) {
      const int m = word_ram_map(hw, cpu, a, &off, &nib);
      if (m != 1) return m;
      const uint8_t b = hw->word_ram[off];
      // A dot-image word spans both pixels of one stored byte: 0x5A reads as 0x050A.
      if (nib == 0) *out = uint16_t((b << 8) | hw->word_ram[off + 1]);
      else *out = uint16_t(((b >> 4) << 8) | (b & 0xF));
      return CD_DONE;
    }
    if (a >= 0xFE0000 && a <= 0xFE3FFF) {
      *out = uint16_t(0xFF00 | hw->backup_ram[(a - 0xFE0000) >> 1]);
      return CD_DONE;
    }
    if (a >= 0xFF0000 && a <= 0xFF3FFF) {
      *out = uint16_t(0xFF00 | pcm_read(hw, (a - 0xFF0000) >> 1));
      return CD_DONE;
    }
  }
  if (in_gate(cpu, a, &off)) {
    uint8_t hi = 0, lo = 0;
    int r = gate_array_read8(hw, cpu, off, &hi);
    if (r != CD_DONE) return r;
    r = gate_array_read8(hw, cpu, off + 1, &lo);
    if (r != CD_DONE) return r;
    *out = uint16_t((hi << 8) | lo);
    return CD_DONE;
  }
  return CD_UNMAPPED;
}

int cd_write8(CdHardware* hw, int cpu, uint32_t a, uint8_t v) {
  a &= 0xFFFFFF;
  uint32_t off, nib;
  if (cpu == CD_CPU_MAIN) {
    // Firmware writes are accepted and dropped, so the CPU carries on as after a normal write.
    if (a < 0x20000) return CD_DONE;
    if (a < 0x40000) {
      if (cd_sub_released(hw)) return CD_BUSY;
      hw->prg_ram[uint32_t(hw->gate.prg_bank) * 0x20000 + (a - 0x20000)] = v;
      return CD_DONE;
    }
    const int m = word_ram_map(hw, cpu, a, &off, &nib);
    if (m == 1) hw->word_ram[off] = v;
    // Result 2 also ends here: a main write to Word RAM owned by the sub is dropped but reported
    // as done.
    if (m != 0) return CD_DONE;
  } else {
    if (a < 0x80000) {
      // The limit counts 512-byte units, so a value of 0x10 protects everything below 0x2000.
      // Protected writes are dropped and still return CD_DONE.
      if (a >= uint32_t(hw->gate.write_protect) * 512) hw->prg_ram[a] = v;
      return CD_DONE;
    }
    if (a < 0xE0000) {
      const int m = word_ram_map(hw, cpu, a, &off, &nib);
      if (m != 1) return m;
      if (nib == 0) {
        hw->word_ram[off] = v;
        return CD_DONE;
      }
      return put_pixel(&hw->word_ram[off], nib, v & 0xF, priority_mode(hw)) ? CD_DONE : CD_UNMAPPED;
    }
    if (a >= 0xFE0000 && a <= 0xFE3FFF) {
      if (a & 1) hw->backup_ram[(a - 0xFE0000) >> 1] = v;
      return CD_DONE;
    }
    if (a >= 0xFF0000 && a <= 0xFF3FFF) {
      if (a & 1) pcm_write(hw, (a - 0xFF0000) >> 1, v);
      return CD_DONE;
    }
  }
  if (in_gate(cpu, a, &off)) return gate_array_write8(hw, cpu, off, v);
  return CD_UNMAPPED;
}

int cd_write16(CdHardware* hw, int cpu, uint32_t a, uint16_t v) {
  a &= 0xFFFFFF;
  if (a & 1) return CD_ODD;
  uint32_t off, nib;
  const uint8_t hi = uint8_t(v >> 8), lo = uint8_t(v);
  if (cpu == CD_CPU_MAIN) {
    if (a == 0xA1200C) {
      // A word write restarts the stopwatch from the current sub time; the value written is
      // ignored.
      hw->gate.stopwatch_base = hw->gate.sub_time;
      return CD_DONE;
    }
    if (a < 0x20000) return CD_DONE;
    if (a < 0x40000) {
      if (cd_sub_released(hw)) return CD_BUSY;
      uint8_t* p = &hw->prg_ram[uint32_t(hw->gate.prg_bank) * 0x20000 + (a - 0x20000)];
      p[0] = hi;
      p[1] = lo;
      return CD_DONE;
    }
    const int m = word_ram_map(hw, cpu, a, &off, &nib);
    if (m == 1) {
      hw->word_ram[off] = hi;
      hw->word_ram[off + 1] = lo;
    }
    if (m != 0) return CD_DONE;
  } else {
    if (a == 0xFF8066) {
      // A stamp operation needs Word RAM in 2M mode and owned by the sub, so 1M mode refuses it
      // and main ownership makes the sub wait.
      if (one_m(hw)) return CD_UNMAPPED;
      if (ret_bit(hw)) return CD_BUSY;
      stamp_start(&hw->stamp, v);
      return CD_DONE;
    }
    if (a == 0xFF800C) {
      hw->gate.stopwatch_base = hw->gate.sub_time;
      return CD_DONE;
    }
    if (a < 0x80000) {
      // The limit is a multiple of 512 and the address is even, so a word never straddles it.
      if (a >= uint32_t(hw->gate.write_protect) * 512) {
        hw->prg_ram[a] = hi;
        hw->prg_ram[a + 1] = lo;
      }
      return CD_DONE;
    }
    if (a < 0xE0000) {
      const int m = word_ram_map(hw, cpu, a, &off, &nib);
      if (m != 1) return m;
      if (nib == 0) {
        hw->word_ram[off] = hi;
        hw->word_ram[off + 1] = lo;
        return CD_DONE;
      }
      const uint32_t pm = priority_mode(hw);
      // Mode 3 is refused up front, which is why the results of the two pixel writes below can be
      // ignored.
      if (pm == 3) return CD_UNMAPPED;
      uint8_t b = hw->word_ram[off];
      put_pixel(&b, 1, (v >> 8) & 0xF, pm);
      put_pixel(&b, 2, v & 0xF, pm);
      hw->word_ram[off] = b;
      return CD_DONE;
    }
    if (a >= 0xFE0000 && a <= 0xFE3FFF) {
      // The high byte falls on the even address, where no storage exists.
      hw->backup_ram[(a - 0xFE0000) >> 1] = lo;
      return CD_DONE;
    }
    if (a >= 0xFF0000 && a <= 0xFF3FFF) {
      pcm_write(hw, (a - 0xFF0000) >> 1, lo);
      return CD_DONE;
    }
  }
  if (in_gate(cpu, a, &off)) {
    // The high byte goes first; if it is refused, the low byte is not written.
    const int r = gate_array_write8(hw, cpu, off, hi);
    if (r != CD_DONE) return r;
    return gate_array_write8(hw, cpu, off + 1, lo);
  }
  return CD_UNMAPPED;
}

// Gives a host pointer for an even, non-empty run that lies wholly in one linear area, or null.
// The pointer matches the CPU's view only until the bank, the memory mode or the sub CPU's release
// state changes. Sums use 64 bits so that a large size cannot wrap past the checks.
uint8_t* cd_host_pointer(CdHardware* hw, int cpu, uint32_t a, uint32_t size) {
  if (!hw || size == 0 || (a & 1) || a > 0xFFFFFF || uint64_t(a) + size > 0x1000000) return nullptr;
  const uint64_t end = uint64_t(a) + size;
  if (cpu == CD_CPU_SUB) {
    if (end <= 0x80000) return hw->prg_ram + a;
  } else {
    if (end <= 0x20000) {
      // A run touching the vector bytes 0x72 and 0x73 must go through the read functions. From
      // 0x70, 2 bytes pass and 4 do not.
      if (a <= 0x73 && end > 0x72) return nullptr;
      return hw->firmware + a;
    }
    if (a >= 0x20000 && a <= 0x3FFFF && end <= 0x40000) {
      if (cd_sub_released(hw)) return nullptr;
      return hw->prg_ram + uint32_t(hw->gate.prg_bank) * 0x20000 + (a - 0x20000);
    }
  }
  // Words of the two banks alternate in storage in 1M mode, so no CPU range is contiguous there.
  if (one_m(hw)) return nullptr;
  uint32_t off, nib;
  if (word_ram_map(hw, cpu, a, &off, &nib) != 1 || uint64_t(off) + size > 0x40000) return nullptr;
  return hw->word_ram + off;
}

// Reports the whole linear area around the address, not just the requested run, so one lookup can
// serve later accesses. The span is written only on success and goes stale with the same register
// changes as a host pointer.
int cd_host_spans(CdHardware* hw, int cpu, uint32_t a, uint32_t size, int for_write, CdHostSpan* span) {
  if (!hw || !span || size == 0 || a > 0xFFFFFF || uint64_t(a) + size > 0x1000000) return 0;
  CdHostSpan s{0, 0, nullptr};
  if (cpu == CD_CPU_SUB) {
    if (a <= 0x7FFFF) {
      if (for_write) {
        const uint32_t limit = uint32_t(hw->gate.write_protect) * 512;
        if (a < limit || limit >= 0x80000) return 0;
        // Writable PRG RAM begins at the protection limit: with write_protect 0x10 the span is
        // 0x2000 with 0x7E000 bytes.
        s = {limit, 0x80000 - limit, hw->prg_ram + limit};
      } else {
        s = {0, 0x80000, hw->prg_ram};
      }
    } else if (a >= 0x80000 && a <= 0xBFFFF) {
      // Mask 5 picks RET and the 1M bit; both must be 0 for the sub to own all of Word RAM
      // linearly.
      if ((hw->gate.memory_mode & 5) != 0) return 0;
      s = {0x80000, 0x40000, hw->word_ram};
    } else {
      return 0;
    }
  } else {
    if (a <= 0x1FFFF) {
      if (for_write) return 0;
      // The firmware is split around the vector at 114 and 115, giving spans 0 to 113 and 116 to
      // 0x1FFFF. A request that touches the vector gets none.
      if (a < 116) {
        if (uint64_t(a) + size > 114) return 0;
        s = {0, 114, hw->firmware};
      } else {
        s = {116, 130956, hw->firmware + 116};
      }
    } else if (a >= 0x20000 && a <= 0x3FFFF) {
      if (cd_sub_released(hw)) return 0;
      s = {0x20000, 0x20000, hw->prg_ram + uint32_t(hw->gate.prg_bank) * 0x20000};
    } else if (a >= 0x200000 && a <= 0x23FFFF) {
      if ((hw->gate.memory_mode & 5) != MEMORY_MODE_RET) return 0;
      s = {0x200000, 0x40000, hw->word_ram};
    } else {
      return 0;
    }
  }
  // The start was checked above; this rejects a run that leaves the area at its end.
  if (uint64_t(a) + size > uint64_t(s.first) + s.size) return 0;
  *span = s;
  return 1;
}
