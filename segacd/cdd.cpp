/*
 * Runs the CD drive as a chain of timed events on an absolute Subclock count. Register writes
 * latch a command and set its answer time; cdd_run then jumps from event to event, answering
 * commands, ending seeks, stepping track skips and delivering a sector per 75 Hz tick while
 * playing. A deadline of zero means that nothing is scheduled. Fast reads add sectors between
 * ticks, paced by the transfer counters that are shared process-wide. The status nibbles are a
 * snapshot, rebuilt when a command is answered and on reset or disc load, not on each tick.
 */
#include "segacd/cdd.h"

#include <cstring>
#include <algorithm>
#include <limits>

uint32_t fast_read_multiplier = 1;
bool fast_seek = false;
uint64_t fast_tick_time = 0;
uint64_t completed_transfers = 0;
uint64_t transfers_at_last_sector = 0;
uint32_t transfer_length = 0;
uint64_t fast_reads_on_ticks = 0;

namespace {

constexpr uint64_t kNoEvent = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kSeekBase = 1250000;
constexpr uint64_t kFastSeek = 166666;
constexpr uint64_t kSkipStepClocks = 1250;
constexpr uint8_t kHock = 4;

bool has_tracks(const CddDrive* d) { return d->toc.track_count >= 1 && d->toc.track_count <= 99; }

// Index of the last track whose start is at or below lba (0 when none is).
uint32_t track_at(const CddDrive* d, int32_t lba) {
  uint32_t found = 0;
  for (uint32_t i = 0; i < d->toc.track_count && i < 99; ++i) {
    if (d->toc.entries[i].start <= lba) found = i;
    else break;
  }
  return found;
}

// With a multiplier of 2 this is 12,500,000 / 150 = 83,333 Subclocks. Callers first check
// fast_read_applies, which rules out a zero multiplier and so a division by zero.
uint64_t fast_interval() { return kSubclocksPerSecond / (uint64_t(fast_read_multiplier) * 75); }

// Only the first track qualifies, and only when it is data and the pickup is past its pregap;
// audio keeps the plain 75 Hz rate.
inline bool fast_read_applies(const CddDrive* d) {
  if (fast_read_multiplier <= 1 || !(d->control & kHock) || d->status != CDD_PLAYING || !has_tracks(d))
    return false;
  const DiscTocEntry& t = d->toc.entries[0];
  return t.type == 1 && d->lba >= t.index1 && d->lba < t.end && d->lba < d->toc.leadout;
}

// Finds the root one binary digit at a time, from the highest power of four that fits, so the
// result is the exact floor with no floating-point rounding that could differ between hosts.
int64_t isqrt64(int64_t v) {
  if (v <= 0) return 0;
  uint64_t x = uint64_t(v);
  uint64_t r = 0;
  uint64_t bit = uint64_t(1) << 62;
  while (bit > x) bit >>= 2;
  while (bit) {
    if (x >= r + bit) {
      x -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return int64_t(r);
}

// Writes nibbles 2 to 7 only, leaving 8 for the caller. A negative time, as in a pregap, is shown
// by its magnitude. For x = 150 the digits are 00 02 00.
void put_msf(uint8_t* nib, int64_t x) {
  if (x < 0) x = -x;
  nib[2] = uint8_t(x / 4500 / 10 % 10);
  nib[3] = uint8_t(x / 4500 % 10);
  const int64_t s = x / 75 % 60;
  nib[4] = uint8_t(s / 10);
  nib[5] = uint8_t(s % 10);
  const int64_t f = x % 75;
  nib[6] = uint8_t(f / 10);
  nib[7] = uint8_t(f % 10);
}

// The last LBA before the leadout L; for the one leadout that has none in
// 32 bits, the smallest LBA.
int32_t last_before(int32_t L) { return L == std::numeric_limits<int32_t>::min() ? L : L - 1; }

// LBA of track-skip step k (k >= 1).
int32_t skip_step_lba(const CddDrive* d, uint64_t k) {
  const int32_t s = d->toc.entries[0].start;
  const int32_t last = last_before(d->toc.leadout);
  const int32_t start = std::min(std::max(d->skip_start_lba, s), last);
  const int64_t r_start = cdd_radius(start, false);
  const int64_t r_min = cdd_radius(std::min(s, last), false);
  const int64_t r_max = cdd_radius(last, true);
  const int64_t delta = int64_t(16) * int64_t(k);
  int64_t radius = d->skip_inward ? r_start - delta : r_start + delta;
  if (radius < r_min) radius = r_min;
  if (radius > r_max) radius = r_max;
  return cdd_lba_at_radius(s, d->toc.leadout, radius);
}

void end_track_skip(CddDrive* d) {
  d->track_skip_active = 0;
  d->skip_step_time = 0;
  d->skip_tracks = 0;
  d->skip_steps = 0;
}

void skip_step(CddDrive* d) {
  const uint64_t k = uint64_t(d->skip_steps) + 1;
  const int32_t lba = skip_step_lba(d, k);
  d->skip_steps = uint32_t(k);
  d->lba = lba;
  // The second test ends the skip early when the pickup has run into an edge of the disc and
  // further steps would not move it.
  if (k >= d->skip_tracks || lba == d->skip_target) {
    d->lba = d->skip_target;
    end_track_skip(d);
    d->status = CDD_PAUSED;
    return;
  }
  // Step k is done, so this is the time of step k + 1, rounded up: 12,509,999 is one second of
  // Subclocks plus 9,999. For k = 1 it gives 2,500 after the start. Counting from skip_start_time
  // keeps the steps free of drift.
  d->skip_step_time = (k * kSubclocksPerSecond + 12509999) / 10000 + d->skip_start_time;
}

// Runs when answer_time is reached. Checks come in order: checksum, the second nibble, commands
// that work without a disc, then tray and disc. Code 6 reports a bad checksum and code 7 a refused
// command; both replace the state in nibble 0 of the report without changing d->status.
void answer_command(CddDrive* d) {
  d->command_pending = 0;
  d->answer_time = 0;
  d->control &= uint8_t(~1);
  const uint8_t* c = d->latched_command;
  uint32_t sum = 0;
  for (int i = 0; i < 9; ++i) sum += c[i];
  // The last nibble must be the inverted low four bits of the sum of the other nine. An all-zero
  // command therefore carries 15.
  if (((~sum) & 0xF) != c[9]) {
    cdd_report_status(d, 6);
    return;
  }
  if (c[1] != 0) {
    cdd_report_status(d, 7);
    return;
  }
  const uint8_t code = c[0];
  if (code == 0) {
    cdd_report_status(d, 0);
    return;
  }
  if (code == 12) {
    d->track_skip_active = 0;
    d->skip_step_time = 0;
    d->tray_open = 0;
    // With a disc present the drive is left stopped with its motor on, so the next two ticks in
    // cdd_run take it through CDD_READING_TOC to CDD_PAUSED at LBA 0.
    d->motor_started = 1;
    d->skip_tracks = d->skip_steps = 0;
    d->status = has_tracks(d) ? CDD_STOPPED : CDD_NO_DISC;
    cdd_report_status(d, 0);
    return;
  }
  if (code == 13) {
    d->tray_open = 1;
    d->skip_step_time = 0;
    d->skip_tracks = d->skip_steps = 0;
    d->status = CDD_TRAY_OPEN;
    d->motor_started = 0;
    d->track_skip_active = 0;
    d->seek_deadline = 0;
    d->scan_step = 0;
    cdd_report_status(d, 0);
    return;
  }
  if (d->tray_open) {
    cdd_report_status(d, 0);
    return;
  }
  if (!has_tracks(d)) {
    d->status = CDD_NO_DISC;
    cdd_report_status(d, 0);
    return;
  }
  if (code == 5 || code == 11 || code == 14 || code == 15) {
    d->unsupported_command = code;
    cdd_report_status(d, 7);
    return;
  }
  // Command 2 only chooses what is reported, so a track skip in progress carries on under it.
  if (code != 2) end_track_skip(d);
  switch (code) {
    case 1:
      d->motor_started = 1;
      d->scan_step = 0;
      d->seek_deadline = 0;
      d->report_valid = 0;
      d->status = CDD_STOPPED;
      d->report = 0;
      break;
    case 2: {
      const uint8_t t = c[3];
      if (t > 5) {
        cdd_report_status(d, 7);
        return;
      }
      const uint32_t track = uint32_t(c[4]) * 10 + c[5];
      // The two digits form a decimal track number and are checked only for report 5, the one
      // report that reads report_track.
      if (t == 5 && (c[4] > 9 || c[5] > 9 || track < 1 || track > d->toc.track_count)) {
        cdd_report_status(d, 7);
        return;
      }
      if (t == 4 && d->status == CDD_STOPPED) {
        d->motor_started = 1;
        d->status = CDD_READING_TOC;
      }
      d->report_valid = 1;
      d->report = t;
      d->report_track = uint8_t(track);
      break;
    }
    case 3:
    case 4: {
      for (int i = 2; i <= 7; ++i)
        if (c[i] > 9) {
          cdd_report_status(d, 7);
          return;
        }
      const int64_t m = c[2] * 10 + c[3], s = c[4] * 10 + c[5], fr = c[6] * 10 + c[7];
      const int64_t f = (m * 60 + s) * 75 + fr;
      // The position is absolute time, with LBA 0 at frame 150, so the comparison with the leadout
      // takes off 150 first.
      if (s > 59 || fr > 74 || f - 150 >= d->toc.leadout) {
        cdd_report_status(d, 7);
        return;
      }
      // The seek lands three sectors before the requested one, so playing passes over these first.
      // A request for 00:02:16 is frame 166, LBA 16, and the target is 13. The clamp keeps it from
      // falling before the first track.
      int64_t target = f - 153;
      if (target < d->toc.entries[0].start) target = d->toc.entries[0].start;
      d->seek_target = int32_t(target);
      d->post_seek_state = code == 3 ? CDD_PLAYING : CDD_PAUSED;
      if (fast_seek) {
        d->seek_deadline = d->cycles + kFastSeek;
      } else {
        const int64_t dist = target > d->lba ? target - d->lba : d->lba - target;
        // A fixed part plus about 167 Subclocks per sector of distance: 3,000 sectors give
        // 1,250,000 + 500,000 = 1,750,000.
        d->seek_deadline = d->cycles + kSeekBase + uint64_t(dist) * kSubclocksPerSecond / 75000;
      }
      d->status = CDD_SEEKING;
      d->report = 2;
      d->scan_step = 0;
      d->report_valid = 1;
      break;
    }
    case 6:
      d->status = CDD_PAUSED;
      d->scan_step = 0;
      d->seek_deadline = 0;
      break;
    case 7:
      d->scan_step = 0;
      d->seek_deadline = 0;
      d->status = CDD_PLAYING;
      d->report = 2;
      d->report_valid = 1;
      break;
    case 8:
    case 9:
      d->scan_step = code == 8 ? 10 : -10;
      d->status = CDD_SCANNING;
      d->seek_deadline = 0;
      break;
    case 10: {
      if (d->status != CDD_PLAYING && d->status != CDD_PAUSED && d->status != CDD_END_OF_DISC) {
        cdd_report_status(d, 7);
        return;
      }
      if (d->report == 4 || d->report == 5) d->report = 0;
      // Four nibbles make a 16-bit count, highest first, so 0, 0, 6, 4 is 100 steps.
      d->skip_tracks = (uint32_t(c[4]) << 12) | (uint32_t(c[5]) << 8) | (uint32_t(c[6]) << 4) | c[7];
      d->skip_inward = (c[2] != 0 || c[3] != 0) ? 1 : 0;
      d->skip_steps = 0;
      d->seek_deadline = 0;
      d->skip_start_lba = d->lba;
      d->skip_start_time = d->cycles;
      d->scan_step = 0;
      if (d->skip_tracks == 0) {
        d->skip_target = d->lba;
        d->status = CDD_PAUSED;
        break;
      }
      // The end point is found before the skip begins. If it equals the present LBA, say at the
      // disc's edge, the drive pauses at once and no step is scheduled.
      d->skip_target = skip_step_lba(d, d->skip_tracks);
      if (d->skip_target == d->lba) {
        d->status = CDD_PAUSED;
        break;
      }
      d->track_skip_active = 1;
      d->status = CDD_TRACK_SKIP;
      d->skip_step_time = d->cycles + kSkipStepClocks;
      break;
    }
    default: break;
  }
  cdd_report_status(d, 0);
}

}  // namespace

// The products of the radius model exceed 64 bits for LBAs far beyond any
// disc; they are formed in 128 bits so that every 32-bit LBA has a radius.
int64_t cdd_radius(int32_t lba, bool ceiling) {
  int64_t r2 = int64_t(__int128(lba) * 23504000000LL / 26625) + 62500000000LL;
  if (r2 < 0) r2 = 0;
  int64_t r = isqrt64(r2);
  if (ceiling && r * r != r2) r += 1;
  return r;
}

// Inverse of cdd_radius, held to the range from s to the last sector before L. With s = 0 and a
// long disc, radius 250,016, one skip step out from LBA 0, gives LBA 9.
int32_t cdd_lba_at_radius(int32_t s, int32_t L, int64_t c) {
  const int32_t last = last_before(L);
  const int64_t h = cdd_radius(std::min(s, last), false);
  const int64_t w = cdd_radius(last, true);
  if (h >= c) return s;
  if (c >= w) return last;
  // h < c < w: c is below the radius of a 32-bit LBA, its square below 2^56.
  int64_t a = int64_t((__int128(c) * c - 62500000000LL) * 26625 / 23504000000LL);
  if (a < s) a = s;
  return a < L ? int32_t(a) : last;
}

// Whole seconds are exact and only the part below a second is rounded up, so ticks never drift.
// Tick 1 comes at 166,667, tick 2 at 333,334 and tick 75 at exactly 12,500,000 after tick_base.
uint64_t cdd_tick_time(const CddDrive* d, uint64_t n) {
  return d->tick_base + (n / 75) * kSubclocksPerSecond + ((n % 75) * kSubclocksPerSecond + 74) / 75;
}

void cd_fast_read_reset() { fast_tick_time = 0; }

bool cdd_fast_read_applies(const CddDrive* d) { return fast_read_applies(d); }

uint64_t cdd_next_event(const CddDrive* d) {
  uint64_t next = kNoEvent;
  if (d->control & kHock) next = cdd_tick_time(d, d->tick_count);
  // Zero means "none": t - 1 wraps it to the largest value.
  const uint64_t pending = std::min(std::min(d->answer_time - 1, d->seek_deadline - 1),
                                    std::min(d->skip_step_time - 1, d->fader_busy_end - 1));
  // When nothing is scheduled, pending + 1 wraps to 0 and would pass as the earliest event; the
  // second test stops that.
  if (pending + 1 < next && pending != kNoEvent) next = pending + 1;
  if (fast_read_applies(d)) {
    uint64_t f = fast_tick_time;
    // Works out the restarted schedule without storing it, as the drive is const here. cdd_run
    // stores the same value before it calls this, so the two agree.
    if (f == 0 || f < d->cycles) f = d->cycles + fast_interval();
    if (f < next) next = f;
  }
  return next;
}

void cdd_report_status(CddDrive* d, uint8_t code) {
  uint8_t* nib = d->status_nibbles;
  // Nibbles 2 to 9 start at zero, so a report that is not valid, or has no disc, still goes out
  // well formed with its checksum.
  std::memset(nib + 2, 0, 8);
  nib[0] = code ? code : d->status;
  nib[1] = d->report;
  if (d->report_valid && has_tracks(d) && !d->tray_open) {
    const uint32_t i = track_at(d, d->lba);
    const DiscTocEntry& cur = d->toc.entries[i];
    switch (d->report) {
      case 0:
        put_msf(nib, int64_t(d->lba) + 150);
        nib[8] = cur.type == 1 ? 4 : 0;
        break;
      case 1:
        put_msf(nib, int64_t(d->lba) - cur.index1);
        nib[8] = cur.type == 1 ? 4 : 0;
        break;
      case 2:
        nib[2] = uint8_t((i + 1) / 10 % 10);
        nib[3] = uint8_t((i + 1) % 10);
        break;
      case 3: put_msf(nib, int64_t(d->toc.leadout) + 150); break;
      case 4:
        nib[2] = 0;
        nib[3] = 1;
        nib[4] = uint8_t(d->toc.track_count / 10 % 10);
        nib[5] = uint8_t(d->toc.track_count % 10);
        break;
      case 5: {
        const uint32_t t = d->report_track;
        if (t >= 1 && t <= d->toc.track_count) {
          const DiscTocEntry& e = d->toc.entries[t - 1];
          put_msf(nib, int64_t(e.index1) + 150);
          // The tens digit of the frame is at most 7, which leaves bit 3 free to mark a data
          // track.
          if (e.type == 1) nib[6] |= 8;
          nib[8] = uint8_t(t % 10);
        }
        break;
      }
      default: break;
    }
  }
  uint32_t sum = 0;
  for (int i = 0; i < 9; ++i) sum += nib[i];
  nib[9] = uint8_t((~sum) & 0xF);
}

// Keeps the disc and the clock and clears everything else, the tray flag included. Times in the
// drive are absolute, so cycles must not jump back.
void cdd_reset(CddDrive* d) {
  DiscToc toc;
  std::memcpy(&toc, &d->toc, sizeof(toc));
  const uint64_t cycles = d->cycles;
  std::memset(d, 0, sizeof(*d));
  std::memcpy(&d->toc, &toc, sizeof(toc));
  d->cycles = cycles;
  cdd_report_status(d, 0);
}

int cdd_toc_valid(const DiscToc* toc) {
  if (!toc) return 0;
  const uint32_t n = toc->track_count;
  if (n < 1 || n > 99 || toc->leadout < 1 || toc->leadout > kCddLongestLeadout) return 0;
  if (toc->entries[0].index1 != 0 || toc->leadout != toc->entries[n - 1].end) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    const DiscTocEntry& e = toc->entries[i];
    if (e.start < -150 || e.start > e.index1 || e.index1 >= e.end || e.end > toc->leadout || e.type > 1)
      return 0;
    // Tracks must join without gaps or overlap; that is what lets track_at search by start alone.
    if (i > 0 && (e.start != toc->entries[i - 1].end || e.index1 <= toc->entries[i - 1].index1)) return 0;
  }
  return 1;
}

// A rejected table leaves the drive untouched. An accepted one drops any command waiting for its
// answer, clearing the control bit with it, but keeps the tray as it is.
int cdd_load_toc(CddDrive* d, const DiscToc* toc) {
  if (!d || !cdd_toc_valid(toc)) return 0;
  std::memcpy(&d->toc, toc, sizeof(DiscToc));
  d->lba = 0;
  d->scan_step = 0;
  d->skip_step_time = 0;
  d->control &= uint8_t(~1);
  d->report_valid = 0;
  d->status = d->tray_open ? CDD_TRAY_OPEN : CDD_STOPPED;
  d->report = d->report_track = 0;
  d->skip_tracks = d->skip_steps = 0;
  d->command_pending = d->unsupported_command = d->motor_started = d->track_skip_active = 0;
  d->answer_time = d->seek_deadline = 0;
  cdd_report_status(d, 0);
  return 1;
}

uint8_t cdd_read_reg(const CddDrive* d, uint32_t offset) {
  switch (offset) {
    case 0x34: return d->fader_busy_end ? 0x80 : 0;
    case 0x35: return 0;
    case 0x36:
      // Reads 0 only while an audio track is playing; a drive that is paused, seeking or empty
      // reads 1.
      if (d->status == CDD_PLAYING && has_tracks(d))
        return d->toc.entries[track_at(d, d->lba)].type == 1 ? 1 : 0;
      return 1;
    case 0x37: return d->control;
    default: break;
  }
  if (offset >= 0x38 && offset <= 0x41) return d->status_nibbles[offset - 0x38];
  if (offset >= 0x42 && offset <= 0x4B) return d->command_nibbles[offset - 0x42];
  return 0;
}

void cdd_write_reg(CddDrive* d, uint32_t offset, uint8_t value) {
  switch (offset) {
    case 0x34: d->fader_register = uint16_t((d->fader_register & 0x00FF) | (value << 8)); return;
    case 0x35:
      d->fader_register = uint16_t((d->fader_register & 0xFF00) | value);
      // Only the low byte starts the busy time, so the high byte has to be written first for the
      // pair to be complete when it begins.
      d->fader_busy_end = d->cycles + kCddAnswerDelay;
      return;
    case 0x37: {
      const uint8_t old = d->control;
      // Dropping HOCK cancels a waiting command, and with the bit clear cdd_next_event stops
      // producing ticks.
      if ((old & kHock) && !(value & kHock)) {
        d->command_pending = 0;
        d->answer_time = 0;
        d->control = 0;
        return;
      }
      if (value & 1) {
        d->command_pending = 0;
        d->answer_time = 0;
        d->control = value & kHock;
      } else {
        d->control = uint8_t(((old & 1) & (d->command_pending ? 1 : 0)) | (value & kHock));
      }
      if (!(old & kHock) && (value & kHock)) {
        // Ticks are counted from the moment HOCK rises, so the first arrives a full period later.
        d->tick_count = 1;
        d->tick_base = d->cycles;
      }
      return;
    }
    default: break;
  }
  if (offset >= 0x42 && offset <= 0x4B) {
    d->command_nibbles[offset - 0x42] = value & 0xF;
    // The last nibble sends the command. It is copied, so later writes to the port cannot alter
    // it, but writing this nibble again before the answer replaces it and restarts the delay.
    if (offset == 0x4B && (d->control & kHock)) {
      std::memcpy(d->latched_command, d->command_nibbles, 10);
      d->command_pending = 1;
      d->control |= 1;
      d->answer_time = d->cycles + kCddAnswerDelay;
    }
  }
}

// Advances exactly n Subclocks, handling events up to and including the end time, and returns 1 if
// at least one 75 Hz tick fell within them. A null sink is allowed; the LBA still advances.
int cdd_run(CddDrive* d, uint32_t n, CddSectorSink sink, void* user) {
  const uint64_t target = d->cycles + n;
  int ticked = 0;
  for (;;) {
    uint64_t t;
    if (fast_read_applies(d)) {
      if (fast_tick_time == 0 || fast_tick_time < d->cycles) fast_tick_time = d->cycles + fast_interval();
      t = cdd_next_event(d);
      if (target < t) break;
      d->cycles = t;
      if (fast_tick_time == t) {
        const bool regular = (d->control & kHock) && cdd_tick_time(d, d->tick_count) == t;
        // A fast read gives way to a tick at the same time, which delivers the sector itself.
        // Otherwise it needs a transfer completed since the last sector, so that sectors do not
        // outrun the program taking them; if there is none, it tries again one interval later.
        if (!regular && completed_transfers != transfers_at_last_sector) {
          transfers_at_last_sector = completed_transfers;
          if (sink) sink(user, d->lba);
          d->lba += 1;
        } else if (regular && completed_transfers != transfers_at_last_sector) {
          fast_reads_on_ticks += 1;
        }
        fast_tick_time = t + fast_interval();
      }
    } else {
      fast_tick_time = 0;
      t = cdd_next_event(d);
      if (target < t) break;
      d->cycles = t;
    }
    // Order matters for events at the same time: a command answered or a seek finished now changes
    // the status first, so the tick below already acts on it and can deliver the target sector.
    if (d->answer_time == t) answer_command(d);
    if (d->seek_deadline == t) {
      d->seek_deadline = 0;
      d->lba = d->seek_target;
      d->status = d->post_seek_state;
    }
    if (d->track_skip_active && d->skip_step_time == t) skip_step(d);
    if (d->fader_busy_end == t) d->fader_busy_end = 0;
    if ((d->control & kHock) && cdd_tick_time(d, d->tick_count) == t) {
      d->tick_count += 1;
      ticked = 1;
      switch (d->status) {
        case CDD_STOPPED:
          if (d->motor_started) {
            d->status = (has_tracks(d) && !d->tray_open) ? CDD_READING_TOC : CDD_NO_DISC;
            d->lba = 0;
          }
          break;
        case CDD_READING_TOC:
          d->status = CDD_PAUSED;
          d->lba = 0;
          break;
        case CDD_PLAYING:
          if (d->lba < d->toc.leadout) {
            // The count is taken before the sink runs, so a transfer that completes during the
            // call already counts towards the next fast read.
            transfers_at_last_sector = completed_transfers;
            if (sink) sink(user, d->lba);
            d->lba += 1;
          } else {
            d->status = CDD_END_OF_DISC;
          }
          break;
        case CDD_SCANNING: {
          int64_t l = int64_t(d->lba) + d->scan_step;
          if (l < 0) l = 0;
          d->lba = int32_t(l);
          if (d->lba >= d->toc.leadout) {
            d->lba = d->toc.leadout;
            d->status = CDD_END_OF_DISC;
          }
          break;
        }
        default: break;
      }
    }
  }
  d->cycles = target;
  return ticked;
}
