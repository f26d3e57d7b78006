// Flag and arithmetic routines of the Z80 step function, and the small
// register helpers its generated cases use. Everything here is inline so that
// constant operands fold away in the generated bodies.
#pragma once

#include <cstdint>

#include "runtime/z80.h"

// Emulates the Z80's arithmetic, flags, register pairs and stack on one shared register file,
// z80_live. The 8-bit adds and subtracts go through z80_adc8, and the subtracting forms then flip
// H and C and set N. Most flag routines rebuild the whole F register, so old flags survive only
// where a routine masks them in, and a carry input must be read before F is stored. Generated
// bodies call z80_count first, then the routines that do the instruction's work.
#define Z80_INLINE static inline __attribute__((always_inline))

// Bit masks within F. The literals below combine them: 0x28 is bits 5 and 3, 0xA8 adds S, and 0xC4
// is S, Z and PV.
enum : uint8_t {
  Z80_FS = 0x80,
  Z80_FZ = 0x40,
  Z80_F5 = 0x20,
  Z80_FH = 0x10,
  Z80_F3 = 0x08,
  Z80_FPV = 0x04,
  Z80_FN = 0x02,
  Z80_FC = 0x01,
};

// S, Z, 5 and 3 of a byte.
Z80_INLINE uint8_t z80_szxy(uint8_t v) { return (uint8_t)((v & 0xA8) | (v == 0 ? Z80_FZ : 0)); }
// PV is set for an even number of one bits: 0x03 gives 0x04, 0x01 gives 0.
Z80_INLINE uint8_t z80_parity(uint8_t v) {
  return (__builtin_parity(v) ? 0 : Z80_FPV);
}

// ---- 16-bit memory accessors ---------------------------------------------

Z80_INLINE uint16_t z80_read16(uint16_t address) {
  uint8_t lo = z80_read(address);
  // The cast wraps the address, so a word at 0xFFFF takes its high byte from 0x0000.
  uint8_t hi = z80_read((uint16_t)(address + 1));
  return (uint16_t)(lo | (hi << 8));
}

Z80_INLINE void z80_write16(uint16_t address, uint16_t value) {
  z80_write(address, (uint8_t)(value & 0xFF));
  z80_write((uint16_t)(address + 1), (uint8_t)(value >> 8));
}

// ---- flag routines --------------------------------------------------------

Z80_INLINE uint8_t z80_logic_flags(uint8_t v, uint8_t e) {
  // H, N and C come only from e. AND passes 0x10, so a zero result leaves F = 0x54 (Z, H, PV).
  z80_live.f = (uint8_t)(e | z80_szxy(v) | z80_parity(v));
  return v;
}

// c must be 0 or 1. Example: 0x7F + 0x01 gives 0x80 with S, H and PV set, F = 0x94.
Z80_INLINE uint8_t z80_adc8(uint8_t a, uint8_t b, unsigned c) {
  unsigned sum = (unsigned)a + b + c;
  uint8_t r = (uint8_t)sum;
  uint8_t f = z80_szxy(r);
  if (((a & 0x0F) + (b & 0x0F) + c) > 0x0F) f |= Z80_FH;
  // Signed overflow: both operands have the same sign and the result has the other one.
  if ((~(a ^ b) & (a ^ r)) & 0x80) f |= Z80_FPV;
  if (sum > 0xFF) f |= Z80_FC;
  z80_live.f = f;
  return r;
}

Z80_INLINE uint8_t z80_add8(uint8_t a, uint8_t b) { return z80_adc8(a, b, 0); }
Z80_INLINE uint8_t z80_add8_carry_in(uint8_t a, uint8_t b) { return z80_adc8(a, b, 1); }

// Computes a + ~b + 1, where a carry out means no borrow; hence H and C are inverted. A is left
// alone, and bits 5 and 3 come from b, not the difference. Example: 0x10 against 0x20 sums to 0xF0
// without carry and ends with F = 0xA3.
Z80_INLINE void z80_cp8(uint8_t a, uint8_t b) {
  z80_add8_carry_in(a, (uint8_t)(b ^ 0xFF));
  z80_live.f = (uint8_t)(((z80_live.f ^ (Z80_FH | Z80_FC)) & ~(Z80_F5 | Z80_F3)) | Z80_FN | (b & 0x28));
}

