// Scene capture for the HD path: frame assembly, deduplication of pattern
// rows and palettes, and the three slots handed to the presentation thread.
#include "video/hd_capture.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "video/vdp.h"

namespace {

// Slot states: 0 free, kFilling being filled, n > 0 published and held by n readers.
constexpr uint32_t kFilling = 0xC0000000u;
// Compared as unsigned, so kFilling (0xC0000000) lies above this limit and hd_job_acquire reads it
// as "being filled". As int32_t, kFilling is negative, which also fails the v > 0 tests of the
// release loops.
constexpr uint32_t kMaxReaders = 0x7FFFFFFEu;

struct CaptureSlot {
  int32_t state;  // changed only atomically, except the producer's stores of 0
  uint32_t line_done[HD_MAX_LINES];
  uint32_t palette_done[HD_MAX_LINES];
  uint32_t palettes_done;
  HdFrameJob job;
};

// Both tables outlive frames and hold twice as many hash slots as entries, so live entries fill at
// most half of the slots and probing always finds an empty or deleted one.
struct Tables {
  DedupeEntry pattern_entries[HD_PATTERN_ENTRIES];
  uint32_t pattern_slots[HD_PATTERN_ENTRIES * 2];
  uint32_t pattern_data[HD_PATTERN_ENTRIES];
  DedupeEntry palette_entries[HD_PALETTE_ENTRIES];
  uint32_t palette_slots[HD_PALETTE_ENTRIES * 2];
  uint32_t palette_data[HD_PALETTE_ENTRIES * HD_PALETTE_COLOURS];
};

// Belongs to the producer thread; the consumer functions read just slots and published_slot from
// it.
struct CaptureState {
  bool capture_enabled = false;
  bool held = false;
  CaptureSlot* slots = nullptr;  // three, allocated on first enable, never freed
  Tables* tables = nullptr;
  CaptureSlot* current_slot = nullptr;
  const Vdp* capture_owner = nullptr;
  std::atomic<int32_t> published_slot{-1};
  bool line_active = false;
  uint32_t current_line = 0;
  // Spans of the open line gather per list here, because the job stores each list of a line as one
  // contiguous run and the lists may be reported interleaved. hd_capture_end_line copies them
  // over.
  uint32_t span_counts[3] = {};
  HdSpan span_lists[3][HD_LIST_SPANS];
  // Incremented before use and not reset by a withdrawal, so real frames start at 1 and the zeroed
  // memo and table entries cannot pass for results of the current frame.
  uint64_t frame_sequence = 0;
  DedupeTable pattern_table{};
  DedupeTable palette_table{};
  // Recent results of this frame's table look-ups. An entry used by the
  // current frame is never recycled within it, so a remembered index stays
  // right for the rest of the frame.
  struct PatternMemo {
    uint64_t sequence;
    uint32_t row;
    uint32_t index;
  };
  PatternMemo pattern_memo[4096] = {};
  uint64_t last_palette_sequence = 0;  // frame of last_palette
  uint32_t last_palette_index = 0;
  uint32_t last_palette[HD_PALETTE_COLOURS] = {};
};

CaptureState g;

// The slots live in calloc memory as plain integers; this gives atomic access to a state without
// constructing an atomic object there.
std::atomic_ref<int32_t> slot_state(CaptureSlot* s) { return std::atomic_ref<int32_t>(s->state); }

bool allocate_storage() {
  if (g.slots) return true;
  // Zeroed memory is already a valid start: state 0 is a free slot, hash value 0 is empty and used
  // 0 marks an unused entry.
  auto* slots = static_cast<CaptureSlot*>(std::calloc(3, sizeof(CaptureSlot)));
  auto* tables = static_cast<Tables*>(std::calloc(1, sizeof(Tables)));
  // If just one allocation succeeded it is given back here, since free accepts null for the other;
  // g stays untouched and a later enable can try again.
  if (!slots || !tables) {
    std::free(slots);
    std::free(tables);
    return false;
  }
  g.slots = slots;
  g.tables = tables;
  // The slot count must be a power of two for the probe mask. With n = 1 a pattern row is both the
  // key and the stored data; palettes store 256 words per entry.
  g.pattern_table = {tables->pattern_entries, tables->pattern_slots, tables->pattern_data,
                     HD_PATTERN_ENTRIES, HD_PATTERN_ENTRIES * 2, 1, 0, 0};
  g.palette_table = {tables->palette_entries, tables->palette_slots, tables->palette_data,
                     HD_PALETTE_ENTRIES, HD_PALETTE_ENTRIES * 2, HD_PALETTE_COLOURS, 0, 0};
  return true;
}

// Gives up the slot being filled.
void abandon_current() {
  if (g.current_slot) {
    g.current_slot->job.valid = 0;
    slot_state(g.current_slot).store(0, std::memory_order_release);
    g.current_slot = nullptr;
  }
}

void withdraw() {
  g.published_slot.store(-1, std::memory_order_release);
  g.line_active = false;
  abandon_current();
  g.capture_owner = nullptr;
}

void abort_frame() {
  g.published_slot.store(-1, std::memory_order_release);
  if (g.current_slot) g.current_slot->job.valid = 0;
  g.line_active = false;
}

void publish_if_complete() {
  CaptureSlot* s = g.current_slot;
  HdFrameJob& job = s->job;
  // Both counts must reach the line total, as a line needs its spans and its palette. The done
  // flags count a repeated line once, so equality is a sufficient test.
  if (!job.valid || job.lines_done != job.lines || s->palettes_done != job.lines) return;
  // The state leaves kFilling before the index is published; in the other order readers would spin
  // on a slot still marked as filling. The release stores make the finished job visible to a
  // reader that acquires it.
  slot_state(s).store(0, std::memory_order_release);
  g.published_slot.store(int32_t(s - g.slots), std::memory_order_release);
  g.current_slot = nullptr;
}

void start_frame(const Vdp* vdp, uint32_t width) {
  abandon_current();
  g.capture_owner = vdp;
  hd_dedupe_rehash(&g.pattern_table);
  hd_dedupe_rehash(&g.palette_table);
  // Relaxed is enough because this thread is the one that writes published_slot. The published
  // slot is skipped below even when its reader count is 0, so readers can still take it while the
  // next frame is filled.
  const int32_t published = g.published_slot.load(std::memory_order_relaxed);
  for (int i = 0; i < 3 && !g.current_slot; ++i) {
    if (i == published) continue;
    int32_t expected = 0;
    // Claims a slot only at state 0; a reader's count makes the exchange fail, so a held job is
    // not overwritten.
    if (slot_state(&g.slots[i]).compare_exchange_strong(expected, int32_t(kFilling),
                                                         std::memory_order_acq_rel))
      g.current_slot = &g.slots[i];
  }
  // With no free slot this frame is not captured, and the old job is withdrawn as well. begin_line
  // then finds no current slot and returns for the remaining lines.
  if (!g.current_slot) {
    g.published_slot.store(-1, std::memory_order_release);
    return;
  }
  CaptureSlot* s = g.current_slot;
  HdFrameJob& job = s->job;
  job.sequence = ++g.frame_sequence;
  job.width = width;
  job.lines = uint32_t(vdp_output_lines(vdp));
  job.span_count = 0;
  job.new_pattern_count = 0;
  job.new_palette_count = 0;
  job.valid = 1;
  job.lines_done = 0;
  // Spans, pattern rows and palettes are not cleared: the counts and the lists of new entries tell
  // which parts belong to this frame.
  std::memset(s->line_done, 0, sizeof s->line_done);
  std::memset(s->palette_done, 0, sizeof s->palette_done);
  s->palettes_done = 0;
}

// Spreads a key before it is masked to a slot number. A pattern key fits in 32 bits, so the first
// shift leaves it unchanged and the multiplication and second shift do the work.
inline uint64_t mix(uint64_t key) {
  uint64_t h = key ^ (key >> 33);
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 33);
}

