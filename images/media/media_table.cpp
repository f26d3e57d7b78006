// Parser of the image table and of the values overlay.
#include "images/media/media_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "images/media/media_text.h"

namespace media {

namespace {

// Turns the text of an image table into a Table and lays a values overlay over one already parsed.
// Lines are split into fields; an unindented line opens a block, and the indented ones after it go
// to the parser for that kind of block, which fills the block added last. Checks across blocks
// wait until the last line is read, so a block may name a file or piece set declared further down.
// The overlay runs its lines through the same directive parsers into scratch blocks, then copies
// the result over a value the table already states. Errors travel as text: Fields keeps the first
// message of a line and the line loop stops on it.
bool read_text(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return !in.bad();
}

// Takes a plain char so that std::all_of can use it directly as the predicate for whole strings.
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts ASCII letters, digits and underscore, with no digit in front; an empty string is
// refused. Stream, image, Z80 source, step function and user constant names pass through here.
bool valid_identifier(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  return true;
}

// Reads the fields of one directive or header line; every error names the
// line. Typed accessors fail with a message naming the field.
class Fields {
 public:
  // The field vector is held by reference and must outlive this object. each_line reuses one
  // vector for all lines, so a Fields is good for the current line and no longer; the place text
  // is copied.
  Fields(const std::vector<std::string>& f, const std::string& where) : f_(f), where_(where) {}

  size_t size() const { return f_.size(); }
  // No range check here: callers compare size() first or use a typed accessor, which reports a
  // missing field.
  const std::string& at(size_t i) const { return f_[i]; }
  // Returns false so that callers can write "return f.fail(...)". The first message wins: when
  // "expect word zz 12" fails in address(), the usage text its caller passes next is dropped and
  // the line reports "not a number for address: zz".
  bool fail(const std::string& message) {
    if (error_.empty()) error_ = where_ + ": " + message;
    return false;
  }
  const std::string& error() const { return error_; }

  // Checks presence, syntax and range in that order. A value above max has already been written to
  // *out when this fails, so callers must not use the output after false.
  bool number(size_t i, const char* what, uint64_t* out, uint64_t max = UINT64_MAX) {
    if (i >= f_.size()) return fail(std::string("missing ") + what);
    if (!parse_number(f_[i], out)) return fail(std::string("not a number for ") + what + ": " + f_[i]);
    if (*out > max) return fail(std::string(what) + " out of range: " + f_[i]);
    return true;
  }
  // The default limit is the largest 32-bit value, so the narrowing below loses nothing. Unlike
  // number(), this leaves *out untouched on failure.
  bool u32(size_t i, const char* what, uint32_t* out, uint64_t max = 0xFFFFFFFFull) {
    uint64_t v = 0;
    if (!number(i, what, &v, max)) return false;
    *out = uint32_t(v);
    return true;
  }
  // Highest address of the 24-bit space. Exclusive range ends need one more value, so they go
  // through u32 with a limit of 0x1000000 instead.
  bool address(size_t i, uint32_t* out) { return u32(i, "address", out, 0xFFFFFF); }
  // <from> <to> at field i, the last fields of the line (to exclusive, at
  // most `limit`).
  bool range(size_t i, uint32_t limit, Range* r) {
    // The start is inclusive and the end exclusive: "0xFF0000 0x1000000" covers the last 64 KiB of
    // the address space. end(i + 2) refuses trailing fields, so a directive with anything after
    // its range can't use this helper.
    if (!address(i, &r->from) || !u32(i + 1, "range end", &r->to, limit) || !end(i + 2)) return false;
    return r->to > r->from || fail("empty range");
  }
  bool keyword(size_t i, const char* word) {
    if (i >= f_.size() || f_[i] != word) return fail(std::string("expected '") + word + "'");
    return true;
  }
  template <typename T>
  bool hex_values(size_t from, size_t to, const char* what, std::vector<T>* out) {
    // Appends to *out without clearing it, so the emptiness test after the loop relies on callers
    // passing an empty vector. With from at or past to the loop does nothing and the line fails
    // with "no words given" or "no bytes given".
    for (size_t i = from; i < to; ++i) {
      uint64_t v = 0;
      // The outer cast to T matters: ~ works on a promoted int and gives -1, which would compare
      // as the largest 64-bit number and let any value through. Cast back, the limit is 0xFF for
      // bytes and 0xFFFF for words.
      if (!hex_value(f_[i], &v) || v > T(~T(0))) return fail(std::string("not a hexadecimal ") + what + ": " + f_[i]);
      out->push_back(T(v));
    }
    if (out->empty()) return fail(std::string("no ") + what + "s given");
    return true;
  }
  bool hex_words(size_t from, size_t to, std::vector<uint16_t>* out) { return hex_values(from, to, "word", out); }
  bool hex_bytes(size_t from, size_t to, std::vector<uint8_t>* out) { return hex_values(from, to, "byte", out); }
  // Refuses fields from index n on, but says nothing when there are fewer; the accessors for the
  // earlier fields report those.
  bool end(size_t n) {
    if (f_.size() > n) return fail("unexpected field: " + f_[n]);
    return true;
  }

