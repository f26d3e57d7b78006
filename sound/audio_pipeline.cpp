/*
 * Turns queued chip writes into rendered FM and PSG blocks and passes each block on one frame
 * late, so that CD audio for the same span has time to arrive. queue_sound_write converts and
 * stores events; audio_pipeline_end_frame sorts them, clocks the chips from write to write, reads
 * the samples, submits the held block and swaps the buffers. The pipeline_* callbacks feed two CD
 * channels into the shared spans record, which the frame tap mixes. The first fault stops queueing
 * and rendering. Save and load copy the whole record, and load checks everything before it changes
 * the live pipeline.
 */
#include "sound/audio_pipeline.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bytes.h"
#include "sound/audio_output.h"
#include "sound/fm.h"
#include "sound/psg.h"

// Save states write each event in kEventBytes with these same offsets: three 64-bit words, kind at
// 24, value at 25 and six zero bytes.
static_assert(sizeof(SoundEvent) == 32);
// The record is saved as raw memory, so reordering fields changes the blob format even when the
// size stays the same.
static_assert(sizeof(AudioPipeline) == 229944, "the record image of the save-state blob");

namespace {

// First word of the trailer; load_audio_pipeline refuses a blob with any other value.
constexpr uint32_t kBlobTag = 0x53414E56;
// Four 32-bit words (tag, held block index, current block index, zero) and the 64-bit event count.
constexpr uint64_t kTrailerBytes = 24;
constexpr uint64_t kEventBytes = 32;
// Master clocks per PSG sample: 53,693,175 / 240 gives about 223,722 samples a second.
constexpr uint64_t kPsgClocks = 240;
// Master clocks per FM stereo frame, about 53,267 frames a second.
constexpr uint64_t kFmClocks = 1008;
// Keeps the product with kPsgStepNumerator in audio_pipeline_end_frame and continuity_valid from
// wrapping.
constexpr uint64_t kMaxHeldStart = 461168601842ull;  // largest m with m x 40,000,000 < 2^64

// Flags accumulate, but first_error keeps the earliest code, which audio_pipeline_end_frame
// returns from then on. Nothing here clears a fault except loading a blob, whose statistics must
// be free of faults.
void fail(AudioPipeline* p, uint32_t fault, uint32_t error) {
  p->stats.faults |= fault;
  if (p->stats.first_error == 0) p->stats.first_error = error;
}

// Unset, empty and exactly "0" leave the report off; any other text, even "00", turns it on.
bool span_report_from_env() {
  const char* v = std::getenv("GENESIS_CD_AUDIO_SPANS");
  return v && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

// Releases memory only. Once the spans are registered or the tap is installed, the caller has to
// undo that first, or they would point into freed memory.
void free_pipeline(AudioPipeline* p) {
  if (!p) return;
  std::free(p->queue);
  std::free(p);
}

// Clocks both chips by a gap of master clocks.
void clock_chips(uint64_t gap) {
  // The chip calls take 32-bit counts, so a longer gap is cut into pieces. The frame-size test in
  // audio_pipeline_end_frame keeps its gaps below 16,385 x 240 = 3,932,400 clocks, which is one
  // piece.
  while (gap > 0) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(gap, UINT32_MAX));
    fm_advance(piece);
    psg_shared_run(piece);
    gap -= piece;
  }
}

// Writes at the same master clock keep their arrival order through the sequence number; std::sort
// is not stable, and the order of register writes matters to the chips.
bool event_before(const SoundEvent& a, const SoundEvent& b) {
  return a.time != b.time ? a.time < b.time : a.sequence < b.sequence;
}

// These helpers store the low byte first, one byte at a time, so the trailer and events may lie at
// any alignment.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The fields that only mean something in the running process, as byte
// ranges [from, to) of the record. The record may lie at any address of a
// caller's buffer (a save state places it after sections of any length), so
// they are handled as bytes.
struct ByteRange {
  size_t from;
  size_t to;
};
// Each range relies on the field order of AudioPipeline: the second runs from device_open through
// tap_installed, the third covers the four block pointers, and the last covers the four report
// counter arrays up to reserved. A field inserted between those ends is cleared on save as well.
constexpr ByteRange kHostFields[] = {
    {offsetof(AudioPipeline, queue), offsetof(AudioPipeline, queue) + sizeof(SoundEvent*)},
    {offsetof(AudioPipeline, device_open), offsetof(AudioPipeline, tap_installed) + sizeof(uint32_t)},
    {offsetof(AudioPipeline, fm_held), offsetof(AudioPipeline, fm_held_count)},
    {offsetof(AudioPipeline, span_report), offsetof(AudioPipeline, span_report) + sizeof(uint32_t)},
    {offsetof(AudioPipeline, span_commits), offsetof(AudioPipeline, reserved)},
};

