/*
 * Checks how pad input becomes console button bits and how controllers are recognised, opened,
 * switched and closed. The first tests feed tables of plain values to functions that need no
 * device. The VirtualPads tests attach SDL virtual joysticks, pass them to open_gamepad or
 * hand-made events to handle_gamepad_event, and read the outcome from active_gamepad,
 * live_pad_word and the lines captured from stderr. Those tests share one SDL session and the
 * host's set of open pads, so each one closes and detaches what it attached. The last test loads
 * mapping files from a temporary folder.
 */
#include "host/gamepad.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

TEST(PadBinding, CodesTable) {
  PadSnapshot snap{};
  snap.buttons = 0x00000005u | 0x80000000u;  // buttons 0, 2 and 31
  snap.axes[0] = 20000;
  snap.axes[1] = -20000;
  snap.axes[5] = 16000;
  struct Case {
    BindingCode code;
    int threshold;
    int active;
  };
  // Codes 1 to 32 stand for buttons 0 to 31, so code 32 hits the top bit of the mask. From 100 on,
  // each axis has two codes, negative side first: 102 is axis 1 below -16000, 111 is axis 5 above
  // the threshold. The comparison is strict, so 16000 fails against 16000 and passes against
  // 15999.
  const Case cases[] = {
      {0, 0, 0},       {1, 0, 1},       {2, 0, 0},       {3, 0, 1},       {32, 0, 1},
      {33, 0, 0},      {99, 0, 0},      {100, 16000, 0}, {101, 16000, 1}, {102, 16000, 1},
      {103, 16000, 0}, {111, 16000, 0}, {111, 15999, 1}, {110, 0, 0},     {112, 0, 0},
      {1000, 0, 0},    {1001, 0, 1},    {1005, 0, 1},    {1007, 0, 0},    {500, 0, 0},
  };
  // The rows from 1000 up fit a button mask of code minus 1000 whose bits must all be down. With
  // buttons 0 and 2 held, 1005 (mask 5) is active, 1007 also wants button 1 and is not, and the
  // empty mask of 1000 is never active.
  for (const Case& c : cases) {
    EXPECT_EQ(pad_binding_active(&snap, c.code, c.threshold), c.active) << c.code;
  }
  EXPECT_EQ(pad_binding_active(nullptr, 1, 0), 0);
}

