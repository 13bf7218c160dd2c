/*
 * Implements the control models. Each setter compares the new value with the stored one, stores it
 * and calls Changed with an Aspect, which runs every registered observer (the views). User*
 * members update the model from the view and run the model's events, often without Changed, since
 * the view already shows the edit. Container::Add sets a child's parent, which EffectiveEnabled
 * walks. Memo keeps its text as MemoLines plus two counters: revision_ grows on every change,
 * last_rewrite_ only on changes other than Append.
 */
#include "ui/controls.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace ui {

// --- Control ---------------------------------------------------------------------------

void Control::SetBounds(int left, int top, int width, int height) {
  // Equal bounds notify nothing, so SetLeft with the current left is silent.
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  Changed(Aspect::kGeometry);
}

void Control::SetEnabled(bool v) {
  if (v == enabled_) return;
  enabled_ = v;
  Changed(Aspect::kState);
}

bool Control::EffectiveEnabled() const {
  // Walks up through parent_: a child whose own Enabled is true still reads false under a disabled
  // Panel at any depth.
  for (const Control* c = this; c != nullptr; c = c->parent_) {
    if (!c->enabled_) return false;
  }
  return true;
}

void Control::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  Changed(Aspect::kState);
}

void Control::SetHint(const std::string& v) {
  if (v == hint_) return;
  hint_ = v;
  Changed(Aspect::kState);
}

void Control::SetShowHint(bool v) {
  if (v == show_hint_) return;
  show_hint_ = v;
  Changed(Aspect::kState);
}

void Control::SetTabStop(bool v) {
  if (v == tab_stop_) return;
  tab_stop_ = v;
  Changed(Aspect::kState);
}

void Control::SetFont(const Font& f) {
  if (f == font_) return;
  font_ = f;
  Changed(Aspect::kLook);
}

void Control::SetColor(Color c) {
  // Set before the equality test, so giving a fresh control its default kButtonFace still makes
  // HasColor() true, though no kLook is sent.
  has_color_ = true;
  if (c == color_) return;
  color_ = c;
  Changed(Aspect::kLook);
}

// Carries no state; Focused() changes only through UserFocusChanged from the view.
void Control::SetFocus() { Changed(Aspect::kFocus); }

int Control::AddObserver(Observer fn) {
  // Ids start at 1 and only grow, so an id that was removed never names a later observer.
  int id = next_observer_++;
  observers_[id] = std::move(fn);
  return id;
}

void Control::RemoveObserver(int id) { observers_.erase(id); }

void Control::Changed(Aspect aspect) {
  // With no observers the id copy below is skipped.
  if (observers_.empty()) return;
  // An observer may remove itself; iterate over a copy of the ids.
  std::vector<int> ids;
  ids.reserve(observers_.size());
  for (const auto& [id, fn] : observers_) ids.push_back(id);
  // An observer added during this round is not in ids and is not called until the next change; one
  // removed is skipped by the find.
  for (int id : ids) {
    auto it = observers_.find(id);
    if (it != observers_.end()) it->second(*this, aspect);
  }
}

void Container::Add(Control& child) {
  // The container does not own the child; only the parent link and the list are kept.
  child.parent_ = this;
  children_.push_back(&child);
}

// --- Simple controls -------------------------------------------------------------------

void Panel::SetCaption(const std::string& v) {
  if (v == caption_) return;
  caption_ = v;
  Changed(Aspect::kText);
}

void Label::SetCaption(const std::string& v) {
  if (v == caption_) return;
  caption_ = v;
  Changed(Aspect::kText);
}

void Button::SetCaption(const std::string& v) {
  if (v == caption_) return;
  caption_ = v;
  Changed(Aspect::kText);
}

void Button::SetGlyph(const std::string& v) {
  if (v == glyph_) return;
  glyph_ = v;
  Changed(Aspect::kLook);
}

