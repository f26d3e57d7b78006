// Gamepads and keyboard input.
#include "host/gamepad.h"

#include <SDL.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/file_checks.h"

namespace {

// Keeps up to eight opened controllers in slots and turns the playing one, together with the
// keyboard, into one pad word. Start-up loads mapping files, then opens the devices present;
// device events later add, remove or switch controllers. Opening a device goes through
// open_gamepad, which tries a generated PS3 mapping when SDL has none. The slot array and the
// index of the playing slot are shared, unlocked state, and that index is either -1 or names an
// occupied slot. Each live_pad_word call reads the current SDL state and stores nothing.
constexpr int kSlots = 8;
constexpr int kStickThreshold = 16000;
// Higher than kStickThreshold, so a stick resting at 18000 on an idle pad would count as a
// direction but cannot take play away from another pad.
constexpr int kPlayThreshold = 20000;

struct GamepadSlot {
  SDL_GameController* controller;
  SDL_JoystickID instance;
};

GamepadSlot slots[kSlots];
// Index into slots, or -1 when no controller is open. Closing a controller must also move or reset
// this, because active_gamepad uses it without a further check.
int playing = -1;

int find_slot(SDL_JoystickID instance) {
  for (int i = 0; i < kSlots; ++i) {
    // The controller test comes first because an empty slot holds instance 0, which is also a
    // valid SDL instance ID.
    if (slots[i].controller && slots[i].instance == instance) return i;
  }
  return -1;
}

const char* controller_name(SDL_GameController* controller) {
  const char* name = SDL_GameControllerName(controller);
  return name ? name : "?";
}

// Ties an SDL button to its binding code and pad bit. The code is the SDL button number plus 1, so
// DPAD_UP, button 11, has code 12; live_pad_word uses the button and controller_pad_mask the code,
// so the two must agree.
struct ButtonBinding {
  SDL_GameControllerButton button;
  BindingCode code;
  PadMask bit;
};

constexpr ButtonBinding kButtonBindings[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, 12, PAD_BIT_UP},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 13, PAD_BIT_DOWN},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 14, PAD_BIT_LEFT},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 15, PAD_BIT_RIGHT},
    {SDL_CONTROLLER_BUTTON_X, 3, PAD_BIT_A},
    {SDL_CONTROLLER_BUTTON_A, 1, PAD_BIT_B},
    {SDL_CONTROLLER_BUTTON_B, 2, PAD_BIT_C},
    {SDL_CONTROLLER_BUTTON_START, 7, PAD_BIT_START},
};

}  // namespace

// Returns 1 when the binding is held. A null snapshot and codes outside the three ranges, such as
// 0, 50 or 1000, give 0.
int pad_binding_active(const PadSnapshot* snapshot, BindingCode code, int threshold) {
  if (!snapshot) return 0;
  if (code >= 1 && code <= 32) return (snapshot->buttons >> (code - 1)) & 1u;
  if (code >= 100 && code <= 111) {
    // Two codes share an axis: 102 and 103 both give axes[1], 102 for the negative side and 103
    // for the positive. Code 111 gives axes[5], the last entry.
    int value = snapshot->axes[code / 2 - 50];
    return (code & 1) ? value > threshold : value < -threshold;
  }
  if (code > 1000) {
    // The rest after subtracting 1000 is a button mask whose bits must be down together: code 1003
    // leaves 3, so buttons 0 and 1 are both needed.
    uint64_t combination = uint64_t{code} - 1000;
    return (snapshot->buttons & combination) == combination;
  }
  return 0;
}

// Tries the word at each position of the text, ignoring case. Empty text gives 0 even for an empty
// word, while an empty word matches any other text.
int contains_nocase(const char* text, const char* word) {
  if (!text || !text[0]) return 0;
  if (!word || !word[0]) return 1;
  for (const char* start = text; *start; ++start) {
    const char* t = start;
    const char* w = word;
    while (*t && *w &&
           std::tolower(static_cast<unsigned char>(*t)) == std::tolower(static_cast<unsigned char>(*w))) {
      ++t;
      ++w;
    }
    if (!*w) return 1;
  }
  return 0;
}

int ps3_pad_name_recognised(const char* name) {
  if (!name || !name[0]) return 0;
  // Must precede the word list: the motion sensor device of a PS3 pad carries the pad's name as
  // well and would match, though it has no buttons to play with.
  if (contains_nocase(name, "motion sensors")) return 0;
  static const char* const words[] = {"playstation(r)3", "playstation 3", "ps3", "sixaxis",
                                      "dualshock 3", "dualshock3", "shanwan", "gasia"};
  for (const char* word : words) {
    if (contains_nocase(name, word)) return 1;
  }
  return 0;
}