void clear_host_fields(uint8_t* record) {
  for (const ByteRange& r : kHostFields) std::memset(record + r.from, 0, r.to - r.from);
}

// A blob's host fields hold zeros, as save_audio_pipeline writes them.
bool host_fields_clear(const uint8_t* record) {
  for (const ByteRange& r : kHostFields)
    if (!bytes_all_zero(record + r.from, r.to - r.from)) return false;
  return true;
}

// Values a loaded record may hold without indexing outside its storage or
// dividing by zero later.
bool spans_valid(const CdAudioSpans& s) {
  // Ring bounds come first, then the step values, which are tested only while the flag that puts
  // them in use is set.
  if (!cd_audio_spans_rings_valid(&s)) return false;
  if (s.interval_open && (s.step_denominator < 1 || s.step_denominator > 1000000 || s.interval_count < 1 ||
                          s.interval_count > kSpanMaxIntervalSamples))
    return false;
  if (s.continuity_known && (s.next_denominator < 1 || s.next_denominator > 1000000)) return false;
  return true;
}

// The CD audio interval of the next delivery follows on from the last one:
// the held block's first sample, as audio_pipeline_end_frame will give it.
bool continuity_valid(const AudioPipeline& r) {
  // Repeats the start calculation of audio_pipeline_end_frame, so both must change together. With
  // held_start 3733, 3734 x 40,000,000 / 715,909 gives next_start 208,629 and next_fraction
  // 621,239.
  const CdAudioSpans& s = r.spans;
  if (!s.continuity_known) return true;
  // A known continuation needs a held block. The bound is the same as m <= kMaxHeldStart there,
  // with m = held_start + 1.
  if (r.held_valid != 1 || r.held_start >= kMaxHeldStart) return false;
  const uint64_t scaled = (r.held_start + 1) * kPsgStepNumerator;
  return s.next_start == scaled / kPsgStepDenominator && s.next_fraction == scaled % kPsgStepDenominator &&
         s.next_step == kPsgStepNumerator && s.next_denominator == kPsgStepDenominator &&
         s.next_rate == psg_shared_rate();
}

// Accepts only a state that a successful audio_pipeline_end_frame, or a fresh pipeline, can leave
// behind. A blob saved after a fault is therefore refused.
bool record_valid(const AudioPipeline& r) {
  // Between frames both chips have rendered exactly up to applied_time, which
  // bounds every later clocking by the frame-length test.
  if (r.stats.psg_samples != r.applied_time / kPsgClocks || r.stats.fm_samples != r.applied_time / kFmClocks)
    return false;
  // A pipeline between frames has not stopped, has no interval open, takes
  // CD audio on both channels, and its held block ends where the rendered
  // sound does: anything else stops the sound at the next frame.
  if (r.stats.faults || r.stats.first_error || r.spans.interval_open || !r.spans.channels[0].active ||
      !r.spans.channels[1].active || r.psg_position != r.stats.psg_samples ||
      (r.held_valid == 1 && r.held_start + r.psg_held_count != r.psg_position) || !continuity_valid(r))
    return false;
  // The counts must fit the block arrays, because the next frame end passes the held counts to
  // audio_submit_frame without testing them again.
  return r.fm_held_count <= kFmBlockFrames && r.fm_current_count <= kFmBlockFrames &&
         r.psg_held_count <= kPsgBlockSamples && r.psg_current_count <= kPsgBlockSamples && r.held_valid <= 1 &&
         r.held_realtime <= 1 && spans_valid(r.spans);
}

AudioPipeline* as_pipeline(void* user) { return static_cast<AudioPipeline*>(user); }

