/*
 * Models the CD decoder chip and the DMA that empties it. cdc_decode_sector puts a frame in the
 * ring buffer and raises the decoder interrupt; the CPU then sets a count and address through the
 * indexed registers and triggers a transfer. That fills a two-byte latch, which cdc_read_host_data
 * drains and refills, whether a CPU or cdc_transfer_run is reading. The DMA therefore needs both
 * its own start and the register trigger, with DOUTEN on throughout.
 */
#include "segacd/cdc.h"

#include <cstring>

#include "segacd/cd_hardware.h"

namespace {

// IFSTAT flags are active low: a cleared bit means the interrupt is pending, or the transfer is
// busy or has data. Acknowledging sets the bit again.
constexpr uint8_t kIfstatCmdi = 0x80;
constexpr uint8_t kIfstatDtei = 0x40;
constexpr uint8_t kIfstatDeci = 0x20;
constexpr uint8_t kIfstatDtbsy = 0x08;
constexpr uint8_t kIfstatDten = 0x02;
constexpr uint8_t kDouten = 0x02;
constexpr uint8_t kDecen = 0x80;
constexpr uint8_t kWrrq = 0x04;

struct EdcTable {
  uint32_t t[256];
  constexpr EdcTable() : t() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t v = i;
      // Bits are shifted out low end first, with the polynomial reflected to match. Entry 128
      // takes seven plain shifts to reach 1, then becomes 0xD8018001.
      for (int k = 0; k < 8; ++k) v = (v >> 1) ^ ((v & 1) ? 0xD8018001u : 0u);
      t[i] = v;
    }
  }
};
constexpr EdcTable kEdc;

// DBC holds the byte count minus one, so 2047 moves 2,048 bytes. Up to two bytes are preloaded,
// and DAC is masked only when it indexes the ring.
void start_host_transfer(CdcDecoder* c) {
  c->active = 1;
  c->end = 0;
  c->latch_select = 0;
  c->fifo_count = 0;
  c->remaining = uint16_t(c->dbc + 1);
  transfer_length = c->remaining;
  c->latch[0] = c->ring[c->dac & 0x3FFF];
  c->dac = uint16_t(c->dac + 1);
  c->fifo_count = 1;
  if (c->remaining != 1) {
    c->latch[1] = c->ring[c->dac & 0x3FFF];
    c->dac = uint16_t(c->dac + 1);
    c->fifo_count = 2;
  }
  c->ifstat &= uint8_t(~(kIfstatDtbsy | kIfstatDten));
}

}  // namespace

uint32_t cd_edc(const uint8_t* data, uint32_t size) {
  uint32_t crc = 0;
  for (uint32_t i = 0; i < size; ++i) crc = (crc >> 8) ^ kEdc.t[(crc ^ data[i]) & 0xFF];
  return crc;
}

// DBC, DAC, WA, PT, the ring and the header and status bytes keep their values. All IFSTAT bits go
// to 1, meaning nothing pending.
void cdc_reset(CdcDecoder* c) {
  c->ar = 0;
  c->ifstat = 0xFF;
  c->ifctrl = c->ctrl0 = c->ctrl1 = c->comin = c->sbout = 0;
  c->remaining = 0;
  c->latch_select = c->fifo_count = c->active = c->end = 0;
  c->decoder_irq_clocks = 0;
}

void cdc_set_address(CdcDecoder* c, uint8_t value) { c->ar = value & 0xF; }

uint8_t cdc_read_register(const CdcDecoder* c) {
  switch (c->ar & 0xF) {
    case 0: return c->comin;
    case 1: return c->ifstat;
    case 2: return uint8_t(c->dbc);
    // The upper four bits mirror the transfer-end flag: 0xF while none is pending, 0 once a
    // transfer has ended.
    case 3: return uint8_t((c->dbc >> 8) + ((c->ifstat & kIfstatDtei) ? 0xF0 : 0));
    case 4:
    case 5:
    case 6:
    case 7: return (c->ctrl1 & 1) ? c->subhead[(c->ar & 3)] : c->head[(c->ar & 3)];
    case 8: return uint8_t(c->pt);
    case 9: return uint8_t(c->pt >> 8);
    case 10: return uint8_t(c->wa);
    case 11: return uint8_t(c->wa >> 8);
    default: return c->stat[(c->ar & 0xF) - 12];
  }
}

