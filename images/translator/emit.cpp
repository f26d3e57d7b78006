// Writes the C++ body of one instruction handler from its decoded form.
//
// Every static value (registers, sizes, immediates, displacements, addresses,
// targets, masks) becomes a constant of the text; only what depends on
// registers or memory is computed by the handler.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "images/translator/decode.h"
#include "images/translator/translator.h"

namespace m68k_translator {

namespace {

// Builds the text of a C++ function body for one decoded 68000 instruction.
// translate_instruction() decodes the words and hands the result to a Writer, whose emit() picks
// the case for the op and appends statements to `text`. The helpers declare locals in that text
// and return their names, which the caller splices into later statements. The order of line()
// calls is therefore the order in which the handler will act, and register steps, memory accesses
// and flag updates depend on it.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  // The text is cut at 511 characters without an error, so a single formatted piece has to stay
  // short. Longer output is built up in `text`, one statement at a time.
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The u suffix keeps the arithmetic in the generated text unsigned, so adding a negative
// displacement wraps: -2 is written as 0xFFFFFFFEu and lowers the address by 2.
std::string hex(uint32_t v) { return fmt("0x%Xu", v); }

int bits_of(int size) { return size * 8; }
uint32_t mask_of(int size) { return size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu; }
const char* read_fn(int size) { return size == 1 ? "m68k_read8" : size == 2 ? "m68k_read16" : "m68k_read32"; }
const char* write_fn(int size) { return size == 1 ? "m68k_write8" : size == 2 ? "m68k_write16" : "m68k_write32"; }
// The cast to int8_t drops everything above the low byte, so a whole extension word can be passed
// in: 0x10FE gives 0xFFFFFFFE.
uint32_t sx8(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v))); }
uint32_t sx16(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }

class Writer {
 public:
  explicit Writer(const Insn& in) : in_(in) {}

  std::string text;

  void line(const std::string& s) {
    text += "  ";
    text += s;
    text += '\n';
  }

  // One counter serves all prefixes, so names cannot repeat within a body (v0, ea1, r2). Locals
  // that emit() names itself, such as sp or r, have no number and so do not collide with these.
  std::string var(const char* prefix) { return fmt("%s%d", prefix, counter_++); }

  // Step of (An)+ and -(An) for an operand size.
  static uint32_t step(const Ea& ea) { return (ea.size == 1 && ea.reg == 7) ? 2u : static_cast<uint32_t>(ea.size); }

  // Index part of a brief extension word.
  static std::string index_expr(uint32_t ext) {
    // Bit 15 picks the bank, bits 14-12 the register and bit 11 a long index; without bit 11 the
    // low word is sign-extended. For example 0xA800 gives c->a[2], and 0x1000 gives sx16(c->d[1]).
    const int r = (ext >> 12) & 7;
    const char* bank = (ext & 0x8000) ? "a" : "d";
    if (ext & 0x800) return fmt("c->%s[%d]", bank, r);
    return fmt("m68k_ops::sx16(c->%s[%d])", bank, r);
  }

  // Address of a memory operand as an expression or a local. A predecrement
  // is stored in the register here; a postincrement is left to post().
  std::string address(const Ea& ea) {
    switch (ea.kind) {
      case EA_IND:
      case EA_POSTINC: {
        std::string v = var("ea");
        // The register is copied into a local so that the access, the write-back and post() all
        // use the same address even if the register changes in between.
        line(fmt("const uint32_t %s = c->a[%d];", v.c_str(), ea.reg));
        return v;
      }
      case EA_PREDEC: {
        std::string v = var("ea");
        line(fmt("const uint32_t %s = c->a[%d] - %uu;", v.c_str(), ea.reg, step(ea)));
        // The register is updated before the memory access, so whatever the handler reads from it
        // afterwards is the decremented value.
        line(fmt("c->a[%d] = %s;", ea.reg, v.c_str()));
        return v;
      }
      case EA_D16: {
        std::string v = var("ea");
        line(fmt("const uint32_t %s = c->a[%d] + %s;", v.c_str(), ea.reg, hex(sx16(ea.ext0)).c_str()));
        return v;
      }
      case EA_D8X: {
        std::string v = var("ea");
        line(fmt("const uint32_t %s = c->a[%d] + %s + %s;", v.c_str(), ea.reg, hex(sx8(ea.ext0)).c_str(),
                 index_expr(ea.ext0).c_str()));
        return v;
      }
      case EA_ABSW:
      case EA_ABSL:
      case EA_D16PC: {
        // These three kinds are exactly the ones constant_address() accepts, so its result needs
        // no check. A literal is returned and no statement is emitted.
        uint32_t v = 0;
        constant_address(ea, &v);
        return hex(v);
      }
      case EA_D8PCX: {
        std::string v = var("ea");
        // The PC and the displacement are both known here and fold into one constant; the index
        // register alone is left for run time.
        line(fmt("const uint32_t %s = %s + %s;", v.c_str(), hex(ea.ext_pc + sx8(ea.ext0)).c_str(),
                 index_expr(ea.ext0).c_str()));
        return v;
      }
      // Register and immediate operands have no address. read() takes those kinds out before
      // calling address(), and modify() does so for Dn.
      default: return "0u";
    }
  }

  // Address of an operand that needs no register (abs.W, abs.L, d16(PC)).
  static bool constant_address(const Ea& ea, uint32_t* value) {
    // abs.W is sign-extended, so 0x8000 means 0xFFFF8000; abs.L has its high word first. On false,
    // *value is left untouched.
    switch (ea.kind) {
      case EA_ABSW: *value = sx16(ea.ext0); return true;
      case EA_ABSL: *value = (ea.ext0 << 16) | ea.ext1; return true;
      case EA_D16PC: *value = ea.ext_pc + sx16(ea.ext0); return true;
      default: return false;
    }
  }