// Common path for single samples of both channels. After a fault samples are dropped, and a push
// that the spans refuse becomes a fault itself.
void sample_sink(void* user, uint32_t channel, uint64_t time, int16_t left, int16_t right) {
  AudioPipeline* p = as_pipeline(user);
  if (!p || p->stats.faults) return;
  if (cd_audio_spans_push(&p->spans, channel, time, left, right) != SPAN_OK)
    fail(p, AUDIO_FAULT_CD_AUDIO, AUDIO_ERR_CD_AUDIO);
}

// Gates the reserve and constant paths of channel 1; single samples through pipeline_cdda_sample
// do not consult it.
bool cdda_open(const AudioPipeline* p) { return p->cdda_enabled == 1 && p->cdda_started == 1; }

}  // namespace

// Splits the time into whole seconds and a remainder, so that the remainder's product stays far
// below 2^64 while the result is still the exact floor. For 12,500,100 this gives q = 1 and r =
// 100, so 53,693,175 + 429 = 53,693,604. On overflow *master is left untouched.
bool subclock_to_master(uint64_t time, uint64_t* master) {
  const uint64_t q = time / kSubclocksPerSecond;
  const uint64_t r = time % kSubclocksPerSecond;
  const uint64_t part = r * kMasterClocksPerSecond / kSubclocksPerSecond;
  if (q > (UINT64_MAX - part) / kMasterClocksPerSecond) return false;
  const uint64_t whole = q * kMasterClocksPerSecond;
  if (whole > UINT64_MAX - part) return false;
  *master = whole + part;
  return true;
}

// The order of steps matters: each failure undoes only what has been set up so far. The chip calls
// take no instance, so creating a pipeline resets the chips for the whole process.
AudioPipeline* create_audio_pipeline(int open_device) {
  // Zeroed memory gives the starting state: no held block, no faults, and all clocks and counts at
  // zero, in step with the freshly reset chips.
  AudioPipeline* p = static_cast<AudioPipeline*>(std::calloc(1, sizeof(AudioPipeline)));
  if (!p) return nullptr;
  p->queue = static_cast<SoundEvent*>(std::calloc(kSoundQueueCapacity, sizeof(SoundEvent)));
  if (!p->queue) {
    free_pipeline(p);
    return nullptr;
  }
  p->fm_current = p->fm_blocks[0];
  p->fm_held = p->fm_blocks[1];
  p->psg_current = p->psg_blocks[0];
  p->psg_held = p->psg_blocks[1];
  p->span_report = span_report_from_env() ? 1 : 0;
  fm_init();
  psg_shared_reset();

  std::memset(&p->spans, 0, sizeof(p->spans));
  // Both channels are made active and get a silent sample at time 0, so each has a starting point
  // before the CD side delivers anything. record_valid also demands that both stay active.
  for (uint32_t ch = 0; ch < 2; ++ch) {
    if (cd_audio_spans_set_active(&p->spans, ch, 1) != SPAN_OK ||
        cd_audio_spans_push(&p->spans, ch, 0, 0, 0) != SPAN_OK) {
      free_pipeline(p);
      return nullptr;
    }
  }
  p->cdda_enabled = 1;
  p->cdda_started = 1;

  // Registered before the tap goes in; teardown runs the other way round, so the tap is gone
  // before the spans are unregistered.
  if (cd_audio_spans_register(&p->spans) != SPAN_OK) {
    free_pipeline(p);
    return nullptr;
  }
  audio_set_frame_tap(cd_audio_output_hook);
  p->tap_installed = 1;

  if (!open_device) return p;
  if (audio_open(static_cast<int32_t>(psg_shared_rate())) == 0) {
    p->device_open = 1;
    return p;
  }
  audio_set_frame_tap(nullptr);
  cd_audio_spans_unregister(&p->spans);
  free_pipeline(p);
  return nullptr;
}

// The tap is removed and the spans unregistered before the memory that holds them is freed. An
// open device is closed before that too.
void destroy_audio_pipeline(AudioPipeline* p) {
  if (!p) return;
  if (p->span_report) {
    std::fprintf(stderr, "[CD audio spans] pcm=%llu/%llu cdda=%llu/%llu\n",
                 static_cast<unsigned long long>(p->span_commits[0]), static_cast<unsigned long long>(p->span_points[0]),
                 static_cast<unsigned long long>(p->span_commits[1]), static_cast<unsigned long long>(p->span_points[1]));
    std::fprintf(stderr, "[CD audio constants] pcm=%llu/%llu cdda=%llu/%llu\n",
                 static_cast<unsigned long long>(p->constant_commits[0]),
                 static_cast<unsigned long long>(p->constant_points[0]),
                 static_cast<unsigned long long>(p->constant_commits[1]),
                 static_cast<unsigned long long>(p->constant_points[1]));
  }
  if (p->tap_installed) {
    audio_set_frame_tap(nullptr);
    cd_audio_spans_unregister(&p->spans);
  }
  if (p->device_open) audio_close();
  free_pipeline(p);
}