  // A hexadecimal value with or without "0x".
  static bool hex_value(const std::string& s, uint64_t* out) {
    // The prefix is dropped only when something follows it, so a bare "0x" stays as it is and
    // fails at the 'x'.
    std::string t = s;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    // Sixteen digits are exactly 64 bits, so the loop below can't overflow.
    if (t.empty() || t.size() > 16) return false;
    uint64_t v = 0;
    for (char c : t) {
      if (!hex_digit(c)) return false;
      // Comparing with '9' is enough to tell digits from letters because hex_digit has already
      // passed the character. OR with 0x20 folds upper case to lower: "1F" gives 1, then 1 * 16 +
      // 15 = 31.
      v = v * 16 + uint64_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    *out = v;
    return true;
  }

 private:
  const std::vector<std::string>& f_;
  std::string where_;
  std::string error_;
};

// "firmware" and "disc" must be the whole text, so "firmware:x" is refused. The other kinds need a
// non-empty name after the first colon. Whether that name is declared is left to undeclared_source
// and the table checks.
bool parse_source(const std::string& text, SourceRef* out) {
  const size_t colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (text == "firmware") {
    out->kind = SourceKind::Firmware;
  } else if (text == "disc") {
    out->kind = SourceKind::Disc;
  } else if (kind == "stream" && !rest.empty()) {
    out->kind = SourceKind::Stream;
    out->name = rest;
  } else if (kind == "file" && !rest.empty()) {
    out->kind = SourceKind::File;
    out->name = rest;
  } else if (kind == "image" && !rest.empty()) {
    out->kind = SourceKind::Image;
    out->name = rest;
  } else if (kind == "z80source" && !rest.empty()) {
    out->kind = SourceKind::Z80Source;
    out->name = rest;
  } else if (kind == "piece") {
    // Splits at the last colon, so the name itself may contain colons: "piece:A:B:3" is piece 3 of
    // "A:B". An empty name is refused, and the index counts from 0 because undeclared_source tests
    // it with piece < count.
    const size_t c2 = rest.rfind(':');
    uint64_t k = 0;
    if (c2 == std::string::npos || c2 == 0 || !parse_number(rest.substr(c2 + 1), &k) || k > 255) return false;
    out->kind = SourceKind::Piece;
    out->name = rest.substr(0, c2);
    out->piece = int(k);
  } else {
    return false;
  }
  return true;
}

// `records`/`records-in` fields after the keyword: [ranges...] n [illegal n].
bool parse_counts(Fields& f, size_t first, bool ranges, CountDirective* out) {
  // Works from the end of the line. For "records-in 0x100 0x200 0x300 0x400 25 illegal 2", n drops
  // from 8 to 6 once the illegal count is taken, five numbers remain, fields 1 to 4 make two
  // ranges and field 5 is the count.
  size_t n = f.size();
  if (n >= 2 && f.at(n - 2) == "illegal") {
    out->has_illegal = true;
    if (!f.number(n - 1, "illegal count", &out->illegal)) return false;
    n -= 2;
  }
  if (n <= first) return f.fail("missing record count");
  const size_t numbers = n - first;
  if (!ranges) {
    if (numbers != 1) return f.fail("records takes one count");
  } else if (numbers < 3 || numbers % 2 == 0) {
    // Pairs plus one count always make an odd number of fields, at least three; an even number
    // means half a range or a missing count.
    return f.fail("records-in takes ranges <from> <to> and a count");
  }
  // Stops before the last number, which is the count. For plain "records 25", first is 1 and n is
  // 2, so the body never runs and the range list stays empty; same_ranges later relies on that to
  // match it.
  for (size_t i = first; i + 1 < n; i += 2) {
    Range r;
    if (!f.address(i, &r.from) || !f.u32(i + 1, "range end", &r.to, 0x1000000)) return false;
    if (r.to <= r.from) return f.fail("empty range");
    out->ranges.push_back(r);
  }
  return f.number(n - 1, "record count", &out->count);
}

bool parse_record(Fields& f, size_t first, bool writes, RecordDirective* out) {
  // Zero can stand for "not found" because field 0 is the directive's own name and the search
  // starts at first, which is 1 or 2.
  size_t cyc = 0;
  for (size_t i = first; i < f.size(); ++i)
    if (f.at(i) == "cycles") cyc = i;
  if (cyc == 0) return f.fail("missing 'cycles'");
  uint32_t cycles = 0;
  if (!f.address(first, &out->address) || !f.hex_words(first + 1, cyc, &out->words) ||
      !f.u32(cyc + 1, "cycles", &cycles, 0xFFFF) || !f.end(cyc + 2))
    return false;
  // The words lie between the address and the keyword: "record 0x1000 4E71 cycles 4" has one word
  // in field 2, the keyword in field 3 and the number in field 4. At least one word is required,
  // through hex_words.
  if (out->words.size() > 11) return f.fail("a record has at most 11 words");
  out->cycles = int(cycles);
  // True for "record", false for "expect record". Both end up in the same list of the image, and
  // check_table and overlay_image tell them apart by this flag.
  out->writes = writes;
  return true;
}

// Shared by image blocks and Z80 sources. Field 1 is the kind and the values start at field 2.
// Each kind sets the address, also those that state a range, because the bounds check and the
// overlay's matching both read it.
bool parse_expect(Fields& f, ExpectDirective* e) {
  if (f.size() < 2) return f.fail("expect needs a kind");
  const std::string& k = f.at(1);
  if (k == "bytes") {
    e->kind = ExpectKind::Bytes;
    return f.address(2, &e->address) && f.hex_bytes(3, f.size(), &e->bytes);
  }
  if (k == "words") {
    // Stored as plain bytes, high byte first as the 68000 keeps them: "words 0x100 4EB9" becomes
    // 4E B9. A values line may therefore replace a "words" check with "bytes" at the same address,
    // since both have the same kind.
    e->kind = ExpectKind::Bytes;
    std::vector<uint16_t> words;
    if (!f.address(2, &e->address) || !f.hex_words(3, f.size(), &words)) return false;
    for (uint16_t w : words) {
      e->bytes.push_back(uint8_t(w >> 8));
      e->bytes.push_back(uint8_t(w));
    }
    return true;
  }
  if (k == "text") {
    e->kind = ExpectKind::Text;
    // split_fields has already removed the quotes and kept inner blanks, so a text is one field
    // whatever it contains. No terminator is added to the stated bytes.
    if (!f.address(2, &e->address) || f.size() != 4) return f.fail("expect text <address> \"<text>\"");
    e->bytes.assign(f.at(3).begin(), f.at(3).end());
    if (e->bytes.empty()) return f.fail("empty text");
    return true;
  }
  if (k == "word" || k == "long") {
    e->kind = k == "word" ? ExpectKind::Word : ExpectKind::Long;
    uint64_t v = 0;
    if (!f.address(2, &e->address) || f.size() != 4) return f.fail("expect " + k + " <address> <hex>");
    if (!Fields::hex_value(f.at(3), &v) || v > (k == "word" ? 0xFFFFull : 0xFFFFFFFFull))
      return f.fail("not a hexadecimal " + k + ": " + f.at(3));
    const int n = k == "word" ? 2 : 4;
    // High byte first: for the word 1234, i = 1 gives 12 and i = 0 gives 34. A long runs i from 3
    // down to 0.
    for (int i = n - 1; i >= 0; --i) e->bytes.push_back(uint8_t(v >> (8 * i)));
    return true;
  }
  if (k == "zero") {
    e->kind = ExpectKind::Zero;
    if (!f.range(2, 0x1000000, &e->range)) return false;
    // The range start doubles as the address, so the checks that look at address and length treat
    // this kind like the others.
    e->address = e->range.from;
    return true;
  }
  if (k == "same") {
    e->kind = ExpectKind::Same;
    if (f.size() != 5) return f.fail("expect same <address> <image>:<address> <length>");
    const std::string& other = f.at(3);
    const size_t colon = other.find(':');
    uint64_t a = 0;
    // The address after the colon goes through parse_number, so hexadecimal needs its "0x" here,
    // unlike the stated bytes and words. The image name is looked up in check_table, once the
    // whole table is known.
    if (colon == std::string::npos || !parse_number(other.substr(colon + 1), &a) || a > 0xFFFFFF)
      return f.fail("expect same needs <image>:<address>");
    e->other_image = other.substr(0, colon);
    e->other_address = uint32_t(a);
    if (!f.address(2, &e->address) || !f.u32(4, "length", &e->length, 0x1000000)) return false;
    if (e->length == 0) return f.fail("empty length");
    return true;
  }
  if (k == "sum16") {
    e->kind = ExpectKind::Sum16;
    if (!f.address(2, &e->address) || !f.address(3, &e->range.from) ||
        !f.u32(4, "range end", &e->range.to, 0x1000000) || !f.end(5))
      return false;
    // The area must start on an even address and hold an even number of bytes, so that it divides
    // into whole aligned 16-bit words.
    if (e->range.to <= e->range.from || ((e->range.to - e->range.from) & 1) || (e->range.from & 1))
      return f.fail("sum16 needs an even, non-empty range");
    return true;
  }
  if (k == "sha256") {
    e->kind = ExpectKind::Sha256;
    // end(5) catches extra fields; the size test that follows catches a missing last one and
    // answers with the usage text.
    if (!f.address(2, &e->range.from) || !f.u32(3, "range end", &e->range.to, 0x1000000) || !f.end(5)) return false;
    if (f.size() != 5) return f.fail("expect sha256 <from> <to> user:<name>|<64 hex>");
    if (e->range.to <= e->range.from) return f.fail("empty range");
    e->address = e->range.from;
    const std::string& v = f.at(4);
    // With "user:" there is no digest in the table, just the name of a constant, which must be
    // usable as a C identifier. The sha256 field is left as it was.
    if (v.rfind("user:", 0) == 0) {
      e->user_constant = v.substr(5);
      if (!valid_identifier(e->user_constant)) return f.fail("not a C identifier: " + e->user_constant);
      return true;
    }
    if (v.size() != 64 || !std::all_of(v.begin(), v.end(), hex_digit)) return f.fail("not 64 hexadecimal digits");
    for (int i = 0; i < 32; ++i) {
      uint64_t b = 0;
      // The return value can be ignored: all 64 characters were found to be hexadecimal digits
      // just above, so each pair converts.
      Fields::hex_value(v.substr(2 * size_t(i), 2), &b);
      e->sha256[i] = uint8_t(b);
    }
    return true;
  }
  if (k == "stride") {
    e->kind = ExpectKind::Stride;
    // Zero is refused for both numbers after the parsing. check_table subtracts one from the count
    // to find the extent, which would wrap for a count of 0.
    return f.address(2, &e->address) && f.u32(3, "step", &e->step, 0xFFFFFF) &&
           f.u32(4, "count", &e->count, 0xFFFFFF) && f.hex_bytes(5, f.size(), &e->bytes) &&
           (e->step > 0 && e->count > 0 ? true : f.fail("step and count must not be 0"));
  }
  return f.fail("unknown expect kind: " + k);
}

bool parse_from(Fields& f, int line, FromDirective* from) {
  from->line = line;
  if (f.size() < 2 || !parse_source(f.at(1), &from->source)) return f.fail("unknown source");
  for (size_t i = 2; i < f.size(); i += 2) {
    const std::string& key = f.at(i);
    // "all" takes no value while the loop steps by two, so the index goes back one first. In "from
    // disc all at 0x100", i is 2 at "all", becomes 1, and the step lands on 3, the "at".
    if (key == "all") {
      from->all = true;
      --i;
      continue;
    }
    if (key == "offset") {
      if (!f.number(i + 1, "offset", &from->offset)) return false;
    } else if (key == "length") {
      from->has_length = true;
      if (!f.number(i + 1, "length", &from->length)) return false;
    } else if (key == "at") {
      // A separate flag, because address 0 is a valid place and can't mean that no "at" was given.
      from->has_at = true;
      if (!f.address(i + 1, &from->at)) return false;
    } else {
      return f.fail("unknown field of from: " + key);
    }
  }
  return true;
}

// Parses one indented directive of an image block into the block.
bool parse_image_directive(Fields& f, ImageBlock* img, int line) {
  // Field 0 always exists, as each_line skips lines without fields. overlay_image calls this too,
  // with a scratch block, so a directive here should write nothing but the block it is given.
  const std::string& d = f.at(0);
  if (d == "from") {
    FromDirective from;
    if (!parse_from(f, line, &from)) return false;
    img->froms.push_back(from);
    return true;
  }
  if (d == "fill") {
    uint32_t v = 0;
    if (!f.u32(1, "fill byte", &v, 0xFF) || !f.end(2)) return false;
    img->fill = uint8_t(v);
    return true;
  }
  if (d == "captured") {
    Range r;
    if (!f.range(1, 0x1000000, &r)) return false;
    img->captured.push_back(r);
    return true;
  }
  if (d == "patch") {
    PatchDirective p;
    p.line = line;
    if (!f.address(1, &p.address) || !f.hex_words(2, f.size(), &p.words)) return false;
    img->patches.push_back(p);
    return true;
  }
  if (d == "jmp") {
    RecordDirective r;
    r.line = line;
    uint32_t target = 0;
    if (!f.address(1, &r.address) || !f.address(2, &target) || !f.end(3)) return false;
    // 4EF9 is the 68000's JMP to an absolute long address, followed by the target's high and low
    // word: target 0x012345 gives 4EF9 0001 2345. The 12 cycles are that instruction's timing.
    r.words = {0x4EF9, uint16_t(target >> 16), uint16_t(target)};
    r.cycles = 12;
    img->records.push_back(r);
    return true;
  }
  if (d == "record") {
    RecordDirective r;
    r.line = line;
    if (!parse_record(f, 1, true, &r)) return false;
    img->records.push_back(r);
    return true;
  }
  if (d == "at") {
    if (f.size() < 2) return f.fail("at needs addresses");
    for (size_t i = 1; i < f.size(); ++i) {
      const std::string& t = f.at(i);
      const size_t dash = t.find('-');
      if (dash == std::string::npos) {
        uint32_t a = 0;
        if (!f.address(i, &a)) return false;
        img->at_addresses.push_back(a);
        continue;
      }
      uint64_t lo = 0, hi = 0;
      if (!parse_number(t.substr(0, dash), &lo) || !parse_number(t.substr(dash + 1), &hi) || hi > 0x1000000 || lo >= hi)
        return f.fail("not an address range: " + t);
      // An odd start is rounded up and the end is exclusive: "0x1001-0x1006" gives 0x1002 and
      // 0x1004. A single address isn't rounded; an odd one is refused later by check_table.
      for (uint64_t a = lo + (lo & 1); a < hi; a += 2) img->at_addresses.push_back(uint32_t(a));
    }
    return true;
  }
  if (d == "crc32") {
    uint64_t v = 0;
    if (f.size() != 2 || !Fields::hex_value(f.at(1), &v) || v > 0xFFFFFFFFull) return f.fail("crc32 <hex>");
    img->has_crc32 = true;
    img->crc32 = uint32_t(v);
    img->crc32_line = line;
    return true;
  }
  if (d == "digest") {
    if (!f.end(1)) return false;
    // The expected digits come from the image's own name, after its last underscore. Renaming such
    // an image therefore changes what is checked, and a name without ten digits there is refused.
    const size_t us = img->name.rfind('_');
    const std::string digits = us == std::string::npos ? "" : img->name.substr(us + 1);
    if (digits.size() != 10 || !std::all_of(digits.begin(), digits.end(), hex_digit))
      return f.fail("digest: the name does not end in ten hexadecimal digits");
    img->digest = true;
    img->digest_digits = digits;
    img->digest_line = line;
    return true;
  }
  if (d == "records" || d == "records-in") {
    CountDirective c;
    c.line = line;
    if (!parse_counts(f, 1, d == "records-in", &c)) return false;
    img->counts.push_back(c);
    return true;
  }
  if (d == "records-lengths") {
    if (f.size() != 6) return f.fail("records-lengths <n1> <n2> <n3> <n4> <n5>");
    img->length_counts.assign(5, 0);
    for (size_t i = 0; i < 5; ++i)
      if (!f.number(i + 1, "record count", &img->length_counts[i])) return false;
    img->lengths_line = line;
    return true;
  }
  if (d == "expect") {
    // This form is stored with the records rather than the expects, starting one field later
    // because of the extra keyword. overlay_image has to look in both lists for the same reason.
    if (f.size() >= 2 && f.at(1) == "record") {
      RecordDirective r;
      r.line = line;
      if (!parse_record(f, 2, false, &r)) return false;
      img->records.push_back(r);
      return true;
    }
    ExpectDirective e;
    e.line = line;
    if (!parse_expect(f, &e)) return false;
    img->expects.push_back(e);
    return true;
  }
  return f.fail("unknown directive: " + d);
}

// ---- Z80 blocks -----------------------------------------------------------------

// A field of hexadecimal digit pairs ("E3", "3E11") as bytes.
bool hex_string(const std::string& text, std::vector<uint8_t>* out) {
  std::string t = text;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  // An odd number of digits is refused since the text is cut into pairs: "3E11" gives 3E and 11.
  // With the digits checked here, std::stoul below can't throw.
  if (t.empty() || t.size() % 2 || !std::all_of(t.begin(), t.end(), hex_digit)) return false;
  out->clear();
  for (size_t i = 0; i < t.size(); i += 2) out->push_back(uint8_t(std::stoul(t.substr(i, 2), nullptr, 16)));
  return true;
}

// Requires exactly n numbers after the directive's name. Setting stated is what lets
// overlay_z80_step see which of the counts a line carried.
bool parse_numbers(Fields& f, size_t n, const char* usage, StatedCounts* out, int line) {
  if (f.size() != n + 1) return f.fail(usage);
  out->stated = true;
  out->line = line;
  out->values.assign(n, 0);
  for (size_t i = 0; i < n; ++i)
    if (!f.number(i + 1, "count", &out->values[i])) return false;
  return true;
}

bool parse_z80_source_directive(Fields& f, Z80SourceBlock* src, int line) {
  const std::string& d = f.at(0);
  if (d == "from") {
    FromDirective from;
    if (!parse_from(f, line, &from)) return false;
    // Other Z80 sources are allowed, but check_z80 demands that they be declared earlier.
    if (from.source.kind == SourceKind::Image) return f.fail("a Z80 source takes no 68000 image");
    src->froms.push_back(from);
    return true;
  }
  if (d == "set") {
    SetDirective set;
    set.line = line;
    if (!f.address(1, &set.address) || !f.hex_bytes(2, f.size(), &set.bytes)) return false;
    src->sets.push_back(set);
    return true;
  }
  if (d == "effect") {
    if (src->has_effect) return f.fail("one effect per Z80 source");
    EffectDirective& e = src->effect;
    e.line = line;
    // That leaves firmware, stream, file and piece as sources. The size may be at most 0x2000, the
    // whole 8 KiB of Z80 RAM, and where the block ends is tested in check_z80.
    if (f.size() < 6 || !parse_source(f.at(1), &e.source) || e.source.kind == SourceKind::Image ||
        e.source.kind == SourceKind::Z80Source || e.source.kind == SourceKind::Disc || !f.keyword(2, "at") || !f.address(3, &e.at) ||
        !f.keyword(4, "size") || !f.u32(5, "size", &e.size, 0x2000) || e.size == 0)
      return f.fail("effect <source> at <address> size <n> [match <offset> <hex byte>...]...");
    // The groups vary in length, so the step is the next "match" found. In "match 0x10 3E 11 match
    // 0x20 C9" the first group starts at field 6, its bytes are fields 8 and 9, and i moves to 10.
    // A group without bytes is refused by hex_bytes.
    for (size_t i = 6; i < f.size();) {
      EffectMatch m;
      if (!f.keyword(i, "match") || !f.u32(i + 1, "match offset", &m.offset, 0x1FFF)) return false;
      size_t j = i + 2;
      while (j < f.size() && f.at(j) != "match") ++j;
      if (!f.hex_bytes(i + 2, j, &m.bytes)) return false;
      // Offsets count from the start of the block, not from its Z80 address, so the limit is the
      // block's size.
      if (m.offset + m.bytes.size() > e.size) return f.fail("match beyond the block's size");
      e.matches.push_back(m);
      i = j;
    }
    src->has_effect = true;
    return true;
  }
  if (d == "expect") {
    ExpectDirective e;
    e.line = line;
    if (!parse_expect(f, &e)) return false;
    // "expect words" passes too, because parse_expect stores it as bytes. check_z80 computes
    // lengths for just these three kinds and would need changing along with this list.
    if (e.kind != ExpectKind::Bytes && e.kind != ExpectKind::Text && e.kind != ExpectKind::Zero)
      return f.fail("a Z80 source takes expect bytes, text and zero");
    src->expects.push_back(e);
    return true;
  }
  return f.fail("unknown directive of a Z80 source: " + d);
}

bool parse_z80_step_directive(Fields& f, Z80StepBlock* z, int line) {
  const std::string& d = f.at(0);
  if (d == "sources") {
    if (f.size() < 2) return f.fail("sources <z80source name>...");
    // Names are appended, so several "sources" lines add up. They are looked up in check_z80 after
    // parsing, so the z80source blocks may follow this one.
    for (size_t i = 1; i < f.size(); ++i) z->sources.push_back(f.at(i));
    z->sources_line = line;
    return true;
  }
  if (d == "dynamic") {
    DynamicDirective dyn;
    dyn.line = line;
    if (!f.address(1, &dyn.address) || !f.hex_bytes(2, f.size(), &dyn.opcode)) return false;
    z->dynamic.push_back(dyn);
    return true;
  }
  if (d == "cases") return parse_numbers(f, 1, "cases <n>", &z->cases, line);
  if (d == "variants") return parse_numbers(f, 1, "variants <n>", &z->variants, line);
  if (d == "case-variants")
    return parse_numbers(f, 4, "case-variants <n1> <n2> <n3> <n4>", &z->case_variants, line);
  if (d == "encodings") return parse_numbers(f, 4, "encodings <n1> <n2> <n3> <n4>", &z->encodings, line);
  if (d == "variants-at") {
    VariantsAtDirective v;
    v.line = line;
    if (!f.address(1, &v.address) || f.size() < 3) return f.fail("variants-at <address> <hex encoding>...");
    // Each field is one whole encoding: "variants-at 0x0100 E3 3E11" states two, of one and two
    // bytes. This differs from "expect bytes", where each field is a single byte.
    for (size_t i = 2; i < f.size(); ++i) {
      std::vector<uint8_t> enc;
      if (!hex_string(f.at(i), &enc)) return f.fail("not an encoding in hexadecimal digits: " + f.at(i));
      v.encodings.push_back(enc);
    }
    z->variants_at.push_back(v);
    return true;
  }
  if (d == "only-nop") {
    Range r;
    if (!f.range(1, 0x2000, &r)) return false;
    z->only_nop.push_back(r);
    return true;
  }
  if (d == "reading") {
    ReadingDirective r;
    r.line = line;
    if (f.size() < 3) return f.fail("reading \"<text>\" <source>=<alternative>...");
    r.text = f.at(1);
    for (size_t i = 2; i < f.size(); ++i) {
      const size_t eq = f.at(i).find('=');
      // Both sides of the first '=' must be non-empty. check_z80 later requires the left name to
      // be among the step function's sources and the right one to be a declared z80source.
      if (eq == std::string::npos || eq == 0 || eq + 1 == f.at(i).size())
        return f.fail("reading replaces <source>=<alternative>: " + f.at(i));
      r.replace.emplace_back(f.at(i).substr(0, eq), f.at(i).substr(eq + 1));
    }
    z->readings.push_back(r);
    return true;
  }
  return f.fail("unknown directive of the Z80 step function: " + d);
}

// Which parser receives the indented lines. None covers both the time before the first header and
// headers that are a single line.
enum class BlockKind { None, Image, Z80Source, Z80Step };

// Resets the kind first, so a one-line header such as "stream" closes the block before it; only
// image, z80source and z80 set another kind. New blocks go to the end of their list, where
// parse_table finds them with back().
bool parse_header(Fields& f, Table* t, int line, BlockKind* kind) {
  const std::string& h = f.at(0);
  *kind = BlockKind::None;
  if (h == "firmware") {
    if (t->has_firmware) return f.fail("second firmware line");
    t->has_firmware = true;
    t->firmware_line = line;
    uint64_t crc = 0;
    // The size follows parse_number's rules, decimal or with "0x", while the checksum is
    // hexadecimal with or without the prefix.
    if (!f.keyword(1, "size") || !f.u32(2, "size", &t->firmware_size) || !f.keyword(3, "crc32") || f.size() != 5 ||
        !Fields::hex_value(f.at(4), &crc) || crc > 0xFFFFFFFFull)
      return f.fail("firmware size <n> crc32 <hex>");
    t->firmware_crc32 = uint32_t(crc);
    return true;
  }
  if (h == "disc") {
    if (f.size() != 3 || f.at(1) != "payload-sha256" || f.at(2) != "user") return f.fail("disc payload-sha256 user");
    t->disc_payload_user = true;
    return true;
  }
  if (h == "stream") {
    StreamBlock s;
    s.line = line;
    if (f.size() != 7 || !valid_identifier(f.at(1))) return f.fail("stream <name> firmware <start> <end> size <n>");
    s.name = f.at(1);
    if (!f.keyword(2, "firmware") || !f.u32(3, "packed start", &s.start) || !f.u32(4, "packed end", &s.end) ||
        !f.keyword(5, "size") || !f.u32(6, "size", &s.size))
      return false;
    if (s.end <= s.start) return f.fail("the packed end must lie after the start");
    t->streams.push_back(s);
    return true;
  }
  if (h == "file") {
    FileBlock fb;
    fb.line = line;
    if (f.size() < 2) return f.fail("file <ISO name> [size <n>] [min-size <n>]");
    fb.name = f.at(1);
    // Both values are optional and come as name and value pairs. The flags matter later: a values
    // file may replace a size or min-size only if the table states one.
    for (size_t i = 2; i < f.size(); i += 2) {
      if (f.at(i) == "size") {
        fb.has_size = true;
        if (!f.number(i + 1, "size", &fb.size)) return false;
      } else if (f.at(i) == "min-size") {
        fb.has_min_size = true;
        if (!f.number(i + 1, "min-size", &fb.min_size)) return false;
      } else {
        return f.fail("unknown field of file: " + f.at(i));
      }
    }
    t->files.push_back(fb);
    return true;
  }
  if (h == "pieces") {
    PiecesBlock p;
    p.line = line;
    SourceRef src;
    uint32_t count = 0;
    // Only a plain "file:" source can be cut into pieces. The file line may stand later in the
    // table, since its existence is checked at the end.
    if (f.size() != 5 || !parse_source(f.at(2), &src) || src.kind != SourceKind::File || !f.keyword(3, "count") ||
        !f.u32(4, "count", &count, 255) || count == 0)
      return f.fail("pieces <name> file:<ISO name> count <n>");
    p.name = f.at(1);
    p.file = src.name;
    p.count = int(count);
    t->pieces.push_back(p);
    return true;
  }
  if (h == "image") {
    ImageBlock img;
    img.line = line;
    if (f.size() != 9 || !valid_identifier(f.at(1)))
      return f.fail("image <name> <main|sub> <position|extra> <full|sparse> base <hex> size <hex>");
    img.name = f.at(1);
    if (f.at(2) == "main")
      img.cpu = Cpu::Main;
    else if (f.at(2) == "sub")
      img.cpu = Cpu::Sub;
    else
      return f.fail("the CPU is main or sub");
    if (f.at(3) == "extra") {
      // Position 0 is the mark of an extra image, which is why a stated position of 0 is refused
      // below.
      img.position = 0;
    } else {
      uint32_t pos = 0;
      if (!f.u32(3, "position", &pos, 4096)) return false;
      if (pos == 0) return f.fail("positions count from 1");
      img.position = int(pos);
    }
    if (f.at(4) == "sparse")
      img.sparse = true;
    else if (f.at(4) != "full")
      return f.fail("the kind is full or sparse");
    if (!f.keyword(5, "base") || !f.address(6, &img.base) || !f.keyword(7, "size") ||
        !f.u32(8, "size", &img.size, 0x1000000))
      return false;
    // The sum is done in 64 bits, and an image may end exactly at 0x1000000. check_table relies on
    // this bound when it computes the end in 32 bits.
    if (img.size == 0 || uint64_t(img.base) + img.size > 0x1000000)
      return f.fail("the image must be non-empty and lie inside the 24-bit address space");
    t->images.push_back(img);
    *kind = BlockKind::Image;
    return true;
  }
  if (h == "z80source") {
    Z80SourceBlock z;
    z.line = line;
    if (f.size() != 2 || !valid_identifier(f.at(1))) return f.fail("z80source <name>");
    z.name = f.at(1);
    t->z80_sources.push_back(z);
    *kind = BlockKind::Z80Source;
    return true;
  }
  if (h == "z80") {
    if (t->has_z80_step) return f.fail("second z80 block: the build has one Z80 step function");
    if (f.size() != 2 || !valid_identifier(f.at(1))) return f.fail("z80 <function>");
    t->has_z80_step = true;
    t->z80_step.function = f.at(1);
    t->z80_step.line = line;
    *kind = BlockKind::Z80Step;
    return true;
  }
  return f.fail("unknown header: " + h);
}

// The message for a stream, file or piece source the table does not
// declare (or a piece beyond its pieces' count); empty for a declared one and
// for the other kinds, which are checked where they are used.
std::string undeclared_source(const Table& t, const SourceRef& s) {
  // Generic over the block lists, which share nothing but a name member.
  auto known = [&](auto& list) {
    return std::any_of(list.begin(), list.end(), [&](auto& x) { return x.name == s.name; });
  };
  switch (s.kind) {
    case SourceKind::Stream:
      return known(t.streams) ? "" : "unknown stream: " + s.name;
    case SourceKind::File:
      return known(t.files) ? "" : "no file line for " + s.name;
    case SourceKind::Piece: {
      auto p = std::find_if(t.pieces.begin(), t.pieces.end(), [&](auto& x) { return x.name == s.name; });
      if (p == t.pieces.end()) return "unknown pieces: " + s.name;
      // Indexes count from 0, so with "count 3" the pieces 0, 1 and 2 exist.
      return s.piece < p->count ? "" : "piece " + std::to_string(s.piece) + " beyond the count";
    }
    default:
      return "";
  }
}

// The Z80 sources and the step function: names, sources that exist and
// addresses inside the 8 KiB of Z80 RAM.
template <typename Fail>
bool check_z80(const Table& t, std::vector<std::string> names, const Fail& fail) {
  // Runs last, from check_table, and uses that function's fail so messages have the same form. The
  // names vector is a copy that already holds the streams, pieces and images.
  auto known = [&](auto& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](auto& x) { return x.name == name; });
  };
  // Both arguments are 64-bit, so the sum can't wrap. A block may end exactly at 0x2000.
  auto z80_range = [](uint64_t a, uint64_t n) { return a + n <= 0x2000; };
  int effects = 0;
  for (size_t i = 0; i < t.z80_sources.size(); ++i) {
    const Z80SourceBlock& z = t.z80_sources[i];
    if (std::find(names.begin(), names.end(), z.name) != names.end()) return fail(z.line, "name used twice: " + z.name);
    names.push_back(z.name);
    for (const FromDirective& fr : z.froms) {
      const SourceRef& s = fr.source;
      if (fr.has_at && !z80_range(fr.at, 1)) return fail(fr.line, "from: Z80 address " + hex(fr.at) + " outside 8 KiB");
      if (const std::string m = undeclared_source(t, s); !m.empty()) return fail(fr.line, m);
      if (s.kind == SourceKind::Z80Source) {
        bool earlier = false;
        // Looking only at sources before this one rules out a source that uses itself and any
        // circle of sources.
        for (size_t j = 0; j < i; ++j) earlier |= t.z80_sources[j].name == s.name;
        if (!earlier) return fail(fr.line, "Z80 source must be made earlier: " + s.name);
      }
    }
    for (const SetDirective& set : z.sets)
      if (!z80_range(set.address, set.bytes.size())) return fail(set.line, "set outside 8 KiB");
    if (z.has_effect) {
      const EffectDirective& e = z.effect;
      // The counter runs over all Z80 sources, which goes beyond the per-block check in the
      // parser.
      if (++effects > 1) return fail(e.line, "one effect in the table: its block is chosen once for every source");
      if (!z80_range(e.at, e.size)) return fail(e.line, "effect outside 8 KiB");
      if (const std::string m = undeclared_source(t, e.source); !m.empty()) return fail(e.line, m);
    }
    for (const ExpectDirective& e : z.expects) {
      // A zero area has its length in the range and no bytes; the other two kinds accepted for a
      // Z80 source carry theirs in the byte list.
      const uint64_t n = e.kind == ExpectKind::Zero ? e.range.to - e.range.from : e.bytes.size();
      if (!z80_range(e.address, n)) return fail(e.line, "expect outside 8 KiB");
    }
  }
  if (!t.has_z80_step) return true;
  const Z80StepBlock& z = t.z80_step;
  if (z.sources.empty()) return fail(z.line, "the Z80 step function needs sources");
  for (const std::string& s : z.sources)
    if (!known(t.z80_sources, s)) return fail(z.sources_line, "no z80source " + s);
  for (const DynamicDirective& d : z.dynamic)
    if (d.address >= 0x2000) return fail(d.line, "dynamic address outside 0x0000-0x1FFF");
  for (const VariantsAtDirective& v : z.variants_at)
    if (v.address >= 0x2000) return fail(v.line, "variants-at address outside 0x0000-0x1FFF");
  for (const ReadingDirective& r : z.readings)
    for (const auto& [from, to] : r.replace) {
      // The left name has to be one the step function really uses; the right one can be any
      // z80source of the table, whether listed in "sources" or not.
      if (std::find(z.sources.begin(), z.sources.end(), from) == z.sources.end())
        return fail(r.line, "reading replaces " + from + ", which is not a source");
      if (!known(t.z80_sources, to)) return fail(r.line, "no z80source " + to);
    }
  return true;
}

// Whole-table consistency: unique names, positions, sources that exist.
bool check_table(const Table& t, const std::string& file, std::string* error) {
  // Adds the place from the stored line number, because the Fields of that line is long gone when
  // these checks run.
  auto fail = [&](int line, const std::string& m) {
    *error = file + ":" + std::to_string(line) + ": " + m;
    return false;
  };
  std::vector<std::string> names;
  // File names stay out of this list; a values file addresses them as "file:<name>", so they can't
  // be confused with an image or stream.
  for (const StreamBlock& s : t.streams) names.push_back(s.name);
  for (const PiecesBlock& p : t.pieces) names.push_back(p.name);
  for (size_t i = 0; i < t.images.size(); ++i) {
    const ImageBlock& img = t.images[i];
    if (std::find(names.begin(), names.end(), img.name) != names.end())
      return fail(img.line, "name used twice: " + img.name);
    names.push_back(img.name);
    for (size_t j = 0; j < i; ++j) {
      const ImageBlock& o = t.images[j];
      // Positions are counted separately for each CPU, so main 1 and sub 1 can stand together.
      // Extra images all have position 0, so the same comparison also limits them to one per CPU.
      if (o.cpu == img.cpu && o.position == img.position)
        return fail(img.line, img.position ? "position " + std::to_string(img.position) + " of the " +
                                                 (img.cpu == Cpu::Main ? "main" : "sub") + " list used twice"
                                           : std::string("second extra image of one CPU"));
    }
    const uint32_t end = img.base + img.size;
    // Adds in 64 bits so that a long range near the top can't wrap around and appear to fit.
    auto inside = [&](uint32_t a, uint32_t n) { return a >= img.base && uint64_t(a) + n <= end; };
    for (const FromDirective& fr : img.froms) {
      // A "from" need not state a length, so just the address of its first byte is tested here.
      if (fr.has_at && !inside(fr.at, 1)) return fail(fr.line, "from: address " + hex(fr.at) + " outside the image");
      const SourceRef& s = fr.source;
      if (const std::string m = undeclared_source(t, s); !m.empty()) return fail(fr.line, m);
      if (s.kind == SourceKind::Image) {
        bool earlier = false;
        // Images can copy only from images above them, which gives a build order without circles:
        // the order of the table.
        for (size_t j = 0; j < i; ++j) earlier |= t.images[j].name == s.name;
        if (!earlier) return fail(fr.line, "image source must be built earlier: " + s.name);
      }
    }
    for (const Range& r : img.captured)
      if (!inside(r.from, r.to - r.from)) return fail(img.line, "captured range outside the image");
    for (const PatchDirective& p : img.patches)
      if (!inside(p.address, uint32_t(2 * p.words.size())) || (p.address & 1))
        return fail(p.line, "patch outside the image or odd");
    for (const RecordDirective& r : img.records)
      if (!inside(r.address, uint32_t(2 * r.words.size())) || (r.address & 1))
        return fail(r.line, "record outside the image or odd");
    for (uint32_t a : img.at_addresses)
      if (!inside(a, 2) || (a & 1)) return fail(img.line, "at address " + hex(a) + " outside the image or odd");
    if (!img.sparse && !img.at_addresses.empty()) return fail(img.line, "'at' belongs to sparse images");
    // The addresses of a sparse image come from "at" lines or from records it writes. An "expect
    // record" merely compares, so it doesn't count.
    if (img.sparse && img.at_addresses.empty() &&
        std::none_of(img.records.begin(), img.records.end(), [](auto& r) { return r.writes; }))
      return fail(img.line, "a sparse image needs record addresses");
    if (img.digest && !img.captured.empty())
      return fail(img.digest_line, "an image with captured bytes has no checkable digest");
    for (const ExpectDirective& e : img.expects) {
      // The switch reduces the kinds to one question, how many bytes from the address are touched,
      // and the single test after it compares that with the image.
      uint32_t n = 0;
      switch (e.kind) {
        case ExpectKind::Zero:
        case ExpectKind::Sha256:
          n = e.range.to - e.range.from;
          break;
        case ExpectKind::Sum16:
          // This kind touches two places: the summed area, tested here, and the 16-bit sum at the
          // address, tested below as two bytes.
          if (!inside(e.range.from, e.range.to - e.range.from)) return fail(e.line, "range outside the image");
          n = 2;
          break;
        case ExpectKind::Same: {
          n = e.length;
          // The other image must stand earlier in the table. Its side of the comparison is tested
          // against its own base and size here, this image's side by the common test below.
          const ImageBlock* o = nullptr;
          for (size_t j = 0; j < i; ++j)
            if (t.images[j].name == e.other_image) o = &t.images[j];
          if (!o) return fail(e.line, "expect same: image must be built earlier: " + e.other_image);
          if (e.other_address < o->base || uint64_t(e.other_address) + e.length > uint64_t(o->base) + o->size)
            return fail(e.line, "expect same: range outside " + e.other_image);
          break;
        }
        case ExpectKind::Stride:
          // From the first byte to the end of the last group: step 0x10, count 4 and two bytes
          // span 0x10 * 3 + 2 = 0x32 bytes.
          n = uint32_t(uint64_t(e.step) * (e.count - 1) + e.bytes.size());
          break;
        default:
          n = uint32_t(e.bytes.size());
      }
      if (!inside(e.address, n)) return fail(e.line, "expect outside the image");
    }
    for (const CountDirective& c : img.counts)
      for (const Range& r : c.ranges)
        if (!inside(r.from, r.to - r.from)) return fail(c.line, "records-in range outside the image");
  }
  for (const PiecesBlock& p : t.pieces)
    if (std::none_of(t.files.begin(), t.files.end(), [&](auto& f) { return f.name == p.file; }))
      return fail(p.line, "no file line for " + p.file);
  return check_z80(t, names, fail);
}

}  // namespace

