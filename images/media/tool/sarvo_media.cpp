// The media build's command: makes every code image of the table from the
// user's firmware and disc and checks it.
//
//   sarvo_media --table T --firmware F --disc D --out DIR [--values V] [--quiet]
//
// Writes into DIR: <image>.bin, <image>.check, <image>.addr (sparse images),
// sarvo_build_config.h, media_report.txt (also printed unless --quiet) and,
// last, media.stamp. A failed check prints one line naming the image, the
// check, the expected and found values and the source, and exits with 1; so
// does a disc image that fails its own checks, with one line saying whether
// it is damaged or incomplete, does not follow the SGCDIMG1 layout or cannot
// be read, and the reader's reason with its values. A reading of proven bytes that differs from the table is a line of the
// report ("difference of reading: ..."), counted in its last line, the
// summary; the build goes on.
//
//   sarvo_media --table T --firmware F --disc D --check [--values V] [--quiet]
//
// runs the same checks and writes nothing (the report is printed unless
// --quiet): scripts ask it before they make a build folder for the files.
//
//   sarvo_media --table T --list
//
// prints the image lines of the table (name cpu position kind base size),
// for scripts.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "host/file_checks.h"
#include "images/media/media_build.h"
#include "segacd/disc_image.h"

namespace {

int usage(const char* msg) {
  std::fprintf(stderr, "sarvo_media: %s\n", msg);
  std::fprintf(stderr,
               "usage: sarvo_media --table T --firmware F --disc D --out DIR [--values V] [--quiet]\n"
               "       sarvo_media --table T --firmware F --disc D --check [--values V] [--quiet]\n"
               "       sarvo_media --table T --list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string table_path, firmware_path, disc_path, out_dir, values_path;
  bool quiet = false, list = false, check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quiet") {
      quiet = true;
      continue;
    }
    if (a == "--list") {
      list = true;
      continue;
    }
    if (a == "--check") {
      check = true;
      continue;
    }
    if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--table")
      table_path = v;
    else if (a == "--firmware")
      firmware_path = v;
    else if (a == "--disc")
      disc_path = v;
    else if (a == "--out")
      out_dir = v;
    else if (a == "--values")
      values_path = v;
    else
      return usage(("unknown option " + a).c_str());
  }
  if (table_path.empty()) return usage("missing --table");
  media::Table table;
  std::string error;
  if (!media::load_table(table_path, &table, &error) ||
      (!values_path.empty() && !media::load_values(values_path, &table, &error))) {
    std::fprintf(stderr, "media: %s\n", error.c_str());
    return 1;
  }
  if (list) {
    for (const media::ImageBlock& i : table.images)
      std::printf("%s %s %s %s 0x%06X 0x%X\n", i.name.c_str(), i.cpu == media::Cpu::Main ? "main" : "sub",
                  i.position ? std::to_string(i.position).c_str() : "extra", i.sparse ? "sparse" : "full", i.base,
                  i.size);
    return 0;
  }
  if (firmware_path.empty() || disc_path.empty() || (!check && out_dir.empty())) return usage("missing option");
  if (check && !out_dir.empty()) return usage("--check writes nothing: no --out with it");

  media::MediaInput input;
  input.firmware_name = shown_path(firmware_path.c_str());
  {
    std::ifstream in(firmware_path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "media: firmware: cannot read %s\n", shown_path(firmware_path.c_str()).c_str());
      return 1;
    }
    input.firmware.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The firmware is checked before the disc is even opened.
  if (!media::check_firmware(table, input, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  DiscImage* disc = nullptr;
  media::MediaResult result;
  const bool ok = media::open_disc_input(disc_path, &input, &disc, &error) &&
                  media::build_media(table, input, &result, &error) &&
                  (check || media::write_media_outputs(result, out_dir, &error));
  disc_image_close(disc);
  if (!ok) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (!quiet) std::fputs(media::media_report(result).c_str(), stdout);
  return 0;
}
