/*
 * Maps the toolkit's colors and fonts onto Qt and carries out the Canvas drawing calls on a
 * borrowed QPainter. SetFont sets the painter's font and refreshes the cached metrics, so Metrics,
 * TextWidth and TextOut measure with the font set last. Before any SetFont, they use the font the
 * painter had at construction. Byte strings pass through ToQString before they are measured or
 * drawn.
 */
#include "ui/qt/qt_canvas.h"

#include <QFontDatabase>

#include "ui/qt/codepage.h"

namespace ui::qt {

QColor ToQColor(Color c) { return QColor(RedOf(c), GreenOf(c), BlueOf(c)); }

namespace {

// Tahoma is rarely installed on Linux. The window's texts were sized for its narrow
// advance widths, so the stand-in is the installed sans whose widths come closest: its
// metric twins first, then a condensed face; a regular-width face would cut captions.
QString TahomaStandIn() {
  // The lookup runs once per process, on first use, and later calls return the cached family.
  static const QString family = [] {
    const QStringList installed = QFontDatabase::families();
    for (const char* name : {"Tahoma", "Liberation Sans Narrow", "DejaVu Sans Condensed",
                             "Liberation Sans", "Arimo", "DejaVu Sans"}) {
      const QString candidate = QString::fromLatin1(name);
      // The first installed name in list order wins, compared without regard to case; if none is
      // installed, the generic Sans Serif family is requested.
      if (installed.contains(candidate, Qt::CaseInsensitive)) return candidate;
    }
    return QStringLiteral("Sans Serif");
  }();
  return family;
}

}  // namespace

QFont ToQFont(const Font& f) {
  QFont font(QString::fromStdString(f.family));
  // A fixed-pitch request ignores the requested family and always asks for DejaVu Sans Mono, with
  // the monospace hint as fallback.
  if (f.fixed_pitch) {
    font = QFont(QStringLiteral("DejaVu Sans Mono"));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
  } else if (f.family == "Tahoma") {
    font = QFont(TahomaStandIn());
    font.setStyleHint(QFont::SansSerif);
  }
  // A size of zero or below falls back to 8 points.
  font.setPointSize(f.point_size > 0 ? f.point_size : 8);
  font.setBold(f.bold);
  return font;
}

void QtCanvas::SetFont(const Font& font) {
  painter_.setFont(ToQFont(font));
  metrics_ = QFontMetrics(painter_.font());
}

FontMetrics QtCanvas::Metrics() {
  FontMetrics m;
  m.height = metrics_.height();
  m.ascent = metrics_.ascent();
  // Clamped at zero: height 15, ascent 12 and descent 4 would otherwise give -1.
  m.internal_leading = std::max(0, metrics_.height() - metrics_.ascent() - metrics_.descent());
  m.avg_char_width = metrics_.horizontalAdvance(QLatin1Char('M'));
  return m;
}

int QtCanvas::TextWidth(std::string_view bytes) {
  return metrics_.horizontalAdvance(ToQString(bytes));
}

void QtCanvas::FillRect(const Rect& r, Color c) {
  painter_.fillRect(QRect(r.left, r.top, r.Width(), r.Height()), ToQColor(c));
}

void QtCanvas::TextOut(int x, int y, std::string_view bytes, Color fg, Color bg, const Rect* clip) {
  QString text = ToQString(bytes);
  painter_.save();
  if (clip) painter_.setClipRect(QRect(clip->left, clip->top, clip->Width(), clip->Height()));
  // The background covers the text's advance and one line height, starting at y, while the
  // baseline sits ascent below y, so y is the top of the text cell.
  QRect cell(x, y, metrics_.horizontalAdvance(text), metrics_.height());
  painter_.fillRect(cell, ToQColor(bg));
  painter_.setPen(ToQColor(fg));
  painter_.drawText(x, y + metrics_.ascent(), text);
  painter_.restore();
}

void QtCanvas::FrameRect(const Rect& r, Color c) {
  painter_.save();
  painter_.setPen(ToQColor(c));
  painter_.setBrush(Qt::NoBrush);
  // A one-pixel pen on drawRect covers width+1 by height+1 pixels, so one is taken from each size
  // to keep the outline inside r.
  painter_.drawRect(QRect(r.left, r.top, r.Width() - 1, r.Height() - 1));
  painter_.restore();
}

void QtCanvas::DrawFocusRect(const Rect& r) {
  painter_.save();
  QPen pen(Qt::black);
  pen.setStyle(Qt::DotLine);
  painter_.setPen(pen);
  painter_.setBrush(Qt::NoBrush);
  painter_.drawRect(QRect(r.left, r.top, r.Width() - 1, r.Height() - 1));
  painter_.restore();
}

}  // namespace ui::qt
