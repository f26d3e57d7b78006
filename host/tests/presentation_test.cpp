// The presentation object: creation from the settings, the picture path,
// events to menu input and the input hold, state requests and accessors.
#include "presentation_fixture.h"

#include <unistd.h>

#include "host/game_menu.h"
#include "segacd/cdd.h"

namespace presentation_test {
namespace {

// The first three calls each lack one argument while the others are valid, so each refusal has a
// single cause. An empty settings path is refused like a null one.
TEST_F(PresentationTest, CreationRefusesMissingArguments) {
  EXPECT_EQ(presentation_create(nullptr, renderer_, settings_path_.c_str(), 0), nullptr);
  EXPECT_EQ(presentation_create(window_, nullptr, settings_path_.c_str(), 0), nullptr);
  EXPECT_EQ(presentation_create(window_, renderer_, nullptr, 0), nullptr);
  EXPECT_EQ(presentation_create(window_, renderer_, "", 0), nullptr);
  // Null records are harmless everywhere.
  presentation_destroy(nullptr);
  EXPECT_EQ(presentation_show(nullptr, nullptr, 1, 1, 4), 0);
  EXPECT_EQ(battle_speed_factor(nullptr), 1);
  EXPECT_EQ(next_present_deadline(nullptr), 0u);
  EXPECT_EQ(menu_holds_input(nullptr), 0);
  EXPECT_EQ(take_state_request(nullptr, nullptr), 0);
}

// SetUp removed the settings file, so creation starts from the defaults, writes them out and
// passes them to the recording services. The log is captured around create because the lines are
// printed during it.
TEST_F(PresentationTest, FirstRunWritesTheSettingsFileAndAppliesIt) {
  ::testing::internal::CaptureStderr();
  ASSERT_NE(create(), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("High refresh rate turned on"), std::string::npos);
  EXPECT_NE(err.find("[SARVO-CD] fast disc loading: fast seek + 3x reads on frozen loading screens"),
            std::string::npos);
  EXPECT_NE(err.find("[tv] Screen: Monitor\n"), std::string::npos);
  const std::string file = read_file(settings_path_);
  EXPECT_EQ(file.rfind("fullscreen=0\nwindow_scale=3\n", 0), 0u);
  EXPECT_NE(file.find("hr_v=2\n"), std::string::npos);

  EXPECT_EQ(p_->high_refresh_active, 1);
  EXPECT_EQ(g_recorded.enhancement_flags[0], 1);
  EXPECT_EQ(g_recorded.enhancement_flags[1], 1);
  EXPECT_EQ(g_recorded.enhancement_flags[2], 1);
  EXPECT_EQ(g_recorded.soften, 1);
  EXPECT_EQ(g_recorded.world_dash, 1);
  EXPECT_EQ(g_recorded.encounters, 0);
  EXPECT_TRUE(fast_seek);
  EXPECT_EQ(p_->vsync_state, -1);
  EXPECT_EQ(p_->running, 1);
  EXPECT_EQ(p_->period_denominator, 53693175u);
  EXPECT_GT(p_->period_ticks, 0u);
  EXPECT_EQ(p_->uses_gpu, 0);
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  // The default window_scale of 3 applied to 320 x 224 gives 960 x 672. SetUp made the window 320
  // x 224, so creation has resized it.
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 672);
  EXPECT_STREQ(SDL_GetWindowTitle(window_), "Sarvo: Duskwater");
}

// With internal_scale=2 the GPU path is in use. The first enhancement flag is then 0 even though
// high_refresh is on, while the second is still 1.
TEST_F(PresentationTest, TheGpuPathBuildsNoLayeredFrames) {
  write_file(settings_path_, "internal_scale=2\nhigh_refresh=1\nhr_v=2\n");
  ASSERT_NE(create(), nullptr);
  EXPECT_EQ(p_->uses_gpu, 1);
  EXPECT_EQ(g_recorded.enhancement_flags[0], 0);
  EXPECT_EQ(g_recorded.enhancement_flags[1], 1);
}

TEST_F(PresentationTest, ALinearFilterBuildsNoLayeredFrames) {
  write_file(settings_path_, "high_refresh=1\nlinear_filter=1\nhr_v=2\n");
  ASSERT_NE(create(), nullptr);
  EXPECT_EQ(p_->uses_gpu, 0);
  EXPECT_EQ(g_recorded.enhancement_flags[0], 0);
  EXPECT_EQ(g_recorded.enhancement_flags[1], 1);
  // Switched off in the menu, the layers come back at once.
  ASSERT_TRUE(on_base_setting_set(p_, "graphics.linear_filter", 0));
  EXPECT_EQ(g_recorded.enhancement_flags[0], 1);
  ASSERT_TRUE(on_base_setting_set(p_, "graphics.linear_filter", 1));
  EXPECT_EQ(g_recorded.enhancement_flags[0], 0);
}

// The saved fullscreen=2 becomes 0 in the settings record. The width follows the view mode: 796 is
// 2 x 398, where the plain picture would give 2 x 320 = 640. The height stays 2 x 224 = 448.
TEST_F(PresentationTest, StartsWindowedWithTheViewModeWidth) {
  write_file(settings_path_, "fullscreen=2\nwindow_scale=2\nview_mode=1\nhr_v=2\n");
  ASSERT_NE(create(), nullptr);
  EXPECT_EQ(p_->settings.fullscreen, 0);
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  EXPECT_EQ(w, 796);
  EXPECT_EQ(h, 448);
}

TEST_F(PresentationTest, ScreenVariableChangesTheRunOnly) {
  struct Case {
    const char* value;
    int screen;
  };
  // The file says 0 in each round, so a 1 or 2 can only come from the variable. A 3 ends at 0,
  // like monitor.
  const Case cases[] = {{"tv", 1}, {"1", 1}, {"tvfill", 2}, {"2", 2}, {"monitor", 0}, {"3", 0}};
  for (const Case& c : cases) {
    write_file(settings_path_, "screen=0\nhr_v=2\n");
    setenv("SARVO_SCREEN", c.value, 1);
    setenv("SARVO_DISPLAY_RATE", "59.94", 1);
    ::testing::internal::CaptureStderr();
    Presentation* p = presentation_create(window_, renderer_, settings_path_.c_str(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->screen, c.screen) << c.value;
    // The screen field is what this run uses. The settings record must keep the file's value, or a
    // later save would make the variable's choice permanent.
    EXPECT_EQ(p->settings.screen, 0) << c.value;
    if (c.screen == 1) {
      EXPECT_NE(err.find("[tv] Screen: TV 60 Hz (whole-number size) - display 59.94 Hz: ON (one "
                         "picture per refresh, the TV is the clock, late hand-over)"),
                std::string::npos)
          << err;
      EXPECT_TRUE(SDL_RenderGetIntegerScale(renderer_));
    }
    presentation_destroy(p);
  }
}

TEST_F(PresentationTest, BattleSpeedFactorIsClamped) {
  ASSERT_NE(create(), nullptr);
  const int cases[][2] = {{0, 1}, {-3, 1}, {1, 1}, {3, 3}, {4, 4}, {7, 4}};
  for (const auto& c : cases) {
    // Written straight into the settings, the value passes no check on load or in the menu, so the
    // clamp to 1..4 must come from battle_speed_factor itself: -3 gives 1 and 7 gives 4.
    p_->settings.battle_speed = c[0];
    EXPECT_EQ(battle_speed_factor(p_), c[1]) << c[0];
  }
}

TEST_F(PresentationTest, PictureStridesAndSizes) {
  ASSERT_NE(create(), nullptr);
  p_->high_refresh_active = 0;
  presentation_set_running(p_, 0);  // no pacing
  struct Case {
    int width, height, stride;
    int shown;
  };
  const Case cases[] = {
      {320, 224, 2048, 1},         // the machine's rows of 512 pixels
      {320, 224, 320 * 4, 1},      // packed
      {320, 224, 320 * 4 + 2, 1},  // not a multiple of 4: copied row by row
      {320, 224, 320 * 4 - 4, 0},  // rows overlap
      {320, 224, -4, 0},
      {0, 224, 2048, 0},
      {320, 0, 2048, 0},
      {256, 224, 2048, 1},  // a new texture size
  };
  std::vector<uint8_t> bytes(2048 * 225 + 8);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  for (const Case& c : cases) {
    // Row y of the picture starts at byte y * stride; fill pixel (x, y) with a known value.
    if (c.stride > 0) {
      // The negative stride skips this fill, since its rows would lie before the start of the
      // buffer.
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          // The value packs y above x: (5, 7) gives 0x0705. Beyond x = 255 the two overlap, so the
          // points compared below keep x under 256.
          const uint32_t v = 0xFF000000u | static_cast<uint32_t>(y << 8 | x);
          // Copied as bytes because at a stride of 1282 every second row starts at an address that
          // is not a multiple of 4, where a uint32_t store is not allowed.
          std::memcpy(&bytes[static_cast<size_t>(y) * c.stride + x * 4], &v, 4);
        }
      }
    }
    const uint32_t* pixels = reinterpret_cast<const uint32_t*>(bytes.data());
    EXPECT_EQ(presentation_show(p_, pixels, c.width, c.height, c.stride), c.shown)
        << c.width << "x" << c.height << " stride " << c.stride;
    if (!c.shown) continue;
    EXPECT_EQ(p_->texture_width, c.width);
    EXPECT_EQ(p_->texture_height, c.height);
    // The back buffer holds the picture (the window is 960 x 672: scale 3).
    int ow = 0, oh = 0;
    const std::vector<uint32_t> back = read_back(&ow, &oh);
    const int sx = ow / c.width, sy = oh / c.height;
    // The picture is centred between side bars: 256 pixels at scale 3 are 768 wide, which leaves
    // (960 - 768) / 2 = 96 on the left. At width 320 this is 0. No vertical offset is needed
    // because 224 x 3 fills all 672 rows.
    const int x0 = (ow - c.width * std::min(sx, sy)) / 2;
    for (const auto& xy : {std::pair{5, 7}, std::pair{100, 200}}) {
      const int s = std::min(sx, sy);
      // Reads the middle of the scaled pixel, away from its edges. At scale 3, point (5, 7) lies
      // at row 22 and column 16 plus x0.
      const uint32_t got = back[static_cast<size_t>(xy.second * s + s / 2) * ow + x0 + xy.first * s + s / 2];
      EXPECT_EQ(got & 0xFFFFFF, static_cast<uint32_t>(xy.second << 8 | xy.first))
          << "stride " << c.stride;
    }
  }
}

