// Inline helpers shared by every generated 68000 instruction handler.
//
// Handlers pass their widths, counts and condition numbers as constants, so
// after inlining each helper folds down to the few operations its instruction
// needs. Everything here works on the CpuContext only; memory goes through the
// access operations of runtime/m68k.h.
#pragma once

#include <cstdint>

#include "runtime/m68k.h"

namespace m68k_ops {

// Computes results and condition codes for 68000 instructions on a CpuContext. Arithmetic flags
// are derived from the top bits of both operands and the result, then written through set_ccr,
// which leaves the system byte alone. The shift and decimal helpers set flags and return the
// result for the caller to store, while the divides write the data register themselves. X is an
// input as well as an output, so it has to be read before a flag helper replaces it.
enum : uint32_t { FLAG_C = 0x01, FLAG_V = 0x02, FLAG_Z = 0x04, FLAG_N = 0x08, FLAG_X = 0x10 };

inline constexpr uint32_t msb(int bits) { return 1u << (bits - 1); }
// Width 32 is a separate case because shifting a 32-bit value by 32 is undefined.
inline constexpr uint32_t mask(int bits) { return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

inline uint32_t sx8(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v))); }
inline uint32_t sx16(uint32_t v) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
}

// Stores a byte, word or long result into a data register; bits above the
// width stay as they were.
inline void set_d(CpuContext* c, int r, uint32_t v, int bits) {
  if (bits == 32)
    c->d[r] = v;
  else
    c->d[r] = (c->d[r] & ~mask(bits)) | (v & mask(bits));
}

// keep names the CCR bits that survive; the other CCR bits are cleared before flags is ORed in. A
// kept bit can therefore be set here but not cleared.
inline void set_ccr(CpuContext* c, uint32_t keep, uint32_t flags) {
  c->sr = static_cast<uint16_t>((c->sr & (0xFF00u | keep)) | flags);
}

inline uint32_t nz(uint32_t r, int bits) {
  return ((r & msb(bits)) ? FLAG_N : 0u) | ((r & mask(bits)) == 0 ? FLAG_Z : 0u);
}

// N and Z from the result, V = C = 0, X kept (logic, moves, TST, MUL).
inline void flags_logic(CpuContext* c, uint32_t r, int bits) { set_ccr(c, FLAG_X, nz(r, bits)); }

// Add rule: r = d + s (+ X), already masked to the width. X = C.
inline void flags_add(CpuContext* c, uint32_t s, uint32_t d, uint32_t r, int bits) {
  const uint32_t m = msb(bits);
  // Looks only at the top bits, so an X added into r is covered too. Byte 0xFF + 0x01 = 0x00: one
  // operand has bit 7 set and r does not, so C and X are set.
  const uint32_t carry = ((s & d) | (~r & (s | d))) & m;
  // Overflow needs operands of equal sign and a result of the other sign, as in 0x7F + 0x01 =
  // 0x80.
  const uint32_t ov = (s ^ r) & (d ^ r) & m;
  set_ccr(c, 0, (carry ? FLAG_C | FLAG_X : 0u) | (ov ? FLAG_V : 0u) | nz(r, bits));
}

// Subtract rule: r = d - s (- X). X = C unless a compare.
inline uint32_t sub_flags(uint32_t s, uint32_t d, uint32_t r, int bits) {
  const uint32_t m = msb(bits);
  // Byte 0x00 - 0x01 = 0xFF borrows because d has bit 7 clear while r has it set.
  const uint32_t borrow = ((s & r) | (~d & (s | r))) & m;
  const uint32_t ov = (s ^ d) & (r ^ d) & m;
  return (borrow ? FLAG_C : 0u) | (ov ? FLAG_V : 0u) | nz(r, bits);
}

inline void flags_sub(CpuContext* c, uint32_t s, uint32_t d, uint32_t r, int bits) {
  const uint32_t f = sub_flags(s, d, r, bits);
  set_ccr(c, 0, f | ((f & FLAG_C) ? FLAG_X : 0u));
}

// X is kept, so a compare between two steps of a multi-word addition does not disturb the pending
// carry.
inline void flags_cmp(CpuContext* c, uint32_t s, uint32_t d, uint32_t r, int bits) {
  set_ccr(c, FLAG_X, sub_flags(s, d, r, bits));
}

