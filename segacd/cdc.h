// LC8951 decoder: sector check, 16 KiB ring, host-data port, and the gate
// array's DMA that moves decoded data one word every 6 Subclocks.
#pragma once

#include <cstdint>

struct CdHardware;

struct CdcDecoder {
  // The size is 2 to the power 14, so an index into the ring has 14 bits. The 16-bit fields below
  // can hold values past its end, and one used as an index must be reduced to 0x3FFF first.
  uint8_t ring[16384];
  uint8_t ar;
  uint8_t ifstat;  // active low
  uint8_t ifctrl;
  uint8_t ctrl0;
  uint8_t ctrl1;
  uint8_t comin;
  uint8_t sbout;
  uint8_t head[4];
  uint8_t subhead[4];
  uint8_t stat[4];
  uint16_t dbc;
  uint16_t dac;
  uint16_t wa;
  uint16_t pt;
  uint16_t remaining;
  uint8_t latch[2];
  uint8_t latch_select;
  uint8_t fifo_count;
  uint8_t active;
  uint8_t end;
  uint32_t decoder_irq_clocks;
  uint64_t sectors_decoded;
};

struct CdcTransfer {
  uint32_t address;  // destination byte address, 19 bits
  uint64_t words;
  uint64_t waits;
  uint8_t remainder;
  uint8_t active;
  uint8_t address_valid;
  uint32_t last_result;
};

enum CdcTransferResult : uint32_t {
  CDC_DMA_OK = 0,
  CDC_DMA_BAD_DESTINATION = 1,
  CDC_DMA_ODD_COUNT = 2,
  CDC_DMA_DOUTEN_OFF = 3,
  CDC_DMA_BUSY = 4,
  CDC_DMA_MOVE_FAILED = 5,
};

enum CdSectorCheck : int {
  CD_SECTOR_OK = 0,
  CD_SECTOR_NO_SYNC = 1,
  CD_SECTOR_NOT_MODE1 = 2,
  CD_SECTOR_BAD_EDC = 3,
};

// A whole 2,352-byte sector is 1,176 words, so moving it takes at least 7,056 Subclocks, a small
// part of the roughly 166,667 between two 75 Hz ticks.
constexpr uint32_t kCdcWordClocks = 6;
constexpr uint32_t kSectorBytes = 2352;

void cdc_reset(CdcDecoder* cdc);
void cdc_set_address(CdcDecoder* cdc, uint8_t value);
// Taking a const decoder, this form cannot change any state, unlike cdc_read_register_advance,
// which needs a mutable one.
uint8_t cdc_read_register(const CdcDecoder* cdc);
uint8_t cdc_read_register_advance(CdcDecoder* cdc);
void cdc_write_register(CdcDecoder* cdc, uint8_t value);
int cdc_read_host_data(CdcDecoder* cdc, uint8_t* out);
void cdc_decode_sector(CdcDecoder* cdc, const uint8_t* frame, bool good);
int cd_sector_check(const uint8_t* frame);
// ECMA-130 EDC over a byte range (reflected 0xD8018001, initial 0).
uint32_t cd_edc(const uint8_t* data, uint32_t size);
// A source is pending when its ifstat bit is 0 and the same bit in ifctrl is 1; bits 0 to 4 are
// ignored. With ifstat 0xDF and ifctrl 0x20 the result is true, with ifctrl 0x40 it is false.
inline bool cdc_irq_pending(const CdcDecoder* c) { return (~c->ifstat & c->ifctrl & 0xE0) != 0; }
void cdc_deci_countdown(CdcDecoder* cdc, uint32_t n);

void cdc_transfer_reset(CdcTransfer* transfer);
void cdc_transfer_arm(CdHardware* hw, CdcTransfer* transfer);
uint32_t cdc_transfer_start(CdHardware* hw, CdcTransfer* transfer);
uint32_t cdc_transfer_run(CdHardware* hw, CdcTransfer* transfer, uint32_t n);
