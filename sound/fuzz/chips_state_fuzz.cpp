// libFuzzer target for the sound chips' untrusted inputs: save-state
// sections (FM glue, PSG core, YM2612 image) and arbitrary register streams.
// Sections are fuzzed both as raw bytes and as patches applied to a valid
// image of a busy chip, so that the accepting paths are reached too. After
// every accepted state the chips run, so a loaded value that could index
// outside a table or overflow shows up under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sound/fm.h"
#include "sound/psg.h"
#include "sound/ym2612.h"

namespace {

void fm_reg(int part, uint8_t address, uint8_t value) {
  fm_write(static_cast<uint8_t>(part * 2), address);
  fm_write(static_cast<uint8_t>(part * 2 + 1), value);
}

std::vector<uint8_t> read_back(std::FILE* f) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f)));
  std::rewind(f);
  if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
  return bytes;
}

// Valid sections of chips that play something.
struct Images {
  std::vector<uint8_t> fm, psg, ym;
  Images() {
    fm_init();
    fm_reg(0, 0x22, 0x0B);
    for (int ch = 0; ch < 6; ++ch) {
      for (int op = 0; op < 4; ++op) {
        fm_reg(ch / 3, static_cast<uint8_t>(0x50 + ch % 3 + 4 * op), 0x1F);
        fm_reg(ch / 3, static_cast<uint8_t>(0x90 + ch % 3 + 4 * op), 0x0A);
      }
      fm_reg(ch / 3, static_cast<uint8_t>(0xA4 + ch % 3), 0x22);
      fm_reg(ch / 3, static_cast<uint8_t>(0xA0 + ch % 3), 0x69);
      fm_reg(ch / 3, static_cast<uint8_t>(0xB0 + ch % 3), static_cast<uint8_t>(ch | 0x38));
      fm_reg(ch / 3, static_cast<uint8_t>(0xB4 + ch % 3), 0xF7);
      fm_reg(0, 0x28, static_cast<uint8_t>(0xF0 | ((ch / 3) * 4 + ch % 3)));
    }
    // Channel 3 in CSM mode, keyed by timer A every 64 samples.
    fm_reg(0, 0x24, 0xF0);
    fm_reg(0, 0x27, 0x81);
    fm_advance(1000 * 1008 + 5);
    int16_t sink[2 * 1000];
    fm_read_samples(sink, 1000);
    std::FILE* f = std::tmpfile();
    fm_save_state(f);
    fm = read_back(f);
    std::fclose(f);
    // The chip image sits after its u32 length.
    if (fm.size() > 44) ym.assign(fm.begin() + 4, fm.end() - 40);

    Psg* p = psg_create(0, 53693175);
    for (uint8_t v : {0x8E, 0x0A, 0x90, 0xA5, 0x12, 0xB2, 0xE4, 0xF6}) psg_write(p, v);
    psg_run(p, 1000 * 240 + 7);
    f = std::tmpfile();
    psg_save(p, f);
    psg = read_back(f);
    std::fclose(f);
    psg_destroy(p);
  }
};

// Applies (offset low, offset high, value) patches to a copy of image.
std::vector<uint8_t> patched(const std::vector<uint8_t>& image, const uint8_t* data, size_t size) {
  std::vector<uint8_t> b = image;
  for (size_t i = 0; i + 2 < size && !b.empty(); i += 3) b[(data[i] | (data[i + 1] << 8)) % b.size()] = data[i + 2];
  return b;
}

std::FILE* open_read(std::vector<uint8_t>& bytes) {
  if (bytes.empty()) bytes.push_back(0);  // fmemopen refuses an empty buffer
  return fmemopen(bytes.data(), bytes.size(), "rb");
}

void try_fm(std::vector<uint8_t> bytes) {
  std::FILE* f = open_read(bytes);
  if (!f) return;
  if (fm_load_state(f)) {
    fm_advance(100 * 1008);
    int16_t out[2 * 100];
    fm_read_samples(out, 100);
  }
  std::fclose(f);
}

void try_psg(std::vector<uint8_t> bytes) {
  static Psg* psg = psg_create(0, 53693175);
  std::FILE* f = open_read(bytes);
  if (!f) return;
  if (psg_load(psg, f)) {
    psg_run(psg, 9000 * 240);  // beyond the buffer, silent or not
    std::vector<int16_t> out(8192);
    psg_read(psg, out.data(), out.size());
  }
  std::fclose(f);
}

void try_ym(const std::vector<uint8_t>& bytes) {
  static Ym2612Interface iface;
  static Ym2612 chip(iface);
  if (chip.restore_state(bytes.data(), bytes.size())) {
    Ym2612Output out[64];
    chip.generate(out, 64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Images images;
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 7;
  ++data;
  --size;
  const std::vector<uint8_t> raw(data, data + size);
  switch (mode) {
    case 0: try_fm(raw); break;
    case 1: try_psg(raw); break;
    case 2: try_ym(raw); break;
    case 3: try_fm(patched(images.fm, data, size)); break;
    case 4: try_psg(patched(images.psg, data, size)); break;
    case 5: try_ym(patched(images.ym, data, size)); break;
    default: {  // register streams: (port, value) pairs for the FM chip, bytes for the PSG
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
