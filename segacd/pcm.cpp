/*
 * Models the PCM chip's register port and turns elapsed clocks into stereo samples. pcm_write and
 * pcm_read work on the channel and wave bank last selected through register 7, while pcm_sample
 * steps the playing channels and mixes them. The advance functions carry unspent clocks in
 * remainder, so splitting a run into several calls loses no time. pcm_render_spans writes samples
 * straight into reserved slots when it can and otherwise falls back to the per-sample sink. Both
 * routes must leave remainder, samples and the last output the same.
 */
#include "segacd/pcm.h"

#include <cstring>

#include "segacd/cd_hardware.h"

// Wave RAM is left as it was. off_bits of 0xFF agrees with the cleared on flags.
void pcm_reset(PcmChip* chip) {
  std::memset(chip->channels, 0, sizeof(chip->channels));
  chip->channel = 0;
  chip->bank = 0;
  chip->sounding = 0;
  chip->off_bits = 0xFF;
  chip->remainder = 0;
  chip->last_left = 0;
  chip->last_right = 0;
  chip->samples = 0;
}

void pcm_write(CdHardware* hw, uint32_t index, uint8_t value) {
  PcmChip* chip = &hw->pcm;
  index &= 0x1FFF;
  if (index >= 0x1000) {
    // The bank gives the top four address bits and is masked to 0..15 when set, so the index stays
    // inside the 64 KiB.
    chip->wave_ram[(uint32_t(chip->bank) << 12) | (index & 0xFFF)] = value;
    return;
  }
  PcmChannel* ch = &chip->channels[chip->channel & 7];
  switch (index) {
    case 0: ch->env = value; break;
    case 1: ch->pan = value; break;
    case 2: ch->fd = uint16_t((ch->fd & 0xFF00) | value); break;
    case 3: ch->fd = uint16_t((ch->fd & 0x00FF) | (value << 8)); break;
    case 4: ch->ls = uint16_t((ch->ls & 0xFF00) | value); break;
    case 5: ch->ls = uint16_t((ch->ls & 0x00FF) | (value << 8)); break;
    case 6:
      ch->st = value;
      // A playing channel keeps its position and takes the new start when it is next switched off.
      // The shift makes st the high byte of the 16.11 address: 0x12 starts at 0x1200.
      if (!ch->on) ch->address = uint32_t(value) << 19;
      break;
    case 7:
      // Bit 6 decides whether the low bits select a channel or a bank; the other selection is
      // kept. Bit 7 applies either way.
      if (value & 0x40) chip->channel = value & 7;
      else chip->bank = value & 0xF;
      chip->sounding = (value >> 7) & 1;
      break;
    case 8:
      chip->off_bits = value;
      // The bits are inverted: 1 means off, so 0xFE leaves only channel 0 playing. Switching off
      // rewinds the channel, which is why switching on needs no reload and a channel already on
      // keeps its place.
      for (int n = 0; n < 8; ++n) {
        PcmChannel* c = &chip->channels[n];
        c->on = ((value >> n) & 1) ? 0 : 1;
        if ((value >> n) & 1) c->address = uint32_t(c->st) << 19;
      }
      break;
    default: break;
  }
}

uint8_t pcm_read(CdHardware* hw, uint32_t index) {
  const PcmChip* chip = &hw->pcm;
  index &= 0x1FFF;
  if (index >= 0x1000) {
    // Wave RAM reads give 0xFF while the chip is sounding; writes still go through.
    if (chip->sounding) return 0xFF;
    return chip->wave_ram[(uint32_t(chip->bank) << 12) | (index & 0xFFF)];
  }
  if (index >= 0x10 && index <= 0x1F) {
    const PcmChannel* c = &chip->channels[(index - 0x10) >> 1];
    // Exposes the whole part of the play address, low byte at even indexes and high byte at odd
    // ones.
    return (index & 1) ? uint8_t(c->address >> 19) : uint8_t(c->address >> 11);
  }
  return 0xFF;
}

namespace {

inline int16_t clip16(int32_t v) {
  return v > 32767 ? int16_t(32767) : v < -32768 ? int16_t(-32768) : int16_t(v);
}

// One output sample: steps the playing channels, returns the clipped sums.
inline void pcm_sample(PcmChip* chip, int16_t* left, int16_t* right) {
  // One channel reaches at most 15180 (15 * 255 * 127 >> 5), so eight fit easily in 32 bits but
  // can exceed 16 and are clipped at the end.
  int32_t l = 0, r = 0;
  if (chip->sounding) {
    for (int n = 0; n < 8; ++n) {
      PcmChannel* c = &chip->channels[n];
      if (!c->on) continue;
      uint8_t s = chip->wave_ram[(c->address >> 11) & 0xFFFF];
      // 0xFF is the loop marker, not a sample. The byte at the loop address plays at once, without
      // adding the step; if that is a marker too, the channel stays silent and parked there.
      if (s == 0xFF) {
        c->address = uint32_t(c->ls) << 11;
        s = chip->wave_ram[c->ls];
        if (s == 0xFF) continue;
      } else {
        c->address = (c->address + c->fd) & 0x7FFFFFF;
      }
      const int32_t m = s & 0x7F;
      const int32_t cl = ((c->pan & 0xF) * c->env * m) >> 5;
      const int32_t cr = ((c->pan >> 4) * c->env * m) >> 5;
      // Sign-magnitude data: a set top bit adds, a clear one subtracts.
      if (s & 0x80) {
        l += cl;
        r += cr;
      } else {
        l -= cl;
        r -= cr;
      }
    }
  }
  *left = clip16(l);
  *right = clip16(r);
}

}  // namespace