// ADDX, SUBX, NEGX: as add and subtract, but Z only ever cleared.
inline void flags_addx(CpuContext* c, uint32_t s, uint32_t d, uint32_t r, int bits) {
  // Saved first because flags_add replaces Z. A zero result puts the old Z back, so after a chain
  // of words Z tells whether all of them were zero, provided it was set at the start.
  const uint32_t z = c->sr & FLAG_Z;
  flags_add(c, s, d, r, bits);
  if ((r & mask(bits)) == 0) c->sr = static_cast<uint16_t>((c->sr & ~FLAG_Z) | z);
}

inline void flags_subx(CpuContext* c, uint32_t s, uint32_t d, uint32_t r, int bits) {
  const uint32_t z = c->sr & FLAG_Z;
  flags_sub(c, s, d, r, bits);
  if ((r & mask(bits)) == 0) c->sr = static_cast<uint16_t>((c->sr & ~FLAG_Z) | z);
}

inline uint32_t x_bit(const CpuContext* c) { return (c->sr >> 4) & 1u; }

// ---- conditions -------------------------------------------------------------

inline bool cond(const CpuContext* c, int cc) {
  // Each odd number is the negation of the even one before it. The signed tests compare N with V:
  // for bytes, 0x80 - 0x01 = 0x7F gives N clear and V set, so 13 (less than) holds for -128 and 1.
  const uint32_t sr = c->sr;
  const bool C = sr & 1, V = sr & 2, Z = sr & 4, N = sr & 8;
  switch (cc) {
    case 0: return true;
    case 1: return false;
    case 2: return !C && !Z;
    case 3: return C || Z;
    case 4: return !C;
    case 5: return C;
    case 6: return !Z;
    case 7: return Z;
    case 8: return !V;
    case 9: return V;
    case 10: return !N;
    case 11: return N;
    case 12: return N == V;
    case 13: return N != V;
    case 14: return !Z && N == V;
    default: return Z || N != V;
  }
}

// ---- shifts and rotates (n = count, 0..63; constant time) ------------------

enum ShiftKind { SHIFT_AS = 0, SHIFT_LS = 1, SHIFT_ROX = 2, SHIFT_RO = 3 };