// Chooses a layout from the button and hat counts and writes one SDL mapping line into out. 17
// buttons without a hat give "kernel", 12 buttons with one hat give "PC-mode clone", and 12
// buttons without a hat give null.
const char* ps3_pad_mapping(const char* guid, int b, int a, int h, char* out, size_t out_size) {
  if (!guid || !out || out_size == 0) return nullptr;
  int n;
  const char* layout;
  if (b >= 17 && h == 0) {
    layout = "kernel";
    n = std::snprintf(out, out_size,
                      "%s,PS3 Controller,a:b0,b:b1,y:b2,x:b3,leftshoulder:b4,rightshoulder:b5,%s,"
                      "back:b8,start:b9,guide:b10,leftstick:b11,rightstick:b12,dpup:b13,"
                      "dpdown:b14,dpleft:b15,dpright:b16,leftx:a0,lefty:a1,rightx:a3,righty:a4,",
                      guid,
                      a >= 6 ? "lefttrigger:a2,righttrigger:a5" : "lefttrigger:b6,righttrigger:b7");
  } else if (h >= 1 && b >= 10) {
    layout = "PC-mode clone";
    n = std::snprintf(out, out_size,
                      "%s,PS3 Controller,a:b2,b:b1,x:b3,y:b0,leftshoulder:b4,rightshoulder:b5,"
                      "lefttrigger:b6,righttrigger:b7,back:b8,start:b9,%s%sdpup:h0.1,dpright:h0.2,"
                      "dpdown:h0.4,dpleft:h0.8,leftx:a0,lefty:a1,%s",
                      guid, b >= 12 ? "leftstick:b10,rightstick:b11," : "",
                      b >= 13 ? "guide:b12," : "", a >= 4 ? "rightx:a2,righty:a3," : "");
  } else {
    return nullptr;
  }
  // A cut-off mapping would be a broken line, so a buffer that is too small counts as failure,
  // although out has been written to.
  if (n < 0 || static_cast<size_t>(n) >= out_size) return nullptr;
  return layout;
}

PadMask keyboard_pad_mask(const uint8_t* keys, int key_count) {
  if (!keys) return 0;
  struct KeyBinding {
    SDL_Scancode key;
    PadMask bit;
  };
  static constexpr KeyBinding bindings[] = {
      {SDL_SCANCODE_UP, PAD_BIT_UP},       {SDL_SCANCODE_DOWN, PAD_BIT_DOWN},
      {SDL_SCANCODE_LEFT, PAD_BIT_LEFT},   {SDL_SCANCODE_RIGHT, PAD_BIT_RIGHT},
      {SDL_SCANCODE_Z, PAD_BIT_A},         {SDL_SCANCODE_X, PAD_BIT_B},
      {SDL_SCANCODE_C, PAD_BIT_C},         {SDL_SCANCODE_RETURN, PAD_BIT_START},
  };
  PadMask mask = 0;
  for (const KeyBinding& binding : bindings) {
    // The scancode is checked against key_count before indexing, so a shorter key array reads as
    // keys not pressed.
    if (binding.key < key_count && keys[binding.key]) mask |= binding.bit;
  }
  return mask;
}

// Tests the table's codes against the button bits, then adds the left stick. The stick and the
// directional pad are ORed, so opposite directions can be set together.
PadMask controller_pad_mask(uint32_t buttons, int16_t left_x, int16_t left_y) {
  PadSnapshot snapshot{};
  snapshot.buttons = buttons;
  PadMask mask = 0;
  for (const ButtonBinding& binding : kButtonBindings) {
    if (pad_binding_active(&snapshot, binding.code, kStickThreshold)) mask |= binding.bit;
  }
  // The comparisons are strict: 16000 sets nothing, 16001 sets right. SDL's vertical axis grows
  // downwards, so negative values mean up.
  if (left_x < -kStickThreshold) mask |= PAD_BIT_LEFT;
  if (left_x > kStickThreshold) mask |= PAD_BIT_RIGHT;
  if (left_y < -kStickThreshold) mask |= PAD_BIT_UP;
  if (left_y > kStickThreshold) mask |= PAD_BIT_DOWN;
  return mask;
}

