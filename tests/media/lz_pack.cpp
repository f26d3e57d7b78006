#include "tests/media/lz_pack.h"

#include <algorithm>

namespace {

// How a run ends after its literals and its 256-byte copies.
enum class Tail { None, Literal, TwoLiterals, ShortCopy, LongCopy, LongCountCopy };

struct Cost {
  long data = 0;   // data bytes
  long flags = 0;  // flag bits
};

Cost tail_cost(Tail t) {
  switch (t) {
    case Tail::None: return {0, 0};
    case Tail::Literal: return {1, 1};
    case Tail::TwoLiterals: return {2, 2};
    case Tail::ShortCopy: return {1, 4};      // 0 0 x y, distance byte
    case Tail::LongCopy: return {2, 2};       // 0 1, lo, hi with the count in hi
    case Tail::LongCountCopy: return {3, 2};  // 0 1, lo, hi, count byte
  }
  return {};
}

// The tails that can copy r (0..255) bytes.
std::vector<Tail> tails_for(size_t r) {
  if (r == 0) return {Tail::None};
  if (r == 1) return {Tail::Literal};
  if (r == 2) return {Tail::TwoLiterals, Tail::ShortCopy};
  if (r <= 5) return {Tail::ShortCopy, Tail::LongCopy, Tail::LongCountCopy};
  if (r <= 9) return {Tail::LongCopy, Tail::LongCountCopy};
  return {Tail::LongCountCopy};
}

// A maximal run of one byte value. Its first byte is always a literal (the
// byte before it differs); then `literals - 1` more literals, 256-byte copies
// from distance -1 and the tail.
struct Run {
  size_t start = 0;
  size_t length = 0;
  size_t literals = 1;
  Tail tail = Tail::None;
};

Cost run_cost(size_t length, size_t literals, Tail tail) {
  const size_t copied = length - literals;
  const long full = long(copied / 256);
  const Cost t = tail_cost(tail);
  return {long(literals) + 3 * full + t.data, long(literals) + 2 * full + t.flags};
}

long stream_size(Cost c) {
  // A flag word starts the stream and another is read after every 16th flag.
  return c.data + 2 * (1 + c.flags / 16);
}

// The cheapest tail for a run with the given literals.
Tail best_tail(size_t length, size_t literals) {
  Tail best = Tail::None;
  long best_cost = -1;
  for (Tail t : tails_for((length - literals) % 256)) {
    const Cost c = tail_cost(t);
    const long cost = c.data * 8 + c.flags;  // eight flags cost one byte
    if (best_cost < 0 || cost < best_cost) best = t, best_cost = cost;
  }
  return best;
}

class StreamWriter {
 public:
  StreamWriter() : out_(2, 0) {}

  void flag(int bit) {
    if (bit) out_[word_ + (taken_ >> 3)] |= uint8_t(1u << (taken_ & 7));
    if (++taken_ == 16) {
      // The next flag word is read at once, before this command's data bytes.
      word_ = out_.size();
      out_.push_back(0);
      out_.push_back(0);
      taken_ = 0;
    }
  }
  void byte(uint8_t b) { out_.push_back(b); }
  size_t size() const { return out_.size(); }

  // Flags after the end command are never taken: set them, so that the last
  // word reads like the filler.
  std::vector<uint8_t> finish() {
    for (int i = taken_; i < 16; ++i) out_[word_ + (i >> 3)] |= uint8_t(1u << (i & 7));
    return out_;
  }

