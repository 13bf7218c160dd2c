#include "ui/qt/memo_view.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QToolButton>
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>

#include "ui/qt/codepage.h"

namespace ui::qt {

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct FoldedHash {
  std::size_t operator()(char c) const { return std::hash<char>()(Fold(c)); }
};
struct FoldedEqual {
  bool operator()(char a, char b) const { return Fold(a) == Fold(b); }
};
using Searcher =
    std::boyer_moore_horspool_searcher<std::string::const_iterator, FoldedHash, FoldedEqual>;

// Where `needle` occurs in `line` at or after `from` (npos: nowhere), ignoring ASCII case.
std::size_t FindIn(std::string_view line, const Searcher& searcher, std::size_t needle_size,
                   std::size_t from) {
  if (from > line.size() || line.size() - from < needle_size) return std::string::npos;
  auto begin = line.begin() + static_cast<std::ptrdiff_t>(from);
  auto [first, last] = searcher(begin, line.end());
  if (first == last) return std::string::npos;
  return static_cast<std::size_t>(first - line.begin());
}

// The text to draw for the bytes of a line: control bytes show as spaces, so every byte
// keeps one cell of the fixed-pitch grid.
QString Shown(std::string_view bytes) {
  QString s = ToQString(bytes);
  for (QChar& c : s) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
  }
  return s;
}

int ClampToInt(std::size_t v) { return static_cast<int>(std::min<std::size_t>(v, INT_MAX)); }

// The text of a selection made only when another program asks for it: offering a
// selection of a million lines costs nothing until it is pasted.
class SelectionData : public QMimeData {
 public:
  explicit SelectionData(std::function<QString()> text) : text_(std::move(text)) {}
  QStringList formats() const override { return {QStringLiteral("text/plain")}; }
  bool hasFormat(const QString& mime) const override { return mime == QLatin1String("text/plain"); }

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    if (mime != QLatin1String("text/plain")) return {};
    const QString text = text_();
    if (type.id() == QMetaType::QByteArray) return text.toUtf8();
    return text;
  }

 private:
  std::function<QString()> text_;
};

}  // namespace

MemoView::MemoView(Application& app, Memo& memo, QWidget* parent)
    : QAbstractScrollArea(parent), app_(app), memo_(memo) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  viewport()->setCursor(Qt::IBeamCursor);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  // The frame's own ground: at a fractional scale its edge covers part of a pixel, and what
  // lies under the box (the terminal under the RX window) must not show through there.
  setAutoFillBackground(true);
  setAttribute(Qt::WA_InputMethodEnabled);
  known_lines_ = memo_.LineCount();
  caret_ = anchor_ = End();
  text_left_ = std::max(2, kMemoTextIndent - frameWidth());
  RescanLongest();
  MeasureFont();
  QObject::connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
    // Where the user leaves the view decides whether it follows new lines; the view's own
    // range updates (appends, resizes) keep the choice.
    if (!adjusting_) follow_ = v >= verticalScrollBar()->maximum();
  });
  blink_.setInterval(QApplication::cursorFlashTime() > 0 ? QApplication::cursorFlashTime() / 2
                                                         : 500);
  QObject::connect(&blink_, &QTimer::timeout, this, [this] {
    caret_on_ = !caret_on_;
    QPoint p = PointOf(caret_);
    viewport()->update(p.x() - 1, p.y(), 4, line_height_);
  });

  // The find bar, below the text, above the horizontal scroll bar.
  find_bar_ = new QWidget(this);
  find_bar_->setObjectName(QStringLiteral("findBar"));
  find_bar_->setFont(QApplication::font());
  find_bar_->setAutoFillBackground(true);
  find_bar_->setPalette(QApplication::palette());
  auto* layout = new QHBoxLayout(find_bar_);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->setSpacing(4);
  layout->addWidget(new QLabel(tr("Find:"), find_bar_));
  find_field_ = new QLineEdit(find_bar_);
  find_field_->setObjectName(QStringLiteral("findField"));
  find_field_->setClearButtonEnabled(true);
  find_field_->installEventFilter(this);
  layout->addWidget(find_field_, 1);
  auto button = [&](const QString& text, const QString& name, std::function<void()> fn) {
    auto* b = new QToolButton(find_bar_);
    b->setText(text);
    b->setObjectName(name);
    b->setFocusPolicy(Qt::NoFocus);
    QObject::connect(b, &QToolButton::clicked, this, [fn = std::move(fn)] { fn(); });
    layout->addWidget(b);
  };
  button(tr("Previous"), QStringLiteral("findPrevious"), [this] { StartSearch(false, false); });
  button(tr("Next"), QStringLiteral("findNext"), [this] { StartSearch(true, false); });
  find_status_ = new QLabel(find_bar_);
  find_status_->setObjectName(QStringLiteral("findStatus"));
  find_status_->setMinimumWidth(find_status_->fontMetrics().horizontalAdvance(tr("Not found")) + 8);
  layout->addWidget(find_status_);
  button(tr("Close"), QStringLiteral("findClose"), [this] { CloseFind(); });
  QObject::connect(find_field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (text.isEmpty()) {
      ++search_.generation;
      search_.active = false;
      not_found_ = false;
      marked_needle_.clear();
      ShowFindState();
      viewport()->update();
      return;
    }
    // Typing on refines the match in place: search on from where the selection starts.
    StartSearch(true, true);
  });
  find_bar_->hide();
}

