// Writes a few valid SGCDIMG1 images (with the fuzz target's mode byte in
// front) into the directory given as the only argument.
#include <cstdio>
#include <string>
#include <vector>

#include "segacd/tests/disc_image_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  struct Seed {
    const char* name;
    std::vector<std::pair<uint32_t, int32_t>> tracks;
    unsigned char mode;
  };
  const Seed seeds[] = {
      {"one-data-track", {{1, 151}}, 0},
      {"data-audio", {{1, 160}, {0, 40}}, 2},
      {"audio-data-audio", {{0, 155}, {1, 20}, {0, 30}}, 5},
      {"read-ahead", {{0, 200}, {0, 400}}, 6},
      {"sized", {{1, 151}, {0, 3}, {1, 2}}, 15},
  };
  for (const Seed& s : seeds) {
    const std::string tmp = dir + "/.tmp";
    write_sgcdimg(tmp, sgcdimg_disc(s.tracks));
    FILE* in = fopen(tmp.c_str(), "rb");
    FILE* out = fopen((dir + "/" + s.name).c_str(), "wb");
    if (!in || !out) return 1;
    fputc(s.mode, out);
    int c;
    while ((c = fgetc(in)) != EOF) fputc(c, out);
    fclose(in);
    fclose(out);
    remove(tmp.c_str());
  }
  return 0;
}
