/*
 * Computes SHA-256 in one go or piece by piece, with either the built-in code or libcrypto's EVP.
 * The built-in path runs init, any number of updates, then final, with sha256_block folding each
 * 64-byte block into the chaining state. A stream picks its engine at start and sends later calls
 * to the same one; it must be released even after a failure. sha256_digest tries the engine and
 * hashes the data again with the built-in code if any step fails.
 */
#include "segacd/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31; 0 would shift by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembles the word byte by byte, so host byte order and alignment do not matter.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

void sha256_block(uint32_t state[8], const uint8_t block[SHA256_BLOCK_BYTES]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  // Each later word mixes four earlier ones; the additions are meant to wrap at 32 bits.
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from h back to a so that each variable takes its neighbour's old value; e
    // must use d before d is replaced.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the old state instead of replacing it chains each block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void sha256_init(Sha256* ctx) {
  static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(ctx->state, kInitial, sizeof kInitial);
  ctx->total_bytes = 0;
  ctx->block_fill = 0;
}

void sha256_update(Sha256* ctx, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  ctx->total_bytes += size;
  // Between calls block_fill stays below 64. With 60 bytes held and 10 arriving, 4 complete the
  // block and the other 6 are buffered at the end.
  if (ctx->block_fill) {
    size_t take = SHA256_BLOCK_BYTES - ctx->block_fill;
    if (take > size) take = size;
    std::memcpy(ctx->block + ctx->block_fill, p, take);
    ctx->block_fill += static_cast<uint32_t>(take);
    p += take;
    size -= take;
    if (ctx->block_fill < SHA256_BLOCK_BYTES) return;
    sha256_block(ctx->state, ctx->block);
    ctx->block_fill = 0;
  }
  // Whole blocks are hashed directly from the caller's memory, without a copy.
  for (; size >= SHA256_BLOCK_BYTES; p += SHA256_BLOCK_BYTES, size -= SHA256_BLOCK_BYTES)
    sha256_block(ctx->state, p);
  if (size) {
    std::memcpy(ctx->block, p, size);
    ctx->block_fill = static_cast<uint32_t>(size);
  }
}

void sha256_final(Sha256* ctx, uint8_t out[SHA256_DIGEST_BYTES]) {
  uint64_t bits = ctx->total_bytes * 8;
  uint8_t* blk = ctx->block;
  uint32_t n = ctx->block_fill;
  // There is room for this byte because at most 63 are buffered.
  blk[n++] = 0x80;
  // The length needs the last eight bytes. A 55-byte message gives n = 56 and fits in one block;
  // 56 bytes give 57, so this block is padded out and a second one carries the length.
  if (n > 56) {
    std::memset(blk + n, 0, SHA256_BLOCK_BYTES - n);
    sha256_block(ctx->state, blk);
    n = 0;
  }
  std::memset(blk + n, 0, 56 - n);
  for (int i = 0; i < 8; ++i) blk[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha256_block(ctx->state, blk);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(ctx->state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(ctx->state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(ctx->state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(ctx->state[i]);
  }
  // Leaves the context ready for a new message.
  sha256_init(ctx);
}

Sha256Hex sha256_hex(const uint8_t* digest) {
  Sha256Hex h{};
  // The size of 3 covers two digits and the terminator, which the next pair overwrites. The last
  // terminator lands on text[64].
  for (size_t i = 0; digest && i < SHA256_DIGEST_BYTES; ++i) std::snprintf(h.text + 2 * i, 3, "%02x", digest[i]);
  return h;
}

void sha256_builtin(const void* data, size_t size, uint8_t out[SHA256_DIGEST_BYTES]) {
  Sha256 ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data, size);
  sha256_final(&ctx, out);
}

int sha256_stream_start(Sha256Stream* s, int use_engine) {
  // Cleared before any return, so release is valid even if start fails.
  s->evp = nullptr;
  s->use_engine = use_engine;
  s->started = 1;
  if (!use_engine) {
    sha256_init(&s->own);
    return 1;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return 0;
  // Stored before the init call so that release frees the context if init fails.
  s->evp = md;
  return EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
}

int sha256_stream_update(Sha256Stream* s, const void* data, size_t size) {
  if (!s->use_engine) {
    sha256_update(&s->own, data, size);
    return 1;
  }
  return s->evp && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(s->evp), data, size) == 1;
}

int sha256_stream_finish(Sha256Stream* s, uint8_t out[SHA256_DIGEST_BYTES]) {
  if (!s->use_engine) {
    sha256_final(&s->own, out);
    return 1;
  }
  unsigned int len = 0;
  if (!s->evp || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(s->evp), out, &len) != 1) return 0;
  return len == SHA256_DIGEST_BYTES;
}

// Can be called twice, since evp is cleared, and frees nothing for a built-in stream.
void sha256_stream_release(Sha256Stream* s) {
  if (s->evp) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(s->evp));
  s->evp = nullptr;
  s->started = 0;
}

void sha256_digest(const void* data, size_t size, uint8_t out[SHA256_DIGEST_BYTES]) {
  Sha256Stream s;
  // The chain stops at the first failure, but release still runs.
  int ok = sha256_stream_start(&s, 1) && sha256_stream_update(&s, data, size) &&
           sha256_stream_finish(&s, out);
  sha256_stream_release(&s);
  if (!ok) sha256_builtin(data, size, out);
}