void CheckBox::SetCaption(const std::string& v) {
  if (v == caption_) return;
  caption_ = v;
  Changed(Aspect::kText);
}

void CheckBox::SetChecked(bool v) {
  if (v == checked_) return;
  checked_ = v;
  // Views get kText before OnClick runs, so the handler sees the new state already shown.
  Changed(Aspect::kText);
  if (OnClick) OnClick();
}

void Image::SetPicture(const std::string& v) {
  if (v == picture_) return;
  picture_ = v;
  Changed(Aspect::kLook);
}

// --- ComboBox --------------------------------------------------------------------------

void ComboBox::SetItems(std::vector<std::string> items) {
  items_ = std::move(items);
  // The index is recomputed from the current text: items {"COM1","COM3"} with text "COM2" give -1;
  // a drop-down list then clears the text, an editable box keeps it.
  item_index_ = IndexOf(text_);
  if (style_ == Style::kDropDownList && item_index_ < 0) text_.clear();
  Changed(Aspect::kItems);
}

void ComboBox::AddItem(const std::string& item) {
  items_.push_back(item);
  // Only an editable box ties its typed, unlisted text to a newly added equal item.
  if (item_index_ < 0 && style_ == Style::kDropDown && item == text_) {
    item_index_ = static_cast<int>(items_.size()) - 1;
  }
  Changed(Aspect::kItems);
}

int ComboBox::IndexOf(const std::string& text) const {
  auto it = std::find(items_.begin(), items_.end(), text);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void ComboBox::SetItemIndex(int index) {
  // Any index out of range selects nothing: SetItemIndex(5) with three items gives -1 and an empty
  // text.
  if (index < -1 || index >= static_cast<int>(items_.size())) index = -1;
  item_index_ = index;
  text_ = index >= 0 ? items_[index] : std::string();
  Changed(Aspect::kText);
}

void ComboBox::SetText(const std::string& text) {
  int index = IndexOf(text);
  if (style_ == Style::kDropDownList) {
    if (index < 0) return;  // not listed: the selection stays as it was
    item_index_ = index;
    text_ = text;
  } else {
    item_index_ = index;
    text_ = text;
  }
  Changed(Aspect::kText);
}

void ComboBox::UserSelect(int index) {
  if (index < 0 || index >= static_cast<int>(items_.size())) return;
  item_index_ = index;
  text_ = items_[index];
  Changed(Aspect::kText);
  if (OnClick) OnClick();
  if (OnChange) OnChange();
}

void ComboBox::UserEditText(const std::string& text) {
  if (style_ != Style::kDropDown || text == text_) return;
  // No Changed here: the text comes from the view itself, so only OnChange runs.
  text_ = text;
  item_index_ = IndexOf(text);
  if (OnChange) OnChange();
}

// --- Edit, SpinEdit --------------------------------------------------------------------

void Edit::SetText(const std::string& v) {
  if (v == text_) return;
  text_ = v;
  Changed(Aspect::kText);
  if (OnChange) OnChange();
}

void Edit::SetPasswordChar(char c) {
  if (c == password_char_) return;
  password_char_ = c;
  Changed(Aspect::kLook);
}

void Edit::SetReadOnly(bool v) {
  if (v == read_only_) return;
  read_only_ = v;
  Changed(Aspect::kState);
}

void SpinEdit::SetValue(int v) {
  // Bounds hold only when max exceeds min; the default range 0..0 leaves any value. With 1..10,
  // SetValue(15) stores 10, and nothing at all happens if the value is already 10.
  if (max_ > min_) v = std::clamp(v, min_, max_);
  if (v == value_) return;
  value_ = v;
  Changed(Aspect::kText);
  if (OnChange) OnChange();
}

// --- Memo ------------------------------------------------------------------------------

std::string Memo::Text() const {
  std::string text;
  // Room for each line plus two bytes per line, two more than the CR LF separators need.
  text.reserve(lines_.Bytes() + 2 * lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines_[i];
  }
  return text;
}

namespace {
// Empty text gives no lines; "a\r\n" gives {"a", ""}, since after the last CR LF the empty rest is
// pushed as a line.
std::vector<std::string> SplitCrLf(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = text.find("\r\n", start);
    if (pos == std::string::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, pos - start));
    start = pos + 2;
  }
}

