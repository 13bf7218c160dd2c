// Keyboard and mouse events as the core sees them. A KeyEvent carries what the terminal's
// key maps read on the platform the behaviour was defined on: the virtual-key code, the PC
// set-1 scan code with its extended flag, the shift state and Caps Lock. The Qt layer
// translates its key events into these (ui/qt/key_translate.h).
#pragma once

#include <cstdint>

namespace ui {

// Shift state bits (keyboard modifiers and mouse buttons held).
enum ShiftFlag : unsigned {
  kShiftKey = 1u << 0,
  kAltKey = 1u << 1,
  kCtrlKey = 1u << 2,
  kLeftButton = 1u << 3,
  kRightButton = 1u << 4,
  kMiddleButton = 1u << 5,
};

// Virtual-key codes (the Windows values).
namespace vk {
constexpr std::uint16_t kBack = 0x08, kTab = 0x09, kReturn = 0x0D, kShift = 0x10, kControl = 0x11,
                        kMenu = 0x12, kPause = 0x13, kCapital = 0x14, kEscape = 0x1B, kSpace = 0x20,
                        kPrior = 0x21, kNext = 0x22, kEnd = 0x23, kHome = 0x24, kLeft = 0x25,
                        kUp = 0x26, kRight = 0x27, kDown = 0x28, kInsert = 0x2D, kDelete = 0x2E,
                        kNumpad0 = 0x60, kMultiply = 0x6A, kAdd = 0x6B, kSubtract = 0x6D,
                        kDecimal = 0x6E, kDivide = 0x6F, kF1 = 0x70, kF10 = 0x79, kF12 = 0x7B,
                        kNumLock = 0x90, kScroll = 0x91;
}  // namespace vk

struct KeyEvent {
  std::uint16_t vk = 0;   // virtual-key code
  std::uint8_t scan = 0;  // PC set-1 scan code (make code)
  bool extended = false;  // the E0-prefixed keys (arrows of the grey block, ...)
  unsigned shift = 0;     // ShiftFlag bits
  bool caps_lock = false;
  char ch = 0;           // key press: the typed byte (code page), 0 when none
  bool handled = false;  // set by a handler that consumed the key
};

enum class MouseButton { kLeft, kRight, kMiddle };

struct MouseEvent {
  MouseButton button = MouseButton::kLeft;
  unsigned shift = 0;  // ShiftFlag bits
  int x = 0, y = 0;    // in the control's client coordinates
};

}  // namespace ui
