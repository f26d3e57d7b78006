// Translation rules of the Z80 step-function generator.
#include "images/z80/z80_translate.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <map>

namespace {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

const char* const kR8Names[8] = {"B", "C", "D", "E", "H", "L", "(HL)", "A"};
const char* const kR8Fields[8] = {"z80_live.b", "z80_live.c", "z80_live.d", "z80_live.e",
                                  "z80_live.h", "z80_live.l", "",           "z80_live.a"};
const char* const kCondNames[8] = {"NZ", "Z", "NC", "C", "PO", "PE", "P", "M"};
const char* const kCondExpr[8] = {"!(z80_live.f & 0x40)", "(z80_live.f & 0x40)", "!(z80_live.f & 0x01)",
                                  "(z80_live.f & 0x01)",  "!(z80_live.f & 0x04)", "(z80_live.f & 0x04)",
                                  "!(z80_live.f & 0x80)", "(z80_live.f & 0x80)"};
const char* const kAluNames[8] = {"ADD A,", "ADC A,", "SUB ", "SBC A,", "AND ", "XOR ", "OR ", "CP "};
const char* const kShiftNames[8] = {"RLC", "RRC", "RL", "RR", "SLA", "SRA", "SLL", "SRL"};

// Decoder state for one encoding.
//
// Timing and refresh: every DD or FD prefix is an opcode fetch of its own
// (4 T-states, one R step), so a prefix that the instruction ignores, or a
// chain of prefixes, adds that much; the last prefix selects IX or IY.
// WZ follows the CPU's internal address latch (MEMPTR) for every form that
// changes it, because BIT b,(HL) shows its high byte in flag bits 5 and 3.
class Translator {
 public:
  Translator(const uint8_t* bytes, int avail, uint16_t address, bool dynamic)
      : b_(bytes), avail_(avail), a_(address), dynamic_(dynamic) {}

  bool run(Z80Translation* out) {
    bool ok = decode();
    if (!ok) {
      out->skip = skip_.empty() ? "not translated" : skip_;
      out->length = 0;
      return false;
    }
    if (len_ > avail_) {
      out->skip = "runs past the end of its window";
      return false;
    }
    out->length = len_;
    out->compare_length = compare_len_ < 0 ? len_ : compare_len_;
    out->text = text_;
    out->body = body_;
    return true;
  }

 private:
  const uint8_t* b_;
  int avail_;
  uint16_t a_;
  bool dynamic_;
  int pos_ = 0;          // next byte to decode
  int ddfd_ = 0;         // DD/FD prefix count
  int idx_ = 0;          // 0 HL, 1 IX, 2 IY: the last prefix
  bool used_index_ = false;
  int len_ = 0;
  int compare_len_ = -1;
  std::string text_, body_, pre_, skip_;

  bool fail(const std::string& why) {
    skip_ = why;
    return false;
  }
  uint8_t byte(int i) const { return i < avail_ ? b_[i] : 0; }
  uint16_t at(int offset) const { return (uint16_t)(a_ + offset); }
  std::string next_pc() const { return fmt("0x%04X", at(len_)); }

  // R step and T-state adjustment of the prefixes.
  int r_step(bool two_byte_opcode) const { return ddfd_ + (two_byte_opcode ? 2 : 1); }

  // Operand bytes: constants, or reads at run time for a dynamic variant.
  std::string imm8(int p) {
    if (!dynamic_) return fmt("0x%02X", byte(p));
    if (compare_len_ < 0 || p < compare_len_) compare_len_ = p;
    pre_ += fmt("const uint8_t n8 = z80_read(0x%04X);\n", at(p));
    return "n8";
  }
  std::string imm16(int p) {
    if (!dynamic_) return fmt("0x%04X", byte(p) | (byte(p + 1) << 8));
    if (compare_len_ < 0 || p < compare_len_) compare_len_ = p;
    pre_ += fmt("const uint16_t n16 = z80_read16(0x%04X);\n", at(p));
    return "n16";
  }
  std::string imm16_text(int p) const { return fmt("0x%04X", byte(p) | (byte(p + 1) << 8)); }

  // Register access. H and L follow the prefix unless `real` is set.
  std::string get8(int r, bool real = false) {
    if ((r == 4 || r == 5) && idx_ && !real) {
      used_index_ = true;
      return fmt("z80_%s_%s()", idx_ == 1 ? "ix" : "iy", r == 4 ? "h" : "l");
    }
    return kR8Fields[r];
  }
  std::string set8(int r, const std::string& v, bool real = false) {
    if ((r == 4 || r == 5) && idx_ && !real) {
      used_index_ = true;
      return fmt("z80_set_%s_%s((uint8_t)(%s));\n", idx_ == 1 ? "ix" : "iy", r == 4 ? "h" : "l", v.c_str());
    }
    return fmt("%s = (uint8_t)(%s);\n", kR8Fields[r], v.c_str());
  }
  std::string name8(int r, bool real = false) const {
    if ((r == 4 || r == 5) && idx_ && !real) return fmt("%s%s", idx_ == 1 ? "IX" : "IY", r == 4 ? "H" : "L");
    return kR8Names[r];
  }
  std::string hl_name() {
    if (idx_) used_index_ = true;
    return idx_ == 0 ? "HL" : idx_ == 1 ? "IX" : "IY";
  }
  std::string get_hl() {
    if (idx_) used_index_ = true;
    return idx_ == 0 ? "z80_hl()" : idx_ == 1 ? "z80_live.ix" : "z80_live.iy";
  }
  std::string set_hl(const std::string& v) {
    if (idx_) used_index_ = true;
    if (idx_ == 0) return fmt("z80_set_hl((uint16_t)(%s));\n", v.c_str());
    return fmt("z80_live.%s = (uint16_t)(%s);\n", idx_ == 1 ? "ix" : "iy", v.c_str());
  }
  // rp table: BC, DE, HL, SP; rp2: BC, DE, HL, AF.
  std::string get_rp(int p, bool af) {
    switch (p) {
      case 0: return "z80_bc()";
      case 1: return "z80_de()";
      case 2: return get_hl();
      default: return af ? "z80_af()" : "z80_live.sp";
    }
  }
  std::string set_rp(int p, bool af, const std::string& v) {
    switch (p) {
      case 0: return fmt("z80_set_bc((uint16_t)(%s));\n", v.c_str());
      case 1: return fmt("z80_set_de((uint16_t)(%s));\n", v.c_str());
      case 2: return set_hl(v);
      default:
        return af ? fmt("z80_set_af((uint16_t)(%s));\n", v.c_str())
                  : fmt("z80_live.sp = (uint16_t)(%s);\n", v.c_str());
    }
  }
  std::string name_rp(int p, bool af) {
    if (p == 2) return hl_name();
    static const char* const n[4] = {"BC", "DE", "HL", "SP"};
    return p == 3 && af ? "AF" : n[p];
  }

