// YM2612 (OPN2) FM synthesis chip model.
//
// Six four-operator channels with all eight algorithms and operator-1
// feedback, phase generator with detune / multiple / block+F-number (and the
// channel-3 special mode), envelope generator with SSG-EG, LFO with AM/PM
// sensitivities, the DAC on channel 6, stereo pan and the output steps of
// the discrete chip's DAC, at the chip's integer precision. Timer A is
// counted here only for the CSM mode, which keys channel 3 on every
// overflow; the timers' flags and the status byte belong to the Genesis
// bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Host hooks of the chip. The defaults are what this system uses: no timers,
// never busy, interrupt changes go nowhere, no external memory.
class Ym2612Interface {
 public:
  virtual ~Ym2612Interface() = default;
  virtual void ymfm_sync_mode_write(uint8_t /*data*/) {}
  virtual void ymfm_sync_check_interrupts() {}
  virtual void ymfm_set_timer(uint32_t /*timer*/, int32_t /*duration*/) {}
  virtual void ymfm_set_busy_end(uint32_t /*clocks*/) {}
  virtual bool ymfm_is_busy() { return false; }
  virtual void ymfm_update_irq(bool /*asserted*/) {}
  virtual uint8_t ymfm_external_read(uint32_t /*type*/, uint32_t /*address*/) { return 0; }
  virtual void ymfm_external_write(uint32_t /*type*/, uint32_t /*address*/, uint8_t /*data*/) {}
};

// One stereo output sample: left, right.
struct Ym2612Output {
  int32_t data[2];
};

class Ym2612 {
 public:
  // One output sample per 1,008 master clocks (144 chip clocks of the
  // master / 7 input clock: 24 operator slots x 6 cycles).
  static constexpr uint32_t kMasterClocksPerSample = 1008;

  explicit Ym2612(Ym2612Interface& iface);

  // Power-on state: every register 0, all envelopes released and silent.
  void reset();
  // offset 0: address of the first register bank, 1: its data,
  // 2: address of the second register bank, 3: its data.
  void write(uint32_t offset, uint8_t data);
  // Produces `count` stereo samples and advances the chip by as many sample
  // periods.
  void generate(Ym2612Output* output, uint32_t count);

  // Deterministic state image (same state, same bytes).
  void save_state(std::vector<uint8_t>& out) const;
  // Restores from an image written by save_state. Refuses (false, chip
  // unchanged) an image of the wrong size, tag or out-of-range fields.
  bool restore_state(const uint8_t* data, size_t size);

  // Register file as last written (first bank at 0x000, second bank at 0x100).
  uint8_t reg(uint32_t index) const { return regs_[index & 0x1FF]; }

  // Operator slots are numbered in algorithm order: 0 = operator 1,
  // 1 = operator 2, 2 = operator 3, 3 = operator 4 (registers +0, +8, +4, +C).
  enum EnvState : uint8_t { kAttack = 0, kDecay = 1, kSustain = 2, kRelease = 3 };
  // Sources of an operator's key: the key register 0x28 and the CSM mode.
  enum KeySource : uint8_t { kKeyRegister = 1, kKeyCsm = 2 };
  struct Operator {
    // Dynamic state (saved).
    uint32_t phase;     // 20-bit phase accumulator
    uint16_t env;       // attenuation, 0 (loud) .. 1023 (silent)
    uint8_t state;      // EnvState
    uint8_t key;        // KeySource bits holding the key on
    uint8_t ssg_dir;    // SSG-EG direction latch
    // Register fields (rebuilt from the register file).
    uint8_t dt, mul, tl, ks, ar, d1r, d2r, rr, sl, am_on, ssg;
    // Cached from the above and the channel's frequency.
    uint32_t phase_inc; // without LFO phase modulation
    uint8_t kcode;
  };
  struct Channel {
    // Dynamic state (saved).
    uint16_t fnum;      // committed 11-bit F-number and 3-bit block
    uint8_t block;
    int16_t op1_out[2]; // last two operator-1 outputs (feedback)
    int16_t out;        // last channel accumulator, 9-bit, before the DAC
    // Register fields.
    uint8_t alg, fb, ams, pms, pan_l, pan_r;
  };

  const Operator& op(int channel, int slot) const { return ops_[channel * 4 + slot]; }
  const Channel& channel(int index) const { return ch_[index]; }
  uint32_t lfo_step() const { return lfo_step_; }

 private:
  void write_register(uint32_t part, uint8_t address, uint8_t data);
  void apply_register(uint32_t part, uint8_t address, uint8_t data);
  void key_event(uint8_t data);
  void set_key(Operator& op, uint8_t source, bool on);
  void csm_key(bool on);
  uint32_t timer_a_period() const;
  void operator_frequency(int channel, int slot, uint32_t& fnum, uint32_t& block) const;
  void update_frequency(int channel);
  uint32_t modulated_inc(const Operator& op, int channel, int slot) const;
  void clock_ssg(Operator& op);
  int32_t operator_level(const Operator& op, uint32_t am) const;
  // Samples without a timer event in between.
  void synthesize(Ym2612Output* output, uint32_t count);

  Ym2612Interface* iface_;
  uint8_t regs_[0x200];
  uint8_t addr_[2];
  uint8_t fnum_latch_;        // shared high-byte latch of A4-A6
  uint8_t ch3_latch_;         // shared high-byte latch of AC-AE
  uint16_t ch3_fnum_[3];      // channel-3 special mode frequencies (A8-AA)
  uint8_t ch3_block_[3];
  uint8_t ch3_mode_;          // register 0x27 bits 6-7
  uint8_t lfo_enable_;
  uint8_t lfo_rate_;
  uint8_t dac_data_;
  uint8_t dac_enable_;
  Operator ops_[24];
  Channel ch_[6];
  uint32_t eg_counter_;       // envelope tick counter (15 bits)
  uint32_t eg_divider_;       // samples since the last envelope tick (0..2)
  uint32_t lfo_counter_;      // LFO divider (kLfoRestart .. its rate's limit)
  uint32_t lfo_step_;         // 7-bit LFO position
  uint32_t timer_a_left_;     // samples until timer A overflows (1..1024)
  uint8_t csm_keyed_;         // channel 3 holds a CSM key (released next sample)
};
