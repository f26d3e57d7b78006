// Program entry.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  if (argc < 2) {
    std::fprintf(stderr, "usage: SarvoRecomp --bios FILE --disc FILE [options]\n");
    return 2;
  }
  std::fprintf(stderr, "SarvoRecomp: the game's code images are not built yet\n");
  return 2;
}