  // The memory operand (HL) or (IX+d): emits the address computation when
  // indexed (d at disp_pos) and returns the address expression.
  std::string mem_addr(int disp_pos, std::string* name) {
    if (!idx_) {
      *name = "(HL)";
      return "z80_hl()";
    }
    used_index_ = true;
    int d = (int8_t)byte(disp_pos);
    *name = fmt("(%s%+d)", idx_ == 1 ? "IX" : "IY", d);
    pre_ += fmt("const uint16_t ea = (uint16_t)(z80_live.%s + %d);\nz80_live.wz = ea;\n", idx_ == 1 ? "ix" : "iy",
                d);
    return "ea";
  }

  void finish(int t_states, bool two_byte_opcode, const std::string& core) {
    body_ = fmt("z80_count(%d, %s, %d);\n", t_states, next_pc().c_str(), r_step(two_byte_opcode)) + pre_ + core;
  }

  bool decode();
  bool decode_cb();
  bool decode_indexed_cb();
  bool decode_ed();
  bool decode_main(uint8_t op);
};

bool Translator::decode() {
  while (pos_ < Z80_MAX_ENCODING && (byte(pos_) == 0xDD || byte(pos_) == 0xFD)) {
    idx_ = byte(pos_) == 0xDD ? 1 : 2;
    ddfd_++;
    pos_++;
  }
  if (pos_ >= Z80_MAX_ENCODING) return fail("prefix chain too long");
  uint8_t op = byte(pos_);
  if (op == 0xCB) {
    if (idx_) return decode_indexed_cb();
    return decode_cb();
  }
  if (op == 0xED) {
    idx_ = 0;  // the index prefixes do not reach ED instructions
    return decode_ed();
  }
  return decode_main(op);
}

bool Translator::decode_main(uint8_t op) {
  const int x = op >> 6, y = (op >> 3) & 7, z = op & 7, p = y >> 1, q = y & 1;
  pos_++;                      // past the opcode
  const int opcode_end = pos_;  // operands start here
  // Indexed memory operand: d follows the opcode.
  auto memop_len = [&](int extra) { return opcode_end + (idx_ ? 1 : 0) + extra; };
  std::string core;
  auto pre_t = [&]() { return 4 * ddfd_; };

  if (x == 1) {
    if (y == 6 && z == 6) {
      len_ = opcode_end;
      text_ = "HALT";
      finish(4 + pre_t(), false, "z80_live.halted = 1;\n");
      return true;
    }
    if (y == 6 || z == 6) {
      len_ = memop_len(0);
      std::string mname;
      std::string ea = mem_addr(opcode_end, &mname);
      int tt = idx_ ? 7 + 4 * ddfd_ + 8 : 7;
      if (y == 6) {
        text_ = fmt("LD %s,%s", mname.c_str(), name8(z, true).c_str());
        finish(tt, false, fmt("z80_write(%s, %s);\n", ea.c_str(), get8(z, true).c_str()));
      } else {
        text_ = fmt("LD %s,%s", name8(y, true).c_str(), mname.c_str());
        finish(tt, false, set8(y, fmt("z80_read(%s)", ea.c_str()), true));
      }
      return true;
    }
    len_ = opcode_end;
    text_ = fmt("LD %s,%s", name8(y).c_str(), name8(z).c_str());
    core = set8(y, get8(z));
    finish(4 + pre_t(), false, core);
    return true;
  }

  if (x == 2 || (x == 3 && z == 6)) {
    std::string v, oname;
    int tt;
    const bool imm = x == 3;
    if (imm) {
      len_ = opcode_end + 1;
      v = imm8(opcode_end);
      oname = fmt("0x%02X", byte(opcode_end));
      tt = 7 + pre_t();
    } else if (z == 6) {
      len_ = memop_len(0);
      std::string ea = mem_addr(opcode_end, &oname);
      pre_ += fmt("const uint8_t v = z80_read(%s);\n", ea.c_str());
      v = "v";
      tt = idx_ ? 7 + 4 * ddfd_ + 8 : 7;
    } else {
      len_ = opcode_end;
      v = get8(z);
      oname = name8(z);
      tt = 4 + pre_t();
    }
    text_ = std::string(kAluNames[y]) + oname;
    switch (y) {
      case 0: core = fmt("z80_live.a = z80_add8(z80_live.a, %s);\n", v.c_str()); break;
      case 1: core = fmt("z80_live.a = z80_adc8(z80_live.a, %s, z80_live.f & 1u);\n", v.c_str()); break;
      case 2: core = fmt("z80_live.a = z80_sub8(z80_live.a, %s);\n", v.c_str()); break;
      case 3: core = fmt("z80_live.a = z80_sbc8(z80_live.a, %s);\n", v.c_str()); break;
      case 4: core = fmt("z80_logic_flags(z80_live.a = (uint8_t)(z80_live.a & %s), 0x10);\n", v.c_str()); break;
      case 5:
        if (!imm && z == 7) {
          core = "z80_live.a = 0x00;\nz80_live.f = 0x44;\n";
        } else {
          core = fmt("z80_logic_flags(z80_live.a = (uint8_t)(z80_live.a ^ %s), 0x00);\n", v.c_str());
        }
        break;
      case 6: core = fmt("z80_logic_flags(z80_live.a = (uint8_t)(z80_live.a | %s), 0x00);\n", v.c_str()); break;
      default:
        core = imm ? fmt("z80_cp_imm(z80_live.a, %s);\n", v.c_str()) : fmt("z80_cp8(z80_live.a, %s);\n", v.c_str());
        break;
    }
    finish(tt, false, core);
    return true;
  }

  if (x == 0) {
    switch (z) {
      case 0: {
        if (y == 0) {
          len_ = opcode_end;
          text_ = "NOP";
          finish(4 + pre_t(), false, "");
          return true;
        }
        if (y == 1) {
          len_ = opcode_end;
          text_ = "EX AF,AF'";
          finish(4 + pre_t(), false,
                 "{ uint8_t s = z80_live.a; z80_live.a = z80_live.a_; z80_live.a_ = s;\n"
                 "  s = z80_live.f; z80_live.f = z80_live.f_; z80_live.f_ = s; }\n");
          return true;
        }
        len_ = opcode_end + 1;
        if (len_ > avail_) return fail("runs past the end of its window");
        int d = (int8_t)byte(opcode_end);
        uint16_t target = (uint16_t)(a_ + len_ + d);
        if (y == 3) {
          text_ = fmt("JR 0x%04X", target);
          body_ = fmt("z80_count(%d, 0x%04X, %d);\nz80_live.wz = 0x%04X;\n", 12 + pre_t(), target, r_step(false),
                      target);
          return true;
        }
        if (y == 2) {
          text_ = fmt("DJNZ 0x%04X", target);
          core = fmt(
              "if (--z80_live.b != 0) { z80_live.t_states += 13; z80_live.pc = 0x%04X; z80_live.wz = 0x%04X; }\n"
              "else z80_live.t_states += 8;\n",
              target, target);
        } else {
          text_ = fmt("JR %s,0x%04X", kCondNames[y - 4], target);
          core = fmt(
              "if (%s) { z80_live.t_states += 12; z80_live.pc = 0x%04X; z80_live.wz = 0x%04X; }\n"
              "else z80_live.t_states += 7;\n",
              kCondExpr[y - 4], target, target);
        }
        finish(pre_t(), false, core);
        return true;
      }
      case 1: {
        if (q == 0) {
          len_ = opcode_end + 2;
          std::string nn = imm16(opcode_end);
          text_ = fmt("LD %s,%s", name_rp(p, false).c_str(), imm16_text(opcode_end).c_str());
          core = set_rp(p, false, nn);
          finish(10 + pre_t(), false, core);
        } else {
          len_ = opcode_end;
          std::string dst = get_hl();
          text_ = fmt("ADD %s,%s", hl_name().c_str(), name_rp(p, false).c_str());
          core = set_hl(fmt("z80_add16(%s, %s)", dst.c_str(), get_rp(p, false).c_str()));
          finish(11 + pre_t(), false, core);
        }
        return true;
      }
      case 2: {
        if (p < 2) {
          len_ = opcode_end;
          const char* rr = p == 0 ? "z80_bc()" : "z80_de()";
          if (q == 0) {
            text_ = fmt("LD (%s),A", p == 0 ? "BC" : "DE");
            core = fmt(
                "{ const uint16_t ad = %s; z80_live.wz = (uint16_t)((z80_live.a << 8) | ((ad + 1) & 0xFF));\n"
                "  z80_write(ad, z80_live.a); }\n",
                rr);
          } else {
            text_ = fmt("LD A,(%s)", p == 0 ? "BC" : "DE");
            core = fmt("{ const uint16_t ad = %s; z80_live.wz = (uint16_t)(ad + 1); z80_live.a = z80_read(ad); }\n", rr);
          }
          finish(7 + pre_t(), false, core);
          return true;
        }
        len_ = opcode_end + 2;
        std::string nn = imm16(opcode_end);
        std::string nt = imm16_text(opcode_end);
        if (p == 2) {
          if (q == 0) {
            text_ = fmt("LD (%s),%s", nt.c_str(), hl_name().c_str());
            core = fmt("z80_live.wz = (uint16_t)(%s + 1);\nz80_write16(%s, %s);\n", nn.c_str(), nn.c_str(),
                       get_hl().c_str());
          } else {
            text_ = fmt("LD %s,(%s)", hl_name().c_str(), nt.c_str());
            core = fmt("z80_live.wz = (uint16_t)(%s + 1);\n", nn.c_str()) + set_hl(fmt("z80_read16(%s)", nn.c_str()));
          }
          finish(16 + pre_t(), false, core);
        } else {
          if (q == 0) {
            text_ = fmt("LD (%s),A", nt.c_str());
            core = fmt("z80_live.wz = (uint16_t)((z80_live.a << 8) | ((%s + 1) & 0xFF));\nz80_write(%s, z80_live.a);\n",
                       nn.c_str(), nn.c_str());
          } else {
            text_ = fmt("LD A,(%s)", nt.c_str());
            core = fmt("z80_live.wz = (uint16_t)(%s + 1);\nz80_live.a = z80_read(%s);\n", nn.c_str(), nn.c_str());
          }
          finish(13 + pre_t(), false, core);
        }
        return true;
      }
      case 3: {
        len_ = opcode_end;
        text_ = fmt("%s %s", q ? "DEC" : "INC", name_rp(p, false).c_str());
        core = set_rp(p, false, fmt("%s %s 1", get_rp(p, false).c_str(), q ? "-" : "+"));
        finish(6 + pre_t(), false, core);
        return true;
      }
      case 4:
      case 5: {
        const char* fn = z == 4 ? "z80_inc8" : "z80_dec8";
        const char* nm = z == 4 ? "INC" : "DEC";
        if (y == 6) {
          len_ = memop_len(0);
          std::string mname;
          std::string ea = mem_addr(opcode_end, &mname);
          text_ = fmt("%s %s", nm, mname.c_str());
          core = fmt("z80_write(%s, %s(z80_read(%s)));\n", ea.c_str(), fn, ea.c_str());
          finish(idx_ ? 11 + 4 * ddfd_ + 8 : 11, false, core);
        } else {
          len_ = opcode_end;
          text_ = fmt("%s %s", nm, name8(y).c_str());
          core = set8(y, fmt("%s(%s)", fn, get8(y).c_str()));
          finish(4 + pre_t(), false, core);
        }
        return true;
      }
      case 6: {
        if (y == 6) {
          std::string mname;
          std::string ea = mem_addr(opcode_end, &mname);
          int npos = opcode_end + (idx_ ? 1 : 0);
          len_ = npos + 1;
          std::string n = imm8(npos);
          text_ = fmt("LD %s,0x%02X", mname.c_str(), byte(npos));
          core = fmt("z80_write(%s, %s);\n", ea.c_str(), n.c_str());
          finish(idx_ ? 10 + 4 * ddfd_ + 5 : 10, false, core);
        } else {
          len_ = opcode_end + 1;
          std::string n = imm8(opcode_end);
          text_ = fmt("LD %s,0x%02X", name8(y).c_str(), byte(opcode_end));
          core = set8(y, n);
          finish(7 + pre_t(), false, core);
        }
        return true;
      }
      default: {
        len_ = opcode_end;
        static const char* const names[8] = {"RLCA", "RRCA", "RLA", "RRA", "DAA", "CPL", "SCF", "CCF"};
        text_ = names[y];
        if (y < 4) {
          core = fmt("z80_rotate_a(%d);\n", y);
        } else if (y == 4) {
          core = "z80_daa();\n";
        } else if (y == 5) {
          core =
              "z80_live.a = (uint8_t)~z80_live.a;\n"
              "z80_live.f = (uint8_t)((z80_live.f & 0xC5) | 0x12 | (z80_live.a & 0x28));\n";
        } else if (y == 6) {
          core = "z80_live.f = (uint8_t)((z80_live.f & 0xC4) | 0x01 | (z80_live.a & 0x28));\n";
        } else {
          core = "z80_ccf();\n";
        }
        finish(4 + pre_t(), false, core);
        return true;
      }
    }
  }

  // x == 3
  switch (z) {
    case 0: {
      len_ = opcode_end;
      text_ = fmt("RET %s", kCondNames[y]);
      core = fmt(
          "if (%s) { z80_live.t_states += 11; z80_live.pc = z80_pop(); z80_live.wz = z80_live.pc; }\n"
          "else z80_live.t_states += 5;\n",
          kCondExpr[y]);
      finish(pre_t(), false, core);
      return true;
    }
    case 1: {
      len_ = opcode_end;
      if (q == 0) {
        text_ = fmt("POP %s", name_rp(p, true).c_str());
        core = set_rp(p, true, "z80_pop()");
        finish(10 + pre_t(), false, core);
        return true;
      }
      switch (p) {
        case 0:
          text_ = "RET";
          finish(10 + pre_t(), false, "z80_live.pc = z80_pop();\nz80_live.wz = z80_live.pc;\n");
          return true;
        case 1:
          text_ = "EXX";
          finish(4 + pre_t(), false,
                 "{ uint8_t s;\n"
                 "  s = z80_live.b; z80_live.b = z80_live.b_; z80_live.b_ = s;\n"
                 "  s = z80_live.c; z80_live.c = z80_live.c_; z80_live.c_ = s;\n"
                 "  s = z80_live.d; z80_live.d = z80_live.d_; z80_live.d_ = s;\n"
                 "  s = z80_live.e; z80_live.e = z80_live.e_; z80_live.e_ = s;\n"
                 "  s = z80_live.h; z80_live.h = z80_live.h_; z80_live.h_ = s;\n"
                 "  s = z80_live.l; z80_live.l = z80_live.l_; z80_live.l_ = s; }\n");
          return true;
        case 2: {
          text_ = fmt("JP (%s)", hl_name().c_str());
          std::string v = get_hl();
          finish(4 + pre_t(), false, fmt("z80_live.pc = %s;\n", v.c_str()));
          return true;
        }
        default: {
          text_ = fmt("LD SP,%s", hl_name().c_str());
          std::string v = get_hl();
          finish(6 + pre_t(), false, fmt("z80_live.sp = %s;\n", v.c_str()));
          return true;
        }
      }
    }
    case 2: {
      len_ = opcode_end + 2;
      std::string nn = imm16(opcode_end);
      text_ = fmt("JP %s,%s", kCondNames[y], imm16_text(opcode_end).c_str());
      core = fmt("z80_live.wz = %s;\nif (%s) z80_live.pc = %s;\n", nn.c_str(), kCondExpr[y], nn.c_str());
      finish(10 + pre_t(), false, core);
      return true;
    }
    case 3:
      switch (y) {
        case 0: {
          len_ = opcode_end + 2;
          std::string nn = imm16(opcode_end);
          text_ = fmt("JP %s", imm16_text(opcode_end).c_str());
          if (dynamic_) {
            finish(10 + pre_t(), false, "z80_live.pc = n16;\nz80_live.wz = n16;\n");
          } else {
            body_ = fmt("z80_count(%d, %s, %d);\nz80_live.wz = %s;\n", 10 + pre_t(), nn.c_str(), r_step(false),
                        nn.c_str());
          }
          return true;
        }
        case 2:
        case 3: {
          len_ = opcode_end + 1;
          std::string n = imm8(opcode_end);
          if (y == 2) {
            text_ = fmt("OUT (0x%02X),A", byte(opcode_end));
            core = fmt(
                "{ const uint16_t port = (uint16_t)((z80_live.a << 8) | %s);\n"
                "  z80_live.wz = (uint16_t)((z80_live.a << 8) | ((%s + 1) & 0xFF));\n"
                "  z80_out(port, z80_live.a); }\n",
                n.c_str(), n.c_str());
          } else {
            text_ = fmt("IN A,(0x%02X)", byte(opcode_end));
            core = fmt(
                "{ const uint16_t port = (uint16_t)((z80_live.a << 8) | %s);\n"
                "  z80_live.wz = (uint16_t)(port + 1);\n"
                "  z80_in(port); }\n",
                n.c_str());
          }
          finish(11 + pre_t(), false, core);
          return true;
        }
        case 4: {
          len_ = opcode_end;
          text_ = fmt("EX (SP),%s", hl_name().c_str());
          std::string v = get_hl();
          core = fmt("{ const uint16_t w = z80_read16(z80_live.sp);\n  z80_write16(z80_live.sp, %s);\n", v.c_str()) +
                 set_hl("w") + "z80_live.wz = w; }\n";
          finish(19 + pre_t(), false, core);
          return true;
        }
        case 5:
          len_ = opcode_end;
          text_ = "EX DE,HL";
          finish(4 + pre_t(), false,
                 "{ uint8_t s = z80_live.d; z80_live.d = z80_live.h; z80_live.h = s;\n"
                 "  s = z80_live.e; z80_live.e = z80_live.l; z80_live.l = s; }\n");
          return true;
        case 6:
          len_ = opcode_end;
          text_ = "DI";
          finish(4 + pre_t(), false, "z80_live.iff1 = 0;\nz80_live.iff2 = 0;\n");
          return true;
        case 7:
          len_ = opcode_end;
          text_ = "EI";
          finish(4 + pre_t(), false, "z80_live.iff1 = 1;\nz80_live.iff2 = 1;\nz80_live.ei_delay = 1;\n");
          return true;
        default:
          return fail("not translated");
      }
    case 4: {
      len_ = opcode_end + 2;
      std::string nn = imm16(opcode_end);
      text_ = fmt("CALL %s,%s", kCondNames[y], imm16_text(opcode_end).c_str());
      core = fmt(
          "z80_live.wz = %s;\n"
          "if (%s) { z80_live.t_states += 17; z80_push(%s); z80_live.pc = %s; }\n"
          "else z80_live.t_states += 10;\n",
          nn.c_str(), kCondExpr[y], next_pc().c_str(), nn.c_str());
      finish(pre_t(), false, core);
      return true;
    }
    case 5: {
      if (q == 0) {
        len_ = opcode_end;
        text_ = fmt("PUSH %s", name_rp(p, true).c_str());
        std::string v = get_rp(p, true);
        finish(11 + pre_t(), false, fmt("z80_push(%s);\n", v.c_str()));
        return true;
      }
      if (p == 0) {
        len_ = opcode_end + 2;
        std::string nn = imm16(opcode_end);
        text_ = fmt("CALL %s", imm16_text(opcode_end).c_str());
        core = fmt("z80_live.wz = %s;\nz80_push(%s);\nz80_live.pc = %s;\n", nn.c_str(), next_pc().c_str(), nn.c_str());
        finish(17 + pre_t(), false, core);
        return true;
      }
      return fail("not translated");  // prefixes are handled before
    }
    default: {
      len_ = opcode_end;
      text_ = fmt("RST 0x%02X", y * 8);
      core = fmt("z80_push(%s);\nz80_live.pc = 0x%04X;\nz80_live.wz = 0x%04X;\n", next_pc().c_str(), y * 8, y * 8);
      finish(11 + pre_t(), false, core);
      return true;
    }
  }
}

bool Translator::decode_cb() {
  pos_++;  // CB
  uint8_t op = byte(pos_);
  pos_++;
  len_ = pos_;
  const int x = op >> 6, y = (op >> 3) & 7, z = op & 7;
  std::string core;
  const int pre = 4 * ddfd_;
  if (z == 6) {
    std::string mname;
    std::string ea = mem_addr(0, &mname);
    if (x == 0) {
      text_ = fmt("%s (HL)", kShiftNames[y]);
      core = fmt("{ const uint16_t ad = %s; z80_write(ad, z80_shift(%d, z80_read(ad))); }\n", ea.c_str(), y);
      finish(15 + pre, true, core);
    } else if (x == 1) {
      text_ = fmt("BIT %d,(HL)", y);
      core = fmt("z80_bit(%d, z80_read(%s), (uint8_t)(z80_live.wz >> 8));\n", y, ea.c_str());
      finish(12 + pre, true, core);
    } else {
      text_ = fmt("%s %d,(HL)", x == 2 ? "RES" : "SET", y);
      core = x == 2 ? fmt("{ const uint16_t ad = %s; z80_write(ad, (uint8_t)(z80_read(ad) & 0x%02X)); }\n", ea.c_str(),
                          (~(1u << y)) & 0xFF)
                    : fmt("{ const uint16_t ad = %s; z80_write(ad, (uint8_t)(z80_read(ad) | 0x%02X)); }\n", ea.c_str(),
                          1u << y);
      finish(15 + pre, true, core);
    }
    return true;
  }
  const std::string r = kR8Fields[z];
  if (x == 0) {
    text_ = fmt("%s %s", kShiftNames[y], kR8Names[z]);
    core = fmt("%s = z80_shift(%d, %s);\n", r.c_str(), y, r.c_str());
  } else if (x == 1) {
    text_ = fmt("BIT %d,%s", y, kR8Names[z]);
    core = fmt("z80_bit(%d, %s, %s);\n", y, r.c_str(), r.c_str());
  } else if (x == 2) {
    text_ = fmt("RES %d,%s", y, kR8Names[z]);
    core = fmt("%s = (uint8_t)(%s & 0x%02X);\n", r.c_str(), r.c_str(), (~(1u << y)) & 0xFF);
  } else {
    text_ = fmt("SET %d,%s", y, kR8Names[z]);
    core = fmt("%s = (uint8_t)(%s | 0x%02X);\n", r.c_str(), r.c_str(), 1u << y);
  }
  finish(8 + pre, true, core);
  return true;
}

bool Translator::decode_indexed_cb() {
  // DD CB d op: four bytes, all compared.
  const int dpos = pos_ + 1;
  const uint8_t op = byte(pos_ + 2);
  len_ = pos_ + 3;
  const int x = op >> 6, y = (op >> 3) & 7, z = op & 7;
  if (x != 1 && z != 6) return fail("indexed CB form that also copies to a register");
  std::string mname;
  mem_addr(dpos, &mname);  // declares ea
  std::string core;
  const int t = 4 * ddfd_;  // one prefix: 4; the CB forms themselves add the rest
  if (x == 0) {
    text_ = fmt("%s %s", kShiftNames[y], mname.c_str());
    core = fmt("z80_write(ea, z80_shift(%d, z80_read(ea)));\n", y);
    finish(19 + t, false, core);
  } else if (x == 1) {
    text_ = fmt("BIT %d,%s", y, mname.c_str());
    core = fmt("z80_bit(%d, z80_read(ea), (uint8_t)(ea >> 8));\n", y);
    finish(16 + t, false, core);
  } else {
    text_ = fmt("%s %d,%s", x == 2 ? "RES" : "SET", y, mname.c_str());
    core = x == 2 ? fmt("z80_write(ea, (uint8_t)(z80_read(ea) & 0x%02X));\n", (~(1u << y)) & 0xFF)
                  : fmt("z80_write(ea, (uint8_t)(z80_read(ea) | 0x%02X));\n", 1u << y);
    finish(19 + t, false, core);
  }
  return true;
}

bool Translator::decode_ed() {
  pos_++;  // ED
  const uint8_t op = byte(pos_);
  pos_++;
  len_ = pos_;
  const int x = op >> 6, y = (op >> 3) & 7, z = op & 7, p = y >> 1, q = y & 1;
  const int pre = 4 * ddfd_;
  std::string core;
  if (x == 1) {
    switch (z) {
      case 0:
      case 1:
        return fail("IN r,(C) / OUT (C),r");
      case 2:
        if (q == 1) return fail("ADC HL,rr");
        text_ = fmt("SBC HL,%s", name_rp(p, false).c_str());
        finish(15 + pre, true, set_rp(2, false, fmt("z80_sbc16(z80_hl(), %s)", get_rp(p, false).c_str())));
        return true;
      case 3: {
        len_ = pos_ + 2;
        std::string nn = imm16(pos_);
        std::string nt = imm16_text(pos_);
        if (q == 0) {
          text_ = fmt("LD (%s),%s", nt.c_str(), name_rp(p, false).c_str());
          core = fmt("z80_live.wz = (uint16_t)(%s + 1);\nz80_write16(%s, %s);\n", nn.c_str(), nn.c_str(),
                     get_rp(p, false).c_str());
        } else {
          text_ = fmt("LD %s,(%s)", name_rp(p, false).c_str(), nt.c_str());
          core = fmt("z80_live.wz = (uint16_t)(%s + 1);\n", nn.c_str()) +
                 set_rp(p, false, fmt("z80_read16(%s)", nn.c_str()));
        }
        finish(20 + pre, true, core);
        return true;
      }
      case 4:
        if (y != 0) return fail("undocumented NEG duplicate");
        text_ = "NEG";
        finish(8 + pre, true, "z80_neg();\n");
        return true;
      case 5:
        return fail("RETN / RETI");
      case 6:
        if (op != 0x56) return fail("IM 0 / IM 2 / undocumented IM duplicate");
        text_ = "IM 1";
        finish(8 + pre, true, "z80_live.interrupt_mode = 1;\n");
        return true;
      default:
        switch (y) {
          case 0:
            text_ = "LD I,A";
            finish(9 + pre, true, "z80_live.i = z80_live.a;\n");
            return true;
          case 1:
            text_ = "LD R,A";
            body_ = fmt("z80_live.t_states += %d;\nz80_live.pc = %s;\nz80_live.r = z80_live.a;\n", 9 + pre,
                        next_pc().c_str());
            return true;
          case 2:
            return fail("LD A,I");
          case 3:
            text_ = "LD A,R";
            finish(9 + pre, true,
                   "z80_live.a = z80_live.r;\n"
                   "z80_live.f = (uint8_t)((z80_live.f & 0x01) | z80_szxy(z80_live.a) | (z80_live.iff2 ? 0x04 : 0));\n");
            return true;
          case 4:
          case 5:
            return fail("RRD / RLD");
          default:
            text_ = "NOP (ED)";
            finish(8 + pre, true, "");
            return true;
        }
    }
  }
  if (x == 2 && y >= 4 && z <= 3) {
    if (op == 0xA0) {
      text_ = "LDI";
      finish(16 + pre, true, "z80_ldi();\n");
      return true;
    }
    if (op == 0xB0) {
      // A repeating LDIR leaves bits 13 and 11 of its own address in flag
      // bits 5 and 3, and its address + 1 in WZ.
      text_ = "LDIR";
      body_ = fmt(
          "z80_count(0, %s, %d);\n"
          "z80_ldi();\n"
          "if (z80_live.f & 0x04) {\n"
          "  z80_live.t_states += %d;\n"
          "  z80_live.pc = 0x%04X;\n"
          "  z80_live.wz = 0x%04X;\n"
          "  z80_live.f = (uint8_t)((z80_live.f & 0xD7) | 0x%02X);\n"
          "} else z80_live.t_states += %d;\n",
          next_pc().c_str(), r_step(true), 21 + pre, a_, (uint16_t)(a_ + 1), (a_ >> 8) & 0x28, 16 + pre);
      return true;
    }
    return fail("block transfer, compare or I/O other than LDI and LDIR");
  }
  text_ = "NOP (ED)";
  finish(8 + pre, true, "");
  return true;
}

std::string hex_bytes(const std::vector<uint8_t>& v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt("%s%02X", i ? " " : "", v[i]);
  return s;
}

}  // namespace

