// Scene capture for the HD path.
//
// While a frame is being captured, the renderers report what every line is
// made of (backdrop and mode, the runs of pixels that plane A, plane B and
// the sprites contribute, the shadow/highlight operator pixels), and the
// Genesis side reports each line's ARGB palette. The capture collects the
// reports into an HdFrameJob, stores every distinct pattern row and palette
// once, and hands finished frames to the presentation thread through three
// slots with reader counts. Anything that does not fit drops the frame, and
// the presentation shows the native picture until a later frame completes.
//
// Producer calls run on the thread that runs the machine; hd_job_acquire and
// hd_job_release on the presentation thread.
#pragma once

#include <cstdint>

struct Vdp;

// Capacities of one frame job.
constexpr uint32_t HD_MAX_WIDTH = 512;
constexpr uint32_t HD_MAX_LINES = 480;
constexpr uint32_t HD_LIST_SPANS = 584;                               // per list and line
constexpr uint32_t HD_MAX_SPANS = HD_MAX_LINES * HD_LIST_SPANS;      // 280,320
constexpr uint32_t HD_OPERATOR_WORDS = 64;                           // per line
constexpr uint32_t HD_PATTERN_ENTRIES = 65536;
constexpr uint32_t HD_PALETTE_ENTRIES = 1024;
constexpr uint32_t HD_PALETTE_COLOURS = 256;

// One run of at most 8 pixels of one pattern row (four words). Lists 0 and 1
// (plane A/window, plane B) cover their line without gaps; sprite spans
// (list 2) carry a mask of the pixels they draw.
struct HdSpan {
  uint32_t x;        // first pixel on the line
  uint32_t pattern;  // index into HdFrameJob::pattern_rows
  uint32_t count : 8;         // pixels, 1..8
  uint32_t first_column : 8;  // column of the first pixel within the row, before flipping
  uint32_t flip : 1;          // horizontal flip
  uint32_t : 15;
  uint32_t colour_base : 8;   // palette x 16
  uint32_t priority : 1;
  uint32_t : 7;
  uint32_t mask : 8;          // bit k: pixel k is drawn (planes: 255)
  uint32_t : 8;
};
static_assert(sizeof(HdSpan) == 16, "spans are uploaded as four words");

// Words of an HdLineRecord.
enum HdLineWord : uint32_t {
  HD_LINE_WIDTH = 0,
  HD_LINE_MARGIN = 1,        // first pixel of the active area
  HD_LINE_ACTIVE_WIDTH = 2,
  HD_LINE_BACKDROP = 3,      // colour index inside the active area
  HD_LINE_OUTSIDE = 4,       // colour index outside it
  HD_LINE_SHADOW_HIGHLIGHT = 5,
  HD_LINE_PARAM_FLAG = 6,    // 6-8: hd_capture_line_params, not used by the composition
  HD_LINE_PARAM_SCROLL = 7,
  HD_LINE_PARAM_MASK = 8,
  HD_LINE_PALETTE = 9,       // index into HdFrameJob::palettes
  HD_LINE_FIRST_A = 10,      // first span and count of each list
  HD_LINE_COUNT_A = 11,
  HD_LINE_FIRST_B = 12,
  HD_LINE_COUNT_B = 13,
  HD_LINE_FIRST_SPRITE = 14,
  HD_LINE_COUNT_SPRITE = 15,
  HD_LINE_OPERATORS = 16,    // first word in HdFrameJob::operators
  HD_LINE_DISPLAY = 17,
};

// What one line is made of; read by the GPU as five groups of four words.
struct HdLineRecord {
  uint32_t words[20];
};