TEST_F(PresentationTest, EscapeOpensTheMenuAndHeldKeysStayBlockedAfterItCloses) {
  ASSERT_NE(create(), nullptr);
  // Pressed before the menu opens and released only after it has closed, so it must count as held
  // even though its press went to the game.
  EXPECT_EQ(key(SDL_SCANCODE_Z, true), 0);  // a game key
  EXPECT_EQ(menu_holds_input(p_), 0);
  EXPECT_EQ(key(SDL_SCANCODE_ESCAPE, true), 1);  // opens
  EXPECT_EQ(presentation_menu_open(p_), 1);
  EXPECT_EQ(menu_holds_input(p_), 1);
  EXPECT_EQ(key(SDL_SCANCODE_ESCAPE, false), 1);  // release while open: consumed
  EXPECT_EQ(button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true), 1);
  EXPECT_EQ(button(SDL_CONTROLLER_BUTTON_B, true), 1);  // back on the group list closes
  EXPECT_EQ(presentation_menu_open(p_), 0);
  EXPECT_EQ(p_->input_hold, 1);
  // Z, the pad's B and the D-pad are still held: input stays blocked.
  EXPECT_EQ(menu_holds_input(p_), 1);
  EXPECT_EQ(key(SDL_SCANCODE_Z, false), 1);
  EXPECT_EQ(button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, false), 1);
  EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_LEFTX, 17000), 1);
  // The last button is up, but the stick pushed during the hold keeps the hold going, so this
  // event is consumed too.
  EXPECT_EQ(button(SDL_CONTROLLER_BUTTON_B, false), 1);
  EXPECT_EQ(menu_holds_input(p_), 1);  // the stick is beyond 16,000
  // The event that ends the hold is itself no longer consumed.
  EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_LEFTX, 15000), 0);  // all released: hold cleared
  EXPECT_EQ(p_->input_hold, 0);
  EXPECT_EQ(key(SDL_SCANCODE_UP, true), 0);
}