bool z80_translate(const uint8_t* bytes, int avail, uint16_t address, bool dynamic, Z80Translation* out) {
  *out = Z80Translation{};
  if (avail <= 0) {
    out->skip = "runs past the end of its window";
    return false;
  }
  Translator t(bytes, avail, address, dynamic);
  return t.run(out);
}

std::string z80_emit_case(const std::string& function_name, uint16_t address,
                          const std::vector<std::pair<std::vector<uint8_t>, Z80Translation>>& variants) {
  std::string s = fmt("static void %s() {\n", function_name.c_str());
  for (const auto& [enc, tr] : variants) {
    s += fmt("  // %s: %s\n  if (", hex_bytes(enc, tr.length).c_str(), tr.text.c_str());
    for (int i = 0; i < tr.compare_length; ++i) {
      s += fmt("%sz80_read(0x%04X) == 0x%02X", i ? " && " : "", (uint16_t)(address + i), enc[i]);
    }
    s += ") {\n";
    // Indent the body.
    size_t start = 0;
    while (start < tr.body.size()) {
      size_t end = tr.body.find('\n', start);
      if (end == std::string::npos) end = tr.body.size();
      s += "    " + tr.body.substr(start, end - start) + "\n";
      start = end + 1;
    }
    s += "    return;\n  }\n";
  }
  s += fmt("  z80_miss(0x%04X);\n}\n", address);
  return s;
}

