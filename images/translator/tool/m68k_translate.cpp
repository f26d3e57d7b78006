// Command-line front end of the 68000 translator: turns one code image into
// handler shards, a catalog and a descriptor header.
//
//   m68k_translate --name NAME --cpu main|sub --kind full|sparse --base ADDR
//                  --bytes FILE [--addresses FILE] [--check VALUE|@FILE] --out DIR
//
// The address list of a sparse image is a text file with one address per
// line (hexadecimal with 0x or decimal); '#' starts a comment. --check sets
// the descriptor's check value instead of the CRC-32 of the bytes (for images
// whose stated CRC covers bytes that are not in the user's files); @FILE
// reads the value from the first field of a text file.
//
//   m68k_translate --registry NAME [--main A,B,...] [--sub C,...] [--z80 FUNCTION] --out DIR
//
// writes the ImageRegistry NAME with the descriptors of the named images in
// the order given.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "images/translator/translator.h"

namespace {

int usage(const char* msg) {
  std::fprintf(stderr, "m68k_translate: %s\n", msg);
  std::fprintf(stderr,
               "usage: m68k_translate --name NAME --cpu main|sub --kind full|sparse --base ADDR\n"
               "                      --bytes FILE [--addresses FILE] [--check VALUE|@FILE] --out DIR\n"
               "       m68k_translate --registry NAME [--main A,B,...] [--sub C,...] [--z80 FUNCTION] --out DIR\n");
  return 2;
}

bool parse_number(const std::string& s, uint32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The check value: a number, or @FILE whose first field is one.
bool read_check(const std::string& v, uint32_t* out) {
  if (v.empty() || v[0] != '@') return parse_number(v, out);
  std::ifstream in(v.substr(1));
  std::string tok;
  return in && (in >> tok) && parse_number(tok, out);
}

bool read_addresses(const std::string& path, std::vector<uint32_t>* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string tok;
    while (fields >> tok) {
      uint32_t v;
      if (!parse_number(tok, &v)) {
        *error = path + ":" + std::to_string(n) + ": not an address: " + tok;
        return false;
      }
      out->push_back(v);
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : s) {
    if (ch == ',' || ch == ';') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

int main(int argc, char** argv) {
  using namespace m68k_translator;
  ImageSpec spec;
  std::string bytes_path, addr_path, out_dir, cpu, kind, registry, main_list, sub_list, z80;
  bool have_base = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--name") {
      spec.name = v;
    } else if (a == "--cpu") {
      cpu = v;
    } else if (a == "--kind") {
      kind = v;
    } else if (a == "--base") {
      if (!parse_number(v, &spec.base)) return usage("bad --base");
      have_base = true;
    } else if (a == "--bytes") {
      bytes_path = v;
    } else if (a == "--addresses") {
      addr_path = v;
    } else if (a == "--check") {
      if (!read_check(v, &spec.check)) return usage("bad --check");
      spec.check_given = true;
    } else if (a == "--out") {
      out_dir = v;
    } else if (a == "--registry") {
      registry = v;
    } else if (a == "--main") {
      main_list = v;
    } else if (a == "--sub") {
      sub_list = v;
    } else if (a == "--z80") {
      z80 = v;
    } else {
      return usage(("unknown option " + a).c_str());
    }
  }
  if (!registry.empty()) {
    if (out_dir.empty()) return usage("missing --out");
    std::string error;
    if (!write_registry(registry, split_list(main_list), split_list(sub_list), z80, out_dir, &error)) {
      std::fprintf(stderr, "m68k_translate: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (spec.name.empty() || bytes_path.empty() || out_dir.empty() || !have_base) return usage("missing option");
  if (cpu == "main")
    spec.cpu = ImageCpu::Main;
  else if (cpu == "sub")
    spec.cpu = ImageCpu::Sub;
  else
    return usage("--cpu must be main or sub");
  if (kind == "full")
    spec.kind = ImageKind::Full;
  else if (kind == "sparse")
    spec.kind = ImageKind::Sparse;
  else
    return usage("--kind must be full or sparse");
  if ((spec.kind == ImageKind::Sparse) != !addr_path.empty())
    return usage("--addresses is required for a sparse image and refused for a full one");
  if (!read_file(bytes_path, &spec.bytes)) {
    std::fprintf(stderr, "m68k_translate: cannot read %s\n", bytes_path.c_str());
    return 1;
  }
  std::string error;
  if (!addr_path.empty() && !read_addresses(addr_path, &spec.addresses, &error)) {
    std::fprintf(stderr, "m68k_translate: %s\n", error.c_str());
    return 1;
  }
  if (!write_image(spec, out_dir, &error)) {
    std::fprintf(stderr, "m68k_translate: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
