// RF5C164 PCM: eight channels over 64 KiB of sign-magnitude wave RAM, one
// stereo sample every 384 Subclocks.
#pragma once

#include <cstdint>

#include "segacd/cd_span_types.h"

struct CdHardware;

struct PcmChannel {
  uint8_t env;
  uint8_t pan;       // low nibble left, high nibble right
  uint16_t fd;       // step, 11 fraction bits
  uint16_t ls;       // loop address
  uint8_t st;        // start address, high byte
  uint8_t on;
  uint32_t address;  // 16.11 play address, kept to 27 bits
};

struct PcmChip {
  PcmChannel channels[8];
  uint8_t wave_ram[65536];
  uint8_t channel;
  uint8_t bank;
  uint8_t sounding;
  uint8_t off_bits;
  uint16_t remainder;
  int16_t last_left;
  int16_t last_right;
  uint64_t samples;
};

constexpr uint32_t kPcmSampleClocks = 384;

typedef void (*PcmUntimedSink)(void* user, int16_t left, int16_t right);

void pcm_reset(PcmChip* chip);
// index = (address - 0xFF0000) >> 1, 0..0x1FFF.
void pcm_write(CdHardware* hw, uint32_t index, uint8_t value);
uint8_t pcm_read(CdHardware* hw, uint32_t index);
void pcm_generate(PcmChip* chip, int16_t* left, int16_t* right);
void pcm_advance_timed(PcmChip* chip, uint64_t start, uint32_t n, CdSampleSink sink, void* user);
void pcm_advance(PcmChip* chip, uint32_t n, PcmUntimedSink sink, void* user);
void pcm_render_spans(CdHardware* hw, uint64_t start, uint32_t n, CdSampleSink sink, void* user,
                      const SpanRendererSettings* settings);
