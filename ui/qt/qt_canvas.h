// A Canvas on a QPainter: what custom controls paint appears in their widget or image.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include "ui/canvas.h"

namespace ui::qt {

QColor ToQColor(Color c);
QFont ToQFont(const Font& f);

class QtCanvas : public Canvas {
 public:
  explicit QtCanvas(QPainter& painter) : painter_(painter), metrics_(painter.font()) {}
  void SetFont(const Font& font) override;
  FontMetrics Metrics() override;
  int TextWidth(std::string_view bytes) override;
  void FillRect(const Rect& r, Color c) override;
  void TextOut(int x, int y, std::string_view bytes, Color fg, Color bg,
               const Rect* clip = nullptr) override;
  void FrameRect(const Rect& r, Color c) override;
  void DrawFocusRect(const Rect& r) override;

 private:
  QPainter& painter_;
  QFontMetrics metrics_;
};

}  // namespace ui::qt