  void post(const Ea& ea, const std::string& addr) {
    // Does nothing for other kinds, so callers need not test. The new value comes from the saved
    // address, not from the register's current content.
    if (ea.kind == EA_POSTINC) line(fmt("c->a[%d] = %s + %uu;", ea.reg, addr.c_str(), step(ea)));
  }

  // Reads an operand (zero-extended at its size) into a new local. Memory
  // operands complete their register step.
  std::string read(const Ea& ea) {
    // The value's name is taken before the address's. A word read of (A0)+ therefore emits ea1 =
    // c->a[0], then v0 = m68k_read16(c, ea1), then c->a[0] = ea1 + 2u.
    std::string v = var("v");
    const uint32_t m = mask_of(ea.size);
    switch (ea.kind) {
      case EA_DN:
        line(ea.size == 4 ? fmt("const uint32_t %s = c->d[%d];", v.c_str(), ea.reg)
                          : fmt("const uint32_t %s = c->d[%d] & %s;", v.c_str(), ea.reg, hex(m).c_str()));
        return v;
      case EA_AN:
        line(ea.size == 4 ? fmt("const uint32_t %s = c->a[%d];", v.c_str(), ea.reg)
                          : fmt("const uint32_t %s = c->a[%d] & %s;", v.c_str(), ea.reg, hex(m).c_str()));
        return v;
      case EA_IMM: {
        // A long immediate takes two extension words, high word first. A byte immediate is the low
        // half of its single word, so 0x12FF gives 0xFF.
        uint32_t value = ea.size == 4 ? (ea.ext0 << 16) | ea.ext1 : ea.ext0 & m;
        line(fmt("const uint32_t %s = %s;", v.c_str(), hex(value).c_str()));
        return v;
      }
      default: {
        std::string a = address(ea);
        line(fmt("const uint32_t %s = %s(c, %s);", v.c_str(), read_fn(ea.size), a.c_str()));
        post(ea, a);
        return v;
      }
    }
  }

  // Writes a value to a register operand (size-limited for Dn).
  void write_reg(const Ea& ea, const std::string& value) {
    // A kind other than Dn is taken to be an address register and is written whole, whatever the
    // operand size.
    if (ea.kind == EA_DN)
      line(fmt("m68k_ops::set_d(c, %d, %s, %d);", ea.reg, value.c_str(), bits_of(ea.size)));
    else
      line(fmt("c->a[%d] = %s;", ea.reg, value.c_str()));
  }

  void write_mem(int size, const std::string& addr, const std::string& value) {
    line(fmt("%s(c, %s, %s);", write_fn(size), addr.c_str(), value.c_str()));
  }

  // Read-modify-write of the destination: `compute` turns the old value into
  // the new one and stores the flags; the result is then written back.
  template <typename Compute>
  void modify(const Ea& ea, Compute compute) {
    // The statements that `compute` emits land between the read and the write-back. An empty
    // string from it means that nothing is to be stored.
    if (ea.kind == EA_DN) {
      std::string d = read(ea);
      std::string r = compute(d);
      if (!r.empty()) write_reg(ea, r);
      return;
    }
    // The address is formed once and shared by the read and the write. Calling read() here would
    // apply a postincrement too early and leave the caller without the address.
    std::string a = address(ea);
    std::string d = var("v");
    line(fmt("const uint32_t %s = %s(c, %s);", d.c_str(), read_fn(ea.size), a.c_str()));
    std::string r = compute(d);
    if (!r.empty()) write_mem(ea.size, a, r);
    post(ea, a);
  }

  std::string result(const std::string& expr, int size) {
    std::string r = var("r");
    // Masking drops the carry out of a narrow operand: byte 0xFF + 0x01 is 0x100 and becomes 0.
    // The parentheses matter because & binds tighter than |, ^, + and -.
    if (size == 4)
      line(fmt("const uint32_t %s = %s;", r.c_str(), expr.c_str()));
    else
      line(fmt("const uint32_t %s = (%s) & %s;", r.c_str(), expr.c_str(), hex(mask_of(size)).c_str()));
    return r;
  }

  static std::string cond_expr(int cc) {
    // Conditions 0 and 1 are the constant true and false of the 68000, so no flags are tested for
    // them.
    switch (cc) {
      case 0: return "true";
      case 1: return "false";
      default: return fmt("m68k_ops::cond(c, %d)", cc);
    }
  }

  // Emits a store that runs in the handler. A body without such a statement leaves
  // instruction_cycles as it found it.
  void cycles(int n) { line(fmt("c->instruction_cycles = %d;", n)); }

  void emit();

 private:
  const Insn& in_;
  int counter_ = 0;

  void arith(const char* op_sign, const char* flags, bool store);
  void logic(const char* op_sign);
  void movem();
  void movep();
  void bit_op();
  void shift_reg();
};

void Writer::arith(const char* op_sign, const char* flags, bool store) {
  const int bits = bits_of(in_.size);
  // The expression is "destination op source", while the flag helper takes the source first. With
  // `store` false the flags are still set, but the empty result keeps both branches below from
  // writing, which is how CMP shares this code.
  auto compute = [&](const std::string& s, const std::string& d) {
    std::string r = result(fmt("%s %s %s", d.c_str(), op_sign, s.c_str()), in_.size);
    line(fmt("m68k_ops::%s(c, %s, %s, %s, %d);", flags, s.c_str(), d.c_str(), r.c_str(), bits));
    return store ? r : std::string();
  };
  if (in_.to_memory) {  // Dn,<ea>
    Ea s;
    s.kind = EA_DN;
    s.reg = in_.reg;
    s.size = in_.size;
    std::string sv = read(s);
    modify(in_.dst, [&](const std::string& d) { return compute(sv, d); });
  } else {  // <ea>,Dn
    std::string sv = read(in_.src);
    Ea dn;
    dn.kind = EA_DN;
    dn.reg = in_.reg;
    dn.size = in_.size;
    std::string dv = read(dn);
    std::string r = compute(sv, dv);
    if (!r.empty()) write_reg(dn, r);
  }
}

