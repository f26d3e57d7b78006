// YM2612 (OPN2) FM synthesis chip model.
//
// Precision follows the chip: operators work in the log domain (a 256-entry
// quarter-wave log-sine table and a 256-entry exponent table, both 12-bit
// fixed point in 1/256 of an octave) and an operator's output is a signed
// 14-bit value. Each carrier's output is cut to 9 bits before it enters the
// channel accumulator, which is limited to 9 bits after every addition.
// Envelopes are 10-bit attenuations in steps of 0.09375 dB, stepped once
// every three samples.
//
// The DAC of the discrete YM2612 adds a step around zero (the "ladder"):
// a channel's 9-bit value reaches the output as value + 4 when it is zero or
// positive and value - 3 when it is negative; a side the channel is not
// panned to still receives +4 or -4 by the same sign. With every channel
// silent each side therefore sits at 6 x 4.
//
// Output scale: each channel's DAC value (-259..259) is put back at the
// 14-bit operator scale (times 32) and the six channels are summed per
// side, so one channel at full level peaks near +-8,300 and all six at about
// +-49,700. The glue multiplies by 195/256 and the mixer adds the PSG
// divided by 8: a full-level FM channel then peaks near 6,300 against 1,024
// for a full-level PSG tone, the FM-over-PSG balance of the console's
// mixer (FM lead voices clearly above the PSG, the PSG still audible), and
// only several channels at full level in phase reach 16-bit full scale.
#include "sound/ym2612.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

struct Tables {
  uint16_t log_sin[256];  // -log2(sin) of the first quarter wave, x256
  uint16_t exp2[256];     // (2^(i/256) - 1) x 1024
  int8_t detune[8][32];   // phase increment offset by detune and key code
  // LFO phase modulation of the doubled F-number by sensitivity, depth
  // level (0..7) and the F-number's top seven bits.
  uint8_t pm[8][8][128];