void pcm_generate(PcmChip* chip, int16_t* left, int16_t* right) {
  int16_t l, r;
  pcm_sample(chip, &l, &r);
  chip->last_left = l;
  chip->last_right = r;
  chip->samples += 1;
  if (left) *left = l;
  if (right) *right = r;
}

void pcm_advance_timed(PcmChip* chip, uint64_t start, uint32_t n, CdSampleSink sink, void* user) {
  const uint64_t r = chip->remainder;
  const uint64_t total = r + n;
  chip->remainder = uint16_t(total % kPcmSampleClocks);
  const uint64_t count = total / kPcmSampleClocks;
  // Needs the old remainder. With 100 clocks carried and n = 1000, samples fall at start + 284 and
  // start + 668, and 332 clocks carry over.
  uint64_t t = start + (kPcmSampleClocks - r);
  for (uint64_t k = 0; k < count; ++k, t += kPcmSampleClocks) {
    int16_t left, right;
    pcm_generate(chip, &left, &right);
    if (sink) sink(user, t, left, right);
  }
}

void pcm_advance(PcmChip* chip, uint32_t n, PcmUntimedSink sink, void* user) {
  const uint64_t total = uint64_t(chip->remainder) + n;
  chip->remainder = uint16_t(total % kPcmSampleClocks);
  const uint64_t count = total / kPcmSampleClocks;
  for (uint64_t k = 0; k < count; ++k) {
    int16_t left, right;
    pcm_generate(chip, &left, &right);
    if (sink) sink(user, left, right);
  }
}

void pcm_render_spans(CdHardware* hw, uint64_t start, uint32_t n, CdSampleSink sink, void* user,
                      const SpanRendererSettings* settings) {
  PcmChip* chip = &hw->pcm;
  // Spans stand in for the fallback sink, so they are used only when the caller's sink and user
  // match it. The last test ensures at least one sample, which count - 1 below relies on.
  if (!sink || !settings || sink != settings->fallback_sink || user != settings->fallback_user ||
      !settings->reserve || !settings->commit || chip->remainder > 383 ||
      uint64_t(chip->remainder) + n < kPcmSampleClocks) {
    pcm_advance_timed(chip, start, n, sink, user);
    return;
  }
  const uint64_t total = uint64_t(chip->remainder) + n;
  const uint64_t count = total / kPcmSampleClocks;
  const uint64_t t0 = start + kPcmSampleClocks - chip->remainder;
  const uint16_t new_remainder = uint16_t(total % kPcmSampleClocks);

  if (settings->constant) {
    bool constant = true;
    if (chip->sounding) {
      for (const PcmChannel& c : chip->channels)
        if (c.on && c.fd != 0) constant = false;
    }
    if (constant) {
      // Every playing channel is static: one sample (loop rule applied once) is the whole run.
      PcmChannel saved[8];
      // pcm_sample may move a channel to its loop address, so the channels are saved and put back
      // if the constant span is refused.
      std::memcpy(saved, chip->channels, sizeof(saved));
      int16_t l, r;
      pcm_sample(chip, &l, &r);
      SpanConstant seg{t0, 0, kPcmSampleClocks, 1, l, r};
      SpanReservation res{};
      if (settings->constant(settings->span_user, seg, count, &res) && res.is_constant == 1 &&
          res.count == count) {
        chip->remainder = new_remainder;
        chip->last_left = l;
        chip->last_right = r;
        chip->samples += count;
        settings->commit(settings->span_user, &res);
        return;
      }
      std::memcpy(chip->channels, saved, sizeof(saved));
    }
  }

  SpanReservation res{};
  const uint64_t t_last = t0 + (count - 1) * kPcmSampleClocks;
  if (settings->reserve(settings->span_user, t0, t_last, count, &res) && res.points && res.count == count) {
    int16_t l = 0, r = 0;
    uint64_t t = t0;
    for (uint64_t i = 0; i < count; ++i, t += kPcmSampleClocks) {
      pcm_sample(chip, &l, &r);
      // The mask lets a run wrap round the end of the slot buffer.
      SpanPoint* p = &res.points[(res.first_slot + i) & res.slot_mask];
      p->time = t;
      p->left = l;
      p->right = r;
    }
    chip->remainder = new_remainder;
    chip->last_left = l;
    chip->last_right = r;
    chip->samples += count;
    settings->commit(settings->span_user, &res);
    return;
  }
  // Nothing in the chip has changed at this point, so the timed path can redo the whole run.
  pcm_advance_timed(chip, start, n, sink, user);
}