// One captured frame. Arrays have fixed capacity; the counts say how much is used.
struct HdFrameJob {
  uint64_t sequence;  // frame number, from 1
  uint32_t width;     // 1..512
  uint32_t lines;     // 1..480
  uint32_t span_count;
  uint32_t new_pattern_count;
  uint32_t new_palette_count;
  uint32_t valid;
  uint32_t lines_done;
  HdLineRecord line_records[HD_MAX_LINES];
  HdSpan spans[HD_MAX_SPANS];
  // Per line 64 words, 8 pixels a word: bit x%8 shadow operator, bit 8 + x%8
  // highlight operator, bit 16 + x%8 the operator's sprite has priority.
  uint32_t operators[HD_MAX_LINES * HD_OPERATOR_WORDS];
  // Pattern rows as big-endian words: pixel c is bits 31-4c .. 28-4c.
  uint32_t pattern_rows[HD_PATTERN_ENTRIES];
  uint32_t new_patterns[HD_PATTERN_ENTRIES];  // entries written in this frame
  uint32_t palettes[HD_PALETTE_ENTRIES][HD_PALETTE_COLOURS];
  uint32_t new_palettes[HD_PALETTE_ENTRIES];  // entries written in this frame
};

// ---- Producer side ---------------------------------------------------------

// Turns the capture on (allocating its storage on first use; a failed
// allocation leaves it off) or off. A change withdraws the published job and
// the frame being filled.
void hd_capture_enable(int on);
// The same withdrawal without changing whether capture is on.
void hd_capture_reset();
// Drops the frame being filled and withdraws the published job.
void hd_capture_abort();
// While held (on != 0), lines rendered from any VDP record are not captured
// and leave the frame being filled and the published job alone: for
// renderings of a copy of the VDP state outside the machine's own lines.
void hd_capture_hold(int on);
void hd_capture_begin_line(const Vdp* vdp, int line, uint32_t width, uint32_t margin,
                           uint32_t active_width, uint8_t backdrop, uint8_t outside_index,
                           uint8_t display_on, uint8_t shadow_highlight);
void hd_capture_line_params(uint32_t flag, uint32_t scroll, uint32_t mask);
// list 0 plane A/window, 1 plane B, 2 sprites.
void hd_capture_add_span(uint32_t list, uint32_t x, uint32_t count, uint32_t pattern_row,
                         uint32_t first_column, uint32_t flip, uint32_t colour_base,
                         uint32_t priority, uint32_t mask);
// A shadow (highlight 0) or highlight (1) operator sprite pixel at x.
void hd_capture_pixel_flags(uint32_t x, uint32_t highlight, uint32_t high_priority);
void hd_capture_end_line();
// The line's ARGB palette (count colours, the rest opaque black), after the
// line was rendered.
void hd_capture_palette_line(int line, const uint32_t* colours, uint32_t count);

// True between a begin_line that the capture accepted and its end_line.
// The renderers test it before reporting spans, so a line that is not
// captured costs nothing.
bool hd_capture_line_active();

// ---- Consumer side ---------------------------------------------------------

// A reference to the latest published job, or null. Give it back with
// hd_job_release; the job stays unchanged while it is held.
const HdFrameJob* hd_job_acquire();
void hd_job_release(const HdFrameJob* job);

// ---- Deduplication tables --------------------------------------------------

// Process-wide table of u32 vectors (n words each) keyed by a 64-bit key,
// with entries reused round-robin once no longer used by the current frame.
struct DedupeEntry {
  uint64_t key;
  uint64_t last_used;  // sequence of the last frame that used the entry
  uint32_t used;
};

struct DedupeTable {
  DedupeEntry* entries;  // entry_count records
  uint32_t* slots;       // slot_count hash slots: 0 empty, 0xFFFFFFFF deleted, else entry + 1
  uint32_t* data;        // entry_count x n words
  uint32_t entry_count;
  uint32_t slot_count;   // a power of two
  uint32_t n;
  uint32_t cursor;       // next entry to consider for replacement
  uint32_t deleted;      // deleted slots
};

// Finds the entry holding (key, data) or stores it, for the frame `sequence`.
// Returns the entry index, or -1 when the table cannot take it; *is_new
// tells whether the entry was not yet used in this frame.
int32_t hd_dedupe_find_or_insert(DedupeTable* table, uint64_t key, const uint32_t* data,
                                 uint64_t sequence, bool* is_new);
// Rebuilds the hash slots when a quarter or more of them are deleted.
void hd_dedupe_rehash(DedupeTable* table);
