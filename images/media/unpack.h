// Host-side form of the firmware's program unpacker: the packed sub-CPU
// programs in the firmware are an LZ stream of flag words (16 flags each,
// little-endian, taken from bit 0), literal bytes and back-references into
// the output already written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace media {

struct UnpackResult {
  size_t end = 0;  // offset just past the end command's last byte
  std::vector<uint8_t> bytes;
};

// Unpacks the stream that starts at data[start]. The output is limited to
// max_output bytes. False with a message when the stream runs past the data,
// a copy reaches before the output's start, or the output grows too large.
bool unpack_program(const uint8_t* data, size_t size, size_t start, size_t max_output, UnpackResult* out,
                    std::string* error);

}  // namespace media