void apply_ps3_hidapi_hint() {
  const char* value = std::getenv("SARVO_PS3_HIDAPI");
  // Looks at the first character alone, so any value beginning with 1 turns the hint on.
  if (!value || value[0] != '1') return;
  SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS3, "1");
  std::fputs("[gamepad] SARVO_PS3_HIDAPI=1: SDL drives PS3 pads directly (hidraw)\n", stderr);
}

void load_controller_db(const char* prefix) {
  // SDL_GetBasePath can return null, which open_gamepads_at_start passes straight in.
  if (!prefix) return;
  char path[4096];
  int n = std::snprintf(path, sizeof path, "%sgamecontrollerdb.txt", prefix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;
  // Opened without waiting: a FIFO or a device of that name is passed over.
  FILE* file = open_regular_stream(path);
  if (!file) {
    // Having no mapping file is the normal case and stays silent; other failures are reported.
    if (errno != ENOENT)
      std::fprintf(stderr, "[gamepad] %s: %s\n", shown_path(path).c_str(), errno == EINVAL ? "not a regular file" : std::strerror(errno));
    return;
  }
  // SDL_TRUE hands the C stream to the SDL_RWops, and the 1 passed below makes SDL close that
  // after reading, so there is no fclose on the normal path.
  SDL_RWops* rw = SDL_RWFromFP(file, SDL_TRUE);
  if (!rw) std::fclose(file);
  int count = SDL_GameControllerAddMappingsFromRW(rw, 1);
  if (count < 0) {
    std::fprintf(stderr, "[gamepad] %s: %s\n", shown_path(path).c_str(), SDL_GetError());
  } else {
    std::fprintf(stderr, "[gamepad] %d controller mapping(s) from %s\n", count, shown_path(path).c_str());
  }
}

void open_gamepads_at_start() {
  char* base = SDL_GetBasePath();
  // The mapping files must be loaded before the devices are looked at, since the mappings decide
  // which joysticks count as controllers. The working folder comes second, so its entries replace
  // earlier ones for the same GUID.
  load_controller_db(base);
  SDL_free(base);
  load_controller_db("./");
  int n = SDL_NumJoysticks();
  if (n < 1) {
    std::fprintf(stderr, "[gamepad] %d joystick(s) at start%s\n", 0,
                 " (PS3: plug in the USB cable, or pair it over Bluetooth first)");
    return;
  }
  std::fprintf(stderr, "[gamepad] %d joystick(s) at start%s\n", n, "");
  for (int i = 0; i < n; ++i) open_gamepad(i, "found");
}

// Returns 1 when a new mapping made the device a game controller, and 0 otherwise, also when it
// already was one.
int map_ps3_pad(int index) {
  if (SDL_IsGameController(index)) return 0;
  const char* name = SDL_JoystickNameForIndex(index);
  if (!name || !ps3_pad_name_recognised(name)) return 0;
  // The button, axis and hat counts can be read only from an opened joystick, so it is opened
  // briefly and closed before the mapping is added.
  SDL_Joystick* joystick = SDL_JoystickOpen(index);
  if (!joystick) return 0;
  int b = SDL_JoystickNumButtons(joystick);
  int a = SDL_JoystickNumAxes(joystick);
  int h = SDL_JoystickNumHats(joystick);
  SDL_JoystickClose(joystick);
  char guid[64];
  SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof guid);
  char mapping[640];
  const char* layout = ps3_pad_mapping(guid, b, a, h, mapping, sizeof mapping);
  if (!layout) {
    std::fprintf(stderr,
                 "[gamepad] \"%s\" looks like a PS3 pad but has an unknown layout (%d buttons, %d "
                 "axes, %d hats); add a line to gamecontrollerdb.txt next to the game\n",
                 name, b, a, h);
    return 0;
  }
  if (SDL_GameControllerAddMapping(mapping) >= 0) {
    std::fprintf(stderr, "[gamepad] \"%s\": PS3 layout (%s; %d buttons, %d axes, %d hats) mapped\n",
                 name, layout, b, a, h);
    // Asks SDL again, because an accepted mapping is of use just when it makes this device a
    // controller.
    return SDL_IsGameController(index) ? 1 : 0;
  }
  std::fprintf(stderr, "[gamepad] PS3 mapping refused: %s\n", SDL_GetError());
  return 0;
}