TEST_F(PresentationTest, KeysAndButtonsOfTheMenu) {
  ASSERT_NE(create(), nullptr);
  struct Step {
    int kind;  // 0 key down+up, 1 button down+up
    int code;
    int consumed;
    int open_after;
  };
  // The rows form one sequence: each starts from the menu state the row before it left, so none
  // can be moved or removed alone.
  const Step steps[] = {
      {0, SDL_SCANCODE_UP, 0, 0},                       // closed: the game's
      {0, SDL_SCANCODE_BACKSPACE, 0, 0},                // back does not open it
      {1, SDL_CONTROLLER_BUTTON_B, 0, 0},               // B is the game's while closed
      {0, SDL_SCANCODE_F1, 1, 1},                       // F1 opens
      {0, SDL_SCANCODE_BACKSPACE, 1, 0},                // back on the group list closes
      {1, SDL_CONTROLLER_BUTTON_BACK, 1, 1},            // BACK opens while closed
      {1, SDL_CONTROLLER_BUTTON_A, 1, 1},               // enters a group
      {1, SDL_CONTROLLER_BUTTON_BACK, 1, 1},            // leaves it
      {1, SDL_CONTROLLER_BUTTON_GUIDE, 1, 0},           // closes
  };
  for (const Step& s : steps) {
    int consumed;
    if (s.kind == 0) {
      consumed = key(static_cast<SDL_Scancode>(s.code), true);
      key(static_cast<SDL_Scancode>(s.code), false);
    } else {
      consumed = button(static_cast<SDL_GameControllerButton>(s.code), true);
      button(static_cast<SDL_GameControllerButton>(s.code), false);
    }
    EXPECT_EQ(consumed, s.consumed) << s.kind << ":" << s.code;
    EXPECT_EQ(presentation_menu_open(p_), s.open_after) << s.kind << ":" << s.code;
  }
}