// --- The model's lines ------------------------------------------------------------------

std::size_t MemoView::Count() const { return std::max<std::size_t>(memo_.LineCount(), 1); }

std::string_view MemoView::LineAt(std::size_t i) const {
  return i < memo_.LineCount() ? memo_.Line(i) : std::string_view();
}

MemoView::Position MemoView::End() const {
  std::size_t last = Count() - 1;
  return {last, LineAt(last).size()};
}

MemoView::Position MemoView::Clamp(Position p) const {
  if (p.line >= Count()) return End();
  p.column = std::min(p.column, LineAt(p.line).size());
  return p;
}

bool MemoView::ReadOnly() const { return memo_.ReadOnly() || !isEnabled(); }

void MemoView::RescanLongest() {
  longest_ = 0;
  for (std::size_t i = 0; i < memo_.LineCount(); ++i) {
    longest_ = std::max(longest_, memo_.Line(i).size());
  }
}

void MemoView::Apply(Aspect aspect) {
  switch (aspect) {
    case Aspect::kAppend: {
      const std::size_t count = memo_.LineCount();
      if (known_lines_ > count) return Apply(Aspect::kText);
      // The caret at the old end (with nothing selected) stays at the end.
      const Position old_end = known_lines_ == 0
                                   ? Position{0, 0}
                                   : Position{known_lines_ - 1, LineAt(known_lines_ - 1).size()};
      const bool caret_at_end = !HasSelection() && caret_ == old_end;
      const std::size_t first_new = known_lines_;
      for (std::size_t i = first_new; i < count; ++i) {
        longest_ = std::max(longest_, LineAt(i).size());
      }
      known_lines_ = count;
      if (caret_at_end) caret_ = anchor_ = End();
      const int before = verticalScrollBar()->value();
      UpdateScrollBars();
      const std::size_t top = FirstVisibleLine();
      if (verticalScrollBar()->value() == before && first_new >= top &&
          first_new - top <= static_cast<std::size_t>(VisibleLines())) {
        // Not scrolled: repaint from the new line down (the caret may have left the line
        // above it).
        const int y = static_cast<int>(first_new - top) * line_height_;
        viewport()->update(0, std::max(0, y - line_height_), viewport()->width(),
                           viewport()->height());
      }
      break;
    }
    case Aspect::kText:
      // Rewritten by code (loaded, cleared): places may have gone, a search with them.
      ++search_.generation;
      search_.active = false;
      ShowFindState();
      known_lines_ = memo_.LineCount();
      caret_ = Clamp(caret_);
      anchor_ = Clamp(anchor_);
      RescanLongest();
      UpdateScrollBars();
      viewport()->update();
      break;
    case Aspect::kFocus:
      // Caret to the end with nothing selected, and the end in view.
      match_selected_ = false;
      caret_ = anchor_ = End();
      follow_ = true;
      UpdateScrollBars();
      EnsureVisible(caret_);
      viewport()->update();
      break;
    case Aspect::kState:
      // Read-only or not decides whether input methods serve the view.
      if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImEnabled);
      viewport()->update();
      break;
    case Aspect::kLook:
      viewport()->update();
      break;
    default:
      break;
  }
}

// --- Geometry ---------------------------------------------------------------------------

void MemoView::MeasureFont() {
  QFontMetricsF fm(font());
  column_width_ = std::max<qreal>(1, fm.horizontalAdvance(QLatin1Char('M')));
  line_height_ = std::max(1, static_cast<int>(std::ceil(fm.height())));
  ascent_ = static_cast<int>(std::ceil(fm.ascent()));
}

int MemoView::VisibleLines() const { return std::max(1, viewport()->height() / line_height_); }

int MemoView::VisibleColumns() const {
  return std::max(1, static_cast<int>((viewport()->width() - text_left_) / column_width_));
}

std::size_t MemoView::FirstVisibleLine() const {
  return static_cast<std::size_t>(std::max(0, verticalScrollBar()->value()));
}