Z80_INLINE void z80_neg() {
  uint8_t old = z80_live.a;
  uint8_t r = (uint8_t)(0 - old);
  uint8_t f = (uint8_t)(z80_szxy(r) | Z80_FN);
  if (old & 0x0F) f |= Z80_FH;
  // 0x80 is its own negation, the one value that overflows.
  if (old == 0x80) f |= Z80_FPV;
  if (old != 0) f |= Z80_FC;
  z80_live.a = r;
  z80_live.f = f;
}

Z80_INLINE uint8_t z80_inc8(uint8_t v) {
  uint8_t r = (uint8_t)(v + 1);
  // INC and DEC leave C untouched, so it is carried over from the old F.
  uint8_t f = (uint8_t)(z80_szxy(r) | (z80_live.f & Z80_FC));
  if ((v & 0x0F) == 0x0F) f |= Z80_FH;
  if (v == 0x7F) f |= Z80_FPV;
  z80_live.f = f;
  return r;
}

Z80_INLINE uint8_t z80_dec8(uint8_t v) {
  uint8_t r = (uint8_t)(v - 1);
  uint8_t f = (uint8_t)(z80_szxy(r) | (z80_live.f & Z80_FC) | Z80_FN);
  if ((v & 0x0F) == 0) f |= Z80_FH;
  if (v == 0x80) f |= Z80_FPV;
  z80_live.f = f;
  return r;
}

Z80_INLINE void z80_ccf() {
  uint8_t f = z80_live.f;
  // The old carry moves into H while C is inverted.
  z80_live.f = (uint8_t)((f & 0xC4) | ((f & Z80_FC) ? Z80_FH : Z80_FC) | (z80_live.a & 0x28));
}

Z80_INLINE void z80_daa() {
  uint8_t a = z80_live.a;
  uint8_t f = z80_live.f;
  uint8_t lo = a & 0x0F;
  uint8_t adjust = 0;
  uint8_t carry = 0;
  // Both tests use A as it was before correction. 0x3C gets 0x06 and becomes 0x42; 0x9A gets 0x66
  // and becomes 0x00 with carry.
  if ((f & Z80_FH) || lo > 9) adjust |= 0x06;
  if ((f & Z80_FC) || a > 0x99) {
    adjust |= 0x60;
    carry = Z80_FC;
  }
  uint8_t h;
  if (f & Z80_FN) {
    a = (uint8_t)(a - adjust);
    // After a subtraction, H stays set only if taking 6 borrows from the upper digit, that is, if
    // the low digit is below 6.
    h = ((f & Z80_FH) && lo < 6) ? Z80_FH : 0;
  } else {
    a = (uint8_t)(a + adjust);
    h = lo > 9 ? Z80_FH : 0;
  }
  z80_live.a = a;
  z80_live.f = (uint8_t)(z80_szxy(a) | z80_parity(a) | h | carry | (f & Z80_FN));
}

Z80_INLINE uint16_t z80_add16(uint16_t a, uint16_t b) {
  uint32_t sum = (uint32_t)a + b;
  uint16_t r = (uint16_t)sum;
  // S, Z and PV survive a 16-bit ADD; bits 5 and 3 come from the high byte of the sum.
  uint8_t f = (uint8_t)((z80_live.f & (Z80_FS | Z80_FZ | Z80_FPV)) | ((r >> 8) & 0x28));
  // H is the carry out of bit 11: 0x0FFF + 1 sets it.
  if (((a & 0x0FFF) + (b & 0x0FFF)) > 0x0FFF) f |= Z80_FH;
  if (sum > 0xFFFF) f |= Z80_FC;
  z80_live.f = f;
  z80_live.wz = (uint16_t)(a + 1);
  return r;
}

Z80_INLINE uint16_t z80_sbc16(uint16_t a, uint16_t b) {
  int c = z80_live.f & Z80_FC;
  int diff = (int)a - (int)b - c;
  uint16_t r = (uint16_t)diff;
  // Unlike z80_add16, this replaces every flag; Z covers all 16 bits. Example: 0 - 0 with carry
  // set gives 0xFFFF and F = 0xBB.
  uint8_t f = (uint8_t)(((r >> 8) & 0xA8) | Z80_FN);
  if (r == 0) f |= Z80_FZ;
  if (((int)(a & 0x0FFF) - (int)(b & 0x0FFF) - c) < 0) f |= Z80_FH;
  if (((a ^ b) & (a ^ r)) & 0x8000) f |= Z80_FPV;
  if (diff < 0) f |= Z80_FC;
  z80_live.f = f;
  z80_live.wz = (uint16_t)(a + 1);
  return r;
}

