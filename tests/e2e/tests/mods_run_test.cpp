// The game mods in the running test program, switched on and off: the test
// plays the game's part through the QA control (it writes the world-map
// speed bytes and lowers a step-counter byte between single frames) and
// reads back what the mods made of them. Headless runs keep the dash on and
// the random-battle rate Normal; a windowed run (SDL's dummy video driver)
// takes both from its settings file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qa_session.h"

namespace {

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", v);
  return text;
}

std::string data(QaLink& qa, const char* space, uint32_t offset, uint32_t length) {
  const JsonValue v = qa.ask_json(std::string("read ") + space + " " + hex(offset) + " " + std::to_string(length));
  return v["data"].text;
}

bool poke(QaLink& qa, const char* space, uint32_t offset, uint32_t value) {
  return qa.ask(std::string("write ") + space + " " + hex(offset) + " " + std::to_string(value)) == "{\"ok\":true}\n";
}

constexpr uint32_t kSpeed = 0x2E41E, kSecond = 0x2E41F, kCopies = 0x29F23, kCounter = 0x2BEAF;

struct ModRun {
  std::string dash_speed_held;      // speed bytes after a frame with B held on the world map
  std::string dash_speed_released;  // after B was released again
  std::string counter_after_steps;  // the counter after each of two steps of the game from 4
  std::string err;
};

// Plays the world map and a dungeon walk through the QA control.
ModRun play(RunningProgram& program) {
  ModRun r;
  const uint16_t port = program.port();
  EXPECT_NE(port, 0) << program.err();
  if (!port) return r;
  QaLink qa(port);
  EXPECT_EQ(qa.ask_json("inspect")["gate_array"]["word_ram_1m"].boolean, false);  // the 2M layout

  // World map: walking speed 1 everywhere, B held for three frames.
  for (uint32_t o : {kSpeed, kSecond}) EXPECT_TRUE(poke(qa, "prg", o, 1));
  for (uint32_t o = kCopies; o <= kCopies + 6; o += 2) EXPECT_TRUE(poke(qa, "word", o, 1));
  EXPECT_EQ(qa.ask("pad 0 0x10"), "{\"ok\":true}\n");
  EXPECT_TRUE(qa.step(3));
  r.dash_speed_held = data(qa, "prg", kSpeed, 1) + data(qa, "word", kCopies, 7);
  EXPECT_EQ(qa.ask("pad 0 0"), "{\"ok\":true}\n");
  EXPECT_TRUE(qa.step(1));
  r.dash_speed_released = data(qa, "prg", kSpeed, 1) + data(qa, "word", kCopies, 7);

  // A step counter lowered every third frame is found at its sixth step.
  EXPECT_TRUE(poke(qa, "word", kCounter, 10));
  EXPECT_TRUE(qa.step(20));
  for (uint32_t v = 9; v >= 4; --v) {
    EXPECT_TRUE(qa.step(2));
    EXPECT_TRUE(poke(qa, "word", kCounter, v));
    EXPECT_TRUE(qa.step(1));
  }
  for (int k = 0; k < 2; ++k) {
    const uint32_t value = static_cast<uint32_t>(std::stoul(data(qa, "word", kCounter, 1), nullptr, 16));
    EXPECT_TRUE(poke(qa, "word", kCounter, value - 1));
    EXPECT_TRUE(qa.step(1));
    r.counter_after_steps += data(qa, "word", kCounter, 1);
  }
  EXPECT_EQ(qa.ask("quit"), "{\"ok\":true}\n");
  EXPECT_EQ(program.wait(), 0) << program.err();
  r.err = program.err();
  return r;
}

TEST(ModsRun, HeadlessDashOnAndNormalBattleRate) {
  TestTempDir dir("qa");
  RunningProgram program({"--bios", E2E_FIRMWARE, "--disc", E2E_DISC, "--backup", dir.file("b.brm"), "--headless",
                          "--frames", "100000", "--debug-port", "0", "--start-paused"},
                         dir);
  const ModRun r = play(program);
  EXPECT_EQ(r.dash_speed_held, "0202000200020002");
  EXPECT_EQ(r.dash_speed_released, "0101000100010001");
  EXPECT_EQ(r.counter_after_steps, "0302");  // Normal: every step stands
  EXPECT_NE(r.err.find("[SARVO-MODS] random battles: Normal\n"), std::string::npos);
  EXPECT_NE(r.err.find("[SARVO-MODS] world map dash: on (B held)\n"), std::string::npos);
  EXPECT_NE(r.err.find("[SARVO-MODS] step counter found: Word RAM +0x2BEAF (value 4)\n"), std::string::npos);
  EXPECT_NE(r.err.find("[SARVO-MODS] world map dash: used 1 times, 2 frames\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[SARVO-MODS] random battles Normal: counter found 1 times, steps 2, put back 0\n"),
            std::string::npos);
}

TEST(ModsRun, WindowedDashOffAndHalfBattleRate) {
  TestTempDir dir("qa");
  FILE* f = std::fopen((dir.file("settings.ini")).c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("world_dash=0\nencounters=1\n", f);
  std::fclose(f);
  RunningProgram program({"--bios", E2E_FIRMWARE, "--disc", E2E_DISC, "--backup", dir.file("b.brm"), "--settings",
                          dir.file("settings.ini"), "--debug-port", "0", "--start-paused"},
                         dir, {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "SARVO_GAME_THREAD=0"});
  const ModRun r = play(program);
  EXPECT_EQ(r.dash_speed_held, "0101000100010001");  // the dash is off: nothing written
  EXPECT_EQ(r.dash_speed_released, "0101000100010001");
  EXPECT_EQ(r.counter_after_steps, "0403");  // Half: the first step is put back, the second stands
  EXPECT_NE(r.err.find("[SARVO-MODS] random battles: Half\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("world map dash"), std::string::npos);
  EXPECT_EQ(r.err.find("dash not started"), std::string::npos);
  EXPECT_NE(r.err.find("[SARVO-MODS] random battles Half: counter found 1 times, steps 2, put back 1\n"),
            std::string::npos);
}

}  // namespace