void MemoView::UpdateScrollBars() {
  // A scroll bar that appears or goes resizes the viewport, which lands here again.
  const bool outer = !adjusting_;
  adjusting_ = true;
  QScrollBar* v = verticalScrollBar();
  const int lines = VisibleLines();
  v->setRange(0, std::max(0, ClampToInt(Count()) - lines));
  v->setPageStep(lines);
  v->setSingleStep(1);
  if (follow_) v->setValue(v->maximum());
  QScrollBar* h = horizontalScrollBar();
  const int columns = VisibleColumns();
  // One cell more than the longest line, for the caret after its end.
  h->setRange(0, std::max(0, ClampToInt(longest_ + 1) - columns));
  h->setPageStep(columns);
  h->setSingleStep(1);
  if (!outer) return;
  adjusting_ = false;
  follow_ = v->value() >= v->maximum();
}

void MemoView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  LayoutFindBar();
  UpdateScrollBars();
}

void MemoView::changeEvent(QEvent* e) {
  QAbstractScrollArea::changeEvent(e);
  if (e->type() == QEvent::FontChange) {
    MeasureFont();
    UpdateScrollBars();
    viewport()->update();
  }
  if (e->type() == QEvent::EnabledChange) viewport()->update();
  if (e->type() == QEvent::StyleChange) {
    text_left_ = std::max(2, kMemoTextIndent - frameWidth());
    UpdateScrollBars();
    viewport()->update();
  }
}

void MemoView::scrollContentsBy(int dx, int dy) {
  // Following new lines scrolls by a line at a time: move what is drawn and paint only the
  // rows that came into sight (and the row the caret left).
  if (dx == 0 && dy != 0 && std::abs(dy) < VisibleLines()) {
    viewport()->scroll(0, dy * line_height_);
    if (dy < 0) {
      // Qt repaints only the strip the move uncovered, at the very bottom. Below the last
      // whole row lies part of a row, so the rows that strip does not fully cover hold
      // pixels drawn before their lines arrived (blank at the end of the text).
      const int from = (VisibleLines() + dy) * line_height_;
      viewport()->update(0, from, viewport()->width(), viewport()->height() - from);
    }
    if (hasFocus()) {
      const QPoint c = PointOf(caret_);
      viewport()->update(0, c.y() - line_height_, viewport()->width(), 3 * line_height_);
    }
    return;
  }
  viewport()->update();
}

QPoint MemoView::PointOf(Position p) const {
  const qreal x =
      text_left_ + (static_cast<qreal>(p.column) - horizontalScrollBar()->value()) * column_width_;
  const long long y =
      (static_cast<long long>(p.line) - verticalScrollBar()->value()) * line_height_;
  return {static_cast<int>(std::lround(x)),
          static_cast<int>(std::clamp<long long>(y, INT_MIN / 2, INT_MAX / 2))};
}

MemoView::Position MemoView::PositionAt(QPointF point) const {
  const long long row = static_cast<long long>(std::floor(point.y() / line_height_));
  long long line = static_cast<long long>(FirstVisibleLine()) + row;
  line = std::clamp<long long>(line, 0, static_cast<long long>(Count()) - 1);
  const qreal col =
      std::round((point.x() - text_left_) / column_width_) + horizontalScrollBar()->value();
  Position p{static_cast<std::size_t>(line), static_cast<std::size_t>(std::max<qreal>(0, col))};
  return Clamp(p);
}

void MemoView::EnsureVisible(Position p, bool center) {
  QScrollBar* v = verticalScrollBar();
  const int lines = VisibleLines();
  const long long line = static_cast<long long>(std::min<std::size_t>(p.line, INT_MAX));
  if (line < v->value() || line >= v->value() + lines) {
    v->setValue(static_cast<int>(center              ? line - lines / 2
                                 : line < v->value() ? line
                                                     : line - lines + 1));
  }
  QScrollBar* h = horizontalScrollBar();
  const int columns = VisibleColumns();
  const long long col = static_cast<long long>(std::min<std::size_t>(p.column, INT_MAX));
  if (col < h->value() || col >= h->value() + columns) {
    h->setValue(static_cast<int>(col < h->value() ? std::max<long long>(0, col - columns / 4)
                                                  : col - columns + columns / 4));
  }
}

// --- Painting ---------------------------------------------------------------------------