// Writes may arrive out of time order, since the frame end sorts them, but none may lie before
// applied_time, because the chips have already run past it. A refused write is not queued, and its
// fault stops the pipeline.
void queue_sound_write(void* user, uint64_t time, uint8_t kind, uint8_t value) {
  AudioPipeline* p = as_pipeline(user);
  if (!p || p->stats.faults) return;
  uint64_t master;
  // A time too large for 64-bit master clocks is counted and reported as a backwards write.
  if (!subclock_to_master(time, &master)) {
    p->stats.backwards += 1;
    fail(p, AUDIO_FAULT_BACKWARDS, AUDIO_ERR_BACKWARDS);
    return;
  }
  if (kind > 4) {
    fail(p, AUDIO_FAULT_BAD_KIND, AUDIO_ERR_BAD_KIND);
    return;
  }
  if (master < p->applied_time) {
    p->stats.backwards += 1;
    fail(p, AUDIO_FAULT_BACKWARDS, AUDIO_ERR_BACKWARDS);
    return;
  }
  // Events deferred from earlier frames still take up room here.
  if (p->queued == kSoundQueueCapacity) {
    p->stats.overflows += 1;
    fail(p, AUDIO_FAULT_QUEUE_FULL, AUDIO_ERR_QUEUE_FULL);
    return;
  }
  // The Subclock time is kept beside the master time so that a load can recompute one from the
  // other and compare them.
  SoundEvent& e = p->queue[p->queued++];
  e = SoundEvent{time, master, p->next_sequence++, kind, value, {}};
  p->stats.events += 1;
}