// Returns the result at the width and sets X N Z V C by the shift rules.
inline uint32_t shift(CpuContext* c, int kind, bool left, uint32_t d, uint32_t n, int bits) {
  const uint32_t m = mask(bits);
  const uint32_t top = msb(bits);
  d &= m;
  const uint32_t x = x_bit(c);
  // A zero count leaves d and X unchanged and clears V. C is cleared too, except that a rotate
  // through X copies X into it.
  if (n == 0) {
    const uint32_t carry = kind == SHIFT_ROX ? x : 0u;
    set_ccr(c, FLAG_X, nz(d, bits) | carry);
    return d;
  }
  uint32_t r = 0, carry = 0, v = 0;
  bool sets_x = true;
  const uint64_t d64 = d;
  switch (kind) {
    case SHIFT_AS:
    case SHIFT_LS:
      if (left) {
        // At n == bits the last bit shifted out is still bit 0 of d, so only larger counts give a
        // zero carry. The test also keeps bits - n from going negative.
        if (n > static_cast<uint32_t>(bits)) {
          r = 0;
          carry = 0;
        } else {
          r = static_cast<uint32_t>(d64 << n) & m;
          carry = static_cast<uint32_t>(d64 >> (bits - n)) & 1u;
        }
        if (kind == SHIFT_AS) {
          if (n < static_cast<uint32_t>(bits)) {
            // tm covers the top n + 1 bits, the ones that pass through the sign position. V is set
            // unless they are all equal: for a byte with n = 2, tm is 0xE0, so 0x40 sets V and
            // 0xE0 does not.
            const uint32_t tm = (mask(static_cast<int>(n) + 1)) << (bits - 1 - n);
            const uint32_t t = d & tm;
            v = (t != 0 && t != tm) ? FLAG_V : 0u;
          } else {
            v = d != 0 ? FLAG_V : 0u;
          }
        }
      } else if (kind == SHIFT_LS) {
        if (n > static_cast<uint32_t>(bits)) {
          r = 0;
          carry = 0;
        } else {
          r = static_cast<uint32_t>(d64 >> n);
          carry = static_cast<uint32_t>(d64 >> (n - 1)) & 1u;
        }
      } else {
        const uint32_t sign = (d & top) ? 1u : 0u;
        if (n < static_cast<uint32_t>(bits)) {
          // Moves the sign to bit 63 and back so that copies of it fill from the left. Byte 0x81
          // shifted by 1 gives 0xC0 with carry 1.
          const int64_t sd = (static_cast<int64_t>(d64) << (64 - bits)) >> (64 - bits);
          r = static_cast<uint32_t>(sd >> n) & m;
          carry = static_cast<uint32_t>(d64 >> (n - 1)) & 1u;
        } else {
          r = sign ? m : 0u;
          carry = sign;
        }
      }
      break;
    case SHIFT_RO: {
      sets_x = false;
      const uint32_t k = n % static_cast<uint32_t>(bits);
      r = k == 0 ? d : static_cast<uint32_t>(((d64 << k) | (d64 >> (bits - k))) & m);
      if (!left && k != 0) r = static_cast<uint32_t>(((d64 >> k) | (d64 << (bits - k))) & m);
      // C is the bit that wrapped last, found at bit 0 after a left rotate and at the top after a
      // right one. It is set even when the count is a multiple of the width and r equals d.
      carry = left ? (r & 1u) : ((r & top) ? 1u : 0u);
      break;
    }
    default: {  // rotate through X
      const uint32_t ring_bits = static_cast<uint32_t>(bits) + 1;
      const uint32_t k = n % ring_bits;
      if (k == 0) {
        r = d;
        carry = x;
      } else {
        const uint64_t ring_mask = (uint64_t{1} << ring_bits) - 1;
        // X sits just above the operand, making a ring of 9, 17 or 33 bits. Byte 0x80 with X = 1
        // is ring 0x180; one step left gives 0x101, so r = 0x01 and the new X and C are 1.
        const uint64_t ring = (static_cast<uint64_t>(x) << bits) | d64;
        const uint64_t rot = left ? ((ring << k) | (ring >> (ring_bits - k))) & ring_mask
                                  : ((ring >> k) | (ring << (ring_bits - k))) & ring_mask;
        r = static_cast<uint32_t>(rot) & m;
        carry = static_cast<uint32_t>(rot >> bits) & 1u;
      }
      break;
    }
  }
  uint32_t f = nz(r, bits) | v | carry;
  if (sets_x)
    f |= carry ? FLAG_X : 0u;
  else
    f |= c->sr & FLAG_X;
  set_ccr(c, 0, f);
  return r;
}

// ---- decimal arithmetic ------------------------------------------------------

// Sets X, C, N and sticky Z of a decimal result; V cleared.
inline void flags_bcd(CpuContext* c, uint32_t r, bool carry) {
  // Z survives only if it was already set and the result byte is zero, which lets it cover a chain
  // of decimal bytes.
  uint32_t f = (c->sr & FLAG_Z) & ((r & 0xFF) == 0 ? FLAG_Z : 0u);
  f |= (r & 0x80) ? FLAG_N : 0u;
  f |= carry ? (FLAG_X | FLAG_C) : 0u;
  set_ccr(c, 0, f);
}

inline uint32_t abcd(CpuContext* c, uint32_t s, uint32_t d) {
  uint32_t lo = (s & 0xF) + (d & 0xF) + x_bit(c);
  // Adding 6 skips the six codes above 9 and carries into the tens. 0x58 + 0x67: lo 15 becomes
  // 0x15, hi is 12, r is 0xC5 and then 0x125, so the result is 0x25 with carry.
  if (lo > 9) lo += 6;
  const uint32_t hi = ((s >> 4) & 0xF) + ((d >> 4) & 0xF) + (lo >> 4);
  uint32_t r = hi * 16 + (lo & 0xF);
  if (hi >= 10) r += 0x60;
  flags_bcd(c, r, (r >> 8) & 1);
  return r & 0xFF;
}