TEST(PadBinding, ContainsNoCase) {
  struct Case {
    const char* text;
    const char* word;
    int result;
  };
  // An empty word is found in "abc" but not in an empty text, and a word longer than the text is
  // simply not found.
  const Case cases[] = {
      {"Sony PLAYSTATION(R)3 Controller", "playstation(r)3", 1},
      {"SHANWAN PS3 GamePad", "ps3", 1},
      {"Generic pad", "ps3", 0},
      {"", "", 0},
      {"", "x", 0},
      {"abc", "", 1},
      {"ab", "abc", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_nocase(c.text, c.word), c.result) << c.text;
}

TEST(Ps3Mapping, NameRecognition) {
  struct Case {
    const char* name;
    int result;
  };
  // The motion sensor device carries the pad's full name plus a suffix, so the suffix has to
  // overrule the match; otherwise the sensors would be taken for a second pad. A null name counts
  // as not recognised.
  const Case cases[] = {
      {"Sony PLAYSTATION(R)3 Controller", 1},
      {"Sony PLAYSTATION(R)3 Controller Motion Sensors", 0},
      {"PlayStation 3 pad", 1},
      {"SHANWAN PS3 GamePad", 1},
      {"Sixaxis", 1},
      {"DualShock 3", 1},
      {"dualshock3 clone", 1},
      {"GASIA Co.,Ltd PS(R) Gamepad", 1},
      {"Xbox 360 Controller", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ps3_pad_name_recognised(c.name), c.result) << (c.name ? c.name : "null");
}

// The hat count picks the family. Without a hat, 17 or more buttons give the kernel layout, where
// the d-pad is buttons 13 to 16; with a hat, the clone layout takes the d-pad from hat 0.
TEST(Ps3Mapping, LayoutTable) {
  const char* guid = "03000000341200007856000011010000";
  struct Case {
    int buttons, axes, hats;
    const char* layout;
    const char* text;
  };
  // Parts the device lacks must stay out of the text. With 4 axes the kernel layout takes the
  // triggers from buttons 6 and 7 instead of axes 2 and 5. A clone with 12 buttons loses the guide
  // entry, one with 10 also the stick clicks, and one with 2 axes the right stick.
  const Case cases[] = {
      {17, 6, 0, "kernel",
       "03000000341200007856000011010000,PS3 Controller,a:b0,b:b1,y:b2,x:b3,leftshoulder:b4,"
       "rightshoulder:b5,lefttrigger:a2,righttrigger:a5,back:b8,start:b9,guide:b10,leftstick:b11,"
       "rightstick:b12,dpup:b13,dpdown:b14,dpleft:b15,dpright:b16,leftx:a0,lefty:a1,rightx:a3,"
       "righty:a4,"},
      {19, 4, 0, "kernel",
       "03000000341200007856000011010000,PS3 Controller,a:b0,b:b1,y:b2,x:b3,leftshoulder:b4,"
       "rightshoulder:b5,lefttrigger:b6,righttrigger:b7,back:b8,start:b9,guide:b10,leftstick:b11,"
       "rightstick:b12,dpup:b13,dpdown:b14,dpleft:b15,dpright:b16,leftx:a0,lefty:a1,rightx:a3,"
       "righty:a4,"},
      {13, 4, 1, "PC-mode clone",
       "03000000341200007856000011010000,PS3 Controller,a:b2,b:b1,x:b3,y:b0,leftshoulder:b4,"
       "rightshoulder:b5,lefttrigger:b6,righttrigger:b7,back:b8,start:b9,leftstick:b10,"
       "rightstick:b11,guide:b12,dpup:h0.1,dpright:h0.2,dpdown:h0.4,dpleft:h0.8,leftx:a0,lefty:a1,"
       "rightx:a2,righty:a3,"},
      {10, 2, 1, "PC-mode clone",
       "03000000341200007856000011010000,PS3 Controller,a:b2,b:b1,x:b3,y:b0,leftshoulder:b4,"
       "rightshoulder:b5,lefttrigger:b6,righttrigger:b7,back:b8,start:b9,dpup:h0.1,dpright:h0.2,"
       "dpdown:h0.4,dpleft:h0.8,leftx:a0,lefty:a1,"},
      {12, 2, 2, "PC-mode clone",
       "03000000341200007856000011010000,PS3 Controller,a:b2,b:b1,x:b3,y:b0,leftshoulder:b4,"
       "rightshoulder:b5,lefttrigger:b6,righttrigger:b7,back:b8,start:b9,leftstick:b10,"
       "rightstick:b11,dpup:h0.1,dpright:h0.2,dpdown:h0.4,dpleft:h0.8,leftx:a0,lefty:a1,"},
      {8, 4, 1, nullptr, nullptr},
      {16, 6, 0, nullptr, nullptr},
      {17, 6, 1, "PC-mode clone", nullptr},
  };
  // A null layout in a row means the counts must be refused. A null text checks the family alone:
  // 17 buttons and 6 axes would fit the kernel layout, but the one hat makes it a clone.
  for (const Case& c : cases) {
    char out[640];
    const char* layout = ps3_pad_mapping(guid, c.buttons, c.axes, c.hats, out, sizeof out);
    if (!c.layout) {
      EXPECT_EQ(layout, nullptr) << c.buttons << "/" << c.axes << "/" << c.hats;
      continue;
    }
    ASSERT_NE(layout, nullptr) << c.buttons << "/" << c.axes << "/" << c.hats;
    EXPECT_STREQ(layout, c.layout);
    if (c.text) {
      EXPECT_STREQ(out, c.text);
    }
  }
  // A buffer too small for the mapping must give null, not a cut-off text that SDL would read as a
  // shorter mapping.
  char small[16];
  EXPECT_EQ(ps3_pad_mapping(guid, 17, 6, 0, small, sizeof small), nullptr);
}

TEST(LivePad, KeyboardTable) {
  struct Case {
    std::vector<SDL_Scancode> keys;
    PadMask mask;
  };
  // Opposite directions held together are both reported, not cancelled. Keys without a binding,
  // such as the keypad's Enter, add nothing.
  const Case cases[] = {
      {{}, 0},
      {{SDL_SCANCODE_UP}, PAD_BIT_UP},
      {{SDL_SCANCODE_DOWN}, PAD_BIT_DOWN},
      {{SDL_SCANCODE_LEFT}, PAD_BIT_LEFT},
      {{SDL_SCANCODE_RIGHT}, PAD_BIT_RIGHT},
      {{SDL_SCANCODE_Z}, PAD_BIT_A},
      {{SDL_SCANCODE_X}, PAD_BIT_B},
      {{SDL_SCANCODE_C}, PAD_BIT_C},
      {{SDL_SCANCODE_RETURN}, PAD_BIT_START},
      {{SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT}, PAD_BIT_LEFT | PAD_BIT_RIGHT},
      {{SDL_SCANCODE_A, SDL_SCANCODE_S, SDL_SCANCODE_KP_ENTER, SDL_SCANCODE_ESCAPE}, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> state(SDL_NUM_SCANCODES, 0);
    for (SDL_Scancode k : c.keys) state[k] = 1;
    EXPECT_EQ(keyboard_pad_mask(state.data(), SDL_NUM_SCANCODES), c.mask);
  }
  std::vector<uint8_t> short_state(10, 1);  // keys beyond the array count as up (C is 6)
  // Ten entries cover scancodes 0 to 9. All are set, yet C is the one bound key among them: X is
  // 27, Z is 29, and Return and the arrows lie higher still.
  EXPECT_EQ(keyboard_pad_mask(short_state.data(), 10), PAD_BIT_C);
  EXPECT_EQ(keyboard_pad_mask(nullptr, 0), 0);
}

TEST(LivePad, ControllerTable) {
  struct Case {
    uint32_t buttons;
    int16_t x, y;
    PadMask mask;
  };
  // The buttons word has one bit per SDL button number. The face buttons shift by position: SDL's
  // X, A and B become the console's A, B and C. The stick must pass 16000 on either side, with
  // negative y meaning up, and its directions are added to the d-pad's, so a d-pad right with the
  // stick hard left gives both bits.
  const Case cases[] = {
      {0, 0, 0, 0},
      {1u << SDL_CONTROLLER_BUTTON_DPAD_UP, 0, 0, PAD_BIT_UP},
      {1u << SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0, 0, PAD_BIT_DOWN},
      {1u << SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0, 0, PAD_BIT_LEFT},
      {1u << SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0, 0, PAD_BIT_RIGHT},
      {1u << SDL_CONTROLLER_BUTTON_X, 0, 0, PAD_BIT_A},
      {1u << SDL_CONTROLLER_BUTTON_A, 0, 0, PAD_BIT_B},
      {1u << SDL_CONTROLLER_BUTTON_B, 0, 0, PAD_BIT_C},
      {1u << SDL_CONTROLLER_BUTTON_START, 0, 0, PAD_BIT_START},
      {1u << SDL_CONTROLLER_BUTTON_Y, 0, 0, 0},  // live input never sets X, Y, Z or Mode
      {1u << SDL_CONTROLLER_BUTTON_BACK, 0, 0, 0},
      {0, -16000, 16000, 0},
      {0, -16001, 0, PAD_BIT_LEFT},
      {0, 16001, 0, PAD_BIT_RIGHT},
      {0, 0, -16001, PAD_BIT_UP},
      {0, 0, 16001, PAD_BIT_DOWN},
      {1u << SDL_CONTROLLER_BUTTON_DPAD_RIGHT, -32768, 0, PAD_BIT_LEFT | PAD_BIT_RIGHT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(controller_pad_mask(c.buttons, c.x, c.y), c.mask) << c.buttons << " " << c.x << " " << c.y;
  }
}

TEST(Ps3Hint, FirstCharacterDecides) {
  struct Case {
    const char* value;
    bool set;
  };
  // Unset, empty and a leading 0 leave the hint alone. "10" turns it on because its first
  // character is not 0, and the hint then reads "1", not the variable's own text.
  for (const Case& c : {Case{nullptr, false}, Case{"0", false}, Case{"", false}, Case{"1", true},
                        Case{"10", true}}) {
    // Without this reset, a hint set by one case would still be there for the next.
    SDL_ResetHint(SDL_HINT_JOYSTICK_HIDAPI_PS3);
    if (c.value) {
      setenv("SARVO_PS3_HIDAPI", c.value, 1);
    } else {
      unsetenv("SARVO_PS3_HIDAPI");
    }
    ::testing::internal::CaptureStderr();
    apply_ps3_hidapi_hint();
    std::string err = ::testing::internal::GetCapturedStderr();
    const char* hint = SDL_GetHint(SDL_HINT_JOYSTICK_HIDAPI_PS3);
    EXPECT_EQ(hint && std::string(hint) == "1", c.set) << (c.value ? c.value : "unset");
    // Something is printed exactly when the hint is switched on.
    EXPECT_EQ(err.empty(), !c.set);
  }
  unsetenv("SARVO_PS3_HIDAPI");
  SDL_ResetHint(SDL_HINT_JOYSTICK_HIDAPI_PS3);
}

// Controllers through SDL's virtual joysticks (no hardware needed).
class VirtualPads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // Set before SDL_Init, because the joystick drivers are chosen while SDL starts.
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }
  void TearDown() override {
    // The host's handles are closed before the devices under them are detached. Devices are looked
    // up again by instance ID each time, since every detach can shift the device indexes of the
    // rest.
    close_gamepads();
    for (SDL_JoystickID id : attached_) {
      int index = index_of(id);
      if (index >= 0) SDL_JoystickDetachVirtual(index);
    }
    SDL_GameControllerUpdate();
  }
  // Turns a lasting instance ID into the current device index, or -1 when the device is gone.
  static int index_of(SDL_JoystickID id) {
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
    return -1;
  }
  // Attaches a virtual joystick; returns its device index.
  int attach(const char* name, int buttons, int axes, int hats, uint16_t product) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    // For a joystick typed as a game controller SDL would make up a mapping itself; the unknown
    // type leaves that to the code under test.
    desc.type = SDL_JOYSTICK_TYPE_UNKNOWN;
    desc.naxes = static_cast<Uint16>(axes);
    desc.nbuttons = static_cast<Uint16>(buttons);
    desc.nhats = static_cast<Uint16>(hats);
    desc.vendor_id = 0x1234;
    // The product number becomes part of the joystick's GUID, and SDL keeps added mappings by GUID
    // until it shuts down. A number of its own for each device keeps one test's mapping from
    // reaching another.
    desc.product_id = product;
    desc.name = name;
    int index = SDL_JoystickAttachVirtualEx(&desc);
    // EXPECT rather than ASSERT, as gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_GE(index, 0) << SDL_GetError();
    attached_.push_back(SDL_JoystickGetDeviceInstanceID(index));
    return index;
  }
  std::vector<SDL_JoystickID> attached_;
};

TEST_F(VirtualPads, UnknownPs3CloneGetsAGeneratedMappingAndPlays) {
  int index = attach("SHANWAN PS3 GamePad", 13, 4, 1, 0x0101);
  // The test means something only while SDL has no mapping for this device; otherwise the
  // generated one would never be needed.
  ASSERT_FALSE(SDL_IsGameController(index));
  ::testing::internal::CaptureStderr();
  open_gamepad(index, "found");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PS3 layout (PC-mode clone; 13 buttons, 4 axes, 1 hats) mapped"), std::string::npos) << err;
  EXPECT_NE(err.find("[gamepad] opened: PS3 Controller (plays)"), std::string::npos) << err;
  SDL_GameController* pad = active_gamepad();
  ASSERT_NE(pad, nullptr);

  // Cross on a PS3 clone is button 2, which the mapping makes SDL's A: the console's B.
  SDL_Joystick* joystick = SDL_GameControllerGetJoystick(pad);
  SDL_JoystickSetVirtualButton(joystick, 2, 1);
  SDL_JoystickSetVirtualHat(joystick, 0, SDL_HAT_UP);
  SDL_JoystickSetVirtualAxis(joystick, 0, -32768);
  // Virtual button, hat and axis values reach the controller's state only at the next update, so
  // this must come before the word is read.
  SDL_GameControllerUpdate();
  EXPECT_EQ(live_pad_word(), PAD_BIT_B | PAD_BIT_UP | PAD_BIT_LEFT);

  open_gamepad(index, "found");  // already open: nothing
  close_gamepads();
  EXPECT_EQ(active_gamepad(), nullptr);
  EXPECT_EQ(live_pad_word(), 0);
}

TEST_F(VirtualPads, RefusedDevicesAreNotOpened) {
  struct Case {
    const char* name;
    int buttons, axes, hats;
    const char* message;
  };
  // Each row is refused for a different reason: a sensor name despite counts that fit the kernel
  // layout, a PS3 name with too few buttons, and a name that is not a PS3 pad's at all.
  const Case cases[] = {
      {"Sony PLAYSTATION(R)3 Controller Motion Sensors", 17, 6, 0, "-> no controller mapping"},
      {"GASIA PS3 pad", 8, 4, 1, "looks like a PS3 pad but has an unknown layout (8 buttons, 4 axes, 1 hats)"},
      {"Some stick", 4, 2, 0, "-> no controller mapping"},
  };
  uint16_t product = 0x0200;
  for (const Case& c : cases) {
    int index = attach(c.name, c.buttons, c.axes, c.hats, product++);
    ::testing::internal::CaptureStderr();
    open_gamepad(index, "found");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("opened"), std::string::npos) << err;
    EXPECT_EQ(active_gamepad(), nullptr);
  }
}