void Writer::logic(const char* op_sign) {
  const int bits = bits_of(in_.size);
  auto compute = [&](const std::string& s, const std::string& d) {
    std::string r = result(fmt("%s %s %s", d.c_str(), op_sign, s.c_str()), in_.size);
    // The flags follow from the masked result alone, so unlike arith() neither operand is passed
    // on. There is no compare form here, and the result is stored in both directions.
    line(fmt("m68k_ops::flags_logic(c, %s, %d);", r.c_str(), bits));
    return r;
  };
  if (in_.to_memory) {
    Ea s;
    s.kind = EA_DN;
    s.reg = in_.reg;
    s.size = in_.size;
    std::string sv = read(s);
    modify(in_.dst, [&](const std::string& d) { return compute(sv, d); });
  } else {
    std::string sv = read(in_.src);
    Ea dn;
    dn.kind = EA_DN;
    dn.reg = in_.reg;
    dn.size = in_.size;
    std::string dv = read(dn);
    write_reg(dn, compute(sv, dv));
  }
}

void Writer::movem() {
  const int size = in_.size;
  const uint32_t mask = in_.imm & 0xFFFF;
  if (in_.to_memory) {
    if (in_.dst.kind == EA_PREDEC) {
      const int an = in_.dst.reg;
      // The running address lives in a local and the base register is updated after the last
      // store. If the base register is itself in the list, the value written for it is the one
      // from before the instruction.
      line(fmt("uint32_t ea = c->a[%d];", an));
      // Bit 0 = A7 ... bit 15 = D0; stored from A7 down to D0.
      for (int bit = 0; bit < 16; ++bit) {
        if (!(mask & (1u << bit))) continue;
        // The mask is reversed for predecrement. Long size with mask 0x8001 stores A7 at An-4 (bit
        // 0, regno 15) and then D0 at An-8 (bit 15, regno 0).
        const int regno = 15 - bit;
        const char* bank = regno >= 8 ? "a" : "d";
        line(fmt("ea -= %du;", size));
        line(fmt("%s(c, ea, c->%s[%d]);", write_fn(size), bank, regno & 7));
      }
      line(fmt("c->a[%d] = ea;", an));
      return;
    }
    std::string a = address(in_.dst);
    line(fmt("uint32_t ea = %s;", a.c_str()));
    bool first = true;
    for (int bit = 0; bit < 16; ++bit) {
      if (!(mask & (1u << bit))) continue;
      // Here bit 0 is D0 and bit 15 is A7. Stepping before each store but the first puts the first
      // register at the address itself, and an empty mask stores nothing.
      if (!first) line(fmt("ea += %du;", size));
      first = false;
      line(fmt("%s(c, ea, c->%s[%d]);", write_fn(size), bit >= 8 ? "a" : "d", bit & 7));
    }
    return;
  }
  // Memory to registers.
  std::string a;
  if (in_.src.kind == EA_POSTINC) {
    // The postincrement is handled here and not by post(), because the step depends on how many
    // registers are loaded.
    a = fmt("c->a[%d]", in_.src.reg);
  } else {
    a = address(in_.src);
  }
  line(fmt("uint32_t ea = %s;", a.c_str()));
  int n = 0;
  for (int bit = 0; bit < 16; ++bit) {
    if (!(mask & (1u << bit))) continue;
    if (n) line(fmt("ea += %du;", size));
    ++n;
    const char* bank = bit >= 8 ? "a" : "d";
    // A word load sign-extends into the whole register, data registers included, so the upper half
    // is replaced and not kept.
    if (size == 2)
      line(fmt("c->%s[%d] = m68k_ops::sx16(m68k_read16(c, ea));", bank, bit & 7));
    else
      line(fmt("c->%s[%d] = m68k_read32(c, ea);", bank, bit & 7));
  }
  // ea stops at the last item loaded, so one more size is added: three longs from 0x1000 leave ea
  // at 0x1008 and An at 0x100C. Coming after the loads, this also overrides a value just loaded
  // into An. An empty mask adds 0.
  if (in_.src.kind == EA_POSTINC) line(fmt("c->a[%d] = ea + %du;", in_.src.reg, n ? size : 0));
}

void Writer::movep() {
  const uint32_t disp = sx16(in_.imm);
  line(fmt("const uint32_t ea = c->a[%d] + %s;", in_.reg2, hex(disp).c_str()));
  const int bytes = in_.size;
  if (in_.to_memory) {
    for (int i = 0; i < bytes; ++i) {
      // The highest byte goes first, to alternate addresses: the long form uses shifts 24, 16, 8
      // and 0 at ea+0, +2, +4 and +6.
      const int sh = 8 * (bytes - 1 - i);
      line(fmt("m68k_write8(c, ea + %du, c->d[%d] >> %d);", 2 * i, in_.reg, sh));
    }
    return;
  }
  for (int i = 0; i < bytes; ++i) line(fmt("const uint32_t b%d = m68k_read8(c, ea + %du);", i, 2 * i));
  // The word form must keep the upper half of Dn; the long form replaces the whole register.
  if (bytes == 2)
    line(fmt("c->d[%d] = (c->d[%d] & 0xFFFF0000u) | (b0 << 8) | b1;", in_.reg, in_.reg));
  else
    line(fmt("c->d[%d] = (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;", in_.reg));
}

