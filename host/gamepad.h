// Gamepads and keyboard: up to eight game controllers through SDL's
// game-controller layer (with generated mappings for PlayStation 3 pads SDL
// does not know), and the live pad word of the first console port.
#pragma once

#include <cstddef>
#include <cstdint>

union SDL_Event;
struct _SDL_GameController;
typedef struct _SDL_GameController SDL_GameController;

// 12 bits per pad, 1 = pressed.
typedef uint16_t PadMask;
constexpr PadMask PAD_BIT_UP = 0x001;
constexpr PadMask PAD_BIT_DOWN = 0x002;
constexpr PadMask PAD_BIT_LEFT = 0x004;
constexpr PadMask PAD_BIT_RIGHT = 0x008;
constexpr PadMask PAD_BIT_B = 0x010;
constexpr PadMask PAD_BIT_C = 0x020;
constexpr PadMask PAD_BIT_A = 0x040;
constexpr PadMask PAD_BIT_START = 0x080;
constexpr PadMask PAD_BIT_X = 0x100;
constexpr PadMask PAD_BIT_Y = 0x200;
constexpr PadMask PAD_BIT_Z = 0x400;
constexpr PadMask PAD_BIT_MODE = 0x800;

// Controller state tested by pad_binding_active.
struct PadSnapshot {
  uint32_t buttons;  // bit b set while game-controller button b is down
  int16_t axes[6];
};

// 0 never; 1..32 button code-1; 100..111 axis direction (axis code/2-50, odd
// above +threshold, even below -threshold); above 1,000 a button combination.
typedef uint32_t BindingCode;

int pad_binding_active(const PadSnapshot* snapshot, BindingCode code, int threshold);
int contains_nocase(const char* text, const char* word);

// PlayStation 3 pad recognition by device name.
int ps3_pad_name_recognised(const char* name);
// Builds the generated mapping text for a recognised PS3 pad; returns the
// layout name ("kernel" or "PC-mode clone"), or null for an unknown layout.
const char* ps3_pad_mapping(const char* guid, int buttons, int axes, int hats, char* out,
                            size_t out_size);

// Keyboard state (SDL_GetKeyboardState layout) to the pad bits it holds.
PadMask keyboard_pad_mask(const uint8_t* keys, int key_count);
// Controller buttons (bit b = SDL button b) and left stick to pad bits.
PadMask controller_pad_mask(uint32_t buttons, int16_t left_x, int16_t left_y);

void apply_ps3_hidapi_hint();
void open_gamepads_at_start();
void load_controller_db(const char* folder_prefix);
int map_ps3_pad(int device_index);
void open_gamepad(int device_index, const char* reason);
void handle_gamepad_event(const SDL_Event* event);
SDL_GameController* active_gamepad();
void close_gamepads();
// The live pad word: keyboard OR the playing controller.
PadMask live_pad_word();
