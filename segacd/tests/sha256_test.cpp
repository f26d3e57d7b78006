/*
 * Tests SHA-256 by comparing the builtin code with libcrypto, and both with published digests.
 * Helpers turn each digest into hex so that a failed check prints readable text. The known
 * messages also show that libcrypto can act as the reference for random lengths and split input.
 * The last tests cover the stream interface and what happens when libcrypto cannot supply the
 * hash.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "segacd/sha256.h"
#include "segacd/tests/sha256_engine_guard.h"

namespace {

std::string hex(const uint8_t* d) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < SHA256_DIGEST_BYTES; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

std::string openssl_hex(const void* data, size_t size) {
  uint8_t out[32];
  unsigned int len = 0;
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns a string.
  EXPECT_EQ(EVP_Digest(data, size, out, &len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(len, 32u);
  return hex(out);
}

std::string builtin_hex(const void* data, size_t size) {
  uint8_t out[32];
  sha256_builtin(data, size, out);
  return hex(out);
}

struct Vector {
  std::string input;
  size_t repeat;
  const char* digest;
};

// FIPS 180-4 / NIST example messages.
const Vector kVectors[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, StandardVectorsOnBothEngines) {
  for (const Vector& v : kVectors) {
    std::string msg;
    for (size_t i = 0; i < v.repeat; ++i) msg += v.input;
    EXPECT_EQ(builtin_hex(msg.data(), msg.size()), v.digest) << v.input.substr(0, 16);
    EXPECT_EQ(openssl_hex(msg.data(), msg.size()), v.digest) << v.input.substr(0, 16);
  }
}

TEST(Sha256, AgreesWithOpenSslOnRandomInputsOfManyLengths) {
  std::mt19937 rng(1234);
  std::vector<uint8_t> buf(5000);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  // Every length around the padding boundaries, then random lengths.
  std::vector<size_t> lengths;
  // Padding takes at least 9 bytes, so 55 bytes still fit one 64-byte block and 56 need a second.
  // Lengths 119 and 120, and 183 and 184, cross the same edge.
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (int i = 0; i < 200; ++i) lengths.push_back(rng() % buf.size());
  for (size_t n : lengths) ASSERT_EQ(builtin_hex(buf.data(), n), openssl_hex(buf.data(), n)) << n;
}

TEST(Sha256, PieceSplitsDoNotChangeTheDigest) {
  std::mt19937 rng(99);
  std::vector<uint8_t> buf(3001);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  const std::string whole = openssl_hex(buf.data(), buf.size());
  for (int trial = 0; trial < 100; ++trial) {
    Sha256 ctx;
    sha256_init(&ctx);
    size_t at = 0;
    while (at < buf.size()) {
      // A piece may be 0 bytes long, so empty updates are covered too; the minimum stops the last
      // piece at the end of the buffer.
      size_t piece = std::min<size_t>(rng() % 150, buf.size() - at);
      sha256_update(&ctx, buf.data() + at, piece);
      at += piece;
    }
    uint8_t out[32];
    sha256_final(&ctx, out);
    ASSERT_EQ(hex(out), whole) << trial;
  }
}

TEST(Sha256, StreamOnEitherEngineGivesTheSameDigest) {
  const char msg[] = "Sarvo: Duskwater";
  for (int engine = 0; engine <= 1; ++engine) {
    Sha256Stream s;
    ASSERT_EQ(sha256_stream_start(&s, engine), 1);
    ASSERT_EQ(sha256_stream_update(&s, msg, 5), 1);
    // The array holds 16 characters and a closing zero, so sizeof is 17 and this piece is the
    // remaining 11 characters.
    ASSERT_EQ(sha256_stream_update(&s, msg + 5, sizeof msg - 6), 1);
    uint8_t out[32];
    ASSERT_EQ(sha256_stream_finish(&s, out), 1);
    sha256_stream_release(&s);
    EXPECT_EQ(hex(out), openssl_hex(msg, sizeof msg - 1)) << engine;
  }
}

TEST(Sha256, EngineOutageIsReportedAndTheOneShotFallsBack) {
  EvpSha256Outage outage;
  ASSERT_TRUE(outage.active());
  Sha256Stream s;
  EXPECT_EQ(sha256_stream_start(&s, 1), 0);
  sha256_stream_release(&s);
  uint8_t out[32];
  sha256_digest("abc", 3, out);
  // The expected digest comes from the table because openssl_hex would fail too while the outage
  // is in scope.
  EXPECT_EQ(hex(out), kVectors[1].digest);
}

}  // namespace