// The lines of `text` split at CR LF, as a memo holds them.
MemoLines SplitCrLfCompact(std::string_view text) {
  MemoLines lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = text.find("\r\n", start);
    if (pos == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, pos - start));
    start = pos + 2;
  }
}

// Whether `lines` joined with CR LF are exactly `text`, without joining them.
bool JoinsTo(const MemoLines& lines, std::string_view text) {
  // Compares piece by piece, so SetText of an unchanged large text costs no joined copy. No lines
  // match only the empty text.
  if (lines.empty()) return text.empty();
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      if (text.substr(at, 2) != "\r\n") return false;
      at += 2;
    }
    const std::string_view line = lines[i];
    if (text.substr(at, line.size()) != line) return false;
    at += line.size();
  }
  return at == text.size();
}
}  // namespace

void Memo::SetText(const std::string& text) {
  // The same text sends no kText and runs no OnChange.
  if (JoinsTo(lines_, text)) return;
  lines_ = SplitCrLfCompact(text);
  Rewritten();
  if (OnChange) OnChange();
}

void Memo::SetLines(std::vector<std::string> lines) {
  MemoLines compact;
  // Runs OnChange even when the lines are the same.
  for (const auto& line : lines) compact.push_back(line);
  AssignLines(std::move(compact));
}

void Memo::AssignLines(MemoLines lines) {
  lines_ = std::move(lines);
  Rewritten();
  if (OnChange) OnChange();
}

void Memo::Append(std::string line) {
  lines_.push_back(line);
  // Only revision_ moves, so LastRewrite() stays at or below a writer's mark and it can copy just
  // the new tail.
  ++revision_;
  Changed(Aspect::kAppend);
}

void Memo::Clear() {
  // An empty memo keeps its revision: nothing changed.
  if (lines_.empty()) return;
  lines_.clear();
  Rewritten();
}

void Memo::SetReadOnly(bool v) {
  if (v == read_only_) return;
  read_only_ = v;
  Changed(Aspect::kState);
}

void Memo::UserSetLines(std::vector<std::string> lines) {
  if (lines_.Equals(lines)) return;
  MemoLines compact;
  for (const auto& line : lines) compact.push_back(line);
  lines_ = std::move(compact);
  ++revision_;
  // Counts as a rewrite, but no Changed: the view made this edit.
  last_rewrite_ = revision_;
  // The view already shows these lines: no kText back to it.
  if (OnChange) OnChange();
}

void Memo::UserSetLine(std::size_t index, std::string text) {
  // An index past the last line, or the same text, is ignored.
  if (index >= lines_.size() || lines_[index] == text) return;
  lines_.Set(index, text);
  ++revision_;
  last_rewrite_ = revision_;
  if (OnChange) OnChange();
}

void Memo::AppendText(std::string_view bytes) {
  if (bytes.empty()) return;
  // An empty memo gets one line to append into.
  if (lines_.empty()) lines_.push_back({});
  // A CR at the end of the text and an LF at the start of the new bytes make one line end.
  if (!lines_.back().empty() && lines_.back().back() == '\r' && bytes.front() == '\n') {
    // The CR is dropped from the back line and a new line opened; the LF is consumed. Back "ab\r"
    // with bytes "\ncd" becomes "ab", "cd".
    lines_.ShrinkBack(1);
    lines_.push_back({});
    bytes.remove_prefix(1);
  }
  // Each CR LF closes the back line and opens a new one; the rest goes onto the back line.
  // "x\r\ny" onto "ab" gives "abx", "y".
  for (;;) {
    std::size_t pos = bytes.find("\r\n");
    if (pos == std::string_view::npos) {
      lines_.AppendToBack(bytes);
      break;
    }
    lines_.AppendToBack(bytes.substr(0, pos));
    lines_.push_back({});
    bytes.remove_prefix(pos + 2);
  }
  // The back line changed in place, so this is a rewrite with kText, not kAppend.
  Rewritten();
  if (OnChange) OnChange();
}

