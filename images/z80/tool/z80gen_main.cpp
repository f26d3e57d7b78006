// z80gen: writes Z80 step functions from source images, and handlers for
// single-step reference tests.
//
//   z80gen program --name NAME --out FILE [--shards N] [--dynamic ADDR[:HEX]]... [--notes FILE]
//                  [--expect-counts FILE] IMAGE...
//     IMAGE is one 8 KiB Z80 RAM image made of pieces joined by '+':
//     PATH[@OFFSET] places a file's bytes at OFFSET (hex, default 0); every
//     byte not named holds 0x00. --dynamic marks the encodings at ADDR that
//     begin with the opcode bytes HEX (all of them without HEX) as reading
//     their operand when they run. The notes file holds the counts of one
//     half (cases, variants per case, variants, encodings by length, dynamic
//     variants), then one line per encoding that was not translated. With
//     --expect-counts FILE every count line of FILE must equal the one found,
//     or nothing is written and the exit status is 1. With --shards N the
//     cases go to N more files beside FILE (FILE without .cpp, then _1.cpp
//     to _N.cpp) that compile in parallel.
//   z80gen conformance --dir DIR --out-prefix PREFIX [--shards N] [--sample K]
//     One handler for each test of each *.json file in DIR (the first K of
//     each file with --sample), written to PREFIX_0.cpp ... PREFIX_<N-1>.cpp
//     and PREFIX_table.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "images/z80/z80_json.h"
#include "images/z80/z80_translate.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: z80gen program --name NAME --out FILE [--shards N] [--dynamic ADDR[:HEX]]...\n"
               "                      [--notes FILE] [--expect-counts FILE] IMAGE...\n"
               "       z80gen conformance --dir DIR --out-prefix PREFIX [--shards N] [--sample K]\n");
  return 2;
}

bool parse_number(const std::string& s, unsigned long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  *out = std::strtoul(s.c_str(), &end, 0);
  return end && *end == 0;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << text;
  return (bool)f;
}

// Writes only when the contents change, so that builds stay incremental.
bool update_file(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old == text) return true;
  }
  return write_file(path, text);
}

bool load_image(const std::string& spec, Z80SourceImage* img) {
  img->name = spec;
  img->bytes.assign(0x2000, 0);
  size_t start = 0;
  while (start <= spec.size()) {
    size_t plus = spec.find('+', start);
    std::string piece = spec.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    unsigned long offset = 0;
    size_t at = piece.rfind('@');
    std::string path = piece;
    if (at != std::string::npos) {
      path = piece.substr(0, at);
      if (!parse_number(piece.substr(at + 1), &offset) && !parse_number("0x" + piece.substr(at + 1), &offset)) {
        std::fprintf(stderr, "z80gen: bad offset in %s\n", piece.c_str());
        return false;
      }
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "z80gen: cannot open %s\n", path.c_str());
      return false;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (offset > 0x2000 || data.size() > 0x2000 - offset) {
      std::fprintf(stderr, "z80gen: %s does not fit in Z80 RAM at 0x%04lX\n", path.c_str(), offset);
      return false;
    }
    std::copy(data.begin(), data.end(), img->bytes.begin() + (long)offset);
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return true;
}

// Every line of the file must be one of the count lines found.
bool counts_as_expected(const std::string& path, const std::vector<std::string>& found) {
  std::ifstream f(path);
  if (!f) {
    std::fprintf(stderr, "z80gen: cannot read %s\n", path.c_str());
    return false;
  }
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    const std::string key = line.substr(0, line.find(' '));
    auto it = std::find_if(found.begin(), found.end(), [&](const std::string& l) { return l.rfind(key + " ", 0) == 0; });
    if (it == found.end() || *it != line) {
      std::fprintf(stderr, "z80gen: %s failed: expected \"%s\" (%s), found \"%s\"\n", key.c_str(), line.c_str(),
                   path.c_str(), it == found.end() ? "nothing" : it->c_str());
      return false;
    }
  }
  return true;
}

