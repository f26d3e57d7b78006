// The build fingerprint: the SHA-256 of the program's own executable followed
// by the layout tag of the records that a save state copies byte for byte.
// Computed once per run, on its own thread from start-up on or on the first
// capture or restore that finds none.
#pragma once

#include <cstdint>

struct SDL_Thread;

enum : uint32_t { kLayoutTagBytes = 64, kFingerprintBytes = 32 };

struct BuildFingerprint {
  SDL_Thread* thread;  // the running or unjoined computation, null otherwise
  int32_t state;       // 0 not computed yet, 1 ready, -1 failed
  uint8_t digest[kFingerprintBytes];
  uint8_t buffer[65536];  // read buffer of the computation
};
extern BuildFingerprint build_fingerprint;

// The 64-byte layout tag: eight little-endian u64 record sizes.
void state_layout_tag(uint8_t out[kLayoutTagBytes]);

// Starts the computation on the thread "sarvo-state-fp" when none was
// computed or started yet.
void start_fingerprint_thread();
int fingerprint_thread(void* unused);
// Hashes the executable and the tag; sets the state to 1 or -1.
void compute_build_fingerprint();
// Waits for the thread or computes the fingerprint here; 1 when the digest is
// ready, 0 when it cannot be had.
int obtain_build_fingerprint();
