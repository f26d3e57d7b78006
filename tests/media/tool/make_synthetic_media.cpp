// Makes the synthetic firmware and disc of the media build test from the
// assembled programs and the image table, and the values overlay that the
// test build's media step reads in place of the stated values.
//
//   make_synthetic_media --table FILE --programs DIR --xorriso PATH --out DIR
//
// Writes DIR/firmware.bin, DIR/disc.sgcdimg, DIR/data_track.bin (the data
// track's logical bytes) and DIR/values.txt; xorriso works in DIR/iso. Until
// the image table carries the Z80 sources, it also writes the Z80 RAM images
// of the firmware's stub (as loaded and as it leaves itself) and of its
// driver: DIR/z80_stub.img, DIR/z80_stub_end.img, DIR/z80_driver.img.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/media/synthetic_media.h"

namespace {

bool write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), std::streamsize(size));
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string table_path, programs_dir, xorriso, out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--table") table_path = argv[i + 1];
    else if (a == "--programs") programs_dir = argv[i + 1];
    else if (a == "--xorriso") xorriso = argv[i + 1];
    else if (a == "--out") out = argv[i + 1];
  }
  if (table_path.empty() || programs_dir.empty() || xorriso.empty() || out.empty() || argc != 9) {
    std::fprintf(stderr, "usage: %s --table FILE --programs DIR --xorriso PATH --out DIR\n", argv[0]);
    return 2;
  }
  media::Table table;
  synthetic::Programs programs;
  synthetic::Media made;
  std::string error;
  if (!media::load_table(table_path, &table, &error) || !synthetic::load_programs(programs_dir, &programs, &error) ||
      !synthetic::make_media(table, programs, xorriso, out + "/iso", &made, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  synthetic::Sources found = made.sources;
  found.files = synthetic::read_iso_files(found.data_track);
  const std::string values = synthetic::values_overlay(table, found);
  const std::vector<uint8_t>& fw = made.sources.firmware;
  const std::vector<uint8_t>& track = made.sources.data_track;
  if (!write_file(out + "/firmware.bin", fw.data(), fw.size()) ||
      !write_file(out + "/data_track.bin", track.data(), track.size()) ||
      !write_file(out + "/values.txt", values.data(), values.size()) ||
      !synthetic::write_disc(out + "/disc.sgcdimg", track, &error)) {
    std::fprintf(stderr, "%s\n", error.empty() ? ("cannot write into " + out).c_str() : error.c_str());
    return 1;
  }
  return 0;
}
