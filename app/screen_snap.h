// Edge snapping of the main window: when a move ends, each edge of the window that lies
// less than `threshold` pixels inside the matching edge of the work area, or beyond it,
// is put against that edge. Left and top are tested first, then right and bottom; a
// window larger than the work area ends against its left and top edges all the same, so
// its title strip stays in reach. The size never changes. Rectangles have exclusive right
// and bottom edges.
#pragma once

#include "ui/canvas.h"

namespace app {

inline constexpr int kSnapThreshold = 30;

ui::Rect SnapToWorkArea(const ui::Rect& window, const ui::Rect& work_area,
                        int threshold = kSnapThreshold);

}  // namespace app