// Works in a fixed order: check the size, apply the writes, render the rest, read the samples,
// deliver the held block, then hold the new one. An error return may leave the work half done,
// which is why faults are final and later calls return the first error at once.
uint32_t audio_pipeline_end_frame(AudioPipeline* p, uint64_t end, uint32_t frame, int realtime) {
  if (!p) return AUDIO_ERR_NULL;
  if (p->stats.faults) return p->stats.first_error;
  if (end < p->applied_time) {
    fail(p, AUDIO_FAULT_BACKWARDS, AUDIO_ERR_BACKWARDS);
    return p->stats.first_error;
  }
  // Needs come from absolute positions, so fractions of a sample carry over between frames. With
  // ends at 896,040 and 1,792,080, the PSG gives 3733 and then 3734 samples, and FM 888 and then
  // 889 frames.
  const uint64_t psg_need = end / kPsgClocks - p->stats.psg_samples;
  const uint64_t fm_need = end / kFmClocks - p->stats.fm_samples;
  // Tested before any clocking, so an oversized frame neither advances the chips nor overruns the
  // block arrays.
  if (psg_need > kPsgBlockSamples || fm_need > kFmBlockFrames) {
    fail(p, AUDIO_FAULT_FRAME_SIZE, AUDIO_ERR_FRAME_SIZE);
    return p->stats.first_error;
  }

  SoundEvent* queue = p->queue;
  // The linear check saves the sort when the writes arrived in order.
  if (!std::is_sorted(queue, queue + p->queued, event_before)) std::sort(queue, queue + p->queued, event_before);
  uint64_t applied = 0;
  for (; applied < p->queued; ++applied) {
    const SoundEvent& e = queue[applied];
    // A write exactly at the end still belongs to this frame. The queue is sorted, so everything
    // after the first later event is later too and stays queued.
    if (e.master_time > end) break;
    // Without this test the unsigned gap below would wrap to a huge value.
    if (e.master_time < p->applied_time) {
      p->stats.backwards += 1;
      fail(p, AUDIO_FAULT_BACKWARDS, AUDIO_ERR_BACKWARDS);
      return p->stats.first_error;
    }
    // The chips run up to the write before it is applied, so samples completed earlier still use
    // the old register values.
    clock_chips(e.master_time - p->applied_time);
    p->applied_time = e.master_time;
    if (e.kind == 4)
      psg_shared_write(e.value);
    else
      fm_write(e.kind, e.value);
    p->stats.applied += 1;
  }
  if (applied > 0) {
    // The deferred events move to the front; source and destination can overlap, hence memmove.
    std::memmove(queue, queue + applied, (p->queued - applied) * sizeof(SoundEvent));
    p->queued -= applied;
  }
  p->stats.deferred = p->queued;

  clock_chips(end - p->applied_time);
  p->applied_time = end;

  // The chips must hold exactly the computed number of samples. One sample more or less would
  // shift the sound against the CD audio timeline.
  if (fm_available() != fm_need || psg_shared_available() != psg_need) {
    fail(p, AUDIO_FAULT_FRAME_SIZE, AUDIO_ERR_FRAME_SIZE);
    return p->stats.first_error;
  }
  p->fm_current_count = fm_read_samples(p->fm_current, fm_need);
  p->psg_current_count = psg_shared_read(p->psg_current, psg_need);
  if (p->fm_current_count != fm_need || p->psg_current_count != psg_need) {
    fail(p, AUDIO_FAULT_FRAME_SIZE, AUDIO_ERR_FRAME_SIZE);
    return p->stats.first_error;
  }
  p->stats.fm_samples += p->fm_current_count;
  // Taken before the position advances, so it is the index of this block's first sample.
  p->frame_start = p->psg_position;
  p->psg_position += p->psg_current_count;
  p->stats.psg_samples += p->psg_current_count;
  p->stats.audio_output = p->psg_position;

  // The first frame after creation has nothing held, so it only renders and holds.
  if (p->held_valid == 1) {
    const uint64_t m = p->held_start + 1;  // the first held sample completes at the end of its period
    if (m > kMaxHeldStart) {
      fail(p, AUDIO_FAULT_CD_AUDIO, AUDIO_ERR_CD_AUDIO);
      return p->stats.first_error;
    }
    // Splits the start time into whole Subclocks and a fraction over 715,909. For held_start 0 it
    // is 40,000,000 / 715,909, which is 55 and 625,005 / 715,909.
    const uint64_t scaled = m * kPsgStepNumerator;
    const uint32_t rate = psg_shared_rate();
    if (cd_audio_spans_begin_interval(&p->spans, scaled / kPsgStepDenominator,
                                      static_cast<uint32_t>(scaled % kPsgStepDenominator), kPsgStepNumerator,
                                      kPsgStepDenominator, rate, p->psg_held_count) != SPAN_OK) {
      fail(p, AUDIO_FAULT_CD_AUDIO, AUDIO_ERR_CD_AUDIO);
      return p->stats.first_error;
    }
    // Coverage is checked before submitting, so a block still lacking CD audio is not handed to
    // the output. The shortage gets its own error code, apart from other span failures.
    const uint32_t ready = cd_audio_spans_ready(&p->spans, p->psg_held_count, rate);
    if (ready == SPAN_NOT_COVERED) {
      p->stats.underflows += 1;
      fail(p, AUDIO_FAULT_CD_AUDIO, AUDIO_ERR_NOT_COVERED);
      return p->stats.first_error;
    }
    if (ready != SPAN_OK) {
      fail(p, AUDIO_FAULT_CD_AUDIO, AUDIO_ERR_CD_AUDIO);
      return p->stats.first_error;
    }
    audio_submit_frame(p->held_frame, static_cast<int>(p->held_realtime), p->fm_held, p->fm_held_count, p->psg_held,
                       p->psg_held_count);
    p->stats.intervals_delivered += 1;
    // The frame tap has no return value, so the mixing result is read from the spans record after
    // the submit.
    const uint32_t result = p->spans.last_result;
    if (result == SPAN_NOT_COVERED) {
      p->stats.underflows += 1;
      fail(p, AUDIO_FAULT_CD_AUDIO, AUDIO_ERR_NOT_COVERED);
      return p->stats.first_error;
    }
    if (result != SPAN_OK) {
      fail(p, AUDIO_FAULT_CD_AUDIO, AUDIO_ERR_CD_AUDIO);
      return p->stats.first_error;
    }
  }

  // These fields described the old block until the delivery above, so they may be replaced only
  // now.
  p->held_valid = 1;
  p->held_start = p->frame_start;
  p->held_frame = frame;
  p->held_realtime = realtime ? 1 : 0;
  // Swapping pointers avoids copying samples; the delivered block's storage takes the next frame.
  // FM and PSG swap together, which lets a save describe both pairs with one index.
  std::swap(p->fm_current, p->fm_held);
  std::swap(p->psg_current, p->psg_held);
  p->fm_held_count = p->fm_current_count;
  p->psg_held_count = p->psg_current_count;
  return 0;
}

