// libFuzzer target of the media build's readers of the user's bytes: the
// program unpacker over arbitrary streams, the ISO 9660 lookup over an
// arbitrary data track and the effect bank's blocks. The first byte chooses
// the reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "images/media/iso9660.h"
#include "images/media/media_z80.h"
#include "images/media/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 1) {
    media::UnpackResult out;
    std::string error;
    media::unpack_program(data, size, size ? mode % size : 0, 0x10000, &out, &error);
    return 0;
  }
  if ((mode & 3) == 2) {
    // An effect bank: blocks of a size the mode picks, matched on two bytes.
    media::EffectDirective effect;
    effect.size = 1 + mode / 4;
    effect.matches.push_back(media::EffectMatch{0, {mode}});
    if (effect.size > 1) effect.matches.push_back(media::EffectMatch{effect.size - 1, {0xFF}});
    int effects = 0;
    media::find_effect_blocks(std::vector<uint8_t>(data, data + size), effect, &effects);
    return 0;
  }
  // The data track: the input repeated to 40 sectors, so that the volume
  // descriptor (sector 16) and directory sectors exist.
  std::vector<uint8_t> track(40 * 2048, 0);
  if (size) {
    for (size_t i = 0; i < track.size(); ++i) track[i] = data[i % size];
  }
  media::SectorReader read = [&](uint32_t s, uint8_t* out, std::string* error) {
    if ((uint64_t(s) + 1) * 2048 > track.size()) {
      *error = "beyond the track";
      return false;
    }
    std::memcpy(out, &track[size_t(s) * 2048], 2048);
    return true;
  };
  media::IsoDirectory dir;
  std::string error;
  if (!media::iso_read_directory(read, 1 + mode % 20, &dir, &error)) return 0;
  for (const char* name : {"", "A", "ASTART.BIN", "TWELVECHARS."}) {
    media::IsoEntry e;
    if (media::iso_find(dir, name, &e) && e.size < 0x100000) {
      std::vector<uint8_t> bytes;
      media::iso_read_file(read, e, &bytes, &error);
    }
  }
  return 0;
}