// ---- helpers of the generated cases ----------------------------------------

Z80_INLINE void z80_count(uint64_t t_states, uint16_t next, unsigned r_step) {
  z80_live.t_states += t_states;
  // Set before the instruction body runs, so a jump, call or return can overwrite it.
  z80_live.pc = next;
  // Only the low seven bits count, and bit 7 is kept: 0xFF plus 1 becomes 0x80.
  z80_live.r = (uint8_t)((z80_live.r & 0x80) | ((z80_live.r + r_step) & 0x7F));
}

Z80_INLINE uint16_t z80_bc() { return (uint16_t)((z80_live.b << 8) | z80_live.c); }
Z80_INLINE uint16_t z80_de() { return (uint16_t)((z80_live.d << 8) | z80_live.e); }
Z80_INLINE uint16_t z80_hl() { return (uint16_t)((z80_live.h << 8) | z80_live.l); }
Z80_INLINE uint16_t z80_af() { return (uint16_t)((z80_live.a << 8) | z80_live.f); }
Z80_INLINE void z80_set_bc(uint16_t v) { z80_live.b = (uint8_t)(v >> 8); z80_live.c = (uint8_t)v; }
Z80_INLINE void z80_set_de(uint16_t v) { z80_live.d = (uint8_t)(v >> 8); z80_live.e = (uint8_t)v; }
Z80_INLINE void z80_set_hl(uint16_t v) { z80_live.h = (uint8_t)(v >> 8); z80_live.l = (uint8_t)v; }
Z80_INLINE void z80_set_af(uint16_t v) { z80_live.a = (uint8_t)(v >> 8); z80_live.f = (uint8_t)v; }

// Subtraction forms: A = a - b (- carry), flags as the Z80 leaves them.
Z80_INLINE uint8_t z80_sub8(uint8_t a, uint8_t b) {
  uint8_t r = z80_add8_carry_in(a, (uint8_t)(b ^ 0xFF));
  z80_live.f = (uint8_t)((z80_live.f ^ (Z80_FH | Z80_FC)) | Z80_FN);
  return r;
}
Z80_INLINE uint8_t z80_sbc8(uint8_t a, uint8_t b) {
  // a - b - C equals a + ~b + (1 - C), so the carry goes in inverted. With C set, 5 - 5 adds 0x05
  // + 0xFA + 0 = 0xFF; no carry out, so C ends up set as a borrow.
  uint8_t r = z80_adc8(a, (uint8_t)(b ^ 0xFF), 1u - (z80_live.f & Z80_FC));
  z80_live.f = (uint8_t)((z80_live.f ^ (Z80_FH | Z80_FC)) | Z80_FN);
  return r;
}
// CP n: bits 5 and 3 come from the constant operand.
Z80_INLINE void z80_cp_imm(uint8_t a, uint8_t n) {
  z80_add8_carry_in(a, (uint8_t)(n ^ 0xFF));
  z80_live.f = (uint8_t)(((z80_live.f ^ (Z80_FH | Z80_FC)) & ~(Z80_F5 | Z80_F3)) | Z80_FN | (n & 0x28));
}

// bit must be 0 to 7. Bits 5 and 3 come from xy because their source varies: register forms pass
// the register, memory forms a high address byte.
Z80_INLINE void z80_bit(unsigned bit, uint8_t v, uint8_t xy) {
  uint8_t f = (uint8_t)((z80_live.f & Z80_FC) | Z80_FH | (xy & 0x28));
  if (v & (1u << bit)) {
    if (bit == 7) f |= Z80_FS;
  } else {
    f |= Z80_FZ | Z80_FPV;
  }
  z80_live.f = f;
}

Z80_INLINE void z80_push(uint16_t v) {
  // SP drops first, so the low byte lands at the new SP, where z80_pop reads it. SP wraps: 0
  // becomes 0xFFFE.
  z80_live.sp = (uint16_t)(z80_live.sp - 2);
  z80_write16(z80_live.sp, v);
}
Z80_INLINE uint16_t z80_pop() {
  uint16_t v = z80_read16(z80_live.sp);
  z80_live.sp = (uint16_t)(z80_live.sp + 2);
  return v;
}