// Accepts decimal and "0x" hexadecimal; *out is written on success only. Signs are refused up
// front because strtoull accepts them and would turn "-1" into the largest 64-bit value.
bool parse_number(const std::string& text, uint64_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // strtoull reports overflow through errno and never clears it, so an old error would make a good
  // number fail. The end test refuses trailing characters, as in "12k", and a bare "0x".
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno || *end != '\0') return false;
  // No octal: a leading zero followed by digits is decimal-looking text we refuse.
  if (text.size() > 1 && text[0] == '0' && text[1] != 'x' && text[1] != 'X') return false;
  *out = v;
  return true;
}

bool split_fields(const std::string& line, std::vector<std::string>* fields, std::string* error) {
  fields->clear();
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // Counting the carriage return as a blank lets files with Windows line ends parse the same
    // way.
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    // Starts a comment, also directly after an unquoted field: "abc#def" gives the field "abc".
    // Inside quotes it is an ordinary character.
    if (c == '#') break;
    std::string f;
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char q = line[i++];
        if (q == '"') {
          closed = true;
          break;
        }
        // Only an escaped quote and an escaped backslash are special. Any other backslash is kept,
        // so "\n" in a text stays two characters.
        if (q == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) {
          f += line[i++];
          continue;
        }
        f += q;
      }
      if (!closed) {
        *error = "unterminated text";
        return false;
      }
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#') f += line[i++];
    }
    // A quoted empty text arrives here as an empty field and still counts in the number of fields;
    // the directive parsers decide whether to accept it.
    fields->push_back(f);
  }
  return true;
}

