// Shared helpers for the CD hardware tests: a heap-allocated record, an
// in-memory disc, sector builders and a recording span mixer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "segacd/cd_hardware.h"

namespace cdtest {

inline std::unique_ptr<CdHardware> make_hardware() {
  auto hw = std::make_unique<CdHardware>();
  std::vector<uint8_t> firmware(kFirmwareSize);
  for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = uint8_t(i * 7 + (i >> 8));
  cd_hardware_init(hw.get(), firmware.data(), firmware.size());
  return hw;
}

inline uint8_t bcd(uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

// A drive command packet: the nibbles given, zeros after them, and the
// checksum (~sum of nibbles 0-8) & 0xF in nibble 9.
inline std::array<uint8_t, 10> drive_packet(std::initializer_list<uint8_t> nibbles) {
  std::array<uint8_t, 10> n{};
  size_t i = 0;
  for (uint8_t v : nibbles) n[i++] = v;
  uint32_t sum = 0;
  for (int k = 0; k < 9; ++k) sum += n[k];
  n[9] = uint8_t(~sum & 0xF);
  return n;
}

// A mode-1 data sector for lba with a counting payload and a correct EDC.
inline void build_data_sector(uint8_t* f, int32_t lba, uint8_t mode = 1) {
  std::memset(f, 0, kSectorBytes);
  std::memset(f + 1, 0xFF, 10);
  const uint32_t a = uint32_t(lba + 150);
  f[12] = bcd(a / 4500);
  f[13] = bcd(a / 75 % 60);
  f[14] = bcd(a % 75);
  f[15] = mode;
  for (uint32_t i = 0; i < 2048; ++i) f[16 + i] = uint8_t(i + uint32_t(lba) * 3);
  const uint32_t edc = cd_edc(f, 2064);
  f[2064] = uint8_t(edc);
  f[2065] = uint8_t(edc >> 8);
  f[2066] = uint8_t(edc >> 16);
  f[2067] = uint8_t(edc >> 24);
}

// An audio sector whose frame i holds left = lba * 4 + i, right = -(that).
inline void build_audio_sector(uint8_t* f, int32_t lba) {
  for (uint32_t i = 0; i < 588; ++i) {
    const int16_t l = int16_t(lba * 4 + int32_t(i));
    const int16_t r = int16_t(-l);
    f[i * 4] = uint8_t(l);
    f[i * 4 + 1] = uint8_t(uint16_t(l) >> 8);
    f[i * 4 + 2] = uint8_t(r);
    f[i * 4 + 3] = uint8_t(uint16_t(r) >> 8);
  }
}

// Disc: a data track 1 [-150, 3000) with index 1 at 0, then an audio track
// 2 [3000, 6000) with index 1 at 3150.
struct MediaStub {
  DiscToc toc{};
  std::vector<int32_t> reads;
  bool fail = false;
  int32_t broken_edc_lba = INT32_MIN;
  int32_t mode2_lba = INT32_MIN;
  int32_t nosync_lba = INT32_MIN;

  MediaStub() {
    toc.track_count = 2;
    toc.leadout = 6000;
    toc.entries[0] = {-150, 0, 3000, 1};
    toc.entries[1] = {3000, 3150, 6000, 0};
  }

  static int read(void* user, int32_t lba, uint8_t* frame) {
    auto* m = static_cast<MediaStub*>(user);
    m->reads.push_back(lba);
    if (m->fail) return 0;
    if (lba < 3000) {
      build_data_sector(frame, lba);
      if (lba == m->broken_edc_lba) frame[100] ^= 0x55;
      if (lba == m->mode2_lba) frame[15] = 2;
      if (lba == m->nosync_lba) frame[3] = 0;
    } else {
      build_audio_sector(frame, lba);
    }
    return 1;
  }
};

struct TimedSample {
  uint64_t time;
  int16_t left;
  int16_t right;
  bool operator==(const TimedSample&) const = default;
};

inline void record_sample(void* user, uint64_t t, int16_t l, int16_t r) {
  static_cast<std::vector<TimedSample>*>(user)->push_back({t, l, r});
}

// A span mixer that accepts every reservation and keeps the points in order.
struct RecordingSpans {
  SpanPoint ring[4096]{};
  std::vector<TimedSample> points;
  std::vector<bool> in_constant;  // per point: it came in a constant segment
  uint64_t reserves = 0, constants = 0, commits = 0;
  bool refuse = false;

  static int reserve(void* u, uint64_t first, uint64_t last, uint64_t count, SpanReservation* out) {
    auto* s = static_cast<RecordingSpans*>(u);
    if (s->refuse || count == 0 || count > 4096) return 0;
    *out = SpanReservation{};
    out->points = s->ring;
    out->count = count;
    out->first_slot = 17;  // any slot: the renderer must wrap with the mask
    out->slot_mask = 4095;
    out->first_time = first;
    out->last_time = last;
    s->reserves += 1;
    return 1;
  }
  static int constant(void* u, SpanConstant c, uint64_t count, SpanReservation* out) {
    auto* s = static_cast<RecordingSpans*>(u);
    if (s->refuse || count == 0 || count > 4096) return 0;
    *out = SpanReservation{};
    out->count = count;
    out->constant = c;
    out->is_constant = 1;
    s->constants += 1;
    return 1;
  }
  static int commit(void* u, const SpanReservation* r) {
    auto* s = static_cast<RecordingSpans*>(u);
    s->commits += 1;
    for (uint64_t k = 0; k < r->count; ++k) {
      s->in_constant.push_back(r->is_constant != 0);
      if (r->is_constant) {
        const SpanConstant& c = r->constant;
        s->points.push_back({c.start + (k * c.step + c.fraction) / c.denominator, c.left, c.right});
      } else {
        const SpanPoint& p = r->points[(r->first_slot + k) & r->slot_mask];
        s->points.push_back({p.time, p.left, p.right});
      }
    }
    return 0;
  }

  // Settings whose fallback is the recording sink writing into `fallback`.
  SpanRendererSettings settings(std::vector<TimedSample>* fallback, bool with_constant = true) {
    return {record_sample, fallback, this, reserve, commit, with_constant ? constant : nullptr};
  }
};

}  // namespace cdtest
