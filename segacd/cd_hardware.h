// The CD side of the console as one plain record: PCM, drive, CD-DA, decoder,
// stamp unit, decoder DMA, the CD memories and the gate-array registers.
// It holds no host pointers, so a byte copy is a complete snapshot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "segacd/cd_span_types.h"
#include "segacd/cdc.h"
#include "segacd/cdd.h"
#include "segacd/cdda.h"
#include "segacd/pcm.h"
#include "segacd/stamp.h"

struct GateArray {
  uint8_t main_control;   // bit 0 SRES, bit 1 SBRQ
  uint8_t write_protect;  // sub writes below write_protect * 512 are dropped
  uint8_t prg_bank;       // 0..3
  uint8_t memory_mode;    // bit 0 RET, bit 1 DMNA, bit 2 MODE (1M), bits 3-4 priority
  uint8_t irq_mask;       // bit n enables level n
  uint8_t irq_pending;    // bit n: level n latched (1-4)
  uint8_t flags[2];       // [0] main, [1] sub
  uint8_t timer_interval;
  uint16_t commands[8];
  uint16_t statuses[8];
  uint16_t hint_vector;
  uint16_t led_bits;
  uint16_t dma_word_latch;
  uint16_t font_bits;
  uint8_t font_colour;
  uint32_t sub_reset_count;
  uint64_t sub_time;
  uint64_t stopwatch_base;
  uint64_t timer_base;
  uint64_t peripheral_reset_end;
  uint8_t reserved[8];  // keeps the record at its fixed save-state size
};

struct CdHardware {
  PcmChip pcm;
  CddDrive cdd;
  CddaOutput cdda;
  CdcDecoder cdc;
  StampUnit stamp;
  CdcTransfer transfer;
  uint8_t cdc_destination;
  uint16_t dma_address;
  uint8_t sector_fault;
  uint8_t cdda_error;
  int32_t sector_fault_lba;
  uint64_t sectors_read;
  uint64_t audio_sectors;
  uint8_t firmware[0x20000];
  uint8_t prg_ram[0x80000];
  uint8_t word_ram[0x40000];
  uint8_t backup_ram[0x2000];
  GateArray gate;
};

static_assert(sizeof(CdHardware) == 1014536, "the CD hardware record has a fixed size");

// (user, lba, 2,352-byte destination) -> non-zero on success.
typedef int (*CdReadSectorOp)(void* user, int32_t lba, uint8_t* frame);
// (user, Subclock time, lba, 2,352-byte frame).
typedef void (*CdAudioSectorTap)(void* user, uint64_t time, int32_t lba, const uint8_t* frame);

struct CdHostOps {
  PcmUntimedSink pcm_untimed_sink;
  void* pcm_untimed_user;
  CdReadSectorOp read_sector;
  void* media_user;
  CdAudioSectorTap audio_sector_tap;
  void* tap_user;
  CdSampleSink cdda_sink;
  void* cdda_user;
  CdSampleSink pcm_sink;
  void* pcm_user;
  SpanRendererSettings pcm_spans;
  SpanRendererSettings cdda_spans;
};

enum : uint8_t {
  MEMORY_MODE_RET = 1,
  MEMORY_MODE_DMNA = 2,
  MEMORY_MODE_1M = 4,
};

constexpr uint32_t kFirmwareSize = 0x20000;
constexpr uint64_t kPeripheralResetClocks = 1250000;
constexpr uint16_t kFaderUnity = 0x4000;

int cd_hardware_init(CdHardware* hw, const uint8_t* firmware, size_t size);
void cd_hardware_reset(CdHardware* hw);
// The sub CPU's peripheral reset (RES0 written 0).
void cd_peripheral_reset(CdHardware* hw);
void cd_hardware_advance(CdHardware* hw, uint32_t n, const CdHostOps* ops);
void cd_irq_ack(CdHardware* hw, int level);
// The drive's delivery of one sector; user points at a CdSectorSinkUser.
void cdd_sector_sink(void* user, int32_t lba);

struct CdSectorSinkUser {
  CdHardware* hw;
  const CdHostOps* ops;
};

// The sub CPU runs: SRES set and no bus request. Asked before every step.
inline bool cd_sub_released(const CdHardware* hw) { return (hw->gate.main_control & 3) == 1; }

// True when a recorded fault must end the run with a bus error.
inline bool cd_hardware_faulted(const CdHardware* hw) {
  const uint32_t t = hw->transfer.last_result;
  return hw->cdd.unsupported_command || hw->sector_fault || hw->cdda_error || t == CDC_DMA_BAD_DESTINATION ||
         t == CDC_DMA_ODD_COUNT || t == CDC_DMA_MOVE_FAILED;
}

// The highest pending and enabled sub-CPU interrupt level, 0 for none.
inline int cd_irq_level(const CdHardware* hw) {
  const uint32_t p =
      (uint32_t(hw->gate.irq_pending) | (cdc_irq_pending(&hw->cdc) ? 0x20u : 0u)) & hw->gate.irq_mask;
  return p ? 31 - __builtin_clz(p) : 0;
}

#include "segacd/cd_memory.h"
#include "segacd/gate_array.h"