// The selection moves once when the direction changes, not once per event: 30000 moves to group 1,
// 25000 is the same direction, and -30000 moves back to group 0 without a stop at the centre.
TEST_F(PresentationTest, LeftStickNavigatesTheOpenMenu) {
  ASSERT_NE(create(), nullptr);
  tap(SDL_SCANCODE_ESCAPE);
  SettingsMenu* menu = p_->menu->menu;
  EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_LEFTY, 30000), 1);  // down
  EXPECT_EQ(menu->group_index, 1u);
  EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_LEFTY, 25000), 1);  // still down: nothing new
  EXPECT_EQ(menu->group_index, 1u);
  EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_LEFTY, -30000), 1);  // straight to up
  EXPECT_EQ(menu->group_index, 0u);
  EXPECT_EQ(axis(SDL_CONTROLLER_AXIS_RIGHTX, 30000), 1);  // other axes: consumed, no change
  EXPECT_EQ(menu->group_index, 0u);
}

TEST_F(PresentationTest, F3TogglesTheChartAndSavesIt) {
  write_file(settings_path_, "frame_chart=0\nhr_v=2\n");
  ASSERT_NE(create(), nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(key(SDL_SCANCODE_F3, true), 1);
  EXPECT_EQ(key(SDL_SCANCODE_F3, true, true), 1);  // repeat: consumed, nothing changes
  EXPECT_EQ(key(SDL_SCANCODE_F3, false), 0);       // key-up is an ordinary key
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The log is compared whole, so a second line from the repeat or the release would fail the
  // test. Capture began after create, which keeps the start-up lines out.
  EXPECT_EQ(err, "[SARVO-PRESENT] frame chart on (F3)\n");
  EXPECT_EQ(p_->frame_chart_shown, 1);
  EXPECT_EQ(p_->settings.frame_chart, 1);
  // Read while the presentation still exists, so the save must come from the key press and not
  // from destruction.
  EXPECT_NE(read_file(settings_path_).find("frame_chart=1\n"), std::string::npos);
}

// The settings file swapped during play for the user's notes, or for a link
// to them: F3 writes nothing over them, one line says why, and the chart
// stays on for the run.
TEST_F(PresentationTest, F3NeverWritesOverAFileThatIsNotSettings) {
  const std::string notes = settings_path_ + ".notes";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to the notes" : "the notes in its place");
    write_file(settings_path_, "frame_chart=0\nhr_v=2\n");
    ASSERT_NE(create(), nullptr);
    write_file(notes, "my notes\n");
    // Creation has already read the settings, so the swap happens during the run and saving must
    // look at what the path holds at that moment. The old file has to go first because symlink
    // fails on a name already taken.
    std::remove(settings_path_.c_str());
    if (link)
      ASSERT_EQ(symlink(notes.c_str(), settings_path_.c_str()), 0);
    else
      write_file(settings_path_, "my notes\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(key(SDL_SCANCODE_F3, true), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The save is tried before the chart line is printed, and its failure does not stop the
    // toggle.
    EXPECT_EQ(err, "Could not save Sarvo settings to " + settings_path_ + ": " +
                       (link ? "it is a symbolic link to " + notes + ", which " : "it ") +
                       "does not read as settings (line 1 is not a setting)\n[SARVO-PRESENT] frame chart on (F3)\n");
    EXPECT_EQ(p_->frame_chart_shown, 1);
    EXPECT_EQ(p_->settings.frame_chart, 1);
    EXPECT_EQ(read_file(notes), "my notes\n");
    EXPECT_EQ(read_file(settings_path_), "my notes\n");
    presentation_destroy(p_);
    p_ = nullptr;
    // This removes the link itself and not its target, so the notes need a call of their own.
    std::remove(settings_path_.c_str());
    std::remove(notes.c_str());
  }
}

TEST_F(PresentationTest, EveryOtherEventIsConsumedOnlyWhileTheMenuIsOpen) {
  ASSERT_NE(create(), nullptr);
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  EXPECT_EQ(presentation_handle_event(p_, &e), 0);
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
  EXPECT_EQ(presentation_handle_event(p_, &e), 0);
  tap(SDL_SCANCODE_ESCAPE);
  EXPECT_EQ(presentation_handle_event(p_, &e), 1);
  e.type = SDL_MOUSEMOTION;
  EXPECT_EQ(presentation_handle_event(p_, &e), 1);
  e.type = SDL_RENDER_TARGETS_RESET;
  // The 99 marks the entry as filled. SDL sends this event when render targets have lost their
  // contents, and the entry must be back at 0 afterwards.
  p_->layer_texture_key[3] = 99;
  EXPECT_EQ(presentation_handle_event(p_, &e), 1);
  EXPECT_EQ(p_->layer_texture_key[3], 0u);
}

TEST_F(PresentationTest, StatusMessageAndStateRequests) {
  ASSERT_NE(create(), nullptr);
  // The menu is opened first to show that the message closes it and still leaves its text in the
  // menu's toast.
  tap(SDL_SCANCODE_ESCAPE);
  show_status_message(p_, "State 4 saved", 1);
  EXPECT_STREQ(SDL_GetWindowTitle(window_), "Sarvo: Duskwater - State 4 saved");
  EXPECT_STREQ(p_->menu->menu->toast, "State 4 saved");
  EXPECT_EQ(p_->menu->menu->toast_ticks, 600);
  EXPECT_EQ(presentation_menu_open(p_), 0);
  EXPECT_EQ(p_->input_hold, 1);
  EXPECT_NE(p_->title_restore_at, 0u);
  int slot = 0;
  EXPECT_EQ(take_state_request(p_, &slot), 0);
  // Moves the end of the message to now instead of waiting for it. The next take_state_request
  // still answers 0, but on the way it puts the plain title back and zeroes the time.
  p_->title_restore_at = SDL_GetTicks();  // the status time is over
  EXPECT_EQ(take_state_request(p_, &slot), 0);
  EXPECT_STREQ(SDL_GetWindowTitle(window_), "Sarvo: Duskwater");
  EXPECT_EQ(p_->title_restore_at, 0u);
  // A very long text is cut to the title buffer.
  show_status_message(p_, std::string(400, 'x').c_str(), 0);
  EXPECT_EQ(std::strlen(SDL_GetWindowTitle(window_)), 191u);
}

TEST_F(PresentationTest, RunningAndDeadlines) {
  ASSERT_NE(create(), nullptr);
  // The deadline is set by hand, since no frame has been paced. Once running is off, the stored
  // 1234 is no longer reported and the answer is 0.
  p_->deadline_valid = 1;
  p_->next_deadline = 1234;
  EXPECT_EQ(next_present_deadline(p_), 1234u);
  presentation_set_running(p_, 0);
  EXPECT_EQ(next_present_deadline(p_), 0u);
  // Other non-zero numbers are stored as 1, here 5 and then 9.
  presentation_set_fast_forward(p_, 5);
  EXPECT_EQ(p_->fast_forward, 1);
  presentation_set_native_picture(p_, 9);
  EXPECT_EQ(p_->native_picture, 1);
  EXPECT_EQ(presentation_view_width(p_), 320);
  EXPECT_EQ(presentation_uses_gpu(p_), 0);
}

}  // namespace
}  // namespace presentation_test
