// SN76489 PSG of the Genesis side: three square-wave tone channels and one
// noise channel, modelled at the chip's internal tick rate (one mono sample
// per 240 master clocks, 223,721.5625 Hz) with a one-pole low-pass output.
//
// The audio pipeline uses one process-wide shared instance through the
// psg_shared_* accessors. Used only from the main thread.
#pragma once

#include <cstdint>
#include <cstdio>

// Mono core state. Zeroed at creation, then reset.
struct PsgCore {
  static constexpr uint32_t kOutputSamples = 8192;

  uint32_t leftover;                // master clocks not yet worth a sample (0..239)
  int16_t output[kOutputSamples];   // filtered output
  uint32_t mask;                    // channel mask, 15 = all four
  int32_t masked_input;             // history carried with the state
  int32_t masked_output;
  uint64_t write_index;             // samples in output
  uint64_t read_index;              // samples already read
  uint32_t rendered_since_reset;
  uint16_t tone_p[3];               // 10-bit tone periods
  int32_t tone_c[3];                // tone counters (1..1023)
  uint8_t tone_o[3];                // tone polarities (0/1)
  uint8_t vol[4];                   // attenuations tone 0-2, noise (15 = off)
  uint8_t noise_ctrl;               // bits 0-1 rate, bit 2 white noise
  uint32_t noise_c;                 // noise counter (1..1023)
  uint16_t lfsr;                    // noise shift register
  uint8_t noise_ff;                 // noise flip-flop
  uint8_t noise_o;                  // noise output bit
  uint8_t latch;                    // latched register (channel << 1 | is_volume)
  int32_t last_output;              // previous filter output
  int32_t last_input;               // previous unfiltered mix
  uint16_t lfsr_steps[13][16];      // M^(2^k) of the white-noise step, by column
  uint8_t lfsr_steps_built;
};

// Core operations (the mono core is the only kind). `destroy` frees a core
// made by `create`.
struct PsgOps {
  PsgCore* (*create)();
  void (*reset)(PsgCore* core);
  void (*write)(PsgCore* core, uint8_t value);
  void (*run)(PsgCore* core, uint32_t master_clocks);
  uint64_t (*available)(const PsgCore* core);
  uint64_t (*read)(PsgCore* core, int16_t* dest, uint64_t count);
  int (*save)(const PsgCore* core, std::FILE* stream);
  int (*load)(PsgCore* core, std::FILE* stream);
  void (*destroy)(PsgCore* core);
};

struct Psg {
  const PsgOps* ops;
  PsgCore* core;
  uint32_t divider;      // 240 master clocks per sample
  uint32_t input_clock;  // 53,693,175 for the shared instance
};

// Attenuation (0 loudest .. 15 off) -> amplitude.
extern const int16_t kPsgVolumeTable[16];

// kind must be 0 (mono core) and the clock non-zero; null on failure.
Psg* psg_create(uint32_t kind, uint32_t input_clock);
// Frees an instance made by psg_create (null: nothing).
void psg_destroy(Psg* psg);
// input_clock / divider; 0 for null.
uint32_t psg_native_rate(const Psg* psg);

void psg_reset(Psg* psg);
void psg_write(Psg* psg, uint8_t value);
void psg_run(Psg* psg, uint32_t master_clocks);
uint64_t psg_available(const Psg* psg);
uint64_t psg_read(Psg* psg, int16_t* dest, uint64_t count);
int psg_save(const Psg* psg, std::FILE* stream);
int psg_load(Psg* psg, std::FILE* stream);

// The process-wide instance, created on first use (kind 0, 53,693,175 Hz);
// a failed creation calls psg_shared_fail.
void psg_shared_reset();
void psg_shared_run(uint32_t master_clocks);
void psg_shared_write(uint8_t value);
uint64_t psg_shared_read(int16_t* dest, uint64_t count);
uint64_t psg_shared_available();
uint32_t psg_shared_rate();
int psg_shared_save(std::FILE* stream);
int psg_shared_load(std::FILE* stream);
// Prints "Unable to create shared Genesis PSG" and aborts.
[[noreturn]] void psg_shared_fail();
// The shared instance (created on first use).
Psg* psg_shared();