  Tables() {
    for (int i = 0; i < 256; ++i) {
      const double s = std::sin((2.0 * i + 1.0) * M_PI / 1024.0);
      log_sin[i] = static_cast<uint16_t>(std::lround(-std::log2(s) * 256.0));
      exp2[i] = static_cast<uint16_t>(std::lround((std::exp2(i / 256.0) - 1.0) * 1024.0));
    }
    // Detune: a ladder of eight mantissas (16 x 2^(k/8), as the chip
    // rounds them) shifted by octave. The result is the detune table of the
    // chip's documentation: DT 1 reaches 8, DT 2 16 and DT 3 22 units at key
    // code 28 and above.
    static const uint8_t mantissa[8] = {16, 17, 19, 20, 22, 24, 27, 29};
    for (int dt = 0; dt < 4; ++dt) {
      for (int kc = 0; kc < 32; ++kc) {
        int v = 0;
        if (dt != 0) {
          const int k = std::min(kc, 28);
          const int sum = (k >> 2) + 9 + (dt == 1 ? 0 : dt == 2 ? 2 : 3);
          v = mantissa[((sum & 1) << 2) | (k & 3)] >> (9 - (sum >> 1));
        }
        detune[dt][kc] = static_cast<int8_t>(v);
        detune[dt + 4][kc] = static_cast<int8_t>(-v);
      }
    }
    // Phase modulation: the top seven F-number bits, shifted right by two
    // amounts per sensitivity and LFO depth level and added (0x77: none),
    // scaled up for sensitivities 6 and 7, then quartered. The result moves
    // the doubled F-number.
    static constexpr uint8_t kPmShifts[8][8] = {
        {0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77}, {0x77, 0x77, 0x77, 0x77, 0x72, 0x72, 0x72, 0x72},
        {0x77, 0x77, 0x77, 0x72, 0x72, 0x72, 0x17, 0x17}, {0x77, 0x77, 0x72, 0x72, 0x17, 0x17, 0x12, 0x12},
        {0x77, 0x77, 0x72, 0x17, 0x17, 0x17, 0x12, 0x07}, {0x77, 0x77, 0x17, 0x12, 0x07, 0x07, 0x02, 0x01},
        {0x77, 0x77, 0x17, 0x12, 0x07, 0x07, 0x02, 0x01}, {0x77, 0x77, 0x17, 0x12, 0x07, 0x07, 0x02, 0x01}};
    for (int s = 0; s < 8; ++s)
      for (int level = 0; level < 8; ++level)
        for (int hi = 0; hi < 128; ++hi) {
          const uint8_t shifts = kPmShifts[s][level];
          int v = (hi >> (shifts >> 4)) + (hi >> (shifts & 15));
          if (s > 5) v <<= s - 5;
          pm[s][level][hi] = static_cast<uint8_t>(v >> 2);
        }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// LFO divider by rate: the divider counts samples from 0 when the LFO is
// switched on and steps the LFO on the sample that finds it at this value,
// restarting it at 2. A step therefore lasts 108, 77, 71, 67, 62, 44, 8 or
// 5 samples (3.85 .. 83.2 Hz for the whole 128-step cycle); the first step
// after the LFO is switched on lasts one sample more.
constexpr uint32_t kLfoDivider[8] = {109, 78, 72, 68, 63, 45, 9, 6};
constexpr uint32_t kLfoRestart = 2;

// Envelope increments over eight consecutive updates, by rate & 3. Below
// rate 48 an update adds 0 or 1 (4..7 of 8 updates add one); from rate 48
// on every tick updates and these are added to a base of one.
constexpr uint8_t kEgLow[4][8] = {
    {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 0, 1, 1, 1, 0, 1}, {0, 1, 1, 1, 0, 1, 1, 1}, {0, 1, 1, 1, 1, 1, 1, 1}};
constexpr uint8_t kEgHigh[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 1, 1, 0, 1, 1, 1}};
// The slowest rates break the pattern: rates 0 and 1 never move, 2 to 5
// take the pattern of rate & 3 = 0 and 6 and 7 that of rate & 3 = 2.
constexpr uint8_t kEgLowestPattern[8] = {0, 0, 0, 0, 0, 0, 2, 2};

constexpr uint32_t kEgCounterMask = 0x7FFF;
constexpr uint32_t kEnvMax = 0x3FF;
constexpr uint32_t kSsgThreshold = 0x200;

// Register offset (+0, +4, +8, +C) to operator slot in algorithm order.
constexpr int kRegToSlot[4] = {0, 2, 1, 3};

inline uint32_t eg_increment(uint32_t rate, uint32_t counter) {
  if (rate < 2) return 0;
  if (rate < 48) {
    const uint32_t shift = 11 - (rate >> 2);
    if (counter & ((1u << shift) - 1)) return 0;
    return kEgLow[rate < 8 ? kEgLowestPattern[rate] : rate & 3][(counter >> shift) & 7];
  }
  if (rate < 60) return (1u + kEgHigh[rate & 3][counter & 7]) << ((rate >> 2) - 12);
  return 8;
}

inline uint32_t key_code(uint32_t fnum, uint32_t block) {
  const uint32_t f11 = (fnum >> 10) & 1, f10 = (fnum >> 9) & 1, f9 = (fnum >> 8) & 1, f8 = (fnum >> 7) & 1;
  const uint32_t n3 = (f11 & (f10 | f9 | f8)) | ((f11 ^ 1) & f10 & f9 & f8);
  return (block << 2) | (f11 << 1) | n3;
}

// Phase increment per sample from a doubled F-number (so that phase
// modulation can move it by half steps), block, detune and multiple.
inline uint32_t phase_increment(uint32_t fnum2, uint32_t block, uint32_t dt, uint32_t mul, uint32_t kcode) {
  uint32_t base = ((fnum2 << block) >> 2) & 0x1FFFF;
  base = (base + static_cast<uint32_t>(static_cast<int32_t>(tables().detune[dt][kcode]))) & 0x1FFFF;
  const uint32_t inc = mul ? base * mul : base >> 1;
  return inc & 0xFFFFF;
}

inline uint32_t scaled_rate(uint32_t r, uint32_t ks, uint32_t kcode) {
  if (r == 0) return 0;
  return std::min<uint32_t>(63, r * 2 + (kcode >> (3 - ks)));
}

// One operator: 10-bit phase (after modulation) and 10-bit attenuation to a
// signed 14-bit output.
inline int32_t operator_output(const Tables& t, uint32_t phase, uint32_t level) {
  uint32_t index = phase & 0xFF;
  if (phase & 0x100) index ^= 0xFF;
  const uint32_t att = t.log_sin[index] + (level << 2);
  const uint32_t shift = att >> 8;
  if (shift >= 13) return 0;
  const int32_t v = static_cast<int32_t>(((t.exp2[(att & 0xFF) ^ 0xFF] | 0x400u) << 2) >> shift);
  return (phase & 0x200) ? -v : v;
}

// The attenuation from which an operator's output is 0 at any phase:
// log-sine + level x 4 reaches 13 x 256.
constexpr uint32_t kSilentLevel = 832;

// Operators (bit channel x 4 + slot) of the given channels whose output is 0
// whatever their phase until the next envelope step: not keyed with SSG-EG
// (only those change between steps) and attenuated past kSilentLevel before
// amplitude modulation (which only adds attenuation).
uint32_t silent_operators(const Ym2612::Operator* ops, uint32_t channels) {
  uint32_t mask = 0;
  for (; channels; channels &= channels - 1) {
    const uint32_t first = static_cast<uint32_t>(__builtin_ctz(channels)) * 4;
    for (uint32_t i = first; i < first + 4; ++i) {
      const Ym2612::Operator& o = ops[i];
      const bool ssg_keyed = (o.ssg & 8) && o.key;
      if (!ssg_keyed && o.env + (static_cast<uint32_t>(o.tl) << 3) >= kSilentLevel) mask |= 1u << i;
    }
  }
  return mask;
}

inline void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Reader {
  const uint8_t* p;
  size_t left;
  bool ok = true;
  uint8_t u8() {
    if (left < 1) {
      ok = false;
      return 0;
    }
    --left;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
};

constexpr uint32_t kStateTag = 0x324E504F;  // "OPN2"
constexpr uint32_t kStateVersion = 2;

}  // namespace

Ym2612::Ym2612(Ym2612Interface& iface) : iface_(&iface) {
  tables();
  reset();
}

void Ym2612::reset() {
  std::memset(regs_, 0, sizeof regs_);
  std::memset(addr_, 0, sizeof addr_);
  fnum_latch_ = 0;
  ch3_latch_ = 0;
  std::memset(ch3_fnum_, 0, sizeof ch3_fnum_);
  std::memset(ch3_block_, 0, sizeof ch3_block_);
  ch3_mode_ = 0;
  lfo_enable_ = 0;
  lfo_rate_ = 0;
  dac_data_ = 0x80;
  dac_enable_ = 0;
  std::memset(ops_, 0, sizeof ops_);
  std::memset(ch_, 0, sizeof ch_);
  for (Operator& o : ops_) {
    o.env = kEnvMax;
    o.state = kRelease;
  }
  eg_counter_ = 0;
  eg_divider_ = 0;
  lfo_counter_ = 0;
  lfo_step_ = 0;
  timer_a_left_ = 1024;
  csm_keyed_ = 0;
  // Both outputs of every channel are on after reset.
  for (int part = 0; part < 2; ++part)
    for (int c = 0; c < 3; ++c) write_register(part, static_cast<uint8_t>(0xB4 + c), 0xC0);
  for (int c = 0; c < 6; ++c) update_frequency(c);
}

void Ym2612::write(uint32_t offset, uint8_t data) {
  switch (offset & 3) {
    case 0: addr_[0] = data; break;
    case 2: addr_[1] = data; break;
    case 1: write_register(0, addr_[0], data); break;
    default: write_register(1, addr_[1], data); break;
  }
}

void Ym2612::write_register(uint32_t part, uint8_t address, uint8_t data) {
  if (part == 1 && address < 0x30) return;  // the second bank has no global registers
  // Timer A starts from its reload value when its load bit is set.
  if (part == 0 && address == 0x27 && (data & 1) && !(regs_[0x27] & 1)) timer_a_left_ = timer_a_period();
  regs_[part * 0x100 + address] = data;
  // Latches and key events act on the write itself; everything else is a
  // field of the register file.
  if (part == 0) {
    if (address == 0x28) {
      key_event(data);
      return;
    }
    if (address == 0x27) iface_->ymfm_sync_mode_write(data);
  }
  if (address >= 0xA0 && address < 0xB0) {
    const uint32_t c = address & 3;
    if (c == 3) return;
    switch (address & 0xFC) {
      case 0xA4: fnum_latch_ = data; return;
      case 0xAC:
        if (part == 0) ch3_latch_ = data;
        return;
      case 0xA0: {
        Channel& ch = ch_[part * 3 + c];
        ch.fnum = static_cast<uint16_t>(((fnum_latch_ & 7) << 8) | data);
        ch.block = (fnum_latch_ >> 3) & 7;
        update_frequency(static_cast<int>(part * 3 + c));
        return;
      }
      case 0xA8:
        if (part == 0) {
          ch3_fnum_[c] = static_cast<uint16_t>(((ch3_latch_ & 7) << 8) | data);
          ch3_block_[c] = (ch3_latch_ >> 3) & 7;
          update_frequency(2);
        }
        return;
    }
    return;
  }
  apply_register(part, address, data);
}

// Decodes a register into the operator, channel or global fields.
void Ym2612::apply_register(uint32_t part, uint8_t a, uint8_t d) {
  if (a < 0x30) {
    if (part != 0) return;
    switch (a) {
      case 0x22:
        lfo_enable_ = (d >> 3) & 1;
        lfo_rate_ = d & 7;
        if (!lfo_enable_) {
          lfo_counter_ = 0;
          lfo_step_ = 0;
        }
        break;
      case 0x27: {
        const uint8_t mode = static_cast<uint8_t>(d >> 6);
        if (mode != ch3_mode_) {
          ch3_mode_ = mode;
          update_frequency(2);
        }
        break;
      }
      case 0x2A: dac_data_ = d; break;
      case 0x2B: dac_enable_ = d >> 7; break;
      default: break;
    }
    return;
  }
  const uint32_t c = a & 3;
  if (c == 3) return;
  const int channel = static_cast<int>(part * 3 + c);
  if (a < 0xA0) {
    Operator& o = ops_[channel * 4 + kRegToSlot[(a >> 2) & 3]];
    switch (a & 0xF0) {
      case 0x30:
        o.dt = (d >> 4) & 7;
        o.mul = d & 15;
        update_frequency(channel);
        break;
      case 0x40: o.tl = d & 0x7F; break;
      case 0x50:
        o.ks = d >> 6;
        o.ar = d & 31;
        break;
      case 0x60:
        o.am_on = d >> 7;
        o.d1r = d & 31;
        break;
      case 0x70: o.d2r = d & 31; break;
      case 0x80:
        o.sl = d >> 4;
        o.rr = d & 15;
        break;
      case 0x90: o.ssg = d & 15; break;
    }
    return;
  }
  Channel& ch = ch_[channel];
  if ((a & 0xFC) == 0xB0) {
    ch.alg = d & 7;
    ch.fb = (d >> 3) & 7;
  } else if ((a & 0xFC) == 0xB4) {
    ch.pan_l = d >> 7;
    ch.pan_r = (d >> 6) & 1;
    ch.ams = (d >> 4) & 3;
    ch.pms = d & 7;
  }
}

// F-number and block of one operator: the channel's, except for operators
// 1-3 of channel 3 in special mode, which take A9/AD, AA/AE and A8/AC.
void Ym2612::operator_frequency(int channel, int slot, uint32_t& fnum, uint32_t& block) const {
  if (channel == 2 && ch3_mode_ != 0 && slot < 3) {
    static constexpr int kCh3Index[3] = {1, 2, 0};
    fnum = ch3_fnum_[kCh3Index[slot]];
    block = ch3_block_[kCh3Index[slot]];
    return;
  }
  fnum = ch_[channel].fnum;
  block = ch_[channel].block;
}

void Ym2612::update_frequency(int channel) {
  for (int slot = 0; slot < 4; ++slot) {
    Operator& o = ops_[channel * 4 + slot];
    uint32_t fnum, block;
    operator_frequency(channel, slot, fnum, block);
    o.kcode = static_cast<uint8_t>(key_code(fnum, block));
    o.phase_inc = phase_increment(fnum * 2, block, o.dt, o.mul, o.kcode);
  }
}

uint32_t Ym2612::modulated_inc(const Operator& o, int channel, int slot) const {
  uint32_t fnum, block;
  operator_frequency(channel, slot, fnum, block);
  // The LFO's 32 phase-modulation positions per cycle form a triangle:
  // rising 0..7, falling 7..0, then the same negated.
  const uint32_t pos = lfo_step_ >> 2;
  const uint32_t quarter = pos >> 3;
  const uint32_t level = (quarter & 1) ? 7 - (pos & 7) : (pos & 7);
  const uint32_t delta = tables().pm[ch_[channel].pms][level][fnum >> 4];
  const uint32_t fnum2 = (fnum * 2 + (quarter >= 2 ? -delta : delta)) & 0xFFF;
  return phase_increment(fnum2, block, o.dt, o.mul, o.kcode);
}

void Ym2612::key_event(uint8_t data) {
  uint32_t c = data & 3;
  if (c == 3) return;
  if (data & 4) c += 3;
  for (int slot = 0; slot < 4; ++slot) set_key(ops_[c * 4 + slot], kKeyRegister, (data & (0x10 << slot)) != 0);
}

// An operator is keyed while any source holds it: the attack starts when the
// first source keys it, the release when the last one lets go.
void Ym2612::set_key(Operator& o, uint8_t source, bool on) {
  const uint8_t was = o.key;
  o.key = static_cast<uint8_t>(on ? was | source : was & ~source);
  if (!was && o.key) {
    o.phase = 0;
    o.ssg_dir = 0;
    o.state = kAttack;
    if (scaled_rate(o.ar, o.ks, o.kcode) >= 62) {
      o.env = 0;
      o.state = kDecay;
    }
  } else if (was && !o.key) {
    // An inverted SSG-EG output is carried over into the plain attenuation
    // so that the release starts from the level that was heard.
    if ((o.ssg & 8) && (o.ssg_dir ^ ((o.ssg >> 2) & 1))) o.env = (kSsgThreshold - o.env) & kEnvMax;
    o.state = kRelease;
  }
}

// CSM mode: a timer A overflow keys all four operators of channel 3 for one
// sample.
void Ym2612::csm_key(bool on) {
  for (int slot = 0; slot < 4; ++slot) set_key(ops_[2 * 4 + slot], kKeyCsm, on);
  csm_keyed_ = on ? 1 : 0;
}

uint32_t Ym2612::timer_a_period() const { return 1024u - ((uint32_t(regs_[0x24]) << 2) | (regs_[0x25] & 3)); }

// SSG-EG: once the attenuation of a keyed operator reaches 0x200 in decay
// or sustain, the pattern repeats (restarting the attack, with a phase
// reset when it does not alternate), alternates its direction, or holds.
void Ym2612::clock_ssg(Operator& o) {
  if (!(o.ssg & 8) || !o.key || (o.state != kDecay && o.state != kSustain) || o.env < kSsgThreshold) return;
  switch (o.ssg & 3) {
    case 0: o.phase = 0; break;
    case 2: o.ssg_dir ^= 1; break;
    case 3: o.ssg_dir = 1; break;
    default: break;
  }
  if (o.ssg & 1) {
    // Hold: loud when the output is inverted, silent otherwise.
    o.env = (o.ssg_dir ^ ((o.ssg >> 2) & 1)) ? kSsgThreshold : kEnvMax;
    return;
  }
  o.state = kAttack;
  if (scaled_rate(o.ar, o.ks, o.kcode) >= 62) {
    o.env = 0;
    o.state = kDecay;
  }
}

namespace {

// One envelope step of an operator at envelope counter `counter`.
void step_envelope(Ym2612::Operator& o, uint32_t counter) {
  // A released operator at full attenuation stays there.
  if (o.state == Ym2612::kRelease && o.env == kEnvMax) return;
  const bool ssg = o.ssg & 8;
  uint32_t env = o.env;
  if (o.state == Ym2612::kAttack) {
    const uint32_t rate = scaled_rate(o.ar, o.ks, o.kcode);
    if (rate >= 62) {
      env = 0;
    } else {
      const uint32_t inc = eg_increment(rate, counter);
      if (inc) {
        const int32_t e = static_cast<int32_t>(env);
        env = static_cast<uint32_t>(e + ((~e * static_cast<int32_t>(inc)) >> 4));
      }
    }
    if (env == 0) o.state = Ym2612::kDecay;
    o.env = static_cast<uint16_t>(env);
    return;
  }
  const uint32_t sl = (o.sl == 15) ? 0x3E0 : (o.sl << 5);
  if (o.state == Ym2612::kDecay && env >= sl) o.state = Ym2612::kSustain;
  uint32_t rate;
  switch (o.state) {
    case Ym2612::kDecay: rate = scaled_rate(o.d1r, o.ks, o.kcode); break;
    case Ym2612::kSustain: rate = scaled_rate(o.d2r, o.ks, o.kcode); break;
    default: rate = scaled_rate(o.rr * 2 + 1, o.ks, o.kcode); break;
  }
  const uint32_t inc = eg_increment(rate, counter);
  if (ssg) {
    if (env < kSsgThreshold) {
      env += inc * 4;
    } else if (o.state == Ym2612::kRelease) {
      env = kEnvMax;
    }
  } else {
    env += inc;
  }
  env = std::min(env, kEnvMax);
  if (o.state == Ym2612::kDecay && env >= sl) o.state = Ym2612::kSustain;
  o.env = static_cast<uint16_t>(env);
}

}  // namespace

inline int32_t Ym2612::operator_level(const Operator& o, uint32_t am) const {
  uint32_t env = o.env;
  if ((o.ssg & 8) && o.key && (o.ssg_dir ^ ((o.ssg >> 2) & 1))) env = (kSsgThreshold - env) & kEnvMax;
  const uint32_t level = env + (static_cast<uint32_t>(o.tl) << 3) + (o.am_on ? am : 0);
  return static_cast<int32_t>(std::min(level, kEnvMax));
}

// Timer A counts samples while its load bit is set and reloads itself on
// overflow. In CSM mode an overflow keys channel 3 after the sample it
// happens in, and the key is let go after the next one unless the timer
// overflows again.
void Ym2612::generate(Ym2612Output* output, uint32_t count) {
  while (count > 0) {
    const bool timer = regs_[0x27] & 1;
    const bool csm = timer && ch3_mode_ == 2;
    uint32_t n = count;
    if (csm_keyed_)
      n = 1;
    else if (csm)
      n = std::min(n, timer_a_left_);
    synthesize(output, n);
    output += n;
    count -= n;
    bool overflow = false;
    if (timer) {
      if (n < timer_a_left_) {
        timer_a_left_ -= n;
      } else {
        const uint32_t period = timer_a_period();
        timer_a_left_ = period - (n - timer_a_left_) % period;
        overflow = true;
      }
    }
    if (csm && overflow)
      csm_key(true);
    else if (csm_keyed_)
      csm_key(false);
  }
}

namespace {

// Adds a carrier's output, cut to 9 bits, to the channel accumulator, which
// holds its 9-bit range after every addition.
inline int32_t accumulate(int32_t acc, int32_t carrier) { return std::clamp(acc + (carrier >> 5), -256, 255); }

// What the DAC makes of a channel's 9-bit value on a side the channel is
// panned to, and on one it is not.
inline int32_t dac_on(int32_t v) { return v < 0 ? v - 3 : v + 4; }
inline int32_t dac_off(int32_t v) { return v < 0 ? -4 : 4; }

}  // namespace

void Ym2612::synthesize(Ym2612Output* output, uint32_t count) {
  static constexpr uint32_t kAmShift[4] = {31, 3, 1, 0};
  const Tables& t = tables();
  // Channels parked for the whole call: every operator released at full
  // attenuation (nothing changes it before the next register write), no
  // phase modulation and no DAC. They only advance their phases, at the end,
  // and the DAC turns their 0 into +4 on both sides.
  uint32_t parked = 0;
  for (int c = 0; c < 6; ++c) {
    bool still = !(lfo_enable_ && ch_[c].pms) && !(c == 5 && dac_enable_);
    for (int slot = 0; slot < 4; ++slot) {
      const Operator& o = ops_[c * 4 + slot];
      still = still && !o.key && o.state == kRelease && o.env == kEnvMax;
    }
    if (still) parked |= 1u << c;
  }
  const uint32_t running = ~parked & 63;
  const int32_t parked_level = __builtin_popcount(parked) * dac_on(0);
  // Nothing but the envelope step and SSG-EG changes an operator within a
  // call: silence is re-derived at every step, and the phase-modulated
  // increments whenever the LFO's phase-modulation position moves.
  uint32_t silent = silent_operators(ops_, running);
  uint32_t pm_position = ~0u;
  uint32_t pm_inc[24] = {};
  for (uint32_t s = 0; s < count; ++s) {
    // LFO: 128 steps per cycle. Amplitude modulation is a triangle that
    // starts at its deepest attenuation (63 x 2) and holds there while the
    // LFO is off.
    if (lfo_enable_) {
      if (lfo_counter_ >= kLfoDivider[lfo_rate_]) {
        lfo_counter_ = kLfoRestart;
        lfo_step_ = (lfo_step_ + 1) & 127;
      } else {
        ++lfo_counter_;
      }
      if ((lfo_step_ >> 2) != pm_position) {
        pm_position = lfo_step_ >> 2;
        for (int c = 0; c < 6; ++c)
          if (ch_[c].pms)
            for (int slot = 0; slot < 4; ++slot)
              pm_inc[c * 4 + slot] = modulated_inc(ops_[c * 4 + slot], c, slot);
      }
    }
    const uint32_t am_raw = ((lfo_step_ < 64) ? 63 - lfo_step_ : lfo_step_ - 64) << 1;

    if (++eg_divider_ == 3) {
      // The envelope tick: the counter moves first and the step reads its
      // new value. Parked operators would not change.
      eg_divider_ = 0;
      eg_counter_ = (eg_counter_ + 1) & kEgCounterMask;
      for (uint32_t r = running; r; r &= r - 1)
        for (int slot = 0; slot < 4; ++slot) step_envelope(ops_[__builtin_ctz(r) * 4 + slot], eg_counter_);
      silent = silent_operators(ops_, running);
    }

    int32_t left = parked_level, right = parked_level;
    for (uint32_t r = running; r; r &= r - 1) {
      const int c = __builtin_ctz(r);
      Channel& ch = ch_[c];
      Operator* o = &ops_[c * 4];
      const bool pm = lfo_enable_ && ch.pms;
      const uint32_t* inc = &pm_inc[c * 4];
      const uint32_t quiet = (silent >> (c * 4)) & 15;
      int32_t out[4] = {0, 0, 0, 0};
      if (quiet == 15) {
        for (int slot = 0; slot < 4; ++slot)
          o[slot].phase = (o[slot].phase + (pm ? inc[slot] : o[slot].phase_inc)) & 0xFFFFF;
      } else {
        const uint32_t am = ch.ams ? (am_raw >> kAmShift[ch.ams]) : 0;
        const uint8_t alg = ch.alg;
        // One operator: its SSG-EG step, its phase, then its output at the
        // new phase unless it is silent (a key-on's first output is one
        // increment into the wave).
        auto step = [&](int slot, int32_t mod) __attribute__((always_inline)) {
          Operator& op = o[slot];
          if (op.ssg & 8) clock_ssg(op);
          op.phase = (op.phase + (pm ? inc[slot] : op.phase_inc)) & 0xFFFFF;
          if (!((quiet >> slot) & 1)) {
            const uint32_t phase_in = ((op.phase >> 10) + static_cast<uint32_t>(mod)) & 0x3FF;
            out[slot] = operator_output(t, phase_in, static_cast<uint32_t>(operator_level(op, am)));
          }
        };
        // Operators in the order 1, 2, 3, 4: every modulator's output of
        // this sample reaches the operators it modulates in the same sample.
        step(0, ch.fb ? (ch.op1_out[0] + ch.op1_out[1]) >> (10 - ch.fb) : 0);
        step(1, (alg == 0 || alg == 3 || alg == 4 || alg == 5 || alg == 6) ? out[0] >> 1 : 0);
        step(2, (alg == 0 || alg == 2) ? out[1] >> 1
                : alg == 1             ? (out[0] + out[1]) >> 1
                : alg == 5             ? out[0] >> 1
                                       : 0);
        step(3, (alg == 0 || alg == 1 || alg == 4) ? out[2] >> 1
                : alg == 2                         ? (out[0] + out[2]) >> 1
                : alg == 3                         ? (out[1] + out[2]) >> 1
                : alg == 5                         ? out[0] >> 1
                                                   : 0);
      }
      ch.op1_out[1] = ch.op1_out[0];
      ch.op1_out[0] = static_cast<int16_t>(out[0]);

      // Carriers added in the order 1, 3, 2, 4, the accumulator limited
      // after each.
      int32_t acc;
      switch (ch.alg) {
        case 4: acc = accumulate(out[1] >> 5, out[3]); break;
        case 5:
        case 6: acc = accumulate(accumulate(out[2] >> 5, out[1]), out[3]); break;
        case 7: acc = accumulate(accumulate(accumulate(out[0] >> 5, out[2]), out[1]), out[3]); break;
        default: acc = out[3] >> 5; break;
      }
      if (c == 5 && dac_enable_) acc = (static_cast<int32_t>(dac_data_) - 128) * 2;
      ch.out = static_cast<int16_t>(acc);
      left += ch.pan_l ? dac_on(acc) : dac_off(acc);
      right += ch.pan_r ? dac_on(acc) : dac_off(acc);
    }
    // Back at the 14-bit operator scale.
    output[s].data[0] = left * 32;
    output[s].data[1] = right * 32;
  }
  if (count == 0) return;
  for (int c = 0; c < 6; ++c) {
    if (!((parked >> c) & 1)) continue;
    for (int slot = 0; slot < 4; ++slot) {
      Operator& o = ops_[c * 4 + slot];
      o.phase = (o.phase + count * o.phase_inc) & 0xFFFFF;  // exact: 2^20 divides 2^32
    }
    Channel& ch = ch_[c];
    ch.op1_out[1] = count == 1 ? ch.op1_out[0] : 0;
    ch.op1_out[0] = 0;
    ch.out = 0;
  }
}

void Ym2612::save_state(std::vector<uint8_t>& o) const {
  put32(o, kStateTag);
  put32(o, kStateVersion);
  o.insert(o.end(), regs_, regs_ + sizeof regs_);
  o.push_back(addr_[0]);
  o.push_back(addr_[1]);
  o.push_back(fnum_latch_);
  o.push_back(ch3_latch_);
  for (int i = 0; i < 3; ++i) {
    put16(o, ch3_fnum_[i]);
    o.push_back(ch3_block_[i]);
  }
  put32(o, eg_counter_);
  put32(o, eg_divider_);
  put32(o, lfo_counter_);
  put32(o, lfo_step_);
  for (const Operator& op : ops_) {
    put32(o, op.phase);
    put16(o, op.env);
    o.push_back(op.state);
    o.push_back(op.key);
    o.push_back(op.ssg_dir);
  }
  for (const Channel& ch : ch_) {
    put16(o, ch.fnum);
    o.push_back(ch.block);
    put16(o, static_cast<uint16_t>(ch.op1_out[0]));
    put16(o, static_cast<uint16_t>(ch.op1_out[1]));
    put16(o, static_cast<uint16_t>(ch.out));
  }
  put32(o, timer_a_left_);
}

bool Ym2612::restore_state(const uint8_t* data, size_t size) {
  if (!data) return false;
  Reader r{data, size};
  if (r.u32() != kStateTag || r.u32() != kStateVersion) return false;
  // Decode into a copy; the live chip changes only when all of it is valid.
  Ym2612 n(*iface_);
  for (uint8_t& b : n.regs_) b = r.u8();
  n.addr_[0] = r.u8();
  n.addr_[1] = r.u8();
  n.fnum_latch_ = r.u8();
  n.ch3_latch_ = r.u8();
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    n.ch3_fnum_[i] = r.u16();
    n.ch3_block_[i] = r.u8();
    ok = ok && n.ch3_fnum_[i] < 0x800 && n.ch3_block_[i] < 8;
  }
  n.eg_counter_ = r.u32();
  n.eg_divider_ = r.u32();
  n.lfo_counter_ = r.u32();
  n.lfo_step_ = r.u32();
  ok = ok && n.eg_counter_ <= kEgCounterMask && n.eg_divider_ < 3 && n.lfo_counter_ <= kLfoDivider[0] &&
       n.lfo_step_ < 128;
  for (int i = 0; i < 24; ++i) {
    Operator& op = n.ops_[i];
    op.phase = r.u32();
    op.env = r.u16();
    op.state = r.u8();
    op.key = r.u8();
    op.ssg_dir = r.u8();
    // Only channel 3's operators take the CSM key.
    const uint8_t keys = (i / 4 == 2) ? (kKeyRegister | kKeyCsm) : kKeyRegister;
    ok = ok && op.phase <= 0xFFFFF && op.env <= kEnvMax && op.state <= kRelease && (op.key & ~keys) == 0 &&
         op.ssg_dir <= 1;
  }
  for (Channel& ch : n.ch_) {
    ch.fnum = r.u16();
    ch.block = r.u8();
    ch.op1_out[0] = static_cast<int16_t>(r.u16());
    ch.op1_out[1] = static_cast<int16_t>(r.u16());
    ch.out = static_cast<int16_t>(r.u16());
    ok = ok && ch.fnum < 0x800 && ch.block < 8;
    for (int16_t v : {ch.op1_out[0], ch.op1_out[1], ch.out}) ok = ok && v >= -8192 && v <= 8191;
  }
  n.timer_a_left_ = r.u32();
  ok = ok && n.timer_a_left_ >= 1 && n.timer_a_left_ <= 1024;
  if (!r.ok || r.left != 0 || !ok) return false;
  n.csm_keyed_ = (n.ops_[8].key | n.ops_[9].key | n.ops_[10].key | n.ops_[11].key) & kKeyCsm ? 1 : 0;

  // Rebuild the register fields (everything but latches and key events).
  for (uint32_t part = 0; part < 2; ++part)
    for (uint32_t a = (part == 0 ? 0x22 : 0x30); a < 0x100; ++a) {
      if (a == 0x28 || (a >= 0xA0 && a < 0xB0)) continue;
      const uint32_t lfo_counter = n.lfo_counter_, lfo_step = n.lfo_step_;
      n.apply_register(part, static_cast<uint8_t>(a), n.regs_[part * 0x100 + a]);
      n.lfo_counter_ = lfo_counter;
      n.lfo_step_ = lfo_step;
    }
  for (int c = 0; c < 6; ++c) n.update_frequency(c);
  *this = n;
  return true;
}