void Writer::bit_op() {
  const bool on_reg = in_.dst.kind == EA_DN;
  // The bit number wraps at 32 for a data register and at 8 for a memory byte, so bit 9 on memory
  // means bit 1. A number held in a register is masked at run time, an immediate one here.
  const uint32_t modulo = on_reg ? 31 : 7;
  std::string bit;
  if (in_.dynamic) {
    bit = var("n");
    line(fmt("const uint32_t %s = c->d[%d] & %uu;", bit.c_str(), in_.reg, modulo));
  } else {
    bit = fmt("%uu", in_.imm & modulo);
  }
  auto test = [&](const std::string& d) {
    // 0x4 is the Z flag, set when the tested bit is 0; the other SR bits are kept. The changing
    // forms call this before computing the new value, so Z describes the old bit.
    line(fmt("c->sr = (uint16_t)((c->sr & ~0x4u) | (((%s >> %s) & 1u) ? 0u : 0x4u));", d.c_str(), bit.c_str()));
  };
  if (in_.op == OP_BTST) {
    // BTST uses read() so that nothing is written back. That also lets it take an immediate or
    // PC-relative operand.
    std::string d = read(in_.dst);
    test(d);
    return;
  }
  const char* expr = in_.op == OP_BCHG ? "%s ^ (1u << %s)" : in_.op == OP_BCLR ? "%s & ~(1u << %s)" : "%s | (1u << %s)";
  modify(in_.dst, [&](const std::string& d) {
    test(d);
    std::string r = var("r");
    line(fmt("const uint32_t %s = ", r.c_str()) + fmt(expr, d.c_str(), bit.c_str()) + ";");
    return r;
  });
}

void Writer::shift_reg() {
  const int bits = bits_of(in_.size);
  std::string count;
  if (in_.dynamic) {
    count = "n";
    line(fmt("const uint32_t n = c->d[%d] & 63u;", in_.reg));
    // With a register count the cost is known only at run time: a long shift by 8 costs 8 + 2*8 =
    // 24 cycles. For an immediate count no cycle store is emitted.
    line(fmt("c->instruction_cycles = %du + 2u * n;", in_.size == 4 ? 8 : 6));
  } else {
    count = fmt("%uu", in_.imm);
  }
  // The operand is reg2; `reg` holds the count in the dynamic form. The whole register is passed
  // along with the width, and set_d then stores the result at that width.
  line(fmt("const uint32_t r = m68k_ops::shift(c, %d, %s, c->d[%d], %s, %d);", in_.shift_kind,
           in_.left ? "true" : "false", in_.reg2, count.c_str(), bits));
  line(fmt("m68k_ops::set_d(c, %d, r, %d);", in_.reg2, bits));
}

