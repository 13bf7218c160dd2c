// The toolkit layer's name for the program's error base (base/error.h).
#pragma once

#include "base/error.h"

namespace ui {

using Error = base::Error;

}  // namespace ui