inline uint32_t sbcd(CpuContext* c, uint32_t s, uint32_t d) {
  int32_t lo = static_cast<int32_t>(d & 0xF) - static_cast<int32_t>(s & 0xF) - static_cast<int32_t>(x_bit(c));
  const int32_t b = lo < 0 ? 1 : 0;
  // The correction for a borrowed digit: 0x42 - 0x17 gives lo = -5, then -11, whose low four bits
  // are 5; hi is 4 - 1 - 1 = 2, so the result is 0x25.
  if (lo < 0) lo -= 6;
  lo &= 0xF;
  const int32_t hi = static_cast<int32_t>((d >> 4) & 0xF) - static_cast<int32_t>((s >> 4) & 0xF) - b;
  int32_t h = hi & 0xFF;
  if (hi < 0) h -= 6;
  const uint32_t r = static_cast<uint32_t>(h * 16 + lo) & 0xFF;
  flags_bcd(c, r, hi < 0);
  return r;
}

inline uint32_t nbcd(CpuContext* c, uint32_t d) {
  const uint32_t L = d & 0xF, H = (d >> 4) & 0xF, x = x_bit(c);
  uint32_t r;
  bool carry;
  // Zero minus zero with X clear is the one case without a borrow. Otherwise the result is the
  // complement to 100, less X: 0x30 gives 0x70, 0x27 gives 0x73, and 0 with X set gives 0x99.
  if (L + x == 0 && H == 0) {
    r = 0;
    carry = false;
  } else if (L + x == 0) {
    r = ((10 - H) & 0xF) * 16;
    carry = true;
  } else {
    r = ((9 - H) & 0xF) * 16 + ((10 - L - x) & 0xF);
    carry = true;
  }
  flags_bcd(c, r, carry);
  return r;
}

// ---- multiply and divide -----------------------------------------------------

// DIVU.W / DIVS.W after the divisor was read and found non-zero.
inline void divu(CpuContext* c, int reg, uint32_t divisor) {
  const uint32_t dividend = c->d[reg];
  // A high word at or above the divisor means a quotient over 0xFFFF. The register then stays
  // unchanged; past this test, quotient and remainder each fit a word.
  if ((dividend >> 16) >= divisor) {
    set_ccr(c, FLAG_X, FLAG_N | FLAG_V);
    return;
  }
  const uint32_t q = dividend / divisor, rem = dividend % divisor;
  c->d[reg] = (rem << 16) | q;
  set_ccr(c, FLAG_X, nz(q, 16));
}

inline void divs(CpuContext* c, int reg, uint32_t divisor_word) {
  const int32_t divisor = static_cast<int16_t>(divisor_word);
  const int32_t dividend = static_cast<int32_t>(c->d[reg]);
  // Negating as unsigned keeps the magnitude of 0x80000000 well defined.
  const uint32_t mag_div = divisor < 0 ? 0u - static_cast<uint32_t>(divisor) : static_cast<uint32_t>(divisor);
  const uint32_t mag_end = dividend < 0 ? 0u - static_cast<uint32_t>(dividend) : static_cast<uint32_t>(dividend);
  const bool negative = (divisor < 0) != (dividend < 0);
  if (mag_div < (mag_end >> 16)) {
    set_ccr(c, FLAG_X, FLAG_N | FLAG_V);
    return;
  }
  const uint32_t q = mag_end / mag_div, rem = mag_end % mag_div;
  // A negative quotient may reach 0x8000 but a positive one only 0x7FFF: 0x8000 / -1 fits, 0x8000
  // / 1 overflows.
  if ((!negative && q > 0x7FFF) || (negative && q > 0x8000)) {
    set_ccr(c, FLAG_X, FLAG_N | FLAG_V);
    return;
  }
  const uint32_t sq = negative ? 0u - q : q;
  // The remainder takes the dividend's sign: -7 / 2 stores quotient -3 and remainder -1, giving
  // 0xFFFFFFFD. This sr is that remainder, not the status register.
  const uint32_t sr = dividend < 0 ? 0u - rem : rem;
  c->d[reg] = ((sr & 0xFFFF) << 16) | (sq & 0xFFFF);
  set_ccr(c, FLAG_X, nz(sq, 16));
}

}  // namespace m68k_ops
