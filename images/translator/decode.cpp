// MC68000 instruction decoder: acceptance, length, operands and base cycles.
#include "images/translator/decode.h"

#include "images/translator/translator.h"

namespace m68k_translator {

namespace {

// Addressing-mode categories as bit sets over EaKind.
constexpr unsigned kAll = 0xFFF;
// The masks use the EaKind value as bit number, so they depend on the enum's order. kAll covers
// bits 0 to 11, EA_DN to EA_IMM, and leaves EA_NONE out.
constexpr unsigned kData = kAll & ~(1u << EA_AN);
constexpr unsigned kMemory = kAll & ~((1u << EA_DN) | (1u << EA_AN));
// Modes that name an address without moving a register or reading an operand: no registers, no
// (An)+ or -(An), no immediate.
constexpr unsigned kControl = (1u << EA_IND) | (1u << EA_D16) | (1u << EA_D8X) | (1u << EA_ABSW) |
                              (1u << EA_ABSL) | (1u << EA_D16PC) | (1u << EA_D8PCX);
constexpr unsigned kAlterable = 0x1FF;  // Dn .. abs.L
constexpr unsigned kDataAlt = kData & kAlterable;
constexpr unsigned kMemAlt = kMemory & kAlterable;
constexpr unsigned kCtrlAlt = kControl & kAlterable;

// Modes 0 to 6 equal the first seven EaKind values, so they pass straight through. Mode 7 uses the
// register field as a sub-selector, of which 5 to 7 are undefined and give EA_NONE.
int ea_kind(int mode, int reg) {
  if (mode < 7) return mode;
  switch (reg) {
    case 0: return EA_ABSW;
    case 1: return EA_ABSL;
    case 2: return EA_D16PC;
    case 3: return EA_D8PCX;
    case 4: return EA_IMM;
    default: return EA_NONE;
  }
}

// Size matters only for immediates: a byte immediate still occupies a whole extension word, and
// only a long one takes two.
int ext_words(int kind, int size) {
  switch (kind) {
    case EA_D16:
    case EA_D8X:
    case EA_ABSW:
    case EA_D16PC:
    case EA_D8PCX:
      return 1;
    case EA_ABSL:
      return 2;
    case EA_IMM:
      return size == 4 ? 2 : 1;
    default:
      return 0;
  }
}

// Walks the instruction words in encoding order. pos_ starts at 1, past the opcode, and grows with
// each word taken, so at the end it is the instruction length. Callers must therefore take words
// in the order the processor stores them.
class Decoder {
 public:
  Decoder(const uint16_t* w, uint32_t pc) : w_(w), pc_(pc) {}

  // Five words is the longest 68000 instruction, so an index past that reads as zero rather than
  // beyond the caller's array.
  uint32_t word(int i) const { return i < 5 ? w_[i] : 0u; }

  // Takes the next extension word.
  uint32_t take() { return word(pos_++); }

  // Parses mode/reg (bits 5-0 style) if allowed by `allowed`; consumes its
  // extension words.
  bool ea(int mode, int reg, int size, unsigned allowed, Ea* out) {
    const int kind = ea_kind(mode, reg);
    // A rejected mode returns before any word is taken or `out` is written.
    if (kind == EA_NONE || !(allowed & (1u << kind))) return false;
    out->kind = kind;
    out->reg = reg;
    out->size = size;
    // PC-relative operands count from their own extension word, not from the opcode. For BTST
    // #n,d16(PC) at 0x1000 the bit number sits at 0x1002, so ext_pc becomes 0x1004.
    out->ext_pc = pc_ + 2u * static_cast<uint32_t>(pos_);
    const int n = ext_words(kind, size);
    if (n >= 1) out->ext0 = take();
    if (n >= 2) out->ext1 = take();
    return true;
  }

  int pos() const { return pos_; }