constexpr uint32_t kEmpty = 0;
constexpr uint32_t kDeleted = 0xFFFFFFFFu;

// FNV-1a 64 over whole 32-bit words.
uint64_t palette_key(const uint32_t* colours) {
  // Two palettes with the same key do no harm, because the table also compares the stored colours
  // before it reports a match.
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t i = 0; i < HD_PALETTE_COLOURS; ++i) {
    h ^= colours[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

}  // namespace

// ---- Deduplication tables --------------------------------------------------

int32_t hd_dedupe_find_or_insert(DedupeTable* t, uint64_t key, const uint32_t* data,
                                 uint64_t sequence, bool* is_new) {
  const uint32_t mask = t->slot_count - 1;
  uint32_t slot = uint32_t(mix(key)) & mask;
  // kDeleted doubles as "no slot found" here and in insert_at; it is far above any slot number of
  // these tables.
  uint32_t first_deleted = kDeleted;
  uint32_t insert_at = kDeleted;
  for (uint32_t probe = 0; probe < t->slot_count; ++probe, slot = (slot + 1) & mask) {
    uint32_t v = t->slots[slot];
    if (v == kEmpty) {
      insert_at = slot;
      break;
    }
    if (v == kDeleted) {
      // Remembers the first reusable slot but keeps probing, since the key may sit further along
      // the chain; stopping here could store it twice.
      if (first_deleted == kDeleted) first_deleted = slot;
      continue;
    }
    DedupeEntry& e = t->entries[v - 1];
    const uint32_t* stored = t->data + size_t(v - 1) * t->n;
    // The key alone is not proof of a match, so the data is compared too. For n = 1 a single word
    // comparison replaces the memcmp.
    if (e.key == key && (t->n == 1 ? *stored == *data
                                   : std::memcmp(stored, data, size_t(t->n) * 4) == 0)) {
      *is_new = e.last_used != sequence;
      // Stamping the entry protects it from replacement for the rest of this frame. *is_new is
      // worked out first, so an entry kept from an earlier frame counts as new once in this one.
      e.last_used = sequence;
      return int32_t(v - 1);
    }
  }
  // Prefers a deleted slot over the empty one that ended the search, which keeps probe chains
  // short.
  if (first_deleted != kDeleted) insert_at = first_deleted;
  if (insert_at == kDeleted) return -1;

  // Take the next entry that the current frame does not use.
  uint32_t chosen = t->entry_count;
  // Starts at the cursor and wraps around. Entries stamped with this sequence are skipped because
  // spans or line records already refer to their index; if that holds for the whole table, as with
  // a 65,537th distinct pattern row in one frame, the result is -1 and the caller drops the frame.
  for (uint32_t i = 0; i < t->entry_count; ++i) {
    uint32_t index = (t->cursor + i) % t->entry_count;
    const DedupeEntry& e = t->entries[index];
    if (e.used && e.last_used == sequence) continue;
    chosen = index;
    t->cursor = (index + 1) % t->entry_count;
    break;
  }
  if (chosen == t->entry_count) return -1;
  DedupeEntry& e = t->entries[chosen];
  // The replaced entry's old hash slot becomes deleted, not empty: an empty slot would end the
  // search early for keys stored beyond it.
  if (e.used) {
    uint32_t s = uint32_t(mix(e.key)) & mask;
    for (uint32_t probe = 0; probe < t->slot_count; ++probe, s = (s + 1) & mask) {
      if (t->slots[s] == kEmpty) break;
      if (t->slots[s] == chosen + 1) {
        t->slots[s] = kDeleted;
        ++t->deleted;
        break;
      }
    }
  }
  // Keeps deleted equal to the number of deleted slots, which hd_dedupe_rehash relies on.
  if (t->slots[insert_at] == kDeleted) --t->deleted;
  t->slots[insert_at] = chosen + 1;
  e.key = key;
  e.last_used = sequence;
  e.used = 1;
  std::memcpy(t->data + size_t(chosen) * t->n, data, size_t(t->n) * sizeof(uint32_t));
  *is_new = true;
  return int32_t(chosen);
}

void hd_dedupe_rehash(DedupeTable* t) {
  // Deleted slots lengthen searches, so they are cleared once they pile up: from 32,768 in the
  // pattern table and 512 in the palette table.
  if (!t->slots || t->deleted < t->slot_count / 4) return;
  const uint32_t mask = t->slot_count - 1;
  std::memset(t->slots, 0, size_t(t->slot_count) * sizeof(uint32_t));
  // Entries stay where they are and just their hash slots are rebuilt, so indices do not change.
  // No data comparison is needed, as the entries are already distinct, and the probe ends because
  // there are more slots than entries.
  for (uint32_t i = 0; i < t->entry_count; ++i) {
    if (!t->entries[i].used) continue;
    uint32_t s = uint32_t(mix(t->entries[i].key)) & mask;
    while (t->slots[s] != kEmpty) s = (s + 1) & mask;
    t->slots[s] = i + 1;
  }
  t->deleted = 0;
}

// ---- Producer side ---------------------------------------------------------

void hd_capture_enable(int on) {
  bool want = on && allocate_storage();
  // Enabling twice must not drop a frame in progress. Switching off keeps the storage, since the
  // presentation thread may still hold a job in it.
  if (want == g.capture_enabled) return;
  withdraw();
  g.capture_enabled = want;
}

void hd_capture_reset() { withdraw(); }

void hd_capture_abort() { abort_frame(); }

void hd_capture_hold(int on) {
  // begin_line and end_line both return early while this is set. A line open at either switch is
  // dropped without being marked done, so it must be captured again for its frame to complete.
  g.held = on != 0;
  g.line_active = false;
}

void hd_capture_begin_line(const Vdp* vdp, int line, uint32_t width, uint32_t margin,
                           uint32_t active_width, uint8_t backdrop, uint8_t outside_index,
                           uint8_t display_on, uint8_t shadow_highlight) {
  // Cleared first, so every early return below leaves the later reports for this line ignored.
  g.line_active = false;
  if (g.held || !g.capture_enabled || !vdp) return;
  if (line == 0)
    start_frame(vdp, width);
  else if (vdp != g.capture_owner)
    return;
  CaptureSlot* s = g.current_slot;
  if (!s) return;
  HdFrameJob& job = s->job;
  if (!job.valid || width < 1 || width > HD_MAX_WIDTH || job.lines > HD_MAX_LINES || line < 0 ||
      uint32_t(line) >= job.lines || width != job.width || margin > width ||
      width - margin < active_width) {
    abort_frame();
    return;
  }
  g.current_line = uint32_t(line);
  g.span_counts[0] = g.span_counts[1] = g.span_counts[2] = 0;
  uint32_t* w = job.line_records[line].words;
  // This also wipes the palette index, which is why hd_capture_palette_line waits until the line
  // is done.
  std::memset(w, 0, sizeof(HdLineRecord));
  w[HD_LINE_WIDTH] = width;
  w[HD_LINE_MARGIN] = margin;
  w[HD_LINE_ACTIVE_WIDTH] = active_width;
  w[HD_LINE_BACKDROP] = backdrop;
  w[HD_LINE_OUTSIDE] = outside_index;
  w[HD_LINE_SHADOW_HIGHLIGHT] = shadow_highlight ? 1 : 0;
  w[HD_LINE_OPERATORS] = uint32_t(line) * HD_OPERATOR_WORDS;
  w[HD_LINE_DISPLAY] = display_on ? 1 : 0;
  // Clears just the words this width uses, 40 for a width of 320; later words of the line may hold
  // bits from an older frame.
  std::memset(&job.operators[size_t(line) * HD_OPERATOR_WORDS], 0,
              (width + 7) / 8 * sizeof(uint32_t));
  g.line_active = true;
}

void hd_capture_line_params(uint32_t flag, uint32_t scroll, uint32_t mask) {
  if (!g.line_active) return;
  uint32_t* w = g.current_slot->job.line_records[g.current_line].words;
  w[HD_LINE_PARAM_FLAG] = flag;
  w[HD_LINE_PARAM_SCROLL] = scroll;
  w[HD_LINE_PARAM_MASK] = mask;
}

void hd_capture_add_span(uint32_t list, uint32_t x, uint32_t count, uint32_t pattern_row,
                         uint32_t first_column, uint32_t flip, uint32_t colour_base,
                         uint32_t priority, uint32_t mask) {
  if (!g.line_active || list > 2 || count == 0 || mask == 0) return;
  HdFrameJob& job = g.current_slot->job;
  // The order of the tests keeps the unsigned subtractions from wrapping. A count of 3 may start
  // at column 5 but not at 6, since a row has 8 columns.
  if (count > 8 || first_column > 8 - count || x >= job.width || job.width - x < count) {
    abort_frame();
    return;
  }
  const uint32_t n = g.span_counts[list];
  HdSpan* spans = g.span_lists[list];
  flip = flip ? 1 : 0;
  colour_base &= 0xFF;
  priority = priority ? 1 : 0;
  // Joins neighbouring pieces of one plane row: 3 pixels at x = 100 from column 0, then 5 at x =
  // 103 from column 3, become one span of 8. The mask is not compared, so sprite spans, whose
  // masks matter, are left out.
  if (list < 2 && n > 0) {
    HdSpan& last = spans[n - 1];
    if (x == last.x + last.count && last.count + count <= 8 &&
        first_column == last.first_column + last.count && flip == last.flip &&
        colour_base == last.colour_base && priority == last.priority &&
        job.pattern_rows[last.pattern] == pattern_row) {
      last.count += count;
      return;
    }
  }
  if (n >= HD_LIST_SPANS) {
    abort_frame();
    return;
  }
  // The top 12 bits of the 32-bit product choose one of the 4096 memo entries. Rows that share an
  // entry overwrite each other, which costs an extra table look-up but no wrong index, as the row
  // is checked too.
  CaptureState::PatternMemo& memo = g.pattern_memo[(pattern_row * 0x9E3779B1u) >> 20];
  int32_t index;
  if (memo.sequence == job.sequence && memo.row == pattern_row) {
    index = int32_t(memo.index);
  } else {
    bool is_new = false;
    index = hd_dedupe_find_or_insert(&g.pattern_table, pattern_row, &pattern_row, job.sequence,
                                     &is_new);
    if (index < 0) {
      abort_frame();
      return;
    }
    // New means first used in this frame, not first stored. Each slot has its own pattern_rows, so
    // a row that survived in the table must still be written into this job. An index enters
    // new_patterns once per frame, so the list cannot overflow.
    if (is_new) {
      job.pattern_rows[index] = pattern_row;
      job.new_patterns[job.new_pattern_count++] = uint32_t(index);
    }
    memo = {job.sequence, pattern_row, uint32_t(index)};
  }
  HdSpan& s = spans[n];
  s = HdSpan{};
  s.x = x;
  s.pattern = uint32_t(index);
  s.count = count;
  s.first_column = first_column;
  s.flip = flip;
  s.colour_base = colour_base;
  s.priority = priority;
  s.mask = mask & 0xFF;
  g.span_counts[list] = n + 1;
}

void hd_capture_pixel_flags(uint32_t x, uint32_t highlight, uint32_t high_priority) {
  if (!g.line_active) return;
  HdFrameJob& job = g.current_slot->job;
  if (x >= job.width) return;
  // A highlight pixel with priority at x = 13 goes to word 1 of the line as bit 5, setting bits 13
  // and 21. The bits are ORed in, so reports for one pixel add up.
  uint32_t& word = job.operators[size_t(g.current_line) * HD_OPERATOR_WORDS + x / 8];
  const uint32_t bit = x % 8;
  word |= highlight ? 1u << (8 + bit) : 1u << bit;
  if (high_priority) word |= 1u << (16 + bit);
}

void hd_capture_end_line() {
  CaptureSlot* s = g.current_slot;
  if (!s || g.held) return;
  HdFrameJob& job = s->job;
  if (!g.line_active) {
    if (!job.valid) g.published_slot.store(-1, std::memory_order_release);
    return;
  }
  const uint32_t total = g.span_counts[0] + g.span_counts[1] + g.span_counts[2];
  // span_count never exceeds HD_MAX_SPANS, so this form of the test cannot wrap.
  if (total > HD_MAX_SPANS - job.span_count) {
    abort_frame();
    return;
  }
  HdSpan* sprites = g.span_lists[2];
  // Puts the sprite spans in ascending x, while the plane lists keep the order of their reports.
  // Spans with equal x come out in no particular order.
  std::sort(sprites, sprites + g.span_counts[2],
            [](const HdSpan& a, const HdSpan& b) { return a.x < b.x; });
  uint32_t* w = job.line_records[g.current_line].words;
  for (uint32_t list = 0; list < 3; ++list) {
    const uint32_t n = g.span_counts[list];
    // List 0 fills words 10 and 11, list 1 words 12 and 13, list 2 words 14 and 15.
    w[HD_LINE_FIRST_A + 2 * list] = job.span_count;
    w[HD_LINE_COUNT_A + 2 * list] = n;
    std::memcpy(&job.spans[job.span_count], g.span_lists[list], n * sizeof(HdSpan));
    job.span_count += n;
  }
  // A line captured twice counts once; its record then points to the newer spans, and the earlier
  // ones stay in the job unreferenced.
  if (!s->line_done[g.current_line]) {
    s->line_done[g.current_line] = 1;
    ++job.lines_done;
  }
  g.line_active = false;
  publish_if_complete();
}

void hd_capture_palette_line(int line, const uint32_t* colours, uint32_t count) {
  CaptureSlot* s = g.current_slot;
  if (!s || !colours || count > HD_PALETTE_COLOURS) return;
  HdFrameJob& job = s->job;
  if (!job.valid || line < 0 || uint32_t(line) >= job.lines || !s->line_done[line]) return;
  uint32_t palette[HD_PALETTE_COLOURS];
  std::memcpy(palette, colours, count * sizeof(uint32_t));
  // Filling the tail before hashing makes a short palette match an equal one given in full, and
  // keeps uninitialised words out of the key and the comparison.
  std::fill(palette + count, palette + HD_PALETTE_COLOURS, 0xFF000000u);
  int32_t index;
  if (g.last_palette_sequence == job.sequence &&
      std::memcmp(g.last_palette, palette, sizeof palette) == 0) {
    index = int32_t(g.last_palette_index);  // most lines repeat the line before
  } else {
    bool is_new = false;
    index = hd_dedupe_find_or_insert(&g.palette_table, palette_key(palette), palette,
                                     job.sequence, &is_new);
    if (index < 0) {
      abort_frame();
      return;
    }
    // As with pattern rows, a palette known from an earlier frame must be copied into this slot's
    // own array on its first use in the frame.
    if (is_new) {
      std::memcpy(job.palettes[index], palette, sizeof palette);
      job.new_palettes[job.new_palette_count++] = uint32_t(index);
    }
    g.last_palette_sequence = job.sequence;
    g.last_palette_index = uint32_t(index);
    std::memcpy(g.last_palette, palette, sizeof palette);
  }
  job.line_records[line].words[HD_LINE_PALETTE] = uint32_t(index);
  // A second palette for the same line replaces the index above but is not counted again.
  if (!s->palette_done[line]) {
    s->palette_done[line] = 1;
    ++s->palettes_done;
  }
  // A palette is accepted only after its line is done, so the last missing palette is what
  // completes a frame.
  publish_if_complete();
}

bool hd_capture_line_active() { return g.line_active; }

// ---- Consumer side ---------------------------------------------------------

const HdFrameJob* hd_job_acquire() {
  if (!g.slots) return nullptr;
  for (;;) {
    const int32_t p = g.published_slot.load(std::memory_order_acquire);
    if (p < 0 || p > 2) return nullptr;
    CaptureSlot* s = &g.slots[p];
    auto state = slot_state(s);
    int32_t v = state.load(std::memory_order_acquire);
    // Reached when the index read above has gone stale and the producer has claimed that slot
    // again; the next round reads the index afresh.
    if (uint32_t(v) > kMaxReaders) continue;  // being filled
    if (!state.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) continue;
    // The slot may have been replaced between reading the index and adding the count, so the index
    // is checked again. From here the count keeps the producer from claiming the slot.
    if (g.published_slot.load(std::memory_order_acquire) == p && s->job.valid) return &s->job;
    v = state.load(std::memory_order_relaxed);
    // The check failed, so the count is given back before retrying; otherwise the slot would stay
    // occupied and start_frame could not use it again.
    while (v > 0 && !state.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
    }
  }
}

void hd_job_release(const HdFrameJob* job) {
  if (!job || !g.slots) return;
  for (int i = 0; i < 3; ++i) {
    // The job is matched by address, so a pointer from elsewhere changes nothing.
    if (&g.slots[i].job != job) continue;
    auto state = slot_state(&g.slots[i]);
    int32_t v = state.load(std::memory_order_relaxed);
    // Stops at 0, so a surplus release of a free slot has no effect. When the last reader leaves,
    // the count is 0 and start_frame can claim the slot, unless it is still the published one.
    while (v > 0 && uint32_t(v) <= kMaxReaders &&
           !state.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
    }
    return;
  }
}
