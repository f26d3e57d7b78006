// libFuzzer target for the sound chips' untrusted inputs: save-state
// sections (FM glue, PSG core, YM2612 image) and arbitrary register streams.
// After every accepted state the chips are run, so a loaded value that could
// index outside a table or overflow shows up under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sound/fm.h"
#include "sound/psg.h"
#include "sound/ym2612.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  switch (mode) {
    case 0: {  // FM section
      if (size == 0) return 0;
      std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
      if (!f) return 0;
      if (fm_load_state(f)) {
        fm_advance(100 * 1008);
        int16_t out[2 * 100];
        fm_read_samples(out, 100);
      }
      std::fclose(f);
      break;
    }
    case 1: {  // PSG section
      if (size == 0) return 0;
      static Psg* psg = psg_create(0, 53693175);
      std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
      if (!f) return 0;
      if (psg_load(psg, f)) {
        psg_run(psg, 9000 * 240);  // beyond the buffer, silent or not
        std::vector<int16_t> out(8192);
        psg_read(psg, out.data(), out.size());
      }
      std::fclose(f);
      break;
    }
    case 2: {  // YM2612 image
      static Ym2612Interface iface;
      static Ym2612 chip(iface);
      if (chip.restore_state(data, size)) {
        Ym2612Output out[64];
        chip.generate(out, 64);
      }
      break;
    }
    default: {  // register stream: (port, value) pairs, then generate
      Ym2612Interface iface;
      Ym2612 chip(iface);
      for (size_t i = 0; i + 1 < size; i += 2) chip.write(data[i] & 3, data[i + 1]);
      Ym2612Output out[256];
      chip.generate(out, 256);
      Psg* psg = psg_create(0, 53693175);
      for (size_t i = 0; i < size; ++i) psg_write(psg, data[i]);
      psg_run(psg, 1000 * 240);
      psg_destroy(psg);
      break;
    }
  }
  return 0;
}
