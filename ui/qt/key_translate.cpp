/*
 * Turns a Qt key event into a KeyEvent in two passes. The first pass derives the virtual-key code,
 * scan code and extended flag from the Qt key: SpecialKey handles keys with fixed codes, and
 * CharacterKey handles US-layout characters when SpecialKey declines. The second pass replaces the
 * scan code with the platform's native key code when one is given. Shift state comes from the
 * modifiers and the pressed mouse buttons, and Caps Lock is inferred from the case of the typed
 * text. ShiftStateOf is public, so other callers can build the same bit set.
 */
#include "ui/qt/key_translate.h"

#include <QGuiApplication>

#include "ui/qt/codepage.h"

namespace ui::qt {

namespace {

// The three codes one key yields; the table functions always fill all three together.
struct KeyInfo {
  std::uint16_t vk;
  std::uint8_t scan;
  bool extended;
};

// Keys whose code does not follow from a character.
bool SpecialKey(int key, bool keypad, KeyInfo& out) {
  switch (key) {
    case Qt::Key_Escape:
      out = {vk::kEscape, 0x01, false};
      return true;
    case Qt::Key_Backspace:
      out = {vk::kBack, 0x0E, false};
      return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      out = {vk::kTab, 0x0F, false};
      return true;
    case Qt::Key_Return:
      out = {vk::kReturn, 0x1C, false};
      return true;
    case Qt::Key_Enter:
      out = {vk::kReturn, 0x1C, true};
      return true;
    case Qt::Key_Control:
      out = {vk::kControl, 0x1D, false};
      return true;
    case Qt::Key_Shift:
      out = {vk::kShift, 0x2A, false};
      return true;
    case Qt::Key_Alt:
      out = {vk::kMenu, 0x38, false};
      return true;
    case Qt::Key_Space:
      out = {vk::kSpace, 0x39, false};
      return true;
    case Qt::Key_CapsLock:
      out = {vk::kCapital, 0x3A, false};
      return true;
    case Qt::Key_NumLock:
      out = {vk::kNumLock, 0x45, false};
      return true;
    case Qt::Key_ScrollLock:
      out = {vk::kScroll, 0x46, false};
      return true;
    case Qt::Key_Pause:
      out = {vk::kPause, 0x45, true};
      return true;
    case Qt::Key_Home:
      // Navigation keys are extended unless the keypad modifier is set, so a keypad Home and the
      // cursor-block Home share vk and scan and differ only by this flag.
      out = {vk::kHome, 0x47, !keypad};
      return true;
    case Qt::Key_Up:
      out = {vk::kUp, 0x48, !keypad};
      return true;
    case Qt::Key_PageUp:
      out = {vk::kPrior, 0x49, !keypad};
      return true;
    case Qt::Key_Left:
      out = {vk::kLeft, 0x4B, !keypad};
      return true;
    case Qt::Key_Right:
      out = {vk::kRight, 0x4D, !keypad};
      return true;
    case Qt::Key_End:
      out = {vk::kEnd, 0x4F, !keypad};
      return true;
    case Qt::Key_Down:
      out = {vk::kDown, 0x50, !keypad};
      return true;
    case Qt::Key_PageDown:
      out = {vk::kNext, 0x51, !keypad};
      return true;
    case Qt::Key_Insert:
      out = {vk::kInsert, 0x52, !keypad};
      return true;
    case Qt::Key_Delete:
      out = {vk::kDelete, 0x53, !keypad};
      return true;
    case Qt::Key_Clear:
      out = {0x0C, 0x4C, false};
      return true;
    case Qt::Key_Dead_Circumflex:
      out = {221, 0x1B, false};
      return true;
    case Qt::Key_Dead_Diaeresis:
      out = {221, 0x1B, false};
      return true;
    default:
      break;
  }
  // F1 to F10 run consecutively in both codes: F3, two past F1, yields vk::kF1 + 2 and scan 0x3B +
  // 2 = 0x3D.
  if (key >= Qt::Key_F1 && key <= Qt::Key_F10) {
    out = {static_cast<std::uint16_t>(vk::kF1 + (key - Qt::Key_F1)),
           static_cast<std::uint8_t>(0x3B + (key - Qt::Key_F1)), false};
    return true;
  }
  // F11 and F12 break the scan sequence of F1 to F10, so they are listed on their own.
  if (key == Qt::Key_F11) {
    out = {0x7A, 0x57, false};
    return true;
  }
  if (key == Qt::Key_F12) {
    out = {0x7B, 0x58, false};
    return true;
  }
  // Digits and operators count as keypad keys only with the keypad modifier; without it they fall
  // through to CharacterKey as ordinary characters.
  if (keypad) {
    // Scan codes indexed by the digit itself: Key_7 takes kDigitScan[7].
    static const char kDigitScan[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
      out = {static_cast<std::uint16_t>(vk::kNumpad0 + (key - Qt::Key_0)),
             static_cast<std::uint8_t>(kDigitScan[key - Qt::Key_0]), false};
      return true;
    }
    switch (key) {
      case Qt::Key_Asterisk:
        out = {vk::kMultiply, 0x37, false};
        return true;
      case Qt::Key_Plus:
        out = {vk::kAdd, 0x4E, false};
        return true;
      case Qt::Key_Minus:
        out = {vk::kSubtract, 0x4A, false};
        return true;
      case Qt::Key_Period:
      // Both decimal separators map to the one keypad key, whichever the layout sends.
      case Qt::Key_Comma:
        out = {vk::kDecimal, 0x53, false};
        return true;
      case Qt::Key_Slash:
        out = {vk::kDivide, 0x35, true};
        return true;
      default:
        break;
    }
  }
  return false;
}

// US layout: character keys by their unshifted or shifted character.
bool CharacterKey(int key, KeyInfo& out) {
  static const char kRow1[] = "1234567890";
  static const char kLetters[] = "QWERTYUIOPASDFGHJKLZXCVBNM";
  static const std::uint8_t kLetterScan[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                             0x19, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                             0x26, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32};
  // Qt names letter keys by their upper-case code, so the key itself serves as the virtual-key
  // code, and kLetterScan, kept in kLetters order, gives the scan.
  if (key >= 'A' && key <= 'Z') {
    for (int i = 0; i < 26; ++i) {
      if (kLetters[i] == key) {
        out = {static_cast<std::uint16_t>(key), kLetterScan[i], false};
        return true;
      }
    }
  }
  for (int i = 0; i < 10; ++i) {
    if (kRow1[i] == key) {
      out = {static_cast<std::uint16_t>(key), static_cast<std::uint8_t>(0x02 + i), false};
      return true;
    }
  }
  struct Oem {
    int key;
    std::uint16_t vk;
    std::uint8_t scan;
  };
  // Both characters on a key share its codes, so a shifted character reports the same key as its
  // base; shifted digits map to the digit's virtual key, for example '@' to '2' with scan 0x03.
  static const Oem kOem[] = {
      {'-', 0xBD, 0x0C}, {'_', 0xBD, 0x0C}, {'=', 0xBB, 0x0D},  {'+', 0xBB, 0x0D},
      {'[', 0xDB, 0x1A}, {'{', 0xDB, 0x1A}, {']', 0xDD, 0x1B},  {'}', 0xDD, 0x1B},
      {';', 0xBA, 0x27}, {':', 0xBA, 0x27}, {'\'', 0xDE, 0x28}, {'"', 0xDE, 0x28},
      {'`', 0xC0, 0x29}, {'~', 0xC0, 0x29}, {'\\', 0xDC, 0x2B}, {'|', 0xDC, 0x2B},
      {',', 0xBC, 0x33}, {'<', 0xBC, 0x33}, {'.', 0xBE, 0x34},  {'>', 0xBE, 0x34},
      {'/', 0xBF, 0x35}, {'?', 0xBF, 0x35}, {'!', '1', 0x02},   {'@', '2', 0x03},
      {'#', '3', 0x04},  {'$', '4', 0x05},  {'%', '5', 0x06},   {'^', '6', 0x07},
      {'&', '7', 0x08},  {'*', '8', 0x09},  {'(', '9', 0x0A},   {')', '0', 0x0B},
  };
  for (const auto& o : kOem) {
    if (o.key == key) {
      out = {o.vk, o.scan, false};
      return true;
    }
  }
  return false;
}

// The evdev codes of the E0-prefixed keys and their set-1 codes.
bool EvdevExtended(unsigned code, std::uint8_t& scan) {
  switch (code) {
    case 96:
      scan = 0x1C;
      return true;  // keypad Enter
    case 97:
      scan = 0x1D;
      return true;  // right Ctrl
    case 98:
      scan = 0x35;
      return true;  // keypad /
    case 100:
      scan = 0x38;
      return true;  // right Alt
    case 102:
      scan = 0x47;
      return true;  // Home
    case 103:
      scan = 0x48;
      return true;  // Up
    case 104:
      scan = 0x49;
      return true;  // Page Up
    case 105:
      scan = 0x4B;
      return true;  // Left
    case 106:
      scan = 0x4D;
      return true;  // Right
    case 107:
      scan = 0x4F;
      return true;  // End
    case 108:
      scan = 0x50;
      return true;  // Down
    case 109:
      scan = 0x51;
      return true;  // Page Down
    case 110:
      scan = 0x52;
      return true;  // Insert
    case 111:
      scan = 0x53;
      return true;  // Delete
    default:
      return false;
  }
}

}  // namespace

// Only Shift, Alt and Control count among the modifiers; any other modifier sets no bit.
unsigned ShiftStateOf(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons) {
  unsigned s = 0;
  if (mods & Qt::ShiftModifier) s |= kShiftKey;
  if (mods & Qt::AltModifier) s |= kAltKey;
  if (mods & Qt::ControlModifier) s |= kCtrlKey;
  if (buttons & Qt::LeftButton) s |= kLeftButton;
  if (buttons & Qt::RightButton) s |= kRightButton;
  if (buttons & Qt::MiddleButton) s |= kMiddleButton;
  return s;
}

KeyEvent TranslateKey(const QKeyEvent& e) {
  KeyEvent k;
  bool keypad = (e.modifiers() & Qt::KeypadModifier) != 0;
  // Starts at zero, so a key neither table knows yields vk 0 and scan 0, not extended.
  KeyInfo info{0, 0, false};
  if (!SpecialKey(e.key(), keypad, info)) CharacterKey(e.key(), info);
  k.vk = info.vk;
  k.scan = info.scan;
  k.extended = info.extended;
  // A real keyboard's code wins over the table (other layouts, keypad state).
  unsigned native = e.nativeScanCode();
  // A native code of 8 or below has no evdev code, and the table result stands. Example: native 36
  // gives evdev 28, scan 28, not extended; native 104 gives evdev 96, scan 0x1C, extended.
  // Non-extended evdev codes of 0x59 or above keep both the table's scan and its flag.
  if (native > 8) {
    unsigned evdev = native - 8;
    std::uint8_t scan = 0;
    if (EvdevExtended(evdev, scan)) {
      k.scan = scan;
      k.extended = true;
    } else if (evdev < 0x59) {
      k.scan = static_cast<std::uint8_t>(evdev);
      k.extended = false;
    }
  }
  k.shift = ShiftStateOf(e.modifiers(), QGuiApplication::mouseButtons());
  // SpecialKey gives the dead diaeresis the same vk and scan as the dead circumflex; this added
  // Shift bit is what tells the two apart.
  if (e.key() == Qt::Key_Dead_Diaeresis) k.shift |= kShiftKey;
  k.caps_lock = false;
  // Qt exposes no Caps Lock state; the typed text shows it: an upper-case letter typed
  // without Shift means Caps Lock is on.
  QString text = e.text();
  // Only a single-character text is examined; with no text or several characters, caps_lock stays
  // false and ch keeps its KeyEvent default.
  if (text.size() == 1) {
    QChar c = text.at(0);
    // Either mismatch counts: 'A' typed without Shift, or 'a' typed with Shift, sets caps_lock.
    if (c.isLetter() && c.isUpper() && !(e.modifiers() & Qt::ShiftModifier)) k.caps_lock = true;
    if (c.isLetter() && c.isLower() && (e.modifiers() & Qt::ShiftModifier)) k.caps_lock = true;
    k.ch = ByteOf(c);
  }
  return k;
}

}  // namespace ui::qt