namespace {

// Calls `fn` for every line that has fields, with its fields and its place
// ("FILE:LINE"); stops with the message of a split error or of `fn`.
using LineFn = std::function<bool(const std::string& line, std::vector<std::string>& fields, const std::string& where,
                                  int n, std::string* error)>;
bool each_line(const std::string& text, const std::string& file_name, std::string* error, const LineFn& fn) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  std::vector<std::string> fields;
  while (std::getline(in, line)) {
    // Blank and comment lines are counted too, so the number agrees with what an editor shows.
    ++n;
    const std::string where = file_name + ":" + std::to_string(n);
    std::string split_error;
    if (!split_fields(line, &fields, &split_error)) {
      *error = where + ": " + split_error;
      return false;
    }
    // Callbacks may take it that there is at least one field. One that returns false must have set
    // *error itself, as nothing is added here.
    if (!fields.empty() && !fn(line, fields, where, n, error)) return false;
  }
  return true;
}

bool load_text(const std::string& path, std::string* text, std::string* error) {
  if (read_text(path, text)) return true;
  *error = "cannot read " + path;
  return false;
}

}  // namespace

// Starts from an empty table. After a failure *table holds whatever was parsed up to that line and
// must not be used.
bool parse_table(const std::string& text, const std::string& file_name, Table* table, std::string* error) {
  *table = Table{};
  // These two live outside the callback because they carry the current block from one line to the
  // next.
  BlockKind kind = BlockKind::None;
  bool in_block = false;
  const bool ok =
      each_line(text, file_name, error,
                [&](const std::string& line, std::vector<std::string>& fields, const std::string& where, int n,
                    std::string* err) {
                  Fields f(fields, where);
                  // line[0] exists, since a line that produced fields isn't empty. Indentation
                  // alone decides between header and directive; its depth doesn't matter.
                  const bool indented = line[0] == ' ' || line[0] == '\t';
                  if (!indented) {
                    if (!parse_header(f, table, n, &kind)) {
                      *err = f.error();
                      return false;
                    }
                    // Affects nothing but the wording below: a directive after a one-line header
                    // gets another message than one before the first header.
                    in_block = true;
                    return true;
                  }
                  bool parsed = false;
                  switch (kind) {
                    case BlockKind::None:
                      *err = where + (in_block ? ": this header takes no directives" : ": directive outside a block");
                      return false;
                    case BlockKind::Image:
                      parsed = parse_image_directive(f, &table->images.back(), n);
                      break;
                    case BlockKind::Z80Source:
                      parsed = parse_z80_source_directive(f, &table->z80_sources.back(), n);
                      break;
                    case BlockKind::Z80Step:
                      parsed = parse_z80_step_directive(f, &table->z80_step, n);
                      break;
                  }
                  if (!parsed) {
                    *err = f.error();
                    return false;
                  }
                  return true;
                });
  if (!ok) return false;
  // The firmware line is the one header that must be present. There is no line to blame, so the
  // message has the file name alone.
  if (!table->has_firmware) {
    *error = file_name + ": no firmware line";
    return false;
  }
  // Has to wait for the last line, as blocks may refer to files, pieces and Z80 sources declared
  // after them.
  return check_table(*table, file_name, error);
}