TEST_F(VirtualPads, LastUsedControllerPlaysAndRemovalPassesPlayOn) {
  int first = attach("Sony PLAYSTATION(R)3 Controller", 17, 6, 0, 0x0301);
  int second = attach("Sony PLAYSTATION(R)3 Controller", 19, 6, 0, 0x0302);
  ::testing::internal::CaptureStderr();
  open_gamepad(first, "found");
  open_gamepad(second, "found");
  SDL_GameController* a = active_gamepad();
  ASSERT_NE(a, nullptr);
  SDL_JoystickID a_id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(a));
  // The test does not assume which of the two pads plays first: whichever is active becomes a, and
  // b is the other one.
  SDL_JoystickID b_id = SDL_JoystickGetDeviceInstanceID(a_id == SDL_JoystickGetDeviceInstanceID(first) ? second : first);

  // The events are built by hand and passed straight to the handler, so no virtual stick has to
  // move.
  SDL_Event e{};
  e.type = SDL_CONTROLLERAXISMOTION;
  e.caxis.which = b_id;
  e.caxis.axis = SDL_CONTROLLER_AXIS_LEFTX;
  e.caxis.value = 19999;  // not strong enough
  handle_gamepad_event(&e);
  EXPECT_EQ(active_gamepad(), a);
  // The size of the deflection counts, not its sign: 19999 leaves the first pad playing, -20000
  // hands play to the second.
  e.caxis.value = -20000;
  handle_gamepad_event(&e);
  ASSERT_NE(active_gamepad(), a);
  EXPECT_EQ(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(active_gamepad())), b_id);

  e = SDL_Event{};
  e.type = SDL_CONTROLLERBUTTONDOWN;
  e.cbutton.which = a_id;
  handle_gamepad_event(&e);
  EXPECT_EQ(active_gamepad(), a);

  e = SDL_Event{};
  e.type = SDL_CONTROLLERDEVICEREMOVED;
  // For a removal, SDL puts the instance ID in this field. From here on the test compares IDs,
  // since the handle in a may already be closed.
  e.cdevice.which = a_id;
  handle_gamepad_event(&e);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(active_gamepad(), nullptr);
  EXPECT_EQ(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(active_gamepad())), b_id);
  EXPECT_NE(err.find("[gamepad] now playing: PS3 Controller"), std::string::npos);
  EXPECT_NE(err.find("[gamepad] removed: PS3 Controller"), std::string::npos);

  // The event is still a removal, now for the last open pad, so nobody is left to play.
  e.cdevice.which = b_id;
  ::testing::internal::CaptureStderr();
  handle_gamepad_event(&e);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(active_gamepad(), nullptr);
}

}  // namespace