bool z80_parse_dynamic_mark(const std::string& text, Z80DynamicMark* out) {
  *out = Z80DynamicMark{};
  const size_t colon = text.find(':');
  const std::string address = text.substr(0, colon);
  char* end = nullptr;
  const unsigned long a = address.empty() ? 0x10000 : std::strtoul(address.c_str(), &end, 0);
  if (address.empty() || *end != 0 || a > 0x1FFF) return false;
  out->address = (uint16_t)a;
  if (colon == std::string::npos) return true;
  const std::string hex = text.substr(colon + 1);
  if (hex.empty() || hex.size() % 2 || hex.size() > 2 * (size_t)Z80_MAX_ENCODING) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    if (*end != 0 || !std::isxdigit((unsigned char)pair[0])) return false;
    out->opcode.push_back((uint8_t)v);
  }
  return true;
}

std::vector<std::vector<Z80Variant>> z80_collect_cases(const std::vector<Z80SourceImage>& images,
                                                       const std::vector<Z80DynamicMark>& marks,
                                                       Z80ProgramStats* stats) {
  Z80ProgramStats local;
  if (!stats) stats = &local;
  *stats = Z80ProgramStats{};
  std::vector<std::vector<const Z80DynamicMark*>> marks_at(0x2000);
  for (const Z80DynamicMark& m : marks)
    if (m.address < 0x2000) marks_at[m.address].push_back(&m);
  std::vector<std::vector<Z80Variant>> cases(0x2000);
  for (int a = 0; a < 0x2000; ++a) {
    std::vector<Z80Variant>& variants = cases[(size_t)a];
    for (const Z80SourceImage& img : images) {
      std::vector<uint8_t> enc(Z80_MAX_ENCODING, 0);
      const int avail = 0x2000 - a;
      for (int i = 0; i < Z80_MAX_ENCODING && i < avail; ++i) enc[(size_t)i] = img.bytes[(size_t)(a + i)];
      bool dynamic = false;
      for (const Z80DynamicMark* m : marks_at[(size_t)a])
        dynamic |= std::equal(m->opcode.begin(), m->opcode.end(), enc.begin());
      Z80Translation tr;
      if (!z80_translate(enc.data(), avail, (uint16_t)a, dynamic, &tr)) {
        stats->untranslated++;
        stats->notes.push_back(fmt("%s 0x%04X %02X %02X %02X %02X: %s", img.name.c_str(), a, enc[0], enc[1], enc[2],
                                   enc[3], tr.skip.c_str()));
        continue;
      }
      const bool seen = std::any_of(variants.begin(), variants.end(), [&](const Z80Variant& v) {
        return v.translation.compare_length == tr.compare_length &&
               std::equal(enc.begin(), enc.begin() + tr.compare_length, v.bytes.begin());
      });
      if (seen) continue;
      stats->encoding_lengths[tr.length]++;
      if (tr.compare_length < tr.length) stats->dynamic_variants++;
      variants.push_back(Z80Variant{enc, tr});
    }
    stats->cases++;
    stats->variants += (int)variants.size();
    stats->variant_histogram[variants.size() > 4 ? 4 : variants.size()]++;
  }
  return cases;
}