bool load_table(const std::string& path, Table* table, std::string* error) {
  std::string text;
  return load_text(path, &text, error) && parse_table(text, path, table, error);
}

// The pointer leads into the table's own vector: it becomes invalid when images are added or the
// table is replaced. Null means there is no such image.
const ImageBlock* find_image(const Table& table, const std::string& name) {
  for (const ImageBlock& img : table.images)
    if (img.name == name) return &img;
  return nullptr;
}

const Z80SourceBlock* find_z80_source(const Table& table, const std::string& name) {
  for (const Z80SourceBlock& z : table.z80_sources)
    if (z.name == name) return &z;
  return nullptr;
}

namespace {

// Order counts: the same ranges written in another order don't match. Two empty lists are equal,
// which is how a plain "records" line finds its counterpart.
bool same_ranges(const std::vector<Range>& a, const std::vector<Range>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].from != b[i].from || a[i].to != b[i].to) return false;
  return true;
}

// Replaces the stated value of `dir` (parsed into a scratch block) in `img`.
bool overlay_image(Fields& f, ImageBlock* img, int line) {
  // Parsing into an empty block gives values files the same syntax and limits as the table, and
  // leaves the real image untouched until the new value is known to be good.
  ImageBlock scratch;
  scratch.name = img->name;
  if (!parse_image_directive(f, &scratch, line)) return false;
  const std::string& d = f.at(0);
  if (d == "crc32") {
    // An overlay can change a stated check but not add one; the other branches follow the same
    // rule.
    if (!img->has_crc32) return f.fail(img->name + " states no crc32");
    img->crc32 = scratch.crc32;
    return true;
  }
  if (d == "digest") return f.fail("digest takes ten digits in a values file");
  if (d == "records-lengths") {
    if (img->length_counts.empty()) return f.fail(img->name + " states no records-lengths");
    img->length_counts = scratch.length_counts;
    return true;
  }
  if (d == "records" || d == "records-in") {
    const CountDirective& c = scratch.counts[0];
    for (CountDirective& o : img->counts)
      if (same_ranges(o.ranges, c.ranges)) {
        // The whole directive is taken over, so a values line without "illegal" also removes the
        // illegal count the table stated.
        o = c;
        return true;
      }
    return f.fail(img->name + " has no such " + d);
  }
  if (d == "expect" && !scratch.expects.empty()) {
    const ExpectDirective& e = scratch.expects[0];
    for (ExpectDirective& o : img->expects)
      if (o.kind == e.kind && o.address == e.address && o.range.to == e.range.to) {
        // Keeps the table's line number with the new value, so the check still points at the place
        // in the table where it stands.
        const int keep = o.line;
        o = e;
        o.line = keep;
        return true;
      }
    return f.fail(img->name + " has no such expect");
  }
  if (d == "expect" && !scratch.records.empty()) {
    for (RecordDirective& o : img->records)
      if (!o.writes && o.address == scratch.records[0].address) {
        o.words = scratch.records[0].words;
        o.cycles = scratch.records[0].cycles;
        return true;
      }
    return f.fail(img->name + " has no such expect record");
  }
  return f.fail("a values file cannot replace " + d);
}