void MemoView::paintEvent(QPaintEvent* e) {
  QPainter p(viewport());
  p.setFont(font());
  const QPalette& pal = palette();
  const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled
                                     : hasFocus() ? QPalette::Active
                                                  : QPalette::Inactive;
  p.fillRect(e->rect(), pal.color(QPalette::Active, QPalette::Base));
  const QColor text = pal.color(group, QPalette::Text);
  const QColor highlight = pal.color(group, QPalette::Highlight);
  const QColor highlighted_text = pal.color(group, QPalette::HighlightedText);
  const QColor match_color(255, 226, 110);

  const std::size_t top = FirstVisibleLine();
  const std::size_t first_col = static_cast<std::size_t>(horizontalScrollBar()->value());
  const std::size_t columns = static_cast<std::size_t>(VisibleColumns()) + 2;
  const int first_row = std::max(0, e->rect().top() / line_height_);
  const int last_row = e->rect().bottom() / line_height_;
  const Position sel_from = std::min(anchor_, caret_), sel_to = std::max(anchor_, caret_);
  // The matches of the last search that found one; none after "Not found".
  const std::string& needle = marked_needle_;
  std::optional<Searcher> searcher;
  if (!needle.empty()) searcher.emplace(needle.begin(), needle.end());

  auto cell_x = [&](std::size_t col) {
    return text_left_ + (static_cast<qreal>(col) - static_cast<qreal>(first_col)) * column_width_;
  };
  // The margin stays blank when the text is scrolled sideways.
  p.setClipRect(QRect(text_left_, 0, viewport()->width() - text_left_, viewport()->height()));
  for (int row = first_row; row <= last_row; ++row) {
    const std::size_t index = top + static_cast<std::size_t>(row);
    if (index >= Count()) break;
    const std::string_view line = LineAt(index);
    const int y = row * line_height_;
    const std::size_t vis_from = std::min(first_col, line.size());
    const std::size_t vis_to = std::min(first_col + columns, line.size());

    // Matches of the find bar's text in sight.
    if (searcher) {
      std::size_t from = first_col > needle.size() ? first_col - needle.size() : 0;
      for (std::size_t at;
           (at = FindIn(line, *searcher, needle.size(), from)) != std::string::npos &&
           at < first_col + columns;
           from = at + 1) {
        p.fillRect(
            QRectF(cell_x(at), y, static_cast<qreal>(needle.size()) * column_width_, line_height_),
            match_color);
      }
    }
    // The selected part of this line; past its end, one cell for the line break.
    std::size_t s0 = 0, s1 = 0;
    if (HasSelection() && index >= sel_from.line && index <= sel_to.line) {
      const std::size_t a = index == sel_from.line ? sel_from.column : 0;
      const std::size_t b = index == sel_to.line ? sel_to.column : line.size();
      const bool line_break = index < sel_to.line;
      const qreal x0 = std::max(cell_x(a), text_left_ - column_width_);
      const qreal x1 = std::min(cell_x(b) + (line_break ? column_width_ : 0),
                                viewport()->width() + column_width_);
      if (x1 > x0) p.fillRect(QRectF(x0, y, x1 - x0, line_height_), highlight);
      s0 = std::clamp(a, vis_from, vis_to);
      s1 = std::clamp(b, vis_from, vis_to);
    }
    auto run = [&](std::size_t from, std::size_t to, const QColor& color) {
      if (to <= from) return;
      p.setPen(color);
      p.drawText(QPointF(cell_x(from), y + ascent_),
                 Shown(std::string_view(line).substr(from, to - from)));
    };
    if (s1 > s0) {
      run(vis_from, s0, text);
      run(s0, s1, highlighted_text);
      run(s1, vis_to, text);
    } else {
      run(vis_from, vis_to, text);
    }
  }
  if (hasFocus() && caret_on_) {
    QPoint c = PointOf(caret_);
    p.fillRect(QRect(c.x(), c.y(), std::max(1, static_cast<int>(column_width_ / 6)), line_height_),
               text);
  }
}

// --- Keys, mouse, focus -----------------------------------------------------------------

void MemoView::RestartBlink() {
  caret_on_ = true;
  if (hasFocus()) blink_.start();
}

void MemoView::SetSelection(Position anchor, Position caret) {
  match_selected_ = false;
  anchor_ = Clamp(anchor);
  caret_ = Clamp(caret);
  goal_column_ = caret_.column;
  EnsureVisible(caret_);
  RestartBlink();
  viewport()->update();
}

void MemoView::MoveCaret(Position p, bool extend) {
  match_selected_ = false;
  caret_ = Clamp(p);
  if (!extend) anchor_ = caret_;
  EnsureVisible(caret_);
  RestartBlink();
  viewport()->update();
}

std::string MemoView::SelectedText() const {
  return TextBetween(std::min(anchor_, caret_), std::max(anchor_, caret_));
}

