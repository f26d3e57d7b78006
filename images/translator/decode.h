// Internal decoded form of one 68000 instruction, shared by the decoder and
// the handler writer.
#pragma once

#include <cstdint>

namespace m68k_translator {

// Effective-address kinds in the order of the addressing-mode tables.
enum EaKind : int {
  EA_DN = 0,
  EA_AN,
  EA_IND,
  EA_POSTINC,
  EA_PREDEC,
  EA_D16,
  EA_D8X,
  EA_ABSW,
  EA_ABSL,
  EA_D16PC,
  EA_D8PCX,
  EA_IMM,
  EA_NONE,
};

struct Ea {
  int kind = EA_NONE;
  int reg = 0;
  int size = 2;          // operand size in bytes
  uint32_t ext0 = 0;     // first extension word
  uint32_t ext1 = 0;     // second extension word (abs.L, #imm.L)
  uint32_t ext_pc = 0;   // 68000 address of the first extension word
};

enum Op : int {
  OP_ILLEGAL = 0,
  OP_ORI_CCR, OP_ORI_SR, OP_ANDI_CCR, OP_ANDI_SR, OP_EORI_CCR, OP_EORI_SR,
  OP_ORI, OP_ANDI, OP_SUBI, OP_ADDI, OP_EORI, OP_CMPI,
  OP_BTST, OP_BCHG, OP_BCLR, OP_BSET,
  OP_MOVEP, OP_MOVE, OP_MOVEA,
  OP_NEGX, OP_MOVE_FROM_SR, OP_CLR, OP_NEG, OP_MOVE_TO_CCR, OP_NOT, OP_MOVE_TO_SR,
  OP_NBCD, OP_SWAP, OP_PEA, OP_EXT, OP_MOVEM, OP_TST, OP_TAS, OP_TRAP, OP_LINK, OP_UNLK,
  OP_MOVE_TO_USP, OP_MOVE_FROM_USP, OP_RESET, OP_NOP, OP_STOP, OP_RTE, OP_RTS, OP_TRAPV,
  OP_RTR, OP_JSR, OP_JMP, OP_LEA, OP_CHK,
  OP_ADDQ, OP_SUBQ, OP_SCC, OP_DBCC, OP_BCC, OP_BRA, OP_BSR, OP_MOVEQ,
  OP_DIVU, OP_DIVS, OP_SBCD, OP_OR, OP_SUB, OP_SUBX, OP_SUBA, OP_CMP, OP_CMPA, OP_CMPM,
  OP_EOR, OP_MULU, OP_MULS, OP_ABCD, OP_EXG, OP_AND, OP_ADD, OP_ADDX, OP_ADDA,
  OP_SHIFT_REG, OP_SHIFT_MEM,
};

struct Insn {
  Op op = OP_ILLEGAL;
  const char* mnemonic = "illegal";
  int size = 2;        // operation size in bytes
  Ea src, dst;
  int reg = 0;         // register field (bits 11-9) or the single register
  int reg2 = 0;        // second register (bits 2-0)
  bool to_memory = false;  // direction: register to <ea> (ADD Dn,<ea>, MOVEM/MOVEP to memory)
  bool dynamic = false;    // bit operations with a register bit number; shifts by a register
  bool memory_form = false;  // ADDX/SUBX/ABCD/SBCD -(Ay),-(Ax)
  int cond = 0;
  uint32_t imm = 0;    // immediate, quick data, bit number, trap number, MOVEM mask
  uint32_t target = 0; // branch target (24 bits)
  int shift_kind = 0;  // 0 AS, 1 LS, 2 ROX, 3 RO
  bool left = false;
  int exg_mode = 0;    // 0 Dx,Dy; 1 Ax,Ay; 2 Dx,Ay
  uint32_t pc = 0;
  uint32_t next_pc = 0;
  int length = 1;
  int cycles = 34;
};

// Full decode of the instruction at `pc` (words zero-padded to five).
Insn decode(const uint16_t words[5], uint32_t pc);

// Effective-address time of an operand of the given kind and size in bytes.
int ea_time(int kind, int size);

}  // namespace m68k_translator