// Replaces a stated count of the Z80 step function.
bool overlay_z80_step(Fields& f, Z80StepBlock* z, int line) {
  Z80StepBlock scratch;
  const std::string& d = f.at(0);
  // Tested before parsing, so that directives which shape the function, such as "sources" or
  // "dynamic", can't be changed by an overlay.
  if (d != "cases" && d != "variants" && d != "case-variants" && d != "encodings" && d != "variants-at")
    return f.fail("a values file cannot replace " + d);
  if (!parse_z80_step_directive(f, &scratch, line)) return false;
  // The two arrays must keep the same order, as the loop pairs them by index. The scratch block
  // has seen one line, so at most one of its counts is stated.
  StatedCounts* counts[] = {&z->cases, &z->variants, &z->case_variants, &z->encodings};
  const StatedCounts* news[] = {&scratch.cases, &scratch.variants, &scratch.case_variants, &scratch.encodings};
  for (int i = 0; i < 4; ++i)
    if (news[i]->stated) {
      if (!counts[i]->stated) return f.fail(z->function + " states no " + d);
      counts[i]->values = news[i]->values;
      return true;
    }
  // Reached only when no count was stated, which means the line was "variants-at" and the scratch
  // list has one entry.
  for (VariantsAtDirective& v : z->variants_at)
    if (v.address == scratch.variants_at[0].address) {
      v.encodings = scratch.variants_at[0].encodings;
      return true;
    }
  return f.fail(z->function + " has no such variants-at");
}