// Code removal takes the user path and also sends kText, so views are told here.
void Memo::RemoveLines(std::size_t first, std::size_t count) { UserRemoveLines(first, count); }

void Memo::UserRemoveLines(std::size_t first, std::size_t count) {
  // A first line past the end, or a count of zero, changes nothing and runs no event.
  if (first >= lines_.size() || count == 0) return;
  lines_.Splice(first, count, {});
  ++revision_;
  last_rewrite_ = revision_;
  Changed(Aspect::kText);
  if (OnChange) OnChange();
}

void Memo::UserReplaceRange(Position from, Position to, std::string_view text) {
  if (to < from) std::swap(from, to);
  // An empty memo reads as one empty line, so its start is a place too.
  const std::size_t count = std::max<std::size_t>(lines_.size(), 1);
  auto line = [&](std::size_t i) -> std::string_view {
    return i < lines_.size() ? lines_[i] : std::string_view();
  };
  auto clamp = [&](Position& p) {
    if (p.line >= count) p = {count - 1, line(count - 1).size()};
    p.column = std::min(p.column, line(p.line).size());
  };
  // With lines {"abc","de"}, {5,0} clamps to {1,2}, and {0,9} to {0,3}.
  clamp(from);
  clamp(to);
  if (from == to && text.empty()) return;

  std::vector<std::string> pieces = SplitCrLf(text);
  if (pieces.empty()) pieces.emplace_back();
  // The replacement is wrapped by the kept head of the first line and the kept tail of the last.
  // Lines {"abc","de"}, from {0,1}, to {1,1}, text "X" give pieces {"aXe"}, which replace both
  // lines.
  pieces.front().insert(0, line(from.line).substr(0, from.column));
  pieces.back().append(line(to.line).substr(to.column));
  // A replacement that reproduces the same single line, such as "b" over "b", is no change and
  // runs no OnChange.
  if (from.line == to.line && pieces.size() == 1 && pieces.front() == line(from.line)) return;

  // With no lines there is nothing to splice; the pieces become the lines.
  if (lines_.empty()) {
    for (const auto& piece : pieces) lines_.push_back(piece);
  } else {
    lines_.Splice(from.line, to.line - from.line + 1, pieces);
  }
  // One empty line is the empty text; keep it as no lines, so an emptied window writes an
  // empty journal.
  if (lines_.size() == 1 && lines_.back().empty()) lines_.clear();
  ++revision_;
  last_rewrite_ = revision_;
  if (OnChange) OnChange();
}

void Memo::Rewritten() {
  // The code paths' rewrite: both counters move and views are told kText, unlike the User* paths,
  // which skip Changed.
  ++revision_;
  last_rewrite_ = revision_;
  Changed(Aspect::kText);
}

// --- CustomControl, Form ---------------------------------------------------------------

void CustomControl::SetVScroll(const ScrollInfo& s) {
  if (s == vscroll_) return;
  vscroll_ = s;
  Changed(Aspect::kState);
}

void CustomControl::SetCaret(const CaretInfo& c) {
  if (c == caret_) return;
  caret_ = c;
  // A caret move only needs a repaint, so it sends kPaint; the scroll bar above is kState.
  Changed(Aspect::kPaint);
}

void Form::SetCaption(const std::string& v) {
  if (v == caption_) return;
  caption_ = v;
  Changed(Aspect::kText);
}

}  // namespace ui