 private:
  std::vector<uint8_t> out_;
  size_t word_ = 0;
  int taken_ = 0;
};

void write_literal(StreamWriter* w, uint8_t b) {
  w->flag(1);
  w->byte(b);
}

// A copy of `count` bytes from distance -1 in the given form; the offset of a
// count byte goes to counts.
void write_copy(StreamWriter* w, size_t count, Tail form, std::vector<long>* counts) {
  if (form == Tail::ShortCopy) {
    const size_t n = count - 2;  // 2x + y
    w->flag(0);
    w->flag(0);
    w->flag(int(n >> 1));
    w->flag(int(n & 1));
    w->byte(0xFF);  // distance 0xFF - 256 = -1
    return;
  }
  w->flag(0);
  w->flag(1);
  w->byte(0xFF);  // distance bits 0-7; bits 8-12 from hi's top five bits
  if (form == Tail::LongCopy) {
    w->byte(uint8_t(0xF8 | (count - 2)));
  } else {
    w->byte(0xF8);
    counts->push_back(long(w->size()));
    w->byte(uint8_t(count - 1));
  }
}

LzStream serialise(const std::vector<uint8_t>& data, const std::vector<Run>& runs) {
  StreamWriter w;
  LzStream s;
  s.literal.assign(data.size(), -1);
  for (const Run& run : runs) {
    const uint8_t value = data[run.start];
    const size_t copied = run.length - run.literals;
    const bool tail_literals = run.tail == Tail::Literal || run.tail == Tail::TwoLiterals;
    for (size_t i = 0; i < run.literals; ++i) {
      write_literal(&w, value);
      s.literal[run.start + i] = long(w.size()) - 1;
    }
    for (size_t i = 0; i < copied / 256; ++i) write_copy(&w, 256, Tail::LongCountCopy, &s.counts);
    const size_t r = copied % 256;
    if (tail_literals) {
      for (size_t i = 0; i < r; ++i) {
        write_literal(&w, value);
        s.literal[run.start + run.length - r + i] = long(w.size()) - 1;
      }
    } else if (r) {
      write_copy(&w, r, run.tail, &s.counts);
    }
  }
  // End: 0 1, lo, hi with no count bits, count byte 0.
  w.flag(0);
  w.flag(1);
  w.byte(0xFF);
  w.byte(0xF8);
  w.byte(0x00);
  s.bytes = w.finish();
  return s;
}

std::vector<Run> split_runs(const std::vector<uint8_t>& data) {
  std::vector<Run> runs;
  for (size_t i = 0; i < data.size();) {
    size_t j = i + 1;
    while (j < data.size() && data[j] == data[i]) ++j;
    Run r;
    r.start = i;
    r.length = j - i;
    r.tail = best_tail(r.length, 1);
    runs.push_back(r);
    i = j;
  }
  return runs;
}

Cost total_cost(const std::vector<Run>& runs) {
  Cost c{3, 2};  // the end command
  for (const Run& r : runs) {
    const Cost rc = run_cost(r.length, r.literals, r.tail);
    c.data += rc.data;
    c.flags += rc.flags;
  }
  return c;
}

// Makes up a stream a few bytes short by encoding one more run (not `fixed`)
// a little differently: a few more literals, or another form of its last copy.
bool retune_another(std::vector<Run>* runs, const Run* fixed, size_t size) {
  const Cost all = total_cost(*runs);
  for (Run& u : *runs) {
    if (&u == fixed) continue;
    const Cost own = run_cost(u.length, u.literals, u.tail);
    const Cost others{all.data - own.data, all.flags - own.flags};
    for (size_t literals = u.literals; literals <= std::min(u.length, u.literals + 8); ++literals) {
      for (Tail tail : tails_for((u.length - literals) % 256)) {
        const Cost c = run_cost(u.length, literals, tail);
        if (stream_size({others.data + c.data, others.flags + c.flags}) != long(size)) continue;
        u.literals = literals;
        u.tail = tail;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

LzStream lz_pack(const std::vector<uint8_t>& data) { return serialise(data, split_runs(data)); }

bool lz_pack_exact(const std::vector<uint8_t>& data, size_t size, LzStream* stream, std::string* error) {
  std::vector<Run> runs = split_runs(data);
  const Cost base = total_cost(runs);
  if (stream_size(base) > long(size)) {
    if (error) *error = "the data packs to " + std::to_string(stream_size(base)) + " bytes at least";
    return false;
  }
  if (runs.empty()) {
    if (stream_size(base) == long(size)) return *stream = serialise(data, runs), true;
    if (error) *error = "an empty stream is " + std::to_string(stream_size(base)) + " bytes long";
    return false;
  }
  // Spend literals on the longest runs, one after the other, until the stream
  // has the length asked for.
  std::vector<Run*> order;
  for (Run& r : runs) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const Run* a, const Run* b) { return a->length > b->length; });
  for (Run* t : order) {
    const Cost all = total_cost(runs);
    const Cost own = run_cost(t->length, t->literals, t->tail);
    const Cost others{all.data - own.data, all.flags - own.flags};
    for (size_t literals = 1; literals <= t->length; ++literals) {
      for (Tail tail : tails_for((t->length - literals) % 256)) {
        const Cost c = run_cost(t->length, literals, tail);
        const long got = stream_size({others.data + c.data, others.flags + c.flags});
        if (got > long(size) || got + 8 < long(size)) continue;
        t->literals = literals;
        t->tail = tail;
        if (got == long(size) || retune_another(&runs, t, size)) {
          *stream = serialise(data, runs);
          return true;
        }
      }
    }
    t->literals = t->length;
    t->tail = Tail::None;
  }
  if (error) *error = "no stream of " + std::to_string(size) + " bytes for " + std::to_string(data.size()) + " bytes";
  return false;
}
