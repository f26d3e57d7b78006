/*
 * Hashes the running executable and then the layout tag, so that a changed program or record size
 * gives another digest. The work can run early on a thread; obtain_build_fingerprint joins that
 * thread or, if nothing was tried yet, hashes on the spot. A failed attempt stays recorded as -1
 * and is not repeated.
 */
#include "services/build_fingerprint.h"

#include <SDL2/SDL.h>

#include <cstdio>

#include "runtime/machine.h"
#include "segacd/sha256.h"
#include "services/save_state.h"

BuildFingerprint build_fingerprint;

void state_layout_tag(uint8_t out[kLayoutTagBytes]) {
  const uint64_t sizes[8] = {sizeof(Machine),    sizeof(CdHardware), sizeof(CdMachine),
                             sizeof(Z80Context), sizeof(GenesisBus), sizeof(Vdp),
                             sizeof(StateHeader), kBusClockSectionBytes};
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<uint8_t>(sizes[i] >> (8 * b));
}

void compute_build_fingerprint() {
  BuildFingerprint& f = build_fingerprint;
  bool ok = false;
  if (FILE* exe = std::fopen("/proc/self/exe", "rb")) {
    Sha256 sha;
    sha256_init(&sha);
    size_t n;
    while ((n = std::fread(f.buffer, 1, sizeof(f.buffer), exe)) > 0) sha256_update(&sha, f.buffer, n);
    // fread returns 0 both at the end and on an error, and the digest of a partly read file must
    // not count as ready.
    ok = !std::ferror(exe);
    std::fclose(exe);
    uint8_t tag[kLayoutTagBytes];
    state_layout_tag(tag);
    sha256_update(&sha, tag, sizeof(tag));
    sha256_final(&sha, f.digest);
  }
  if (ok) {
    f.state = 1;
    return;
  }
  std::fprintf(stderr, "[SARVO-STATE] cannot read /proc/self/exe for the build fingerprint\n");
  f.state = -1;
}

int fingerprint_thread(void*) {
  compute_build_fingerprint();
  return 0;
}

void start_fingerprint_thread() {
  BuildFingerprint& f = build_fingerprint;
  if (f.state != 0 || f.thread) return;
  f.thread = SDL_CreateThread(fingerprint_thread, "sarvo-state-fp", nullptr);
}

int obtain_build_fingerprint() {
  BuildFingerprint& f = build_fingerprint;
  // Joining first makes sure that the thread has finished writing the state and digest before they
  // are read.
  if (f.thread) {
    SDL_WaitThread(f.thread, nullptr);
    f.thread = nullptr;
  }
  if (f.state == 0) compute_build_fingerprint();
  return f.state == 1;
}