 private:
  const uint16_t* w_;
  uint32_t pc_;
  int pos_ = 1;
};

// Maps the usual two-bit size field to bytes. The value 3 gives 0, since most opcode groups reuse
// it for a different instruction.
int size_bits(int s) { return s == 0 ? 1 : s == 1 ? 2 : s == 2 ? 4 : 0; }

bool is_reg(int kind) { return kind == EA_DN || kind == EA_AN; }

// Class 2 lumps abs.L with the indexed modes, which LEA and PEA time alike. JSR and JMP do not, so
// they test for abs.L before using the class.
int lea_class(int kind) {  // 0 (An); 1 d16/abs.W/d16(PC); 2 d8/abs.L/d8(PC)
  switch (kind) {
    case EA_IND: return 0;
    case EA_D16:
    case EA_ABSW:
    case EA_D16PC: return 1;
    default: return 2;
  }
}

int popcount16(uint32_t v) { return __builtin_popcount(v & 0xFFFF); }

}  // namespace

// Covers fetching the extension words and reading the operand. A long memory or immediate operand
// costs 4 more than a byte or word, for one more bus access: d16(An) is 8 for a word and 12 for a
// long. Registers are free.
int ea_time(int kind, int size) {
  const bool l = size == 4;
  switch (kind) {
    case EA_DN:
    case EA_AN: return 0;
    case EA_IND:
    case EA_POSTINC: return l ? 8 : 4;
    case EA_PREDEC: return l ? 10 : 6;
    case EA_D16:
    case EA_ABSW:
    case EA_D16PC: return l ? 12 : 8;
    case EA_D8X:
    case EA_D8PCX: return l ? 14 : 10;
    case EA_ABSL: return l ? 16 : 12;
    case EA_IMM: return l ? 8 : 4;
    default: return 0;
  }
}

// Dispatches on the top four opcode bits, then narrows by subfield. `words` must hold five
// readable entries. Fields of `in` are filled while parsing, and a rejected encoding simply breaks
// out without calling finish(), so a partly filled result is never returned.
Insn decode(const uint16_t* words, uint32_t pc) {
  Insn in;
  in.pc = pc;
  Decoder d(words, pc);
  const uint32_t op = words[0];
  const int mode = (op >> 3) & 7, reg = op & 7;
  const int rx = (op >> 9) & 7;
  bool ok = false;

  // The one place that sets ok, so call it only after every operand has been accepted.
  auto finish = [&](Op o, const char* name, int cycles) {
    in.op = o;
    in.mnemonic = name;
    in.cycles = cycles;
    ok = true;
  };

  switch (op >> 12) {
    case 0x0: {
      // Bit 8 clear means an immediate operation, except 0x08xx, which holds the static bit
      // operations handled further down.
      if ((op & 0xFF00) != 0x0800 && (op & 0x0100) == 0) {
        // Immediate operations and their CCR/SR forms.
        const int kind = (op >> 9) & 7;
        // These opcodes carry the immediate mode in the destination field, which kDataAlt would
        // reject below, so they must be matched first.
        if (op == 0x003C || op == 0x023C || op == 0x0A3C) {
          in.imm = d.take() & 0xFF;
          in.size = 1;
          finish(op == 0x003C ? OP_ORI_CCR : op == 0x023C ? OP_ANDI_CCR : OP_EORI_CCR,
                 op == 0x003C ? "ori_ccr" : op == 0x023C ? "andi_ccr" : "eori_ccr", 20);
          break;
        }
        if (op == 0x007C || op == 0x027C || op == 0x0A7C) {
          in.imm = d.take();
          in.size = 2;
          finish(op == 0x007C ? OP_ORI_SR : op == 0x027C ? OP_ANDI_SR : OP_EORI_SR,
                 op == 0x007C ? "ori_sr" : op == 0x027C ? "andi_sr" : "eori_sr", 20);
          break;
        }
        const int size = size_bits((op >> 6) & 3);
        if (!size || kind == 4 || kind == 7) break;
        in.size = size;
        // The immediate comes before the destination's extension words, so it is taken before
        // d.ea(). The high half is taken in its own statement because the operands of | have no
        // fixed evaluation order. Words 0x0001, 0x0002 give 0x00010002.
        in.imm = size == 4 ? (d.take() << 16) : 0;
        in.imm |= size == 4 ? d.take() : size == 2 ? d.take() : (d.take() & 0xFF);
        if (!d.ea(mode, reg, size, kDataAlt, &in.dst)) break;
        const bool dn = in.dst.kind == EA_DN;
        const int et = ea_time(in.dst.kind, size);
        const bool l = size == 4;
        // Indexed by opcode bits 11-9; entry 4 is a filler for the slot of the static bit
        // operations.
        static const Op ops[] = {OP_ORI, OP_ANDI, OP_SUBI, OP_ADDI, OP_ILLEGAL, OP_EORI, OP_CMPI};
        static const char* names[] = {"ori", "andi", "subi", "addi", "", "eori", "cmpi"};
        int cyc;
        // CMPI writes nothing back, so it is cheaper than the others. ADDI.L to (A0) is 20 + 8 =
        // 28 cycles, CMPI.L to (A0) is 12 + 8 = 20.
        if (kind == 6)
          cyc = dn ? (l ? 14 : 8) : (l ? 12 : 8) + et;
        else
          cyc = dn ? (l ? 16 : 8) : (l ? 20 : 12) + et;
        finish(ops[kind], names[kind], cyc);
        break;
      }
      // Uses the encodings in which a dynamic bit operation would name an address register, which
      // those do not allow. It has to be tested before them. The displacement is kept as raw 16
      // bits, without sign extension.
      if ((op & 0x0138) == 0x0108) {  // MOVEP
        in.reg = rx;
        in.reg2 = reg;
        in.size = (op & 0x40) ? 4 : 2;
        in.to_memory = op & 0x80;
        in.imm = d.take();
        finish(OP_MOVEP, "movep", in.size == 4 ? 24 : 16);
        break;
      }
      // Bit operations: dynamic (bit 8 set) or static (0x08xx).
      const int bop = (op >> 6) & 3;
      in.dynamic = op & 0x0100;
      if (!in.dynamic && ((op >> 9) & 7) != 4) break;
      if (in.dynamic)
        in.reg = rx;
      else
        in.imm = d.take() & 0xFF;
      unsigned allowed;
      // BTST only reads, so it also accepts PC-relative operands, and an immediate one when the
      // bit number is in a register. The other three write back and need an alterable operand.
      if (bop == 0)
        allowed = in.dynamic ? kData : (kData & ~(1u << EA_IMM));
      else
        allowed = kDataAlt;
      // Operand size: long on a data register, byte in memory.
      if (!d.ea(mode, reg, 1, allowed, &in.dst)) break;
      const bool dn = in.dst.kind == EA_DN;
      // The operand was parsed as a byte, so its size is corrected here once the kind is known.
      // Both size fields must agree.
      in.size = dn ? 4 : 1;
      in.dst.size = in.size;
      static const Op bops[] = {OP_BTST, OP_BCHG, OP_BCLR, OP_BSET};
      static const char* bnames[] = {"btst", "bchg", "bclr", "bset"};
      const int et = ea_time(in.dst.kind, 1);
      int cyc;
      if (bop == 0) {
        cyc = dn ? (in.dynamic ? 6 : 10) : (in.dynamic ? 4 : 8) + et;
      } else if (dn) {
        // Static forms on a register cost 2 more for bits 16 to 31, with the number taken modulo
        // 32: BCLR #20 is 14, BCLR #3 is 12. A dynamic number is unknown at decode time, so that
        // form uses the high figure less 4 for the absent number word: 10 for BCLR, 8 otherwise.
        const bool high = (in.imm & 31) >= 16;
        if (in.dynamic)
          cyc = bop == 2 ? 10 : 8;
        else if (bop == 2)
          cyc = high ? 14 : 12;
        else
          cyc = high ? 12 : 10;
      } else {
        cyc = (in.dynamic ? 8 : 12) + et;
      }
      finish(bops[bop], bnames[bop], cyc);
      break;
    }
    case 0x1:
    case 0x2:
    case 0x3: {
      // MOVE has its own size code, 1 byte, 2 long, 3 word, so size_bits() does not apply.
      const int size = (op >> 12) == 1 ? 1 : (op >> 12) == 2 ? 4 : 2;
      in.size = size;
      // The source's extension words come first in the stream, so it must be parsed before the
      // destination. Byte access to an address register does not exist.
      if (!d.ea(mode, reg, size, size == 1 ? kAll & ~(1u << EA_AN) : kAll, &in.src)) break;
      const int dmode = (op >> 6) & 7;
      const int et = ea_time(in.src.kind, size);
      if (dmode == 1) {
        if (size == 1) break;
        in.reg = rx;
        finish(OP_MOVEA, "movea", 4 + et);
        break;
      }
      // The destination field is reversed compared with the source: mode in bits 8-6, register in
      // bits 11-9.
      if (!d.ea(dmode, rx, size, kDataAlt, &in.dst)) break;
      // A -(An) destination is timed as (An), without the 2 extra cycles of a predecrement read.
      // MOVE.W D0,-(A1) is thus 4 + 0 + 4 = 8.
      const int dk = in.dst.kind == EA_PREDEC ? EA_IND : in.dst.kind;
      finish(OP_MOVE, "move", 4 + et + ea_time(dk, size));
      break;
    }
    case 0x4: {
      if ((op & 0x01C0) == 0x01C0) {  // LEA
        in.reg = rx;
        if (!d.ea(mode, reg, 4, kControl, &in.src)) break;
        static const int t[] = {4, 8, 12};
        finish(OP_LEA, "lea", t[lea_class(in.src.kind)]);
        break;
      }
      if ((op & 0x01C0) == 0x0180) {  // CHK.W
        in.reg = rx;
        in.size = 2;
        if (!d.ea(mode, reg, 2, kData, &in.src)) break;
        finish(OP_CHK, "chk", 10 + ea_time(in.src.kind, 2));
        break;
      }
      // LEA and CHK were the only users of bit 8 in this group, so the switch below sees even
      // values only.
      if (op & 0x0100) break;
      const int sz = (op >> 6) & 3;
      switch ((op >> 8) & 0xF) {
        case 0x0:
        case 0x2:
        case 0x4:
        case 0x6: {
          const int group = (op >> 9) & 3;  // NEGX, CLR, NEG, NOT
          // Size 3 selects the status register moves. Group 1 has none on this processor and stays
          // illegal.
          if (sz == 3) {
            if (group == 0) {
              if (!d.ea(mode, reg, 2, kDataAlt, &in.dst)) break;
              in.size = 2;
              finish(OP_MOVE_FROM_SR, "move_from_sr",
                     in.dst.kind == EA_DN ? 6 : 8 + ea_time(in.dst.kind, 2));
            } else if (group == 2 || group == 3) {
              // Here the operand is a source, so PC-relative and immediate modes are allowed,
              // unlike in the move from SR above.
              if (!d.ea(mode, reg, 2, kData, &in.src)) break;
              in.size = 2;
              const int cyc = 12 + ea_time(in.src.kind, 2);
              if (group == 2)
                finish(OP_MOVE_TO_CCR, "move_to_ccr", cyc);
              else
                finish(OP_MOVE_TO_SR, "move_to_sr", cyc);
            }
            break;
          }
          const int size = size_bits(sz);
          in.size = size;
          if (!d.ea(mode, reg, size, kDataAlt, &in.dst)) break;
          const bool dn = in.dst.kind == EA_DN;
          // Memory forms add the operand time to the base: NEG.L (A0) is 12 + 8 = 20.
          const int cyc = dn ? (size == 4 ? 6 : 4) : (size == 4 ? 12 : 8) + ea_time(in.dst.kind, size);
          static const Op ops[] = {OP_NEGX, OP_CLR, OP_NEG, OP_NOT};
          static const char* names[] = {"negx", "clr", "neg", "not"};
          finish(ops[group], names[group], cyc);
          break;
        }
        case 0x8: {
          if (sz == 0) {  // NBCD
            in.size = 1;
            if (!d.ea(mode, reg, 1, kDataAlt, &in.dst)) break;
            finish(OP_NBCD, "nbcd", in.dst.kind == EA_DN ? 6 : 8 + ea_time(in.dst.kind, 1));
          } else if (sz == 1) {
            // Three instructions share this slot: the register modes belong to SWAP and BKPT, and
            // PEA needs a control mode, so they cannot collide.
            if (mode == 0) {
              in.reg = reg;
              finish(OP_SWAP, "swap", 4);
            } else if (mode == 1) {
              // BKPT on later processors.
            } else {
              if (!d.ea(mode, reg, 4, kControl, &in.src)) break;
              // LEA's 4, 8 and 12 plus 8 for pushing a long.
              static const int t[] = {12, 16, 20};
              finish(OP_PEA, "pea", t[lea_class(in.src.kind)]);
            }
          } else {
            in.size = sz == 2 ? 2 : 4;
            // MOVEM cannot store to a data register, and EXT uses that encoding.
            if (mode == 0) {
              in.reg = reg;
              finish(OP_EXT, "ext", 4);
              break;
            }
            // The register mask precedes the address extension words. It is stored as encoded,
            // even for -(An), where the processor reads its bits in reverse order.
            in.imm = d.take();
            in.to_memory = true;
            if (!d.ea(mode, reg, in.size, kCtrlAlt | (1u << EA_PREDEC), &in.dst)) break;
            int base;
            switch (in.dst.kind) {
              case EA_IND:
              case EA_PREDEC: base = 8; break;
              case EA_D16:
              case EA_ABSW: base = 12; break;
              case EA_D8X: base = 14; break;
              default: base = 16; break;
            }
            // Each register adds 4 cycles as a word and 8 as a long. MOVEM.L of four registers to
            // -(A7) is 8 + 8 * 4 = 40; an empty mask leaves just the base.
            finish(OP_MOVEM, "movem", base + (in.size == 4 ? 8 : 4) * popcount16(in.imm));
          }
          break;
        }
        case 0xA: {
          // The opcode reserved as ILLEGAL gets the same result as an undefined one.
          if (op == 0x4AFC) break;
          if (sz == 3) {
            in.size = 1;
            if (!d.ea(mode, reg, 1, kDataAlt, &in.dst)) break;
            finish(OP_TAS, "tas", in.dst.kind == EA_DN ? 4 : 14 + ea_time(in.dst.kind, 1));
            break;
          }
          const int size = size_bits(sz);
          in.size = size;
          if (!d.ea(mode, reg, size, kDataAlt, &in.src)) break;
          finish(OP_TST, "tst", 4 + ea_time(in.src.kind, size));
          break;
        }
        case 0xC: {
          if (sz < 2) break;  // long multiply and divide of later processors
          in.size = sz == 2 ? 2 : 4;
          in.imm = d.take();
          in.to_memory = false;
          // Loads accept (An)+ and PC-relative modes where stores accept -(An).
          if (!d.ea(mode, reg, in.size, kControl | (1u << EA_POSTINC), &in.src)) break;
          // Each base is 4 above that of the matching store, because the 68000 reads one extra
          // word at the end of a load.
          int base;
          switch (in.src.kind) {
            case EA_IND:
            case EA_POSTINC: base = 12; break;
            case EA_D16:
            case EA_ABSW:
            case EA_D16PC: base = 16; break;
            case EA_D8X:
            case EA_D8PCX: base = 18; break;
            default: base = 20; break;
          }
          finish(OP_MOVEM, "movem", base + (in.size == 4 ? 8 : 4) * popcount16(in.imm));
          break;
        }
        case 0xE: {
          if (sz == 1) {
            const int low = op & 0x3F;
            // The tests run upward, so each one relies on the ranges before it being gone. In the
            // blocks of eight, the low three bits are the address register.
            if (low < 0x10) {
              in.imm = low & 15;
              finish(OP_TRAP, "trap", 34);
            } else if (low < 0x18) {
              in.reg = reg;
              in.imm = d.take();
              finish(OP_LINK, "link", 16);
            } else if (low < 0x20) {
              in.reg = reg;
              finish(OP_UNLK, "unlk", 12);
            } else if (low < 0x28) {
              in.reg = reg;
              finish(OP_MOVE_TO_USP, "move_to_usp", 4);
            } else if (low < 0x30) {
              in.reg = reg;
              finish(OP_MOVE_FROM_USP, "move_from_usp", 4);
            } else {
              // Value 0x34 has no 68000 instruction and stays illegal.
              switch (low) {
                case 0x30: finish(OP_RESET, "reset", 132); break;
                case 0x31: finish(OP_NOP, "nop", 4); break;
                case 0x32:
                  in.imm = d.take();
                  finish(OP_STOP, "stop", 4);
                  break;
                case 0x33: finish(OP_RTE, "rte", 20); break;
                case 0x35: finish(OP_RTS, "rts", 16); break;
                case 0x36: finish(OP_TRAPV, "trapv", 4); break;
                case 0x37: finish(OP_RTR, "rtr", 20); break;
                default: break;
              }
            }
          } else if (sz >= 2) {
            if (!d.ea(mode, reg, 4, kControl, &in.src)) break;
            const int c = lea_class(in.src.kind);
            if (sz == 2) {
              // Each figure is the JMP time plus 8 for pushing the return address, as in 12 + 8 =
              // 20 for abs.L.
              const int cyc = in.src.kind == EA_ABSL ? 20 : c == 0 ? 16 : c == 1 ? 18 : 22;
              finish(OP_JSR, "jsr", cyc);
            } else {
              const int cyc = in.src.kind == EA_ABSL ? 12 : c == 0 ? 8 : c == 1 ? 10 : 14;
              finish(OP_JMP, "jmp", cyc);
            }
          }
          break;
        }
        default:
          break;
      }
      break;
    }
    case 0x5: {
      const int sz = (op >> 6) & 3;
      in.cond = (op >> 8) & 15;
      if (sz == 3) {
        // An address register is no valid Scc destination, so that mode encodes DBcc.
        if (mode == 1) {
          in.reg = reg;
          const uint32_t disp = d.take();
          // The displacement counts from the word after the opcode. At 0x1000, 0xFFFC means -4 and
          // gives 0x1002 - 4 = 0x0FFE.
          in.target = (pc + 2 + static_cast<uint32_t>(static_cast<int16_t>(disp))) & 0xFFFFFF;
          // The time of a DBcc depends on its outcome, unknown here, so one fixed figure is given.
          finish(OP_DBCC, "dbcc", 10);
          break;
        }
        in.size = 1;
        if (!d.ea(mode, reg, 1, kDataAlt, &in.dst)) break;
        finish(OP_SCC, "scc", in.dst.kind == EA_DN ? 6 : 8 + ea_time(in.dst.kind, 1));
        break;
      }
      const int size = size_bits(sz);
      in.size = size;
      // Quick data runs from 1 to 8, with 8 encoded as 0.
      in.imm = rx == 0 ? 8 : rx;
      if (!d.ea(mode, reg, size, size == 1 ? kDataAlt : kAlterable, &in.dst)) break;
      int cyc;
      // An address register is updated over all 32 bits whatever the size, hence 8 for both word
      // and long.
      if (in.dst.kind == EA_DN)
        cyc = size == 4 ? 8 : 4;
      else if (in.dst.kind == EA_AN)
        cyc = 8;
      else
        cyc = (size == 4 ? 12 : 8) + ea_time(in.dst.kind, size);
      if (op & 0x0100)
        finish(OP_SUBQ, "subq", cyc);
      else
        finish(OP_ADDQ, "addq", cyc);
      break;
    }
    case 0x6: {
      in.cond = (op >> 8) & 15;
      uint32_t disp = op & 0xFF;
      in.size = 1;
      // A zero byte means that a 16-bit displacement follows; size records which form was used.
      // Opcode 0x60FE at 0x2000 holds -2 and branches to 0x2002 - 2 = 0x2000, itself. Both forms
      // count from pc + 2.
      if (disp == 0) {
        disp = static_cast<uint32_t>(static_cast<int16_t>(d.take()));
        in.size = 2;
      } else {
        disp = static_cast<uint32_t>(static_cast<int8_t>(disp));
      }
      in.target = (pc + 2 + disp) & 0xFFFFFF;
      // Conditions 0 and 1, true and false, would make pointless conditional branches, so BRA and
      // BSR occupy them.
      if (in.cond == 0)
        finish(OP_BRA, "bra", 10);
      else if (in.cond == 1)
        finish(OP_BSR, "bsr", 18);
      else
        finish(OP_BCC, "bcc", 10);
      break;
    }
    case 0x7: {
      if (op & 0x0100) break;
      in.reg = rx;
      // Sign-extended to 32 bits, since MOVEQ writes the whole register: 0xFF becomes 0xFFFFFFFF.
      in.imm = static_cast<uint32_t>(static_cast<int8_t>(op & 0xFF));
      finish(OP_MOVEQ, "moveq", 4);
      break;
    }
    case 0x8:
    case 0x9:
    case 0xB:
    case 0xC:
    case 0xD: {
      // These lines share one layout. Opmode 0 to 2 computes into Dn, 4 to 6 into the operand, and
      // 3 and 7 are multiply, divide or address-register forms.
      const int line = op >> 12;
      const int opmode = (op >> 6) & 7;
      in.reg = rx;
      if (opmode == 3 || opmode == 7) {
        const bool word = opmode == 3;
        if (line == 0x8 || line == 0xC) {  // DIVU/DIVS, MULU/MULS
          in.size = 2;
          if (!d.ea(mode, reg, 2, kData, &in.src)) break;
          const int et = ea_time(in.src.kind, 2);
          // Multiply and divide times vary with operand values that are unknown here, so these are
          // fixed figures plus the operand time.
          if (line == 0x8)
            finish(word ? OP_DIVU : OP_DIVS, word ? "divu" : "divs", (word ? 140 : 158) + et);
          else
            finish(word ? OP_MULU : OP_MULS, word ? "mulu" : "muls", 54 + et);
          break;
        }
        in.size = word ? 2 : 4;
        if (!d.ea(mode, reg, in.size, kAll, &in.src)) break;
        const int et = ea_time(in.src.kind, in.size);
        if (line == 0xB) {
          finish(OP_CMPA, "cmpa", 6 + et);
        } else {
          int cyc = word ? 8 + et : 6 + et;
          // A long register or immediate source costs 2 more: ADDA.L D0,A1 is 6 + 0 + 2 = 8, while
          // ADDA.L (A0),A1 is 6 + 8 = 14. CMPA has no such surcharge.
          if (!word && (is_reg(in.src.kind) || in.src.kind == EA_IMM)) cyc += 2;
          finish(line == 0x9 ? OP_SUBA : OP_ADDA, line == 0x9 ? "suba" : "adda", cyc);
        }
        break;
      }
      const int size = size_bits(opmode & 3);
      in.size = size;
      if (opmode < 3) {  // <ea>,Dn
        // OR and AND never take an address register; SUB, CMP and ADD do, except for bytes.
        unsigned allowed = (line == 0x8 || line == 0xC) ? kData : kAll;
        if (size == 1) allowed &= ~(1u << EA_AN);
        if (!d.ea(mode, reg, size, allowed, &in.src)) break;
        const int et = ea_time(in.src.kind, size);
        int cyc;
        if (line == 0xB) {
          cyc = (size == 4 ? 6 : 4) + et;
        } else {
          cyc = (size == 4 ? 6 : 4) + et;
          if (size == 4 && (is_reg(in.src.kind) || in.src.kind == EA_IMM)) cyc += 2;
        }
        // Indexed by the line number, so only entries 8, 9, 11, 12 and 13 are reached.
        static const Op ops[16] = {OP_ILLEGAL, OP_ILLEGAL, OP_ILLEGAL, OP_ILLEGAL, OP_ILLEGAL, OP_ILLEGAL,
                                   OP_ILLEGAL, OP_ILLEGAL, OP_OR,      OP_SUB,     OP_ILLEGAL, OP_CMP,
                                   OP_AND,     OP_ADD,     OP_ILLEGAL, OP_ILLEGAL};
        static const char* names[16] = {"", "", "", "", "", "", "", "", "or", "sub", "", "cmp", "and", "add", "", ""};
        finish(ops[line], names[line], cyc);
        break;
      }
      // opmode 4..6: Dn,<ea> or the register/predecrement pair forms.
      if (line == 0xB) {
        // EOR cannot write to an address register, so that mode encodes CMPM. A data register
        // remains a valid EOR destination.
        if (mode == 1) {  // CMPM
          in.reg2 = reg;
          finish(OP_CMPM, "cmpm", size == 4 ? 20 : 12);
          break;
        }
        if (!d.ea(mode, reg, size, kDataAlt, &in.dst)) break;
        in.to_memory = true;
        const bool dn = in.dst.kind == EA_DN;
        finish(OP_EOR, "eor", dn ? (size == 4 ? 8 : 4) : (size == 4 ? 12 : 8) + ea_time(in.dst.kind, size));
        break;
      }
      // Register modes are no memory destination for these lines, so they encode the pair
      // instructions: mode 0 for registers, mode 1 mostly for -(Ay),-(Ax). Combinations without a
      // match leave ok false.
      if (mode == 0 || mode == 1) {
        in.reg2 = reg;
        in.memory_form = mode == 1;
        if (line == 0x8 || line == 0xC) {
          if (opmode == 4) {
            const bool abcd = line == 0xC;
            finish(abcd ? OP_ABCD : OP_SBCD, abcd ? "abcd" : "sbcd", in.memory_form ? 18 : 6);
          } else if (line == 0xC) {
            // In EXG, opmode and mode together tell which register files reg and reg2 belong to.
            // Opmode 6 with mode 0 is not assigned.
            if (opmode == 5 && mode == 0) {
              in.exg_mode = 0;
              finish(OP_EXG, "exg", 6);
            } else if (opmode == 5 && mode == 1) {
              in.exg_mode = 1;
              finish(OP_EXG, "exg", 6);
            } else if (opmode == 6 && mode == 1) {
              in.exg_mode = 2;
              finish(OP_EXG, "exg", 6);
            }
          }
          break;
        }
        // ADDX / SUBX
        const int cyc = in.memory_form ? (size == 4 ? 30 : 18) : (size == 4 ? 8 : 4);
        if (line == 0x9)
          finish(OP_SUBX, "subx", cyc);
        else
          finish(OP_ADDX, "addx", cyc);
        break;
      }
      if (!d.ea(mode, reg, size, kMemAlt, &in.dst)) break;
      in.to_memory = true;
      // ADD.W D0,(A1) is 8 + 4 = 12.
      const int cyc = (size == 4 ? 12 : 8) + ea_time(in.dst.kind, size);
      const Op o = line == 0x8 ? OP_OR : line == 0x9 ? OP_SUB : line == 0xC ? OP_AND : OP_ADD;
      finish(o, line == 0x8 ? "or" : line == 0x9 ? "sub" : line == 0xC ? "and" : "add", cyc);
      break;
    }
    case 0xE: {
      const int sz = (op >> 6) & 3;
      // Size 3 is the memory form: always a word, with the shift kind in bits 10-9 instead of 4-3.
      if (sz == 3) {
        if (op & 0x0800) break;  // bit-field operations of later processors
        in.shift_kind = (op >> 9) & 3;
        in.left = op & 0x0100;
        in.size = 2;
        if (!d.ea(mode, reg, 2, kMemAlt, &in.dst)) break;
        finish(OP_SHIFT_MEM, "shift_mem", 8 + ea_time(in.dst.kind, 2));
        break;
      }
      in.size = size_bits(sz);
      in.shift_kind = (op >> 3) & 3;
      in.left = op & 0x0100;
      in.dynamic = op & 0x0020;
      in.reg = rx;
      in.reg2 = reg;
      const int base = in.size == 4 ? 8 : 6;
      // The count is in a register and unknown here, so the time is that of a count of 4, at 2
      // cycles per bit.
      if (in.dynamic) {
        finish(OP_SHIFT_REG, "shift_reg", base + 8);
      } else {
        // A count of 0 encodes 8. LSL.L #3,D0 is 8 + 2 * 3 = 14.
        in.imm = rx == 0 ? 8 : rx;
        finish(OP_SHIFT_REG, "shift_reg", base + 2 * static_cast<int>(in.imm));
      }
      break;
    }
    default:
      break;  // line A, line F
  }

  // Returns a fresh Insn, so fields set before the rejection do not leak out. Its defaults make it
  // a one-word illegal instruction of 34 cycles, whatever extension words were taken.
  if (!ok) {
    Insn bad;
    bad.pc = pc;
    bad.next_pc = (pc + 2) & 0xFFFFFF;
    return bad;
  }
  // Correct only if every extension word was taken: MOVE.L #imm,abs.L takes 1 + 2 + 2 = 5 words,
  // so next_pc is pc + 10, wrapped to 24 bits.
  in.length = d.pos();
  in.next_pc = (pc + 2u * static_cast<uint32_t>(in.length)) & 0xFFFFFF;
  return in;
}

DecodedInstruction decode_instruction(const uint16_t words[5]) {
  // Address 0 will do, because validity, length, cycles and mnemonic do not depend on where the
  // instruction lies.
  const Insn in = decode(words, 0);
  DecodedInstruction out;
  out.valid = in.op != OP_ILLEGAL;
  out.length = in.length;
  out.cycles = in.cycles;
  out.mnemonic = in.mnemonic;
  return out;
}

}  // namespace m68k_translator
