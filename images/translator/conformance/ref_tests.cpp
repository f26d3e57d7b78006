/*
 * Parses binary 68000 test files into RefTest records and answers questions about a parsed test.
 * The loader checks the file header, then walks length-prefixed tests, giving each its own bounded
 * Cursor whose failed reads return false and end up as an error message. A test holds a name, the
 * state before, the state after and a transaction list, read strictly in that order. The RefTest
 * queries rescan the loaded transactions or initial RAM on each call.
 */
#include "images/translator/conformance/ref_tests.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace m68k_conformance {

namespace {

// Little-endian reader over [pos, end) of a borrowed buffer, which must outlive it. The checks
// subtract unsigned values, so pos_ must not exceed end_; a failed read does not move it.
class Cursor {
 public:
  Cursor(const std::vector<uint8_t>& b, size_t pos, size_t end) : b_(b), pos_(pos), end_(end) {}
  bool u8(uint8_t* v) {
    if (end_ - pos_ < 1) return fail();
    *v = b_[pos_++];
    return true;
  }
  bool u16(uint16_t* v) {
    if (end_ - pos_ < 2) return fail();
    *v = static_cast<uint16_t>(b_[pos_] | (b_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t* v) {
    if (end_ - pos_ < 4) return fail();
    *v = static_cast<uint32_t>(b_[pos_]) | (static_cast<uint32_t>(b_[pos_ + 1]) << 8) |
         (static_cast<uint32_t>(b_[pos_ + 2]) << 16) | (static_cast<uint32_t>(b_[pos_ + 3]) << 24);
    pos_ += 4;
    return true;
  }
  bool bytes(size_t n, std::string* s) {
    if (end_ - pos_ < n) return fail();
    s->assign(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  size_t pos() const { return pos_; }
  bool ok() const { return ok_; }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  const std::vector<uint8_t>& b_;
  size_t pos_, end_;
  bool ok_ = true;
};

bool expect(Cursor& c, uint32_t magic) {
  uint32_t len = 0, m = 0;
  return c.u32(&len) && c.u32(&m) && m == magic;
}

bool read_state(Cursor& c, RefState* s) {
  if (!expect(c, 0x01234567)) return false;
  for (auto& r : s->d)
    if (!c.u32(&r)) return false;
  for (auto& r : s->a)
    if (!c.u32(&r)) return false;
  if (!c.u32(&s->usp) || !c.u32(&s->ssp) || !c.u32(&s->sr) || !c.u32(&s->pc)) return false;
  if (!c.u32(&s->prefetch[0]) || !c.u32(&s->prefetch[1])) return false;
  uint32_t n = 0;
  // The cap of 1,048,576 entries is tested before the resize, so a corrupt count cannot cause a
  // huge allocation here.
  if (!c.u32(&n) || n > 1u << 20) return false;
  s->ram.resize(n);
  for (auto& e : s->ram) {
    uint32_t a;
    uint16_t w;
    if (!c.u32(&a) || !c.u16(&w)) return false;
    e = {a & 0xFFFFFF, w};
  }
  return true;
}

}  // namespace

bool RefTest::takes_address_error() const {
  for (const auto& t : transactions)
    if (t.kind == 4 || t.kind == 5) return true;
  return false;
}

// Returns 0 when there is no such transaction, but 0 is also a possible address, so ask
// takes_address_error() first.
uint32_t RefTest::address_error_address() const {
  for (const auto& t : transactions)
    if (t.kind == 4 || t.kind == 5) return t.address;
  return 0;
}

void RefTest::instruction_words(uint16_t out[5]) const {
  const uint32_t ia = instruction_address();
  out[0] = static_cast<uint16_t>(initial.prefetch[0]);
  out[1] = static_cast<uint16_t>(initial.prefetch[1]);
  for (int i = 2; i < 5; ++i) {
    // With PC 0xC04 the instruction starts at 0xC00, so words 2 to 4 come from 0xC04, 0xC06 and
    // 0xC08. A word absent from the initial RAM stays 0.
    const uint32_t at = (ia + 2u * i) & 0xFFFFFF;
    out[i] = 0;
    for (const auto& e : initial.ram)
      if (e.first == at) out[i] = e.second;
  }
}

bool load_ref_file(const std::string& path, std::vector<RefTest>* tests, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Cursor head(b, 0, b.size());
  uint32_t magic = 0, count = 0;
  if (!head.u32(&magic) || magic != 0x1A3F5D71 || !head.u32(&count)) {
    *error = path + ": not a reference test file";
    return false;
  }
  // A rejected header leaves the caller's vector alone; a failure after this point leaves the
  // tests parsed so far.
  tests->clear();
  tests->reserve(count);
  size_t pos = head.pos();
  for (uint32_t i = 0; i < count; ++i) {
    Cursor lenc(b, pos, b.size());
    uint32_t len = 0, m = 0;
    // A length under 8 would put the test's end before the two words just read and break the
    // Cursor's range rule.
    if (!lenc.u32(&len) || !lenc.u32(&m) || m != 0xABC12367 || len < 8 || b.size() - pos < len) {
      *error = path + ": bad test header at test " + std::to_string(i);
      return false;
    }
    Cursor c(b, lenc.pos(), pos + len);
    RefTest t;
    uint32_t n = 0;
    bool ok = expect(c, 0x89ABCDEF) && c.u32(&n) && c.bytes(n, &t.name) && read_state(c, &t.initial) &&
              read_state(c, &t.final_state) && expect(c, 0x456789AB) && c.u32(&t.total_cycles);
    uint32_t tc = 0;
    ok = ok && c.u32(&tc) && tc < 100000;
    for (uint32_t k = 0; ok && k < tc; ++k) {
      RefTransaction tx;
      ok = c.u8(&tx.kind) && c.u32(&tx.cycles);
      // An idle entry ends after kind and cycles (5 bytes); the others carry five more words, 25
      // bytes in all.
      if (ok && tx.kind != 0)
        ok = c.u32(&tx.function_code) && c.u32(&tx.address) && c.u32(&tx.data) && c.u32(&tx.uds) &&
             c.u32(&tx.lds);
      t.transactions.push_back(tx);
    }
    if (!ok) {
      *error = path + ": malformed test " + std::to_string(i);
      return false;
    }
    tests->push_back(std::move(t));
    // Steps by the declared length, not by what was parsed, so unread bytes at a test's end are
    // skipped.
    pos += len;
  }
  return true;
}

std::vector<std::string> list_ref_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code form, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 9 && name.compare(name.size() - 9, 9, ".json.bin") == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace m68k_conformance