void audio_pipeline_stats(const AudioPipeline* p, AudioPipelineStats* out) {
  if (!out) return;
  if (!p) {
    *out = AudioPipelineStats{};
    return;
  }
  *out = p->stats;
}

// With three events queued the blob takes 229,944 + 24 + 96 = 230,064 bytes. The internal state of
// the FM and PSG chips is not written here.
uint64_t save_audio_pipeline(const AudioPipeline* p, uint8_t* buffer, uint64_t size) {
  if (!p) return 0;
  const uint64_t record = sizeof(AudioPipeline);
  const uint64_t total = record + kTrailerBytes + kEventBytes * p->queued;
  if (!buffer) return total;
  if (size < total) return 0;
  std::memcpy(buffer, p, record);
  // Cleared in the copy only; the live record keeps its pointers and counters.
  clear_host_fields(buffer);
  uint8_t* t = buffer + record;
  put_u32(t, kBlobTag);
  // Pointers mean nothing in another process, so the block that each one selects is stored as an
  // index, 0 or 1.
  put_u32(t + 4, p->fm_held == p->fm_blocks[1] ? 1 : 0);
  put_u32(t + 8, p->fm_current == p->fm_blocks[1] ? 1 : 0);
  put_u32(t + 12, 0);
  put_u64(t + 16, p->queued);
  uint8_t* e = t + kTrailerBytes;
  for (uint64_t i = 0; i < p->queued; ++i, e += kEventBytes) {
    const SoundEvent& ev = p->queue[i];
    put_u64(e, ev.time);
    put_u64(e + 8, ev.master_time);
    put_u64(e + 16, ev.sequence);
    e[24] = ev.kind;
    e[25] = ev.value;
    std::memset(e + 26, 0, 6);
  }
  return total;
}

// Validates everything on a private copy and then overwrites the live record in one step. The live
// queue storage is reused, since its capacity bounds the event count.
int load_audio_pipeline(AudioPipeline* p, const uint8_t* blob, uint64_t size) {
  const uint64_t record = sizeof(AudioPipeline);
  if (!p || !blob || size < record + kTrailerBytes) return 0;
  const uint8_t* t = blob + record;
  const uint32_t held = get_u32(t + 4);
  const uint32_t current = get_u32(t + 8);
  const uint64_t n = get_u64(t + 16);
  // Bytes a save writes as zeros are zeros: whatever loads saves again unchanged.
  if (get_u32(t) != kBlobTag || held > 1 || current > 1 || current == held || get_u32(t + 12) != 0) return 0;
  // The count is limited before it is multiplied, so the size calculation cannot wrap. The size
  // must match exactly; trailing bytes are refused.
  if (n > kSoundQueueCapacity || size != record + kTrailerBytes + kEventBytes * n) return 0;
  if (!host_fields_clear(blob)) return 0;
  // The record is read into a copy first so that every check precedes any change.
  AudioPipeline* copy = static_cast<AudioPipeline*>(std::malloc(record));
  if (!copy) return 0;
  std::memcpy(copy, blob, record);
  // The count is stored in both the record and the trailer, and the two must agree.
  bool ok = copy->queued == n && record_valid(*copy);
  const uint8_t* e = t + kTrailerBytes;
  for (uint64_t i = 0; ok && i < n; ++i) {
    const uint8_t* ev = e + i * kEventBytes;
    uint64_t master = 0;
    // The master time is recomputed from the Subclock time and must match. An event before
    // applied_time would fault at the next frame end, so it is refused here.
    ok = ev[24] <= 4 && bytes_all_zero(ev + 26, 6) && subclock_to_master(get_u64(ev), &master) &&
         master == get_u64(ev + 8) && master >= copy->applied_time;
  }
  if (!ok) {
    std::free(copy);
    return 0;
  }
  // Host-only fields keep the live values.
  copy->queue = p->queue;
  copy->device_open = p->device_open;
  copy->tap_installed = p->tap_installed;
  copy->span_report = p->span_report;
  std::memcpy(copy->span_commits, p->span_commits, sizeof(p->span_commits));
  std::memcpy(copy->span_points, p->span_points, sizeof(p->span_points));
  std::memcpy(copy->constant_commits, p->constant_commits, sizeof(p->constant_commits));
  std::memcpy(copy->constant_points, p->constant_points, sizeof(p->constant_points));
  // The copied block pointers are still zero at this point; the four assignments below must follow
  // before the record is used.
  std::memcpy(p, copy, record);
  std::free(copy);
  p->fm_held = p->fm_blocks[held];
  p->psg_held = p->psg_blocks[held];
  p->fm_current = p->fm_blocks[current];
  p->psg_current = p->psg_blocks[current];
  // The checking loop did not advance e, so it still points to the first event.
  for (uint64_t i = 0; i < n; ++i, e += kEventBytes) {
    SoundEvent& ev = p->queue[i];
    ev.time = get_u64(e);
    ev.master_time = get_u64(e + 8);
    ev.sequence = get_u64(e + 16);
    ev.kind = e[24];
    ev.value = e[25];
    std::memset(ev.reserved, 0, sizeof(ev.reserved));
  }
  return 1;
}