Z80_INLINE uint8_t z80_ix_h() { return (uint8_t)(z80_live.ix >> 8); }
Z80_INLINE uint8_t z80_ix_l() { return (uint8_t)z80_live.ix; }
Z80_INLINE uint8_t z80_iy_h() { return (uint8_t)(z80_live.iy >> 8); }
Z80_INLINE uint8_t z80_iy_l() { return (uint8_t)z80_live.iy; }
Z80_INLINE void z80_set_ix_h(uint8_t v) { z80_live.ix = (uint16_t)((z80_live.ix & 0x00FF) | (v << 8)); }
Z80_INLINE void z80_set_ix_l(uint8_t v) { z80_live.ix = (uint16_t)((z80_live.ix & 0xFF00) | v); }
Z80_INLINE void z80_set_iy_h(uint8_t v) { z80_live.iy = (uint16_t)((z80_live.iy & 0x00FF) | (v << 8)); }
Z80_INLINE void z80_set_iy_l(uint8_t v) { z80_live.iy = (uint16_t)((z80_live.iy & 0xFF00) | v); }

// CB rotates and shifts: op 0 RLC, 1 RRC, 2 RL, 3 RR, 4 SLA, 5 SRA, 6 SLL, 7 SRL.
Z80_INLINE uint8_t z80_shift(unsigned op, uint8_t v) {
  uint8_t c, r;
  // Read before z80_logic_flags overwrites F; only ops 2 and 3 shift it in.
  uint8_t cin = z80_live.f & Z80_FC;
  switch (op) {
    case 0: c = v >> 7; r = (uint8_t)((v << 1) | c); break;
    case 1: c = v & 1; r = (uint8_t)((v >> 1) | (c << 7)); break;
    case 2: c = v >> 7; r = (uint8_t)((v << 1) | cin); break;
    case 3: c = v & 1; r = (uint8_t)((v >> 1) | (cin << 7)); break;
    case 4: c = v >> 7; r = (uint8_t)(v << 1); break;
    case 5: c = v & 1; r = (uint8_t)((v >> 1) | (v & 0x80)); break;
    case 6: c = v >> 7; r = (uint8_t)((v << 1) | 1); break;
    default: c = v & 1; r = (uint8_t)(v >> 1); break;
  }
  // c is 0 or 1, which is already the position of C in F, so it can serve as the extra flags.
  return z80_logic_flags(r, c);
}

// Accumulator rotates: op 0 RLCA, 1 RRCA, 2 RLA, 3 RRA.
Z80_INLINE void z80_rotate_a(unsigned op) {
  uint8_t a = z80_live.a;
  uint8_t cin = z80_live.f & Z80_FC;
  uint8_t c, r;
  switch (op) {
    case 0: c = a >> 7; r = (uint8_t)((a << 1) | c); break;
    case 1: c = a & 1; r = (uint8_t)((a >> 1) | (c << 7)); break;
    case 2: c = a >> 7; r = (uint8_t)((a << 1) | cin); break;
    default: c = a & 1; r = (uint8_t)((a >> 1) | (cin << 7)); break;
  }
  z80_live.a = r;
  // Unlike z80_shift, S, Z and PV keep their old values.
  z80_live.f = (uint8_t)((z80_live.f & (Z80_FS | Z80_FZ | Z80_FPV)) | (r & 0x28) | c);
}

// LDI and one LDIR iteration without the repeat: the byte moved, the flags.
Z80_INLINE void z80_ldi() {
  uint8_t b = z80_read(z80_hl());
  z80_write(z80_de(), b);
  z80_set_de((uint16_t)(z80_de() + 1));
  z80_set_hl((uint16_t)(z80_hl() + 1));
  // BC = 0 wraps to 0xFFFF and leaves PV set, so a repeating LDIR goes on for 65536 bytes.
  uint16_t bc = (uint16_t)(z80_bc() - 1);
  z80_set_bc(bc);
  uint8_t n = (uint8_t)(z80_live.a + b);
  // Bit 5 is taken from bit 1 of A plus the byte: a sum of 0x02 gives 0x20. PV tells LDIR whether
  // to repeat.
  z80_live.f = (uint8_t)((z80_live.f & (Z80_FS | Z80_FZ | Z80_FC)) | (n & Z80_F3) | ((n << 4) & Z80_F5) |
                         (bc ? Z80_FPV : 0));
}