void Writer::emit() {
  const int bits = bits_of(in_.size);
  switch (in_.op) {
    case OP_ORI_CCR:
      // The mask limits the change to the five condition flags in bits 0-4.
      line(fmt("c->sr = (uint16_t)(c->sr | %s);", hex(in_.imm & 0x1F).c_str()));
      break;
    case OP_ANDI_CCR:
      // Setting the upper byte of the mask preserves the system half of SR: an immediate of 0x1E
      // becomes 0xFF1E and clears C.
      line(fmt("c->sr = (uint16_t)(c->sr & %s);", hex(0xFF00u | in_.imm).c_str()));
      break;
    case OP_EORI_CCR:
      line(fmt("c->sr = (uint16_t)(c->sr ^ %s);", hex(in_.imm & 0x1F).c_str()));
      break;
    case OP_ORI_SR:
    case OP_ANDI_SR:
    case OP_EORI_SR: {
      const char* o = in_.op == OP_ORI_SR ? "|" : in_.op == OP_ANDI_SR ? "&" : "^";
      // The check has to be the first statement. When it fails, the handler returns before it sets
      // cycles, reads an operand or changes SR.
      line("if (!m68k_check_privilege(c)) return;");
      cycles(20);
      // Changes that can reach the upper byte of SR go through m68k_set_sr; the flag-only cases
      // assign c->sr directly.
      line(fmt("m68k_set_sr(c, c->sr %s %s);", o, hex(in_.imm).c_str()));
      break;
    }
    case OP_ORI:
    case OP_ANDI:
    case OP_EORI: {
      const char* o = in_.op == OP_ORI ? "|" : in_.op == OP_ANDI ? "&" : "^";
      modify(in_.dst, [&](const std::string& d) {
        std::string r = result(fmt("%s %s %s", d.c_str(), o, hex(in_.imm).c_str()), in_.size);
        line(fmt("m68k_ops::flags_logic(c, %s, %d);", r.c_str(), bits));
        return r;
      });
      break;
    }
    case OP_ADDI:
    case OP_SUBI:
    case OP_CMPI: {
      const bool add = in_.op == OP_ADDI;
      const bool cmp = in_.op == OP_CMPI;
      auto compute = [&](const std::string& d) {
        std::string s = hex(in_.imm);
        std::string r = result(fmt("%s %s %s", d.c_str(), add ? "+" : "-", s.c_str()), in_.size);
        line(fmt("m68k_ops::%s(c, %s, %s, %s, %d);", add ? "flags_add" : cmp ? "flags_cmp" : "flags_sub",
                 s.c_str(), d.c_str(), r.c_str(), bits));
        return cmp ? std::string() : r;
      };
      if (cmp) {
        // CMPI reads the operand without modify(), so memory is not written, yet an (An)+ or -(An)
        // step still takes place.
        std::string d = read(in_.dst);
        compute(d);
      } else {
        modify(in_.dst, compute);
      }
      break;
    }
    case OP_BTST:
    case OP_BCHG:
    case OP_BCLR:
    case OP_BSET:
      bit_op();
      break;
    case OP_MOVEP:
      movep();
      break;
    case OP_MOVE: {
      // The source, with its register step, is finished before the destination address is formed.
      // MOVE.W (A0)+,(A0)+ from 0x1000 reads 0x1000, writes 0x1002 and leaves A0 at 0x1004; MOVE.L
      // A0,-(A0) stores the old A0.
      std::string v = read(in_.src);
      if (in_.dst.kind == EA_DN) {
        write_reg(in_.dst, v);
      } else {
        std::string a = address(in_.dst);
        write_mem(in_.size, a, v);
        post(in_.dst, a);
      }
      line(fmt("m68k_ops::flags_logic(c, %s, %d);", v.c_str(), bits));
      break;
    }
    case OP_MOVEA: {
      std::string v = read(in_.src);
      // A word source is sign-extended and the whole address register is written. Flags stay as
      // they are.
      line(fmt("c->a[%d] = %s;", in_.reg, in_.size == 2 ? fmt("m68k_ops::sx16(%s)", v.c_str()).c_str() : v.c_str()));
      break;
    }
    case OP_NEGX:
    case OP_NEG:
      modify(in_.dst, [&](const std::string& d) {
        const bool x = in_.op == OP_NEGX;
        // The operand acts as the source of a subtraction from 0, hence the 0u passed as
        // destination to the flag helper. The X bit is read into the result before flags_subx
        // runs, so the old X is the one subtracted.
        std::string r = result(x ? fmt("0u - %s - m68k_ops::x_bit(c)", d.c_str()) : fmt("0u - %s", d.c_str()), in_.size);
        line(fmt("m68k_ops::%s(c, %s, 0u, %s, %d);", x ? "flags_subx" : "flags_sub", d.c_str(), r.c_str(), bits));
        return r;
      });
      break;
    case OP_NOT:
      modify(in_.dst, [&](const std::string& d) {
        std::string r = result(fmt("~%s", d.c_str()), in_.size);
        line(fmt("m68k_ops::flags_logic(c, %s, %d);", r.c_str(), bits));
        return r;
      });
      break;
    case OP_CLR:
      if (in_.dst.kind == EA_DN) {
        write_reg(in_.dst, "0u");
      } else {
        std::string a = address(in_.dst);
        // The 68000 reads the location before clearing it. The value is dropped, but a
        // memory-mapped device can notice the access.
        line(fmt("(void)%s(c, %s);", read_fn(in_.size), a.c_str()));
        write_mem(in_.size, a, "0u");
        post(in_.dst, a);
      }
      line("m68k_ops::set_ccr(c, m68k_ops::FLAG_X, m68k_ops::FLAG_Z);");
      break;
    case OP_MOVE_FROM_SR:
      if (in_.dst.kind == EA_DN) {
        // There is no privilege check, because the 68000 lets user mode read SR.
        write_reg(in_.dst, "c->sr");
      } else {
        std::string a = address(in_.dst);
        write_mem(2, a, "c->sr");
        post(in_.dst, a);
      }
      break;
    case OP_MOVE_TO_CCR: {
      std::string v = read(in_.src);
      line(fmt("c->sr = (uint16_t)((c->sr & 0xFF00u) | (%s & 0x1Fu));", v.c_str()));
      break;
    }
    case OP_MOVE_TO_SR: {
      line("if (!m68k_check_privilege(c)) return;");
      cycles(in_.cycles);
      // The operand and its register step are completed before SR changes, so they use the
      // registers of the mode in which the instruction began.
      std::string v = read(in_.src);
      line(fmt("m68k_set_sr(c, %s);", v.c_str()));
      break;
    }
    case OP_NBCD:
      modify(in_.dst, [&](const std::string& d) {
        std::string r = var("r");
        line(fmt("const uint32_t %s = m68k_ops::nbcd(c, %s);", r.c_str(), d.c_str()));
        return r;
      });
      break;
    case OP_SWAP:
      line(fmt("const uint32_t r = (c->d[%d] >> 16) | (c->d[%d] << 16);", in_.reg, in_.reg));
      line(fmt("c->d[%d] = r;", in_.reg));
      line("m68k_ops::flags_logic(c, r, 32);");
      break;
    case OP_PEA: {
      // The address is taken before A7 moves: with A7 at 0x2000, PEA (A7) writes 0x2000 to 0x1FFC.
      std::string a = address(in_.src);
      line("const uint32_t sp = c->a[7] - 4u;");
      line("c->a[7] = sp;");
      line(fmt("m68k_write32(c, sp, %s);", a.c_str()));
      break;
    }
    case OP_EXT:
      // The word form extends a byte and leaves the upper half of Dn alone; the other form extends
      // a word over the full register.
      if (in_.size == 2) {
        line(fmt("const uint32_t r = m68k_ops::sx8(c->d[%d]) & 0xFFFFu;", in_.reg));
        line(fmt("m68k_ops::set_d(c, %d, r, 16);", in_.reg));
        line("m68k_ops::flags_logic(c, r, 16);");
      } else {
        line(fmt("const uint32_t r = m68k_ops::sx16(c->d[%d]);", in_.reg));
        line(fmt("c->d[%d] = r;", in_.reg));
        line("m68k_ops::flags_logic(c, r, 32);");
      }
      break;
    case OP_MOVEM:
      movem();
      break;
    case OP_TST: {
      std::string v = read(in_.src);
      line(fmt("m68k_ops::flags_logic(c, %s, %d);", v.c_str(), bits));
      break;
    }
    case OP_TAS:
      modify(in_.dst, [&](const std::string& d) {
        // The flags describe the byte as it was before bit 7 is set, so this must precede the new
        // value.
        line(fmt("m68k_ops::flags_logic(c, %s, 8);", d.c_str()));
        std::string r = var("r");
        line(fmt("const uint32_t %s = %s | 0x80u;", r.c_str(), d.c_str()));
        return r;
      });
      break;
    case OP_TRAP:
      // TRAP #n uses vector 32 + n, so TRAP #15 gives 47. The address passed is that of the
      // following instruction.
      line(fmt("m68k_raise_exception(c, %u, %s, 34);", 32 + in_.imm, hex(in_.next_pc).c_str()));
      break;
    case OP_LINK:
      // The register's value before the instruction is pushed (LINK A7 too).
      line(fmt("const uint32_t v = c->a[%d];", in_.reg));
      line("const uint32_t sp = c->a[7] - 4u;");
      line("c->a[7] = sp;");
      line("m68k_write32(c, sp, v);");
      // The frame register gets the address of the saved value, then A7 moves by the signed
      // displacement. LINK A6,#-8 with A7 at 0x2000 saves A6 at 0x1FFC, sets A6 to 0x1FFC and A7
      // to 0x1FF4.
      line(fmt("c->a[%d] = sp;", in_.reg));
      line(fmt("c->a[7] = sp + %s;", hex(sx16(in_.imm)).c_str()));
      break;
    case OP_UNLK:
      line(fmt("const uint32_t sp = c->a[%d];", in_.reg));
      line("c->a[7] = sp;");
      line("const uint32_t v = m68k_read32(c, sp);");
      line("c->a[7] = sp + 4u;");
      // Written last so that for UNLK A7 the value read from the stack replaces sp + 4.
      line(fmt("c->a[%d] = v;", in_.reg));
      break;
    case OP_MOVE_TO_USP:
      line("if (!m68k_check_privilege(c)) return;");
      cycles(4);
      line(fmt("c->usp = c->a[%d];", in_.reg));
      break;
    case OP_MOVE_FROM_USP:
      line("if (!m68k_check_privilege(c)) return;");
      cycles(4);
      line(fmt("c->a[%d] = c->usp;", in_.reg));
      break;
    case OP_RESET:
      line("if (!m68k_check_privilege(c)) return;");
      cycles(132);
      line("m68k_reset_instruction(c);");
      break;
    case OP_NOP:
      break;
    case OP_STOP:
      line("if (!m68k_check_privilege(c)) return;");
      cycles(4);
      line(fmt("m68k_stop(c, %s);", hex(in_.imm).c_str()));
      break;
    case OP_RTE:
      cycles(20);
      line("m68k_rte(c);");
      break;
    case OP_RTS:
      cycles(16);
      line("const uint32_t sp = c->a[7];");
      line("const uint32_t v = m68k_read32(c, sp);");
      line("c->a[7] = sp + 4u;");
      // The program counter is kept to 24 bits, the width of the 68000 address bus: 0xFF001234 on
      // the stack becomes 0x001234.
      line("c->pc = v & 0xFFFFFFu;");
      break;
    case OP_TRAPV:
      line(fmt("if (c->sr & m68k_ops::FLAG_V) m68k_raise_exception(c, 7, %s, 34);", hex(in_.next_pc).c_str()));
      break;
    case OP_RTR:
      cycles(20);
      line("const uint32_t sp = c->a[7];");
      line("const uint32_t ccr = m68k_read16(c, sp);");
      // The frame is a word with the flags followed by a long return address, 6 bytes in all. The
      // upper byte of SR is kept, so RTR cannot change the mode.
      line("const uint32_t v = m68k_read32(c, sp + 2u);");
      line("c->a[7] = sp + 6u;");
      line("c->sr = (uint16_t)((c->sr & 0xFF00u) | (ccr & 0x1Fu));");
      line("c->pc = v & 0xFFFFFFu;");
      break;
    case OP_JSR:
    case OP_JMP: {
      cycles(in_.cycles);
      // The target is formed before the return address is pushed, so JSR through A7 uses the old
      // stack pointer.
      std::string a = address(in_.src);
      uint32_t fixed = 0;
      // A target that needs no register is masked to 24 bits here and becomes a constant; others
      // are masked by the handler.
      std::string target = constant_address(in_.src, &fixed) ? hex(fixed & 0xFFFFFF) : fmt("%s & 0xFFFFFFu", a.c_str());
      if (in_.op == OP_JSR) {
        line("const uint32_t sp = c->a[7] - 4u;");
        line("c->a[7] = sp;");
        line(fmt("m68k_write32(c, sp, %s);", hex(in_.next_pc).c_str()));
      }
      line(fmt("c->pc = %s;", target.c_str()));
      break;
    }
    case OP_LEA: {
      std::string a = address(in_.src);
      line(fmt("c->a[%d] = %s;", in_.reg, a.c_str()));
      break;
    }
    case OP_CHK: {
      // et is the part of the decoded cost above the base of 10, which is added to the exception's
      // 40: a cost of 14 gives 4, and 44 is passed.
      const int et = in_.cycles - 10;
      cycles(in_.cycles);
      std::string b = read(in_.src);
      // Only the low word of Dn takes part, as a signed number. Below zero sets N, above the bound
      // clears it, and a value in range leaves SR alone.
      line(fmt("const int32_t v = (int16_t)c->d[%d];", in_.reg));
      line(fmt("if (v < 0) { c->sr = (uint16_t)(c->sr | m68k_ops::FLAG_N); m68k_raise_exception(c, 6, %s, %d); }",
               hex(in_.next_pc).c_str(), 40 + et));
      line(fmt("else if (v > (int16_t)%s) { c->sr = (uint16_t)(c->sr & ~m68k_ops::FLAG_N); "
               "m68k_raise_exception(c, 6, %s, %d); }",
               b.c_str(), hex(in_.next_pc).c_str(), 40 + et));
      break;
    }
    case OP_ADDQ:
    case OP_SUBQ: {
      const bool add = in_.op == OP_ADDQ;
      if (in_.dst.kind == EA_AN) {
        // An address register changes in all 32 bits whatever the operand size, and no flags are
        // touched.
        line(fmt("c->a[%d] %s= %uu;", in_.dst.reg, add ? "+" : "-", in_.imm));
        break;
      }
      modify(in_.dst, [&](const std::string& d) {
        std::string s = fmt("%uu", in_.imm);
        std::string r = result(fmt("%s %s %s", d.c_str(), add ? "+" : "-", s.c_str()), in_.size);
        line(fmt("m68k_ops::%s(c, %s, %s, %s, %d);", add ? "flags_add" : "flags_sub", s.c_str(), d.c_str(),
                 r.c_str(), bits));
        return r;
      });
      break;
    }
    case OP_SCC:
      if (in_.dst.kind == EA_DN) {
        if (in_.cond == 0) {
          write_reg(in_.dst, "0xFFu");
        } else if (in_.cond == 1) {
          write_reg(in_.dst, "0u");
          cycles(4);
        } else {
          // The condition is tested once and kept, since both the stored byte and the cost (6 when
          // true, 4 when false) depend on it.
          line(fmt("const bool t = %s;", cond_expr(in_.cond).c_str()));
          write_reg(in_.dst, "t ? 0xFFu : 0u");
          line("c->instruction_cycles = t ? 6u : 4u;");
        }
      } else {
        std::string a = address(in_.dst);
        write_mem(1, a, in_.cond == 0 ? "0xFFu" : in_.cond == 1 ? "0u" : fmt("%s ? 0xFFu : 0u", cond_expr(in_.cond).c_str()));
        post(in_.dst, a);
      }
      break;
    case OP_DBCC: {
      // A condition that is constantly true ends the loop at once: the counter is not touched and
      // execution falls through.
      if (in_.cond == 0) {
        cycles(12);
        break;
      }
      if (in_.cond != 1) line(fmt("if (%s) { c->instruction_cycles = 12; return; }", cond_expr(in_.cond).c_str()));
      // The counter is the low word alone, and the upper half of Dn is put back below. The loop
      // ends when the word wraps from 0 to 0xFFFF, so a start value of 3 branches back three times
      // and then falls through.
      line(fmt("const uint32_t w = (c->d[%d] - 1u) & 0xFFFFu;", in_.reg));
      line(fmt("c->d[%d] = (c->d[%d] & 0xFFFF0000u) | w;", in_.reg, in_.reg));
      line(fmt("if (w != 0xFFFFu) { c->pc = %s; c->instruction_cycles = 10; } else { c->instruction_cycles = 14; }",
               hex(in_.target).c_str()));
      break;
    }
    case OP_BRA:
      cycles(10);
      line(fmt("c->pc = %s;", hex(in_.target).c_str()));
      break;
    case OP_BSR:
      cycles(18);
      line("const uint32_t sp = c->a[7] - 4u;");
      line("c->a[7] = sp;");
      line(fmt("m68k_write32(c, sp, %s);", hex(in_.next_pc).c_str()));
      line(fmt("c->pc = %s;", hex(in_.target).c_str()));
      break;
    case OP_BCC:
      // c->pc is written when the branch is taken and is otherwise left alone. Not taking it costs
      // 8 cycles with a byte displacement and 12 with the longer form.
      line(fmt("if (%s) { c->pc = %s; c->instruction_cycles = 10; } else { c->instruction_cycles = %d; }",
               cond_expr(in_.cond).c_str(), hex(in_.target).c_str(), in_.size == 1 ? 8 : 12));
      break;
    case OP_MOVEQ:
      // imm must already be extended to 32 bits, because it fills the whole register and its bit
      // 31 selects N below. The flags are constants, as the value is known here.
      line(fmt("c->d[%d] = %s;", in_.reg, hex(in_.imm).c_str()));
      line(fmt("m68k_ops::set_ccr(c, m68k_ops::FLAG_X, %s);",
               in_.imm == 0 ? "m68k_ops::FLAG_Z" : (in_.imm & 0x80000000u) ? "m68k_ops::FLAG_N" : "0u"));
      break;
    case OP_DIVU:
    case OP_DIVS: {
      const bool u = in_.op == OP_DIVU;
      // et is the decoded cost above the base of the division; a DIVU cost of 144 gives 4, so a
      // zero divisor passes 42 to the exception.
      const int et = in_.cycles - (u ? 140 : 158);
      cycles(in_.cycles);
      std::string s = read(in_.src);
      line("c->sr = (uint16_t)(c->sr & ~m68k_ops::FLAG_C);");
      // The divisor's register step and the clearing of C come before this test, so both hold even
      // when the exception is raised. The return leaves Dn unchanged.
      line(fmt("if (%s == 0) { m68k_raise_exception(c, 5, %s, %d); return; }", s.c_str(), hex(in_.next_pc).c_str(),
               38 + et));
      line(fmt("m68k_ops::%s(c, %d, %s);", u ? "divu" : "divs", in_.reg, s.c_str()));
      break;
    }
    case OP_MULU:
    case OP_MULS: {
      std::string s = read(in_.src);
      if (in_.op == OP_MULU)
        line(fmt("const uint32_t r = (c->d[%d] & 0xFFFFu) * %s;", in_.reg, s.c_str()));
      else
        line(fmt("const uint32_t r = (uint32_t)((int32_t)(int16_t)c->d[%d] * (int32_t)(int16_t)%s);", in_.reg,
                 s.c_str()));
      line(fmt("c->d[%d] = r;", in_.reg));
      line("m68k_ops::flags_logic(c, r, 32);");
      break;
    }
    case OP_SBCD:
    case OP_ABCD:
    case OP_ADDX:
    case OP_SUBX: {
      std::string s, d, a;
      const int size = in_.size;
      if (in_.memory_form) {
        // Byte accesses through A7 step by 2, which keeps the stack pointer even.
        const uint32_t stp_y = (size == 1 && in_.reg2 == 7) ? 2 : size;
        const uint32_t stp_x = (size == 1 && in_.reg == 7) ? 2 : size;
        line(fmt("const uint32_t ay = c->a[%d] - %uu;", in_.reg2, stp_y));
        // Stored before the second register is read, so naming the same register twice steps it
        // twice: word size with A0 at 0x1004 takes the source from 0x1002 and the destination from
        // 0x1000.
        line(fmt("c->a[%d] = ay;", in_.reg2));
        line(fmt("const uint32_t s = %s(c, ay);", read_fn(size)));
        line(fmt("const uint32_t ax = c->a[%d] - %uu;", in_.reg, stp_x));
        line(fmt("c->a[%d] = ax;", in_.reg));
        line(fmt("const uint32_t d = %s(c, ax);", read_fn(size)));
      } else {
        const uint32_t m = mask_of(size);
        line(size == 4 ? fmt("const uint32_t s = c->d[%d];", in_.reg2)
                       : fmt("const uint32_t s = c->d[%d] & %s;", in_.reg2, hex(m).c_str()));
        line(size == 4 ? fmt("const uint32_t d = c->d[%d];", in_.reg)
                       : fmt("const uint32_t d = c->d[%d] & %s;", in_.reg, hex(m).c_str()));
      }
      std::string r;
      if (in_.op == OP_ABCD || in_.op == OP_SBCD) {
        line(fmt("const uint32_t r = m68k_ops::%s(c, s, d);", in_.op == OP_ABCD ? "abcd" : "sbcd"));
      } else {
        const bool add = in_.op == OP_ADDX;
        // X goes into the result before flags_addx or flags_subx runs, so the carry used is the
        // one left by the previous instruction of a multi-word chain.
        line(size == 4 ? fmt("const uint32_t r = d %s s %s m68k_ops::x_bit(c);", add ? "+" : "-", add ? "+" : "-")
                       : fmt("const uint32_t r = (d %s s %s m68k_ops::x_bit(c)) & %s;", add ? "+" : "-",
                             add ? "+" : "-", hex(mask_of(size)).c_str()));
        line(fmt("m68k_ops::%s(c, s, d, r, %d);", add ? "flags_addx" : "flags_subx", bits));
      }
      if (in_.memory_form)
        line(fmt("%s(c, ax, r);", write_fn(size)));
      else
        line(fmt("m68k_ops::set_d(c, %d, r, %d);", in_.reg, bits));
      break;
    }
    case OP_OR:
      logic("|");
      break;
    case OP_AND:
      logic("&");
      break;
    case OP_EOR:
      logic("^");
      break;
    case OP_SUB:
      arith("-", "flags_sub", true);
      break;
    case OP_ADD:
      arith("+", "flags_add", true);
      break;
    case OP_CMP:
      arith("-", "flags_cmp", false);
      break;
    case OP_SUBA:
    case OP_ADDA:
    case OP_CMPA: {
      std::string s = read(in_.src);
      // A word source is sign-extended, as the operation covers the full address register: CMPA.W
      // with 0xFFFF compares against -1. ADDA and SUBA leave the flags alone.
      std::string sv = in_.size == 2 ? fmt("m68k_ops::sx16(%s)", s.c_str()) : s;
      if (in_.op == OP_CMPA) {
        line(fmt("const uint32_t s = %s;", sv.c_str()));
        line(fmt("const uint32_t d = c->a[%d];", in_.reg));
        line("m68k_ops::flags_cmp(c, s, d, d - s, 32);");
      } else {
        line(fmt("c->a[%d] %s= %s;", in_.reg, in_.op == OP_ADDA ? "+" : "-", sv.c_str()));
      }
      break;
    }
    case OP_CMPM: {
      const int size = in_.size;
      const uint32_t stp_y = (size == 1 && in_.reg2 == 7) ? 2 : size;
      const uint32_t stp_x = (size == 1 && in_.reg == 7) ? 2 : size;
      line(fmt("const uint32_t ay = c->a[%d];", in_.reg2));
      line(fmt("const uint32_t s = %s(c, ay);", read_fn(size)));
      // The source step is stored before the second register is loaded. With the same register in
      // both places, two neighbouring items are compared and the register advances twice.
      line(fmt("c->a[%d] = ay + %uu;", in_.reg2, stp_y));
      line(fmt("const uint32_t ax = c->a[%d];", in_.reg));
      line(fmt("const uint32_t d = %s(c, ax);", read_fn(size)));
      line(fmt("c->a[%d] = ax + %uu;", in_.reg, stp_x));
      line(size == 4 ? "const uint32_t r = d - s;" : fmt("const uint32_t r = (d - s) & %s;", hex(mask_of(size)).c_str()));
      line(fmt("m68k_ops::flags_cmp(c, s, d, r, %d);", bits));
      break;
    }
    case OP_EXG: {
      // Mode 0 swaps two data registers and mode 1 two address registers; other values pair data
      // register reg with address register reg2. All 32 bits move and no flags change.
      const char* x = in_.exg_mode == 1 ? "a" : "d";
      const char* y = in_.exg_mode == 0 ? "d" : "a";
      line(fmt("const uint32_t t = c->%s[%d];", x, in_.reg));
      line(fmt("c->%s[%d] = c->%s[%d];", x, in_.reg, y, in_.reg2));
      line(fmt("c->%s[%d] = t;", y, in_.reg2));
      break;
    }
    case OP_SHIFT_REG:
      shift_reg();
      break;
    case OP_SHIFT_MEM:
      // The memory form shifts a word by one place, so count and width are fixed.
      modify(in_.dst, [&](const std::string& d) {
        std::string r = var("r");
        line(fmt("const uint32_t %s = m68k_ops::shift(c, %d, %s, %s, 1u, 16);", r.c_str(), in_.shift_kind,
                 in_.left ? "true" : "false", d.c_str()));
        return r;
      });
      break;
    case OP_ILLEGAL:
      break;
  }
}

}  // namespace

DecodedInstruction translate_instruction(const uint16_t words[5], uint32_t pc, std::string* body) {
  const Insn in = decode(words, pc);
  DecodedInstruction out;
  out.valid = in.op != OP_ILLEGAL;
  out.length = in.length;
  out.cycles = in.cycles;
  out.mnemonic = in.mnemonic;
  // A null body asks for the decoded facts alone. Otherwise the string is cleared first, so an
  // illegal instruction leaves it empty and not with earlier text.
  if (body) {
    body->clear();
    if (out.valid) {
      // The Writer keeps a reference to `in`, which has to stay alive until emit() is done.
      Writer w(in);
      w.emit();
      *body = std::move(w.text);
    }
  }
  return out;
}

}  // namespace m68k_translator
