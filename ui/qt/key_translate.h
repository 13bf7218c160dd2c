// Qt key events -> ui::KeyEvent: the Windows virtual-key code, the PC set-1 scan code and
// its extended flag, the shift state and Caps Lock, so the terminal's key maps apply as
// they were written. Scan codes come from the X11 key code where the platform gives one
// (evdev code = key code - 8) and otherwise from a US-layout table of the Qt key.
#pragma once

#include <QKeyEvent>

#include "ui/keys.h"

namespace ui::qt {

KeyEvent TranslateKey(const QKeyEvent& e);
unsigned ShiftStateOf(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons);

}  // namespace ui::qt