// gamecontrollerdb.txt is read from a folder only when it is a regular file:
// a FIFO of that name would otherwise hold the start until a writer came.
TEST_F(VirtualPads, ControllerMappingsComeOnlyFromARegularFile) {
  TestTempDir dir("gamepad-db");
  // The folders end in a slash because the expected messages have the file name directly after the
  // folder.
  const std::string plain = dir.path() + "/plain/";
  const std::string fifo = dir.path() + "/fifo/";
  std::filesystem::create_directories(plain);
  std::filesystem::create_directories(fifo);
  {
    std::ofstream db(plain + "gamecontrollerdb.txt");
    // SDL skips mappings meant for another platform, so the count of 1 expected below holds on
    // Linux. The stream closes at the end of the block, which puts the line on disk before the
    // load.
    db << "03000000341200007856000000000000,Mapping File Pad,a:b0,b:b1,platform:Linux,\n";
  }
  ASSERT_EQ(mkfifo((fifo + "gamecontrollerdb.txt").c_str(), 0600), 0);

  ::testing::internal::CaptureStderr();
  load_controller_db(plain.c_str());
  load_controller_db(fifo.c_str());
  load_controller_db((dir.path() + "/none/").c_str());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[gamepad] 1 controller mapping(s) from " + plain + "gamecontrollerdb.txt"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[gamepad] " + fifo + "gamecontrollerdb.txt: not a regular file"), std::string::npos) << err;
  EXPECT_EQ(err.find("/none/"), std::string::npos) << err;  // a missing file is no news
}