uint8_t cdc_read_register_advance(CdcDecoder* c) {
  const uint8_t v = cdc_read_register(c);
  // Reading the command register acknowledges it and leaves the address at 0, unlike the other
  // registers, which step on.
  if (c->ar == 0) {
    c->ifstat |= kIfstatCmdi;
    c->comin = 0;
  } else if (c->ar == 15) {
    // Reading the last status register acknowledges the decoder interrupt and wraps the address to
    // 0.
    c->ifstat |= kIfstatDeci;
    c->decoder_irq_clocks = 0;
    c->ar = 0;
  } else {
    c->ar = (c->ar + 1) & 0xF;
  }
  return v;
}

void cdc_write_register(CdcDecoder* c, uint8_t v) {
  switch (c->ar & 0xF) {
    case 0: c->sbout = v; break;
    case 1:
      c->ifctrl = v;
      // Turning DOUTEN off aborts a running transfer and empties the latch, without raising the
      // transfer-end interrupt.
      if (!(v & kDouten)) {
        c->ifstat |= kIfstatDtbsy | kIfstatDten;
        c->fifo_count = 0;
        c->active = 0;
        c->remaining = 0;
      }
      break;
    case 2:
      // Count and address are locked while a transfer runs, since each byte read updates them.
      if (!c->active) c->dbc = uint16_t((c->dbc & 0xF00) | v);
      break;
    case 3:
      if (!c->active) c->dbc = uint16_t((c->dbc & 0x0FF) | ((v & 0xF) << 8));
      break;
    case 4:
      if (!c->active) c->dac = uint16_t((c->dac & 0xFF00) | v);
      break;
    case 5:
      if (!c->active) c->dac = uint16_t((c->dac & 0x00FF) | (v << 8));
      break;
    case 6:
      // Any value triggers the transfer, but only with DOUTEN on and none already running.
      if ((c->ifctrl & kDouten) && !c->active) start_host_transfer(c);
      break;
    case 7: c->ifstat |= kIfstatDtei; break;
    case 8: c->wa = uint16_t((c->wa & 0xFF00) | v); break;
    case 9: c->wa = uint16_t((c->wa & 0x00FF) | (v << 8)); break;
    case 10:
      c->ctrl0 = v & 0xBF;
      if (!(v & kDecen)) {
        c->ifstat |= kIfstatDeci;
        c->decoder_irq_clocks = 0;
      }
      break;
    case 11: c->ctrl1 = v; break;
    case 12: c->pt = uint16_t((c->pt & 0xFF00) | v); break;
    case 13: c->pt = uint16_t((c->pt & 0x00FF) | (v << 8)); break;
    case 14: break;
    // Returns early so the address stays at 0; the step below would make it 1.
    case 15: cdc_reset(c); return;
  }
  c->ar = (c->ar + 1) & 0xF;
}

// Hands out one byte and returns 1, or returns 0 with nothing changed when the latch is empty or
// DOUTEN is off. DBC counts down with each byte and ends at 0xFFF.
int cdc_read_host_data(CdcDecoder* c, uint8_t* out) {
  if (!out || c->fifo_count == 0 || !(c->ifctrl & kDouten)) return 0;
  *out = c->latch[c->latch_select];
  c->remaining = uint16_t(c->remaining - 1);
  c->latch_select ^= 1;
  c->fifo_count -= 1;
  c->dbc = (c->dbc - 1) & 0xFFF;
  if (c->remaining == 0) {
    c->active = 0;
    c->end = 1;
    c->ifstat &= uint8_t(~kIfstatDtei);
    c->ifstat |= kIfstatDtbsy;
    if (transfer_length > 2047) completed_transfers += 1;
    if (c->fifo_count == 0) c->ifstat |= kIfstatDten;
    return 1;
  }
  // Refills the slot just emptied, but never beyond the bytes still owed. With 3 bytes in total,
  // the first read loads the third byte and the second read loads nothing.
  while (c->active && c->fifo_count < 2 && c->fifo_count < c->remaining) {
    c->latch[(c->latch_select + c->fifo_count) & 1] = c->ring[c->dac & 0x3FFF];
    c->dac = uint16_t(c->dac + 1);
    c->fifo_count += 1;
    c->ifstat &= uint8_t(~kIfstatDten);
  }
  if (!c->active && c->fifo_count == 0) c->ifstat |= kIfstatDten;
  return 1;
}

