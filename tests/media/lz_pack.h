// The test packer of the firmware's program format: flag bits taken from bit 0
// of little-endian 16-bit words, literal bytes, short copies (2-5 bytes from
// distance -256..-1), long copies (3-256 bytes from distance -8192..-1) and the
// end command.
//
// The packer aims at a stream of an exact length, so that a synthetic
// firmware's streams end where the real firmware's do. Runs of one byte value
// become copies from distance -1; every other byte is a literal. The stream's
// length is tuned by spending literals on the longest run instead of copies and
// by choosing between the equivalent forms of that run's last copy. Runs of
// 0xFF pack to bytes of 0xF8 and above and to flag words of 0xFFFF or 0xAAAA,
// all of which read as undecodable 68000 words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct LzStream {
  std::vector<uint8_t> bytes;
  // By output offset: the stream offset of the literal that gives that output
  // byte, or -1 for a byte that a copy gives. Every copy is from distance -1,
  // so changing a literal changes its output byte and the bytes that copies
  // make of it up to the next literal.
  std::vector<long> literal;
  // Stream offsets of the count bytes of long copies (0 there ends the stream).
  std::vector<long> counts;
};

// Packs data into exactly `size` stream bytes (the end command's last byte is
// the stream's last byte). Returns false with a reason when this packer makes
// no stream of that length (shorter than the data's shortest stream, or longer
// than its all-literal stream).
bool lz_pack_exact(const std::vector<uint8_t>& data, size_t size, LzStream* stream, std::string* error);

// The shortest stream this packer makes for data.
LzStream lz_pack(const std::vector<uint8_t>& data);
