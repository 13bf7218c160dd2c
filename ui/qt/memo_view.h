// MemoView: the Qt view of a ui::Memo (the RX window, the receive buffer). It draws only
// the lines in sight, straight from the model's lines, in a fixed-pitch font whose glyph
// width is measured once: an appended line costs the same at ten lines and at a million,
// and a line of any length costs what its visible columns cost. It behaves as text:
// selection by character across lines, copy, keyboard movement, editing of ranges while
// the model is not read-only, a find bar (Ctrl+F) that searches in slices so the event
// loop keeps running, and it follows new lines while the view is at the end.
#pragma once

#include <QAbstractScrollArea>
#include <QTimer>
#include <cstdint>
#include <string>

#include "ui/application.h"
#include "ui/controls.h"

class QLabel;
class QLineEdit;
class QToolButton;

namespace ui::qt {

class MemoView : public QAbstractScrollArea {
 public:
  using Position = Memo::Position;

  MemoView(Application& app, Memo& memo, QWidget* parent = nullptr);

  // Follows a change notification of the model (the common aspects are the form's).
  void Apply(Aspect aspect);

  Position Caret() const { return caret_; }
  Position Anchor() const { return anchor_; }
  bool HasSelection() const { return caret_ != anchor_; }
  // The selected bytes, lines joined by "\n".
  std::string SelectedText() const;
  // The bytes from `from` up to `to` (clamped to the text), lines joined by "\n".
  std::string TextBetween(Position from, Position to) const;
  void SetSelection(Position anchor, Position caret);
  std::size_t FirstVisibleLine() const;
  // Whether new lines scroll into view (the view stands at the end).
  bool Following() const { return follow_; }
  // The top-left point of a place, in viewport coordinates.
  QPoint PointOf(Position p) const;

  // The find bar.
  void OpenFind();
  void CloseFind();
  bool FindOpen() const;
  bool FindNotFound() const { return not_found_; }
  bool Searching() const { return search_.active; }
  // Lines a search looks at before the event loop runs again.
  static constexpr std::size_t kSearchSliceLines = 1 << 16;
  // Where the first column starts, in viewport coordinates: a margin inside the frame.
  int TextLeft() const { return text_left_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void changeEvent(QEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  bool event(QEvent* e) override;

 private:
  struct Search {
    bool active = false;
    bool forward = true;
    std::string needle;
    Position from;               // where the search began
    std::size_t line = 0;        // the line to look at next
    std::size_t lines_left = 0;  // lines still to look at, the first one again included
    std::uint64_t generation = 0;
  };

  std::size_t Count() const;
  std::string_view LineAt(std::size_t i) const;
  Position End() const;
  Position Clamp(Position p) const;
  bool ReadOnly() const;
  int VisibleLines() const;
  int VisibleColumns() const;
  void MeasureFont();
  void RescanLongest();
  void UpdateScrollBars();
  void EnsureVisible(Position p, bool center = false);
  Position PositionAt(QPointF point) const;
  void MoveCaret(Position p, bool extend);
  // The caret keys (arrows, pages, Home, End, with Shift to select); false for any other.
  bool MoveByKey(const QKeyEvent* e);
  // The editing keys and typed text, while the model allows editing.
  void EditByKey(QKeyEvent* e);
  void Replace(std::string_view text);
  void Copy();
  void Paste();
  void RestartBlink();
  void LayoutFindBar();
  void StartSearch(bool forward, bool from_selection_start);
  void ContinueSearch(std::uint64_t generation);
  void ShowFindState();
  void SelectAll();
  // Offers the selection as the X11 primary selection (middle-click paste elsewhere).
  void OfferSelection();

  Application& app_;
  Memo& memo_;
  Position caret_, anchor_;
  std::size_t goal_column_ = 0;  // kept by vertical moves
  std::size_t known_lines_ = 0;  // the model's line count the view last saw
  std::size_t longest_ = 0;      // the longest line's length
  qreal column_width_ = 8;
  int line_height_ = 13;
  int ascent_ = 10;
  bool follow_ = true;
  bool adjusting_ = false;
  bool dragging_ = false;
  bool caret_on_ = true;
  bool not_found_ = false;
  bool match_selected_ = false;  // the selection is a match the find bar made
  std::string marked_needle_;    // its matches are marked in sight; empty: none
  int text_left_ = 4;
  QTimer blink_;
  QWidget* find_bar_ = nullptr;
  QLineEdit* find_field_ = nullptr;
  QLabel* find_status_ = nullptr;
  Search search_;
};

}  // namespace ui::qt
