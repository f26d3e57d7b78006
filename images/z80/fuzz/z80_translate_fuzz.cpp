// libFuzzer target for the generator's inputs: arbitrary bytes as an encoding
// window (any address, any window length, with and without dynamic operands)
// and as JSON text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "images/z80/z80_json.h"
#include "images/z80/z80_translate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 3) {
    uint8_t window[Z80_MAX_ENCODING] = {};
    const uint16_t address = (uint16_t)(data[0] | (data[1] << 8));
    const int avail = data[2] % (Z80_MAX_ENCODING + 1);
    const bool dynamic = data[2] & 0x80;
    for (size_t i = 0; i < Z80_MAX_ENCODING && 3 + i < size; ++i) window[i] = data[3 + i];
    Z80Translation tr;
    if (z80_translate(window, avail, address, dynamic, &tr)) {
      if (tr.length < 1 || tr.length > avail || tr.compare_length < 1 || tr.compare_length > tr.length ||
          tr.body.empty())
        __builtin_trap();
      std::vector<uint8_t> enc(window, window + Z80_MAX_ENCODING);
      std::string text = z80_emit_case("c", address, {{enc, tr}});
      if (text.empty()) __builtin_trap();
    } else if (tr.skip.empty()) {
      __builtin_trap();
    }
  }
  JsonValue value;
  std::string error;
  json_parse(std::string(reinterpret_cast<const char*>(data), size), &value, &error);
  return 0;
}