// PCM is channel 0 and CDDA channel 1, here as in the reservations and the report counters.
void pipeline_pcm_sample(void* user, uint64_t time, int16_t left, int16_t right) {
  sample_sink(user, 0, time, left, right);
}

void pipeline_cdda_sample(void* user, uint64_t time, int16_t left, int16_t right) {
  sample_sink(user, 1, time, left, right);
}

// Returns 0 without touching *out when the pipeline is null or has faulted.
int pipeline_pcm_reserve(void* user, uint64_t first_time, uint64_t last_time, uint64_t count, SpanReservation* out) {
  AudioPipeline* p = as_pipeline(user);
  if (!p || p->stats.faults) return 0;
  return cd_audio_spans_reserve(&p->spans, 0, first_time, last_time, count, out);
}

// Channel 1 additionally needs both CDDA flags set.
int pipeline_cdda_reserve(void* user, uint64_t first_time, uint64_t last_time, uint64_t count,
                          SpanReservation* out) {
  AudioPipeline* p = as_pipeline(user);
  if (!p || p->stats.faults || !cdda_open(p)) return 0;
  return cd_audio_spans_reserve(&p->spans, 1, first_time, last_time, count, out);
}

// Fills a reservation as the reserve call does; runs of a constant are committed through
// pipeline_span_commit too, which tells them apart by is_constant.
int pipeline_pcm_constant(void* user, SpanConstant constant, uint64_t count, SpanReservation* out) {
  AudioPipeline* p = as_pipeline(user);
  if (!p || p->stats.faults) return 0;
  return cd_audio_spans_add_constant(&p->spans, 0, constant, count, out);
}

int pipeline_cdda_constant(void* user, SpanConstant constant, uint64_t count, SpanReservation* out) {
  AudioPipeline* p = as_pipeline(user);
  if (!p || p->stats.faults || !cdda_open(p)) return 0;
  return cd_audio_spans_add_constant(&p->spans, 1, constant, count, out);
}

// Returns 0 on success and 1 on failure, the reverse of the reserve calls, where 0 means refused.
// A failed commit stops the pipeline.
int pipeline_span_commit(void* user, const SpanReservation* reservation) {
  AudioPipeline* p = as_pipeline(user);
  if (!p) return 1;
  if (cd_audio_spans_commit(&p->spans, reservation) != 0) {
    fail(p, AUDIO_FAULT_CD_AUDIO, AUDIO_ERR_CD_AUDIO);
    return 1;
  }
  // Counted only after a successful commit. Constant spans enter both pairs of counters, so the
  // first report line includes the second.
  if (p->span_report) {
    const uint32_t ch = reservation->channel;
    p->span_commits[ch] += 1;
    p->span_points[ch] += reservation->count;
    if (reservation->is_constant) {
      p->constant_commits[ch] += 1;
      p->constant_points[ch] += reservation->count;
    }
  }
  return 0;
}