std::string MemoView::TextBetween(Position from, Position to) const {
  from = Clamp(from);
  to = Clamp(to);
  if (from >= to) return {};
  if (from.line == to.line) {
    return std::string(LineAt(from.line).substr(from.column, to.column - from.column));
  }
  std::size_t size = 0;
  for (std::size_t i = from.line; i <= to.line; ++i) size += LineAt(i).size() + 1;
  std::string out;
  out.reserve(size);
  out.append(LineAt(from.line), from.column);
  for (std::size_t i = from.line + 1; i < to.line; ++i) {
    out += '\n';
    out += LineAt(i);
  }
  out += '\n';
  out.append(LineAt(to.line), 0, to.column);
  return out;
}

void MemoView::Copy() {
  if (HasSelection()) app_.GetPlatform().SetClipboardText(SelectedText());
}

void MemoView::SelectAll() {
  match_selected_ = false;
  anchor_ = {0, 0};
  caret_ = End();
  viewport()->update();
  OfferSelection();
}

void MemoView::OfferSelection() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!HasSelection() || !clipboard->supportsSelection()) return;
  // The text is taken from the places when asked for; lines appended meanwhile do not
  // change it.
  QPointer<MemoView> self(this);
  const Position from = std::min(anchor_, caret_), to = std::max(anchor_, caret_);
  clipboard->setMimeData(new SelectionData([self, from, to]() -> QString {
                           return self ? ToQString(self->TextBetween(from, to)) : QString();
                         }),
                         QClipboard::Selection);
}

void MemoView::Replace(std::string_view text) {
  if (ReadOnly()) return;
  const Position from = std::min(anchor_, caret_), to = std::max(anchor_, caret_);
  // Whether the longest line is among those edited: only then can the longest shrink.
  bool had_longest = false;
  for (std::size_t i = from.line; i <= to.line && i < memo_.LineCount(); ++i) {
    had_longest = had_longest || memo_.Line(i).size() == longest_;
  }
  const std::size_t before = memo_.LineCount();
  app_.Guarded([&] { memo_.UserReplaceRange(from, to, text); });
  const std::size_t after = memo_.LineCount();
  known_lines_ = after;
  // The caret goes after the inserted text.
  std::size_t breaks = 0, last_break = std::string_view::npos;
  for (std::size_t at = text.find("\r\n"); at != std::string_view::npos;
       at = text.find("\r\n", at + 2)) {
    ++breaks;
    last_break = at;
  }
  Position caret = breaks == 0 ? Position{from.line, from.column + text.size()}
                               : Position{from.line + breaks, text.size() - last_break - 2};
  if (had_longest) {
    RescanLongest();
  } else {
    // The edited lines are now these: as many as were replaced, plus the lines gained.
    const long long edited = static_cast<long long>(to.line - from.line + 1) +
                             static_cast<long long>(after) - static_cast<long long>(before);
    const std::size_t end =
        std::min(after, from.line + static_cast<std::size_t>(std::max(1LL, edited)));
    for (std::size_t i = from.line; i < end; ++i)
      longest_ = std::max(longest_, memo_.Line(i).size());
  }
  // An edit by a handler (OnChange) may have changed more: the caret stays in the text.
  match_selected_ = false;
  caret_ = anchor_ = Clamp(caret);
  goal_column_ = caret_.column;
  UpdateScrollBars();
  EnsureVisible(caret_);
  RestartBlink();
  viewport()->update();
}

void MemoView::Paste() {
  std::string bytes = app_.GetPlatform().ClipboardText();
  // Any line end of the clipboard becomes the model's CR LF.
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 16);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' || bytes[i] == '\n') {
      if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      text += "\r\n";
    } else {
      text += bytes[i];
    }
  }
  Replace(text);
}

bool MemoView::event(QEvent* e) {
  // The window's own shortcuts must not take the keys the view handles itself.
  if (e->type() == QEvent::ShortcutOverride) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->matches(QKeySequence::Copy) || k->matches(QKeySequence::SelectAll) ||
        k->matches(QKeySequence::Find) || k->matches(QKeySequence::Cut) ||
        k->matches(QKeySequence::Paste)) {
      e->accept();
      return true;
    }
  }
  return QAbstractScrollArea::event(e);
}

void MemoView::keyPressEvent(QKeyEvent* e) {
  if (e->matches(QKeySequence::Copy)) return Copy();
  if (e->matches(QKeySequence::SelectAll)) return SelectAll();
  if (e->matches(QKeySequence::Find)) return OpenFind();
  if (e->matches(QKeySequence::FindNext)) return StartSearch(true, false);
  if (e->matches(QKeySequence::FindPrevious)) return StartSearch(false, false);
  if (e->key() == Qt::Key_Escape && FindOpen()) return CloseFind();
  if (!MoveByKey(e)) EditByKey(e);
}

