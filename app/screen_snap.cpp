#include "app/screen_snap.h"

namespace app {

ui::Rect SnapToWorkArea(const ui::Rect& window, const ui::Rect& work_area, int threshold) {
  const int width = window.Width(), height = window.Height();
  int left = window.left, top = window.top;
  if (left < work_area.left + threshold) left = work_area.left;
  if (top < work_area.top + threshold) top = work_area.top;
  if (left + width > work_area.right - threshold) left = work_area.right - width;
  if (top + height > work_area.bottom - threshold) top = work_area.bottom - height;
  return {left, top, left + width, top + height};
}

}  // namespace app