// Checks the sync pattern, then mode 1, then the checksum over bytes 0 to 2063, which is stored
// low byte first right after them.
int cd_sector_check(const uint8_t* f) {
  if (!f) return CD_SECTOR_NO_SYNC;
  if (f[0] != 0 || f[11] != 0) return CD_SECTOR_NO_SYNC;
  for (int i = 1; i <= 10; ++i)
    if (f[i] != 0xFF) return CD_SECTOR_NO_SYNC;
  if (f[15] != 1) return CD_SECTOR_NOT_MODE1;
  const uint32_t stored = uint32_t(f[2064]) | (uint32_t(f[2065]) << 8) | (uint32_t(f[2066]) << 16) |
                          (uint32_t(f[2067]) << 24);
  return cd_edc(f, 2064) == stored ? CD_SECTOR_OK : CD_SECTOR_BAD_EDC;
}

void cdc_decode_sector(CdcDecoder* c, const uint8_t* frame, bool good) {
  if (!frame || !(c->ctrl0 & kDecen)) return;
  c->sectors_decoded += 1;
  if (c->ctrl0 & kWrrq) {
    const uint32_t wa = c->wa & 0x3FFF;
    // A frame that would pass the ring's end is split: with WA at 0x3E00, 512 bytes go to the end
    // and the rest to the start.
    const uint32_t first = wa + kSectorBytes <= 0x4000 ? kSectorBytes : 0x4000 - wa;
    std::memcpy(c->ring + wa, frame, first);
    std::memcpy(c->ring, frame + first, kSectorBytes - first);
    // PT skips the 12 sync bytes and points at the header. It is taken before WA moves on to the
    // next frame.
    c->pt = uint16_t(c->wa + 12);
    c->wa = uint16_t(c->wa + kSectorBytes);
  }
  std::memcpy(c->head, frame + 12, 4);
  std::memcpy(c->subhead, frame + 16, 4);
  const uint8_t mode = frame[15];
  if (good) {
    c->stat[0] = 0x80;
    c->stat[1] = 0;
    c->stat[2] = uint8_t(mode << 4);
  } else {
    c->stat[0] = 0x01;
    c->stat[1] = 0;
    c->stat[2] = uint8_t((mode << 4) | 4);
  }
  c->stat[3] = 0;
  c->ifstat &= uint8_t(~kIfstatDeci);
  // Sets how long the interrupt stays pending if nobody acknowledges it; cdc_deci_countdown
  // withdraws it afterwards. Bit 0x20 of the mode 2 subheader marks form 2.
  if ((c->ctrl0 & 7) == 0) c->decoder_irq_clocks = 34375;
  else if (mode == 2 && (frame[18] & 0x20)) c->decoder_irq_clocks = 18750;
  else c->decoder_irq_clocks = 22500;
}


void cdc_deci_countdown(CdcDecoder* c, uint32_t n) {
  if (c->decoder_irq_clocks == 0) return;
  // Comparing first keeps the unsigned count from wrapping below 0, which is also the idle value.
  if (c->decoder_irq_clocks <= n) {
    c->ifstat |= kIfstatDeci;
    c->decoder_irq_clocks = 0;
  } else {
    c->decoder_irq_clocks -= n;
  }
}

void cdc_transfer_reset(CdcTransfer* t) { std::memset(t, 0, sizeof(*t)); }

void cdc_transfer_arm(CdHardware* hw, CdcTransfer* t) {
  t->address_valid = 1;
  // The register counts in units of 8 bytes: 0x100 means byte address 0x800.
  t->address = uint32_t(hw->dma_address) * 8;
}