bool MemoView::MoveByKey(const QKeyEvent* e) {
  const bool shift = e->modifiers() & Qt::ShiftModifier;
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  const int page = VisibleLines();
  Position p = caret_;
  auto vertical = [&](long long delta) {
    long long line = static_cast<long long>(p.line) + delta;
    line = std::clamp<long long>(line, 0, static_cast<long long>(Count()) - 1);
    p = Clamp({static_cast<std::size_t>(line), goal_column_});
  };
  bool moved = true, keep_goal = false;
  switch (e->key()) {
    case Qt::Key_Left:
      if (!shift && HasSelection()) {
        p = std::min(anchor_, caret_);
      } else if (p.column > 0) {
        --p.column;
      } else if (p.line > 0) {
        p = {p.line - 1, LineAt(p.line - 1).size()};
      }
      break;
    case Qt::Key_Right:
      if (!shift && HasSelection()) {
        p = std::max(anchor_, caret_);
      } else if (p.column < LineAt(p.line).size()) {
        ++p.column;
      } else if (p.line + 1 < Count()) {
        p = {p.line + 1, 0};
      }
      break;
    case Qt::Key_Up:
      vertical(-1);
      keep_goal = true;
      break;
    case Qt::Key_Down:
      vertical(1);
      keep_goal = true;
      break;
    case Qt::Key_PageUp:
      vertical(-page);
      verticalScrollBar()->setValue(verticalScrollBar()->value() - page);
      keep_goal = true;
      break;
    case Qt::Key_PageDown:
      vertical(page);
      verticalScrollBar()->setValue(verticalScrollBar()->value() + page);
      keep_goal = true;
      break;
    case Qt::Key_Home:
      p = ctrl ? Position{0, 0} : Position{p.line, 0};
      break;
    case Qt::Key_End:
      p = ctrl ? End() : Position{p.line, LineAt(p.line).size()};
      break;
    default:
      moved = false;
  }
  if (!moved) return false;
  const bool was_followed = p == End();
  MoveCaret(p, shift);
  if (shift) OfferSelection();
  if (!keep_goal) goal_column_ = caret_.column;
  if (was_followed && verticalScrollBar()->value() >= verticalScrollBar()->maximum()) {
    follow_ = true;
  }
  return true;
}

void MemoView::EditByKey(QKeyEvent* e) {
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  if (ReadOnly()) {
    if (e->matches(QKeySequence::Cut) || e->matches(QKeySequence::Paste) ||
        e->key() == Qt::Key_Delete || e->key() == Qt::Key_Backspace || e->key() == Qt::Key_Return ||
        e->key() == Qt::Key_Enter || (!e->text().isEmpty() && e->text().at(0).isPrint() && !ctrl)) {
      return;  // taken, so the window does not act on it either
    }
    QAbstractScrollArea::keyPressEvent(e);
    return;
  }
  if (e->matches(QKeySequence::Cut)) {
    Copy();
    Replace("");
    return;
  }
  if (e->matches(QKeySequence::Paste)) return Paste();
  switch (e->key()) {
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
      if (!HasSelection()) {
        // One character (or the line break) before or after the caret.
        Position other = caret_;
        if (e->key() == Qt::Key_Delete) {
          if (other.column < LineAt(other.line).size()) {
            ++other.column;
          } else if (other.line + 1 < Count()) {
            other = {other.line + 1, 0};
          }
        } else if (other.column > 0) {
          --other.column;
        } else if (other.line > 0) {
          other = {other.line - 1, LineAt(other.line - 1).size()};
        }
        anchor_ = other;
      }
      Replace("");
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      Replace("\r\n");
      return;
    default:
      break;
  }
  const QString typed = e->text();
  if (!typed.isEmpty() && !ctrl && !(e->modifiers() & Qt::AltModifier) &&
      std::all_of(typed.begin(), typed.end(), [](QChar c) { return c.isPrint(); })) {
    Replace(FromQString(typed));
    return;
  }
  QAbstractScrollArea::keyPressEvent(e);
}

void MemoView::inputMethodEvent(QInputMethodEvent* e) {
  // Text composed by an input method (a compose key, an IME) arrives here, not as keys.
  // Its preedit text is the method's own to show.
  if (!e->commitString().isEmpty() && !ReadOnly()) {
    const QString text = e->commitString();
    if (std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); })) {
      Replace(FromQString(text));
    }
  }
  e->accept();
}

