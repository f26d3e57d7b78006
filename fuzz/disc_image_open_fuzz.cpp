// libFuzzer target for the SGCDIMG1 reader. The first input byte selects the
// mode, the rest is the image file:
//   bit 0: pass the file's own SHA-256 as the expected complete-file digest
//          (private snapshot and complete-file proof);
//   bit 1: store the payload's real SHA-256 in the header before opening, so
//          that mutated images get past verification into the read paths;
//   bit 2: read ahead through an inline worker;
//   bit 3: cut or zero-extend the file to the length its header declares
//          (up to 2 MiB), so that mutated tables meet the length rule.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "segacd/disc_image.h"
#include "segacd/sha256.h"

namespace {

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Runs each job at once on the calling thread.
void* inline_create() {
  static int token;
  return &token;
}
int inline_submit(void*, PrefetchJobFn job, void* arg) {
  job(arg);
  return 1;
}
int inline_busy(void*) { return 0; }
void inline_destroy(void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> file(data + 1, data + size);

  if ((mode & 8) && file.size() >= 96) {
    const uint64_t declared = le64(&file[32]) + le64(&file[40]);
    if (declared >= 96 && declared <= (2u << 20)) file.resize(declared, 0);
  }
  if ((mode & 2) && file.size() >= 96) {
    const uint64_t off = le64(&file[32]);
    const uint64_t len = le64(&file[40]);
    if (off <= file.size() && len <= file.size() - off) sha256_digest(file.data() + off, len, &file[48]);
  }

  int fd = memfd_create("sgcdimg", 0);
  if (fd < 0) return 0;
  if (!file.empty() && write(fd, file.data(), file.size()) != ssize_t(file.size())) {
    close(fd);
    return 0;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  uint8_t expected[32] = {};
  if (mode & 1) sha256_digest(file.data(), file.size(), expected);
  char message[96];
  DiscImage* img = disc_image_open(path, (mode & 1) ? expected : nullptr, message, sizeof message);
  close(fd);
  if (!img) {
    if (message[0] == '\0') __builtin_trap();  // a failure must say why
    return 0;
  }
  if (message[0] != '\0') __builtin_trap();

  if (mode & 4) {
    const PrefetchOps ops{inline_create, inline_submit, inline_busy, inline_destroy};
    disc_image_set_prefetch(img, &ops);
  }
  const DiscToc* toc = disc_image_toc(img);
  uint8_t sector[2352];
  const int32_t last = toc->leadout < 700 ? toc->leadout : 700;
  for (int32_t lba = -152; lba < last; ++lba) {
    const int ok = disc_image_read_sector(img, lba, sector);
    if (ok != (lba >= -150)) __builtin_trap();
    // Every sector read must equal the file's bytes at its offset.
    if (ok && memcmp(sector, file.data() + img->payload_offset + size_t(lba + 150) * 2352, 2352) != 0)
      __builtin_trap();
  }
  disc_image_read_sector(img, toc->leadout, sector);
  disc_image_invalidate_prefetch(img);
  disc_image_read_sector(img, toc->leadout - 1, sector);
  DiscImageStats stats;
  disc_image_stats(img, &stats);
  disc_image_close(img);
  return 0;
}
