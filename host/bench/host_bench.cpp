// Benchmarks of the host pieces that run every frame.
#include "host/game_settings.h"
#include "host/host_stream.h"
#include "host/settings_menu.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

// Times three pieces of host work: drawing the open menu into a pixel buffer, writing a block of
// sound to a host stream and parsing settings text. Each benchmark does its setup before the timed
// loop, so that the repeated call is what gets measured. The small callbacks give the menu fixed
// answers, with no game state behind them.
bool get_value(void*, const MenuItem*, int32_t* out) {
  *out = 1;
  return true;
}
bool set_value(void*, const MenuItem*, int32_t) { return true; }
bool activate(void*, const MenuItem*) { return true; }

// Drawing the open menu over a picture (done for every shown frame while it is open).
void BM_MenuRender(benchmark::State& state) {
  // The argument scales the picture: 1 gives 320x224 and 2 gives 640x448.
  const int width = 320 * static_cast<int>(state.range(0));
  const int height = 224 * static_cast<int>(state.range(0));
  MenuDescriptor d{};
  d.title = "Sarvo: Duskwater";
  d.get_value = get_value;
  d.set_value = set_value;
  d.activate = activate;
  d.platform = "genesis";
  d.capabilities = 0x1C27;
  d.view_modes = 7;
  SettingsMenu* menu = settings_menu_build_items(&d);
  settings_menu_handle_input(menu, MENU_INPUT_MENU, 1, 0);
  settings_menu_handle_input(menu, MENU_INPUT_ACCEPT, 1, 0);
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, 0xFF336699u);
  // The buffer is not refilled, so from the second pass on the menu is drawn over its own last
  // output.
  for (auto _ : state) {
    settings_menu_render(menu, pixels.data(), width, height, width * 4);
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetItemsProcessed(state.iterations());
  settings_menu_destroy(menu);
}
BENCHMARK(BM_MenuRender)->Arg(1)->Arg(2);

// One frame of 48 kHz stereo sound (800 frames x 4 bytes) through a host stream.
void BM_HostStreamWavFrame(benchmark::State& state) {
  FILE* sink = std::fopen("/dev/null", "wb");
  HostStream* stream = host_stream_open(sink, 64 * 1024);
  std::vector<uint8_t> block(3200, 0x5A);
  for (auto _ : state) host_stream_write(stream, block.data(), block.size());
  // The stream goes first, while the sink it was opened on is still open.
  host_stream_close(stream);
  std::fclose(sink);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_HostStreamWavFrame);

void BM_SettingsParse(benchmark::State& state) {
  GameSettings settings;
  settings_set_defaults(&settings);
  settings.hr_v = 2;
  char text[512];
  // The parser is fed the formatter's own output, with the length it returned.
  int length = settings_format(&settings, text, sizeof text);
  for (auto _ : state) {
    settings_parse_text(text, static_cast<size_t>(length), &settings);
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(BM_SettingsParse);

}  // namespace

BENCHMARK_MAIN();