QVariant MemoView::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled:
      return !ReadOnly();
    case Qt::ImCursorRectangle:
      return QRect(viewport()->geometry().topLeft() + PointOf(caret_), QSize(1, line_height_));
    case Qt::ImFont:
      return font();
    case Qt::ImCursorPosition:
      return ClampToInt(caret_.column);
    case Qt::ImAnchorPosition:
      return ClampToInt(anchor_.line == caret_.line ? anchor_.column : caret_.column);
    case Qt::ImSurroundingText:
      return ToQString(LineAt(caret_.line));
    case Qt::ImCurrentSelection:
      return anchor_.line == caret_.line ? ToQString(SelectedText()) : QString();
    default:
      return QAbstractScrollArea::inputMethodQuery(query);
  }
}

void MemoView::mousePressEvent(QMouseEvent* e) {
  if (focusPolicy() & Qt::ClickFocus) setFocus(Qt::MouseFocusReason);
  if (e->button() != Qt::LeftButton) return;
  dragging_ = true;
  MoveCaret(PositionAt(e->position()), e->modifiers() & Qt::ShiftModifier);
  goal_column_ = caret_.column;
  if (e->modifiers() & Qt::ShiftModifier) OfferSelection();
}

void MemoView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && dragging_) {
    dragging_ = false;
    OfferSelection();
  }
}

void MemoView::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_ || !(e->buttons() & Qt::LeftButton)) {
    dragging_ = false;
    return;
  }
  // Past the edges the text scrolls on: the place under the mouse is clamped to the text.
  MoveCaret(PositionAt(e->position()), true);
  goal_column_ = caret_.column;
}

void MemoView::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // A word: the run of non-blank bytes under the mouse.
  Position p = PositionAt(e->position());
  const std::string_view line = LineAt(p.line);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t a = p.column, b = p.column;
  while (a > 0 && !blank(line[a - 1])) --a;
  while (b < line.size() && !blank(line[b])) ++b;
  dragging_ = false;
  SetSelection({p.line, a}, {p.line, b});
  OfferSelection();
}

void MemoView::contextMenuEvent(QContextMenuEvent* e) {
  QMenu menu(this);
  const bool editable = !ReadOnly();
  auto add = [&](const QString& text, QKeySequence::StandardKey key, bool enabled,
                 std::function<void()> fn) {
    QAction* a = menu.addAction(text);
    a->setShortcut(key);
    a->setEnabled(enabled);
    QObject::connect(a, &QAction::triggered, this, [fn = std::move(fn)] { fn(); });
  };
  add(tr("Cut"), QKeySequence::Cut, editable && HasSelection(), [this] {
    Copy();
    Replace("");
  });
  add(tr("Copy"), QKeySequence::Copy, HasSelection(), [this] { Copy(); });
  add(tr("Paste"), QKeySequence::Paste, editable, [this] { Paste(); });
  add(tr("Delete"), QKeySequence::Delete, editable && HasSelection(), [this] { Replace(""); });
  menu.addSeparator();
  add(tr("Select All"), QKeySequence::SelectAll, true, [this] { SelectAll(); });
  add(tr("Find..."), QKeySequence::Find, true, [this] { OpenFind(); });
  menu.exec(e->globalPos());
}

void MemoView::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  app_.Guarded([&] { memo_.UserFocusChanged(true); });
  RestartBlink();
  viewport()->update();
}

void MemoView::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  app_.Guarded([&] { memo_.UserFocusChanged(false); });
  blink_.stop();
  viewport()->update();
}

// --- Find -------------------------------------------------------------------------------

bool MemoView::FindOpen() const { return find_bar_->isVisible(); }

void MemoView::LayoutFindBar() {
  const int h = find_bar_->sizeHint().height();
  setViewportMargins(0, 0, 0, FindOpen() ? h : 0);
  const QRect vp = viewport()->geometry();
  find_bar_->setGeometry(vp.left(), vp.bottom() + 1, vp.width(), h);
}

void MemoView::OpenFind() {
  // Each opening starts clean: no search running, no verdict, no marks of an old search.
  ++search_.generation;
  search_.active = false;
  not_found_ = false;
  if (!marked_needle_.empty()) {
    marked_needle_.clear();
    viewport()->update();
  }
  find_bar_->show();
  LayoutFindBar();
  UpdateScrollBars();
  // A selection within one line is what one most likely wants to find.
  if (HasSelection() && anchor_.line == caret_.line) {
    find_field_->setText(ToQString(SelectedText()));
  }
  find_field_->setFocus(Qt::ShortcutFocusReason);
  find_field_->selectAll();
  ShowFindState();
}

void MemoView::CloseFind() {
  ++search_.generation;
  search_.active = false;
  marked_needle_.clear();
  const bool had_focus = find_bar_->isAncestorOf(QApplication::focusWidget());
  find_bar_->hide();
  LayoutFindBar();
  UpdateScrollBars();
  if (had_focus) setFocus(Qt::OtherFocusReason);
  viewport()->update();
}

