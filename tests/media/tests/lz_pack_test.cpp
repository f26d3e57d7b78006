// The test packer against the media build's unpacker: streams of exact
// lengths unpack to the data and end where they were asked to, the literal
// map changes exactly one output byte, and filler packs to words that the
// 68000 decoder cannot decode (so a full image of packed filler costs no
// handlers).
#include <gtest/gtest.h>

#include <random>

#include "images/media/unpack.h"
#include "images/translator/translator.h"
#include "tests/media/lz_pack.h"

namespace {

using Bytes = std::vector<uint8_t>;

media::UnpackResult unpack(const Bytes& stream) {
  media::UnpackResult out;
  std::string error;
  EXPECT_TRUE(media::unpack_program(stream.data(), stream.size(), 0, 1 << 20, &out, &error)) << error;
  return out;
}

// Code-like bytes between runs of filler, as the synthetic programs hold.
Bytes program_like(uint32_t seed, size_t size) {
  std::mt19937 rng(seed);
  Bytes d;
  while (d.size() < size) {
    const size_t code = 1 + rng() % 300, fill = rng() % 3000;
    for (size_t i = 0; i < code && d.size() < size; ++i) d.push_back(uint8_t(rng() % 5 ? rng() : 0));
    for (size_t i = 0; i < fill && d.size() < size; ++i) d.push_back(0xFF);
  }
  return d;
}

TEST(LzPack, StreamsOfEveryAskedLengthUnpackToTheData) {
  // The firmware's three streams, and lengths around the shortest stream.
  const struct {
    size_t output, packed;
  } cases[] = {{0x5800, 0x3DEC}, {0x37E8, 0x212D}, {0x8000, 0x667C}, {0x5800, 0}, {0x5800, 1}, {0x5800, 2},
               {0x5800, 3}, {0x5800, 4}, {0x5800, 17}, {0x1000, 0x1000}, {100, 0}};
  for (uint32_t seed = 1; seed <= 4; ++seed)
    for (const auto& c : cases) {
      const Bytes data = program_like(seed, c.output);
      const size_t size = c.packed > 0x100 ? c.packed : lz_pack(data).bytes.size() + c.packed;
      LzStream s;
      std::string error;
      ASSERT_TRUE(lz_pack_exact(data, size, &s, &error)) << error << " seed " << seed << " size " << size;
      ASSERT_EQ(s.bytes.size(), size);
      const media::UnpackResult u = unpack(s.bytes);
      EXPECT_EQ(u.end, size);
      EXPECT_EQ(u.bytes, data) << "seed " << seed << " size " << size;
    }
}

TEST(LzPack, LengthsOutsideThePackersRangeAreRefused) {
  const Bytes data = program_like(7, 0x2000);
  const size_t shortest = lz_pack(data).bytes.size();
  LzStream s;
  std::string error;
  EXPECT_FALSE(lz_pack_exact(data, shortest - 1, &s, &error));
  EXPECT_NE(error.find("packs to"), std::string::npos) << error;
  EXPECT_FALSE(lz_pack_exact(data, 0x3000, &s, &error));  // more than every byte a literal
  EXPECT_TRUE(lz_pack_exact(Bytes(), 5, &s, &error)) << error;  // flag word and end command
  EXPECT_TRUE(unpack(s.bytes).bytes.empty());
}

TEST(LzPack, ALiteralChangesItsByteAndTheCopiesOfItAndACountByteEndsTheStream) {
  const Bytes data = program_like(3, 0x4000);
  LzStream s;
  std::string error;
  ASSERT_TRUE(lz_pack_exact(data, 0x2800, &s, &error)) << error;
  int tried = 0;
  for (size_t i = 0; i < data.size(); i += 97) {
    if (s.literal[i] < 0) continue;
    Bytes changed = s.bytes;
    changed[s.literal[i]] ^= 0x21;
    const Bytes out = unpack(changed).bytes;
    ASSERT_EQ(out.size(), data.size());
    // The literal's byte and the copied bytes after it up to the next literal.
    size_t end = i + 1;
    while (end < data.size() && s.literal[end] < 0) ++end;
    for (size_t k = 0; k < data.size(); ++k) ASSERT_EQ(out[k] != data[k], k >= i && k < end) << i << " " << k;
    ++tried;
  }
  EXPECT_GT(tried, 20);
  ASSERT_FALSE(s.counts.empty());
  Bytes ended = s.bytes;
  ended[s.counts[0]] = 0;
  EXPECT_EQ(unpack(ended).end, size_t(s.counts[0] + 1));
}

TEST(LzPack, PackedFillerHoldsNoDecodableWord) {
  // A filler program with a little code, packed to the firmware's longest
  // stream: every word of the stream is undecodable but those that hold code.
  Bytes data(0x8000, 0xFF);
  for (size_t i = 0; i < 16; ++i) data[i] = uint8_t("mc_BNK02.S28    "[i]);
  LzStream s;
  std::string error;
  ASSERT_TRUE(lz_pack_exact(data, 0x667C, &s, &error)) << error;
  int decodable = 0;
  for (size_t i = 0; i + 1 < s.bytes.size(); i += 2) {
    uint16_t w[5] = {uint16_t(s.bytes[i] << 8 | s.bytes[i + 1]), 0, 0, 0, 0};
    decodable += m68k_translator::decode_instruction(w).valid ? 1 : 0;
  }
  EXPECT_LE(decodable, 16);
}

}  // namespace