int cmd_program(int argc, char** argv) {
  std::string name, out, notes, expect;
  unsigned long shards = 1;
  std::vector<Z80DynamicMark> dynamic;
  std::vector<Z80SourceImage> images;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--name" || a == "--out" || a == "--dynamic" || a == "--notes" || a == "--expect-counts" ||
         a == "--shards") &&
        i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--shards" && (!parse_number(v, &shards) || shards == 0 || shards > 64)) return usage();
      if (a == "--expect-counts") expect = v;
      if (a == "--name") name = v;
      if (a == "--out") out = v;
      if (a == "--notes") notes = v;
      if (a == "--dynamic") {
        Z80DynamicMark mark;
        if (!z80_parse_dynamic_mark(v, &mark)) {
          std::fprintf(stderr, "z80gen: bad dynamic-operand mark %s\n", v.c_str());
          return 2;
        }
        dynamic.push_back(mark);
      }
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      Z80SourceImage img;
      if (!load_image(a, &img)) return 1;
      images.push_back(std::move(img));
    }
  }
  if (name.empty() || out.empty() || images.empty()) return usage();
  Z80ProgramStats stats;
  const std::vector<std::string> files = z80_emit_program_files(name, images, dynamic, (int)shards, &stats);
  if (!expect.empty() && !counts_as_expected(expect, z80_count_lines(stats))) return 1;
  const std::string stem = out.size() > 4 && out.compare(out.size() - 4, 4, ".cpp") == 0 ? out.substr(0, out.size() - 4)
                                                                                        : out;
  for (size_t k = 0; k < files.size(); ++k) {
    const std::string path = k == 0 ? out : stem + "_" + std::to_string(k) + ".cpp";
    if (!update_file(path, files[k])) {
      std::fprintf(stderr, "z80gen: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  if (!notes.empty()) {
    std::string n;
    for (const std::string& line : z80_count_lines(stats)) n += line + "\n";
    for (const std::string& line : stats.notes) n += line + "\n";
    update_file(notes, n);
  }
  return 0;
}

const JsonValue* test_at(const JsonValue& file, int index) {
  if (file.kind != JsonValue::kArray || index < 0 || (size_t)index >= file.array.size()) return nullptr;
  return &file.array[(size_t)index];
}

std::string c_string(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}

int cmd_conformance(int argc, char** argv) {
  std::string dir, prefix;
  unsigned long shards = 8, sample = 0;
  for (int i = 0; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--dir") dir = v;
    else if (a == "--out-prefix") prefix = v;
    else if (a == "--shards") {
      if (!parse_number(v, &shards) || shards == 0 || shards > 256) return usage();
    } else if (a == "--sample") {
      if (!parse_number(v, &sample)) return usage();
    } else {
      return usage();
    }
  }
  if (dir.empty() || prefix.empty() || (argc % 2) != 0) return usage();
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path().filename().string());
  if (ec) {
    std::fprintf(stderr, "z80gen: cannot read %s\n", dir.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::vector<std::string> shard_text(shards), shard_table(shards);
  std::vector<int> shard_count(shards, 0);
  int serial = 0;
  for (const std::string& file : files) {
    JsonValue tests;
    std::string error;
    if (!json_parse_file(dir + "/" + file, &tests, &error) || tests.kind != JsonValue::kArray) {
      std::fprintf(stderr, "z80gen: %s: %s\n", file.c_str(), error.c_str());
      return 1;
    }
    size_t n = tests.array.size();
    if (sample && n > sample) n = sample;
    for (size_t k = 0; k < n; ++k) {
      const JsonValue* t = test_at(tests, (int)k);
      const JsonValue* init = t ? t->get("initial") : nullptr;
      const JsonValue* ram = init ? init->get("ram") : nullptr;
      if (!ram || ram->kind != JsonValue::kArray) {
        std::fprintf(stderr, "z80gen: %s: test %zu has no initial ram\n", file.c_str(), k);
        return 1;
      }
      std::vector<uint8_t> mem(0x10000, 0);
      for (const JsonValue& cell : ram->array)
        if (cell.kind == JsonValue::kArray && cell.array.size() == 2)
          mem[(size_t)cell.array[0].number & 0xFFFF] = (uint8_t)cell.array[1].number;
      const uint16_t pc = (uint16_t)init->int_of("pc");
      std::vector<uint8_t> enc(Z80_MAX_ENCODING);
      for (int i = 0; i < Z80_MAX_ENCODING; ++i) enc[(size_t)i] = mem[(uint16_t)(pc + i)];
      Z80Translation tr;
      const size_t s = (size_t)serial % shards;
      std::string entry;
      if (z80_translate(enc.data(), Z80_MAX_ENCODING, pc, false, &tr)) {
        std::string fn = "t" + std::to_string(serial);
        shard_text[s] += z80_emit_case(fn, pc, {{enc, tr}});
        entry = "{" + c_string(file) + ", " + std::to_string(k) + ", " + fn + ", nullptr},\n";
      } else {
        entry = "{" + c_string(file) + ", " + std::to_string(k) + ", nullptr, " + c_string(tr.skip) + "},\n";
      }
      shard_table[s] += "    " + entry;
      shard_count[s]++;
      serial++;
    }
  }
  std::string table = "// Generated by z80gen. Do not edit.\n#include \"images/z80/conformance/z80_conformance.h\"\n\n";
  std::string list;
  for (size_t s = 0; s < shards; ++s) {
    std::string text =
        "// Generated by z80gen from single-step reference tests. Do not edit.\n"
        "#include \"images/z80/z80_alu.h\"\n"
        "#include \"images/z80/conformance/z80_conformance.h\"\n\n";
    text += "namespace {\n" + shard_text[s] + "}  // namespace\n\n";
    text += "extern const Z80ConformanceEntry z80_conformance_entries_" + std::to_string(s) + "[] = {\n" +
            shard_table[s] + "    {nullptr, 0, nullptr, nullptr}};\n";
    if (!update_file(prefix + "_" + std::to_string(s) + ".cpp", text)) {
      std::fprintf(stderr, "z80gen: cannot write %s_%zu.cpp\n", prefix.c_str(), s);
      return 1;
    }
    table += "extern const Z80ConformanceEntry z80_conformance_entries_" + std::to_string(s) + "[];\n";
    list += "    {z80_conformance_entries_" + std::to_string(s) + ", " + std::to_string(shard_count[s]) + "},\n";
  }
  table += "\nconst Z80ConformanceShard z80_conformance_shards[] = {\n" + list + "};\n";
  table += "const int z80_conformance_shard_count = " + std::to_string(shards) + ";\n";
  if (!update_file(prefix + "_table.cpp", table)) {
    std::fprintf(stderr, "z80gen: cannot write %s_table.cpp\n", prefix.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "program") return cmd_program(argc - 2, argv + 2);
  if (cmd == "conformance") return cmd_conformance(argc - 2, argv + 2);
  return usage();
}
