#include "app/screen_snap.h"

namespace app {

ui::Rect SnapToWorkArea(const ui::Rect& window, const ui::Rect& work_area, int threshold) {
  const int width = window.Width(), height = window.Height();
  int left = window.left, top = window.top;
  if (left < work_area.left + threshold) left = work_area.left;
  if (top < work_area.top + threshold) top = work_area.top;
  if (left + width > work_area.right - threshold) left = work_area.right - width;
  if (top + height > work_area.bottom - threshold) top = work_area.bottom - height;
  // Too large to fit: the left and top edges, where the title strip and its start are.
  if (width > work_area.Width()) left = work_area.left;
  if (height > work_area.Height()) top = work_area.top;
  return {left, top, left + width, top + height};
}

}  // namespace app