void open_gamepad(int index, const char* reason) {
  SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(index);
  // SDL also queues an added event for devices present at start, so the same device can arrive
  // here twice; the second call ends here.
  if (find_slot(instance) >= 0) return;
  const char* name = SDL_JoystickNameForIndex(index);
  char guid[64];
  SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof guid);
  bool is_controller = SDL_IsGameController(index);
  std::fprintf(stderr, "[gamepad] %s joystick %d: \"%s\" guid=%s %s\n", reason ? reason : "", index,
               name ? name : "?", guid,
               is_controller ? "-> game controller" : "-> no controller mapping");
  if (is_controller) {
    char* mapping = SDL_GameControllerMappingForDeviceIndex(index);
    if (mapping) {
      std::fprintf(stderr, "[gamepad]   mapping: %.240s\n", mapping);
      SDL_free(mapping);
    }
  }
  // A successful map_ps3_pad has registered a mapping, which SDL_GameControllerOpen below needs.
  if (!is_controller && !map_ps3_pad(index)) return;
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i) {
    if (!slots[i].controller) slot = i;
  }
  // With eight controllers open, a further one is left unopened.
  if (slot < 0) return;
  SDL_GameController* controller = SDL_GameControllerOpen(index);
  if (!controller) {
    std::fprintf(stderr, "[gamepad] open %d: %s\n", index, SDL_GetError());
    return;
  }
  slots[slot].controller = controller;
  slots[slot].instance = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller));
  std::fprintf(stderr, "[gamepad] opened: %s%s\n", controller_name(controller),
               playing < 0 ? " (plays)" : " (press a button on it to play with it)");
  // The first controller opened plays at once; later ones wait for a press or a strong stick push
  // in handle_gamepad_event.
  if (playing < 0) playing = slot;
}

void handle_gamepad_event(const SDL_Event* event) {
  if (!event) return;
  switch (event->type) {
    case SDL_JOYDEVICEADDED:
      // Here which is a device index, while the controller events below carry an instance ID,
      // hence find_slot there and not here.
      open_gamepad(event->jdevice.which, "plugged in");
      break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERAXISMOTION: {
      SDL_JoystickID which;
      if (event->type == SDL_CONTROLLERBUTTONDOWN) {
        which = event->cbutton.which;
      } else {
        if (event->caxis.axis != SDL_CONTROLLER_AXIS_LEFTX &&
            event->caxis.axis != SDL_CONTROLLER_AXIS_LEFTY) {
          break;
        }
        // Values from -19999 to 19999 are ignored; 20000 is enough to take over.
        if (event->caxis.value > -kPlayThreshold && event->caxis.value < kPlayThreshold) break;
        which = event->caxis.which;
      }
      int slot = find_slot(which);
      if (slot >= 0 && slot != playing) {
        playing = slot;
        std::fprintf(stderr, "[gamepad] now playing: %s\n", controller_name(slots[slot].controller));
      }
      break;
    }
    case SDL_CONTROLLERDEVICEREMOVED: {
      int slot = find_slot(event->cdevice.which);
      if (slot < 0) break;
      std::fprintf(stderr, "[gamepad] removed: %s\n", controller_name(slots[slot].controller));
      SDL_GameControllerClose(slots[slot].controller);
      slots[slot] = GamepadSlot{};
      // If the playing pad was removed, the lowest occupied slot takes over, or -1 stays when none
      // is left.
      if (slot == playing) {
        playing = -1;
        for (int i = 0; i < kSlots && playing < 0; ++i) {
          if (slots[i].controller) playing = i;
        }
      }
      break;
    }
    default:
      break;
  }
}

SDL_GameController* active_gamepad() { return playing >= 0 ? slots[playing].controller : nullptr; }

void close_gamepads() {
  for (GamepadSlot& slot : slots) {
    if (slot.controller) SDL_GameControllerClose(slot.controller);
    slot = GamepadSlot{};
  }
  playing = -1;
}

PadMask live_pad_word() {
  int key_count = 0;
  const Uint8* keys = SDL_GetKeyboardState(&key_count);
  PadMask mask = keyboard_pad_mask(keys, key_count);
  SDL_GameController* controller = active_gamepad();
  if (controller) {
    uint32_t buttons = 0;
    for (const ButtonBinding& binding : kButtonBindings) {
      // Packs the buttons as controller_pad_mask expects them, bit b for SDL button b. START is
      // button 6, so it sets 0x40, which code 7 then tests.
      if (SDL_GameControllerGetButton(controller, binding.button)) buttons |= 1u << binding.button;
    }
    mask |= controller_pad_mask(buttons, SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTX),
                                SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTY));
  }
  return mask;
}