// Replaces an expect of a Z80 source (same kind and address).
bool overlay_z80_source(Fields& f, Z80SourceBlock* z, int line) {
  Z80SourceBlock scratch;
  // Of a Z80 source only checks can be replaced. A successful parse of "expect" therefore
  // guarantees the scratch entry used below.
  if (f.at(0) != "expect") return f.fail("a values file cannot replace " + f.at(0) + " of a Z80 source");
  if (!parse_z80_source_directive(f, &scratch, line)) return false;
  const ExpectDirective& e = scratch.expects[0];
  for (ExpectDirective& o : z->expects)
    if (o.kind == e.kind && o.address == e.address && o.range.to == e.range.to) {
      const int keep = o.line;
      o = e;
      o.line = keep;
      return true;
    }
  return f.fail(z->name + " has no such expect");
}

}  // namespace

// The first field names the target, and the kinds are tried in a fixed order: firmware, streams,
// "file:" names, the step function, Z80 sources, then images. Changes are made line by line, so
// lines before a failing one have already taken effect.
bool apply_values(const std::string& text, const std::string& file_name, Table* table, std::string* error) {
  return each_line(
      text, file_name, error,
      [&](const std::string&, std::vector<std::string>& fields, const std::string& where, int n, std::string* err) {
        if (fields.size() < 2) {
          *err = where + ": <target> <directive and value>";
          return false;
        }
        const std::string target = fields[0];
        // Without the target, field 0 is the directive again, the layout the shared parsers
        // expect. The vector is a local because Fields keeps a reference to it.
        std::vector<std::string> rest(fields.begin() + 1, fields.end());
        Fields f(rest, where);
        bool ok = false;
        if (target == "firmware") {
          uint64_t v = 0;
          if (rest.size() == 2 && rest[0] == "crc32" && Fields::hex_value(rest[1], &v) && v <= 0xFFFFFFFFull) {
            table->firmware_crc32 = uint32_t(v);
            ok = true;
          } else {
            f.fail("firmware takes crc32 <hex>");
          }
        } else if (auto s = std::find_if(table->streams.begin(), table->streams.end(),
                                         [&](auto& x) { return x.name == target; });
                   s != table->streams.end()) {
          if (rest.size() == 2 && (rest[0] == "end" || rest[0] == "size"))
            ok = f.u32(1, rest[0].c_str(), rest[0] == "end" ? &s->end : &s->size);
          else
            f.fail("a stream takes end <n> or size <n>");
        } else if (auto fb = std::find_if(table->files.begin(), table->files.end(),
                                          [&](auto& x) { return "file:" + x.name == target; });
                   fb != table->files.end()) {
          // The flags limit this to values the file line states; asking for the other one is an
          // error.
          if (rest.size() == 2 && rest[0] == "size" && fb->has_size)
            ok = f.number(1, "size", &fb->size);
          else if (rest.size() == 2 && rest[0] == "min-size" && fb->has_min_size)
            ok = f.number(1, "min-size", &fb->min_size);
          else
            f.fail("the file states no such value");
        } else if (table->has_z80_step && target == table->z80_step.function) {
          ok = overlay_z80_step(f, &table->z80_step, n);
        } else if (auto z = std::find_if(table->z80_sources.begin(), table->z80_sources.end(),
                                         [&](auto& x) { return x.name == target; });
                   z != table->z80_sources.end()) {
          ok = overlay_z80_source(f, &*z, n);
        } else {
          ImageBlock* img = nullptr;
          for (ImageBlock& i : table->images)
            if (i.name == target) img = &i;
          if (!img) {
            f.fail("unknown target: " + target);
          } else if (rest[0] == "digest") {
            // Handled before overlay_image because the two forms differ: in the table "digest"
            // takes no value and reads the image's name, while here the ten digits are given,
            // which the table's parser would refuse as an extra field.
            if (rest.size() != 2 || rest[1].size() != 10 || !std::all_of(rest[1].begin(), rest[1].end(), hex_digit))
              f.fail("digest takes ten hexadecimal digits");
            else if (!img->digest)
              f.fail(target + " has no digest check");
            else {
              img->digest_digits = rest[1];
              ok = true;
            }
          } else {
            ok = overlay_image(f, img, n);
          }
        }
        if (!ok) *err = f.error();
        return ok;
      });
}

// The path serves as the file name in messages, as in load_table. The table must have been parsed
// first, since an overlay only replaces what is there.
bool load_values(const std::string& path, Table* table, std::string* error) {
  std::string text;
  return load_text(path, &text, error) && apply_values(text, path, table, error);
}

}  // namespace media