std::vector<std::string> z80_count_lines(const Z80ProgramStats& stats) {
  std::string lengths;
  int longest = 4;
  for (int n = 5; n <= Z80_MAX_ENCODING; ++n)
    if (stats.encoding_lengths[n]) longest = n;
  for (int n = 1; n <= longest; ++n) lengths += fmt(" %d", stats.encoding_lengths[n]);
  return {fmt("cases %d", stats.cases),
          fmt("case-variants %d %d %d %d", stats.variant_histogram[1], stats.variant_histogram[2],
              stats.variant_histogram[3], stats.variant_histogram[4]),
          fmt("variants %d", stats.variants),
          "encodings" + lengths,
          fmt("dynamic %d", stats.dynamic_variants),
          fmt("empty-cases %d", stats.variant_histogram[0]),
          fmt("dropped %d", stats.untranslated)};
}

std::vector<std::string> z80_emit_program_files(const std::string& function_name,
                                                const std::vector<Z80SourceImage>& images,
                                                const std::vector<Z80DynamicMark>& marks, int shards,
                                                Z80ProgramStats* stats) {
  const std::vector<std::vector<Z80Variant>> cases = z80_collect_cases(images, marks, stats);
  if (shards < 1) shards = 1;
  const std::string head =
      "// Generated by z80gen: the Z80 step function. Do not edit.\n"
      "#include \"images/z80/z80_alu.h\"\n\n"
      "#pragma GCC diagnostic ignored \"-Wunused-parameter\"\n\n";
  // One file: the cases are static. Several: the cases live in a namespace
  // of their own, spread over the shard files, and the first file holds the
  // table and the step function.
  const std::string space = shards == 1 ? "" : function_name + "_cases";
  std::vector<std::string> files((size_t)(shards == 1 ? 1 : shards + 1), head);
  files[0] += "namespace " + space + "{\n\n";
  for (size_t k = 1; k < files.size(); ++k) files[k] += "namespace " + space + " {\n\n";
  const int per_shard = (0x4000 + shards - 1) / shards;
  for (int half = 0; half < 2; ++half) {
    for (int a = 0; a < 0x2000; ++a) {
      const uint16_t address = (uint16_t)(a + half * 0x2000);
      std::vector<std::pair<std::vector<uint8_t>, Z80Translation>> variants;
      for (const Z80Variant& v : cases[(size_t)a]) {
        Z80Translation tr = v.translation;
        if (half) z80_translate(v.bytes.data(), 0x2000 - a, address, tr.compare_length < tr.length, &tr);
        variants.emplace_back(v.bytes, tr);
      }
      std::string text = z80_emit_case(fmt("c%04X", address), address, variants);
      if (shards == 1) {
        files[0] += text;
        continue;
      }
      files[(size_t)(1 + address / per_shard)] += text.substr(std::string("static ").size());
      files[0] += fmt("void c%04X();\n", address);
    }
  }
  for (size_t k = 1; k < files.size(); ++k) files[k] += "\n}  // namespace " + space + "\n";
  std::string& out = files[0];
  out += "\ntypedef void (*CaseFunction)();\nconst CaseFunction kCases[0x4000] = {\n";
  for (int a = 0; a < 0x4000; ++a) out += fmt("    c%04X,%s", a, (a % 8 == 7) ? "\n" : "");
  out += "};\n\n}  // namespace " + space + "\n\n";
  out += fmt(
      "void %s() {\n"
      "  const uint16_t pc = z80_live.pc;\n"
      "  if (pc > 0x3FFF) {\n"
      "    z80_miss(pc);\n"
      "    return;\n"
      "  }\n"
      "  %s%skCases[pc]();\n"
      "}\n",
      function_name.c_str(), space.c_str(), space.empty() ? "" : "::");
  return files;
}

std::string z80_emit_program(const std::string& function_name, const std::vector<Z80SourceImage>& images,
                             const std::vector<Z80DynamicMark>& marks, Z80ProgramStats* stats) {
  return z80_emit_program_files(function_name, images, marks, 1, stats)[0];
}