// Checks the setup and arms the DMA; no data moves until cdc_transfer_run. The count must be even
// because the DMA moves words, so a DBC of 2047 passes and 2046 does not. The result stays in
// last_result, where cd_hardware_faulted looks for it.
uint32_t cdc_transfer_start(CdHardware* hw, CdcTransfer* t) {
  const uint8_t dest = hw->cdc_destination;
  uint32_t r;
  if (dest != 4 && dest != 5 && dest != 7) {
    r = CDC_DMA_BAD_DESTINATION;
  } else if (!(hw->cdc.ifctrl & kDouten)) {
    r = CDC_DMA_DOUTEN_OFF;
  } else if (((uint32_t(hw->cdc.dbc) + 1) & 1) != 0) {
    r = CDC_DMA_ODD_COUNT;
  } else {
    if (!t->address_valid) cdc_transfer_arm(hw, t);
    t->active = 1;
    r = CDC_DMA_OK;
  }
  t->last_result = r;
  return r;
}

// Spends n clocks in word slots, at most one word per slot, and carries the leftover clocks into
// the next call so that short steps lose no time.
uint32_t cdc_transfer_run(CdHardware* hw, CdcTransfer* t, uint32_t n) {
  CdcDecoder* c = &hw->cdc;
  const uint32_t total = t->remainder + n;
  uint32_t slots = total / kCdcWordClocks;
  t->remainder = uint8_t(total % kCdcWordClocks);
  uint32_t r = t->last_result;
  for (; slots > 0 && t->active; --slots) {
    if (!c->active) {
      t->active = 0;
      r = CDC_DMA_OK;
      break;
    }
    if (!(c->ifctrl & kDouten)) {
      r = CDC_DMA_DOUTEN_OFF;
      break;
    }
    if (c->fifo_count < 2) {
      r = CDC_DMA_OK;
      continue;
    }
    // The pair is only peeked at here. It is consumed after the destination accepts it, so a busy
    // Word RAM loses no data and the same word is tried again in the next slot.
    const uint8_t hi = c->latch[c->latch_select];
    const uint8_t lo = c->latch[c->latch_select ^ 1];
    const uint8_t dest = hw->cdc_destination;
    int w;
    if (dest == 4) {
      const uint32_t a = (t->address >> 1) & 0xFFF;
      pcm_write(hw, a | 0x1001, hi);
      pcm_write(hw, a | 0x1000, lo);
      w = CD_DONE;
    } else if (dest == 5) {
      w = cd_write16(hw, CD_CPU_SUB, t->address & 0x7FFFE, uint16_t((hi << 8) | lo));
    } else if (dest == 7) {
      // In 1M mode the word goes through the sub CPU's linear bank window, not the dot image,
      // which would store just 4 bits of each byte.
      const uint32_t a = (hw->gate.memory_mode & MEMORY_MODE_1M) ? 0xC0000 + (t->address & 0x1FFFE)
                                                                 : 0x80000 + (t->address & 0x3FFFE);
      w = cd_write16(hw, CD_CPU_SUB, a, uint16_t((hi << 8) | lo));
    } else {
      r = CDC_DMA_BAD_DESTINATION;
      break;
    }
    if (w == CD_BUSY) {
      t->waits += 1;
      r = CDC_DMA_BUSY;
      continue;
    }
    if (w != CD_DONE) {
      r = CDC_DMA_MOVE_FAILED;
      break;
    }
    uint8_t b0, b1;
    if (!cdc_read_host_data(c, &b0) || !cdc_read_host_data(c, &b1)) {
      r = CDC_DMA_MOVE_FAILED;
      break;
    }
    // PCM memory occupies every other CPU address, so two bytes there cover 4 addresses instead of
    // 2. The register follows in 8-byte units.
    t->address = (t->address + (dest == 4 ? 4 : 2)) & 0x7FFFF;
    hw->dma_address = uint16_t(t->address >> 3);
    t->words += 1;
    if (c->end) t->active = 0;
    r = CDC_DMA_OK;
  }
  t->last_result = r;
  return r;
}
