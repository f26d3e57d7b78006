// SHA-256: libcrypto's EVP digest first, the system's own FIPS 180-4
// implementation when the engine fails (and always for the firmware table
// service, which must not depend on the engine's configuration).
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t { SHA256_DIGEST_BYTES = 32, SHA256_BLOCK_BYTES = 64 };

// ---- the system's own SHA-256 (FIPS 180-4) ---------------------------------

struct Sha256 {
  uint32_t state[8];
  uint64_t total_bytes;
  uint8_t block[SHA256_BLOCK_BYTES];
  uint32_t block_fill;
};

// The compression function: one 64-byte block into the eight chaining words.
void sha256_block(uint32_t state[8], const uint8_t block[SHA256_BLOCK_BYTES]);
void sha256_init(Sha256* ctx);
void sha256_update(Sha256* ctx, const void* data, size_t size);
void sha256_final(Sha256* ctx, uint8_t out[SHA256_DIGEST_BYTES]);
// One-shot form.
void sha256_builtin(const void* data, size_t size, uint8_t out[SHA256_DIGEST_BYTES]);

// A digest as 64 lower-case hex digits (empty for a null digest).
struct Sha256Hex {
  char text[2 * SHA256_DIGEST_BYTES + 1];
};
Sha256Hex sha256_hex(const uint8_t* digest);

// ---- one running digest on either engine -----------------------------------

// A digest that runs on libcrypto's EVP SHA-256 (use_engine != 0) or on the
// built-in implementation. Engine calls report failure; the built-in never fails.
struct Sha256Stream {
  void* evp;  // EVP_MD_CTX*, null for the built-in form
  Sha256 own;
  int use_engine;
  int started;
};

// Each returns 1 on success and 0 when the engine failed; after a failure the
// stream only needs sha256_stream_release.
int sha256_stream_start(Sha256Stream* s, int use_engine);
int sha256_stream_update(Sha256Stream* s, const void* data, size_t size);
int sha256_stream_finish(Sha256Stream* s, uint8_t out[SHA256_DIGEST_BYTES]);
void sha256_stream_release(Sha256Stream* s);

// One-shot digest: the engine first, the built-in SHA-256 when it fails.
void sha256_digest(const void* data, size_t size, uint8_t out[SHA256_DIGEST_BYTES]);