bool MemoView::eventFilter(QObject* watched, QEvent* e) {
  if (watched == find_field_ && e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Escape) {
      CloseFind();
      return true;
    }
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      StartSearch(!(k->modifiers() & Qt::ShiftModifier), false);
      return true;
    }
    if (k->matches(QKeySequence::FindNext) || k->matches(QKeySequence::FindPrevious)) {
      StartSearch(k->matches(QKeySequence::FindNext), false);
      return true;
    }
  }
  if (watched == find_field_ && e->type() == QEvent::ShortcutOverride) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Escape) {
      e->accept();  // the window's Escape must not take it
      return true;
    }
  }
  return QAbstractScrollArea::eventFilter(watched, e);
}

void MemoView::StartSearch(bool forward, bool from_selection_start) {
  const std::string needle = FromQString(find_field_->text());
  ++search_.generation;
  if (needle.empty()) {
    if (!FindOpen()) OpenFind();
    return;
  }
  search_.active = true;
  search_.forward = forward;
  search_.needle = needle;
  const Position from = std::min(anchor_, caret_), to = std::max(anchor_, caret_);
  // Forward from the end of the current match (or its start while the text is typed),
  // backward from its start.
  search_.from = forward && !from_selection_start ? to : from;
  search_.line = search_.from.line;
  search_.lines_left = Count() + 1;
  not_found_ = false;
  ShowFindState();
  ContinueSearch(search_.generation);
}

void MemoView::ContinueSearch(std::uint64_t generation) {
  if (generation != search_.generation || !search_.active) return;
  const std::string& needle = search_.needle;
  const Searcher searcher(needle.begin(), needle.end());
  QElapsedTimer clock;
  clock.start();
  // A slice of lines at a time (at most 8 ms, and never more lines than a slice holds on
  // a slow machine), then the loop runs what waits, then the next slice.
  std::size_t sliced = 0;
  while (search_.lines_left > 0) {
    for (int n = 0; n < 512 && search_.lines_left > 0; ++n) {
      const std::size_t index = search_.line;
      const std::string_view line = LineAt(index);
      const bool first = search_.lines_left == Count() + 1;
      const bool last = search_.lines_left == 1;
      std::size_t at = std::string::npos;
      if (search_.forward) {
        // The first line from the start place on; the same line again at the end of the
        // round, before it.
        std::size_t from = first ? search_.from.column : 0;
        at = FindIn(line, searcher, needle.size(), from);
        if (last && at != std::string::npos && at >= search_.from.column && !first) {
          at = std::string::npos;
        }
      } else {
        // The last match ending at or before the limit.
        const std::size_t limit = first ? search_.from.column : line.size();
        for (std::size_t from = 0, m;
             (m = FindIn(line, searcher, needle.size(), from)) != std::string::npos &&
             m + needle.size() <= limit;
             from = m + 1) {
          at = m;
        }
      }
      --search_.lines_left;
      ++sliced;
      if (at != std::string::npos) {
        search_.active = false;
        anchor_ = {index, at};
        caret_ = {index, at + needle.size()};
        match_selected_ = true;
        marked_needle_ = needle;
        goal_column_ = caret_.column;
        EnsureVisible(anchor_, true);
        EnsureVisible(caret_);
        not_found_ = false;
        ShowFindState();
        viewport()->update();
        return;
      }
      if (search_.forward) {
        search_.line = index + 1 < Count() ? index + 1 : 0;
      } else {
        search_.line = index > 0 ? index - 1 : Count() - 1;
      }
    }
    if (clock.elapsed() >= 8 || sliced >= kSearchSliceLines) {
      QTimer::singleShot(0, this, [this, generation] { ContinueSearch(generation); });
      return;
    }
  }
  search_.active = false;
  not_found_ = true;
  // Nothing stays marked as if found: a match the bar selected before (while the text was
  // typed) gives way to the caret at its start, where the view already is. A selection
  // the user made stays.
  marked_needle_.clear();
  if (match_selected_) {
    caret_ = anchor_ = std::min(anchor_, caret_);
    match_selected_ = false;
  }
  ShowFindState();
  viewport()->update();
}

void MemoView::ShowFindState() {
  QPalette pal = QApplication::palette();
  if (not_found_) {
    pal.setColor(QPalette::Base, QColor(255, 204, 204));
    find_status_->setText(tr("Not found"));
  } else {
    find_status_->setText(search_.active ? tr("Searching...") : QString());
  }
  find_field_->setPalette(pal);
}

}  // namespace ui::qt
