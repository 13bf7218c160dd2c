// Control models: the state the collector's handlers read and write, and the events they
// fire. A view (ui/qt) mirrors a model: it builds one widget per model, follows the
// model's change notifications, and hands user actions back through the User* members,
// which update the model and run its events once.
//
// Semantics the handlers rely on:
//  - Button::Click() runs OnClick even while disabled or hidden; code clicks run nested.
//  - CheckBox: a change of Checked (user or code) runs OnClick; the same value runs nothing.
//  - ComboBox: a user pick runs OnClick then OnChange; setting Text or ItemIndex by code
//    runs nothing; in a drop-down list an unlisted Text leaves the selection as it was.
//  - Edit, SpinEdit: every change of the value, typed or by code, runs OnChange.
//  - Memo: assigning a different text runs OnChange; Clear() and Append() do not. The text
//    is the lines joined by CR LF (no CR LF after the last line), so any byte string set as
//    text reads back exactly.
//  - Panel: disabling it disables its children for the user; each keeps its own Enabled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ui/canvas.h"
#include "ui/keys.h"
#include "ui/memo_lines.h"

namespace ui {

class Container;

// What changed in a model, for its views.
enum class Aspect {
  kGeometry,  // position or size
  kState,     // enabled, visible, read-only, tab stop, hint
  kText,      // caption, text, checked, value, item index
  kItems,     // list items
  kAppend,    // Memo: one line appended at the end
  kLook,      // font, colour, password character, picture
  kPaint,     // custom control: repaint requested
  kFocus,     // focus requested
};

class Control {
 public:
  using Observer = std::function<void(Control&, Aspect)>;

  explicit Control(std::string name) : name_(std::move(name)) {}
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const std::string& Name() const { return name_; }

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetBounds(int left, int top, int width, int height);
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v);
  // Enabled and every container up the chain enabled: what the user can use.
  bool EffectiveEnabled() const;
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& v);
  bool ShowHint() const { return show_hint_; }
  void SetShowHint(bool v);
  bool TabStop() const { return tab_stop_; }
  void SetTabStop(bool v);
  // A key that gives the control the focus from anywhere in its window, tab stop or not
  // ("Alt+R"); views state it beside the hint. Taken when the window's view is built.
  const std::string& FocusKey() const { return focus_key_; }
  void SetFocusKey(const std::string& v) { focus_key_ = v; }
  int Tag() const { return tag_; }
  void SetTag(int v) { tag_ = v; }
  const Font& GetFont() const { return font_; }
  void SetFont(const Font& f);
  Color GetColor() const { return color_; }
  void SetColor(Color c);
  // Whether the control paints its own background colour (false: the parent's shows).
  bool HasColor() const { return has_color_; }

  // Asks the view to give this control the keyboard focus.
  void SetFocus();
  bool Focused() const { return focused_; }
  // Called by the view when the focus moves.
  virtual void UserFocusChanged(bool focused) { focused_ = focused; }

  Container* Parent() const { return parent_; }

  int AddObserver(Observer fn);
  void RemoveObserver(int id);

 protected:
  void Changed(Aspect aspect);

 private:
  friend class Container;
  std::string name_;
  int left_ = 0, top_ = 0, width_ = 75, height_ = 25;
  bool enabled_ = true, visible_ = true, show_hint_ = false, tab_stop_ = true, focused_ = false,
       has_color_ = false;
  std::string hint_;
  std::string focus_key_;
  int tag_ = 0;
  Font font_;
  Color color_ = colors::kButtonFace;
  Container* parent_ = nullptr;
  std::map<int, Observer> observers_;
  int next_observer_ = 1;
};

// A control that holds others (Panel, Form). It does not own them.
class Container : public Control {
 public:
  using Control::Control;
  void Add(Control& child);
  const std::vector<Control*>& Children() const { return children_; }

 private:
  std::vector<Control*> children_;
};

class Panel : public Container {
 public:
  using Container::Container;
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& v);

 private:
  std::string caption_;
};

class Label : public Control {
 public:
  explicit Label(std::string name) : Control(std::move(name)) { SetTabStop(false); }
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& v);
  bool HandCursor() const { return hand_cursor_; }
  void SetHandCursor(bool v) { hand_cursor_ = v; }
  // Pixels between the left edge and the text (a ruler over a text box's columns: see
  // kMemoTextIndent). Taken when the window's view is built.
  int Indent() const { return indent_; }
  void SetIndent(int v) { indent_ = v; }
  // A text wider than the label ends in "..." where it is cut (the whole text belongs in
  // its hint), instead of being cut off mid-letter. Taken when the window's view is built.
  bool Elided() const { return elided_; }
  void SetElided(bool v) { elided_ = v; }
  std::function<void()> OnClick;
  void UserClick() {
    if (OnClick) OnClick();
  }

 private:
  std::string caption_;
  bool hand_cursor_ = false;
  int indent_ = 0;
  bool elided_ = false;
};

class Button : public Control {
 public:
  enum class Kind { kPush, kFlat, kBitmap };
  explicit Button(std::string name, Kind kind = Kind::kPush)
      : Control(std::move(name)), kind_(kind) {}
  Kind GetKind() const { return kind_; }
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& v);
  // A named built-in picture for bitmap buttons ("about", "eye", ...).
  const std::string& Glyph() const { return glyph_; }
  void SetGlyph(const std::string& v);
  // Runs OnClick whatever the enabled and visible state (the behaviour's code clicks).
  void Click() { RunClick(false); }
  // A user's click: only an enabled, visible button reacts.
  void UserClick() {
    if (EffectiveEnabled() && Visible()) RunClick(true);
  }
  // Inside OnClick: true when the user's own click runs it, false for a click performed by
  // code (also one nested inside the user's click).
  bool ClickedByUser() const { return by_user_; }
  std::function<void()> OnClick;

 private:
  void RunClick(bool by_user) {
    if (!OnClick) return;
    struct Restore {
      bool& flag;
      bool saved;
      ~Restore() { flag = saved; }
    } restore{by_user_, by_user_};
    by_user_ = by_user;
    OnClick();
  }

  Kind kind_;
  std::string caption_, glyph_;
  bool by_user_ = false;
};

class CheckBox : public Control {
 public:
  using Control::Control;
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& v);
  bool Checked() const { return checked_; }
  // A change of state runs OnClick (by code as by the user).
  void SetChecked(bool v);
  void UserSetChecked(bool v) { SetChecked(v); }
  std::function<void()> OnClick;

 private:
  std::string caption_;
  bool checked_ = false;
};

class ComboBox : public Control {
 public:
  enum class Style { kDropDown /* editable */, kDropDownList };
  explicit ComboBox(std::string name, Style style = Style::kDropDownList)
      : Control(std::move(name)), style_(style) {}
  Style GetStyle() const { return style_; }
  const std::vector<std::string>& Items() const { return items_; }
  void SetItems(std::vector<std::string> items);  // keeps Text where it is listed
  void AddItem(const std::string& item);
  int IndexOf(const std::string& text) const;  // exact match, -1 when absent
  int ItemIndex() const { return item_index_; }
  void SetItemIndex(int index);  // by code: no events
  const std::string& Text() const { return text_; }
  void SetText(const std::string& text);  // by code: no events
  // The user picks an item: OnClick, then OnChange.
  virtual void UserSelect(int index);
  // The user opens the drop-down list, before it is shown: OnDropDown (a list that can
  // change, such as the machine's serial ports, is refreshed here).
  virtual void UserDropDown() {
    if (OnDropDown) OnDropDown();
  }
  std::function<void()> OnDropDown;
  // The user edits the text of an editable box: OnChange.
  void UserEditText(const std::string& text);
  std::function<void()> OnClick;
  std::function<void()> OnChange;

 private:
  Style style_;
  std::vector<std::string> items_;
  int item_index_ = -1;
  std::string text_;
};

class Edit : public Control {
 public:
  explicit Edit(std::string name) : Control(std::move(name)) { SetColor(colors::kWhite); }
  const std::string& Text() const { return text_; }
  void SetText(const std::string& v);  // OnChange when different
  void UserSetText(const std::string& v) { SetText(v); }
  char PasswordChar() const { return password_char_; }
  void SetPasswordChar(char c);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v);
  std::function<void()> OnChange;

 private:
  std::string text_;
  char password_char_ = 0;
  bool read_only_ = false;
};

class SpinEdit : public Control {
 public:
  explicit SpinEdit(std::string name) : Control(std::move(name)) { SetColor(colors::kWhite); }
  int Value() const { return value_; }
  void SetValue(int v);  // OnChange when different; bounds apply when MaxValue > MinValue
  void UserSetValue(int v) { SetValue(v); }
  int MinValue() const { return min_; }
  int MaxValue() const { return max_; }
  void SetRange(int min, int max) {
    min_ = min;
    max_ = max;
  }
  std::function<void()> OnChange;

 private:
  int value_ = 0, min_ = 0, max_ = 0;
};

// Pixels from a text box's outer left edge, frame included, to its first column: a
// letter there keeps clear of the frame.
inline constexpr int kMemoTextIndent = 4;

class Memo : public Control {
 public:
  explicit Memo(std::string name) : Control(std::move(name)) { SetColor(colors::kWhite); }
  std::size_t LineCount() const { return lines_.size(); }
  // Valid until the next change of the lines other than an append.
  std::string_view Line(std::size_t i) const { return lines_[i]; }
  // A copy of every line: for small memos (a large one is read line by line).
  std::vector<std::string> Lines() const { return lines_.ToVector(); }
  // The lines joined with CR LF.
  std::string Text() const;
  // Splits at CR LF; runs OnChange when the text differs.
  void SetText(const std::string& text);
  // Replaces every line at once (bulk load); runs OnChange.
  void SetLines(std::vector<std::string> lines);
  void AssignLines(MemoLines lines);
  // The same as SetText(Text() + bytes) at the cost of `bytes` alone, so a text that
  // grows by small pieces (a receive buffer) stays linear however long it gets.
  void AppendText(std::string_view bytes);
  // Removes `count` lines from `first` on (a change of the text: OnChange).
  void RemoveLines(std::size_t first, std::size_t count);
  // Appends one line: no OnChange; views are told kAppend.
  void Append(std::string line);
  // Empties without OnChange.
  void Clear();
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v);
  // Counts every change of the lines (set, append, clear, user edit). With
  // LastRewrite() a writer can tell "only lines appended since revision r" (LastRewrite()
  // <= r) from "changed in place since".
  std::uint64_t Revision() const { return revision_; }
  std::uint64_t LastRewrite() const { return last_rewrite_; }
  // Caret/scroll request: views move the caret to the end and scroll it into view.
  void ScrollToEnd() { Changed(Aspect::kFocus); }
  // The same, and the keyboard focus goes to the text box too (SetFocus of a text box
  // means ScrollToEnd).
  void TakeFocus() {
    taking_focus_ = true;
    Changed(Aspect::kFocus);
    taking_focus_ = false;
  }
  bool TakingFocus() const { return taking_focus_; }
  // The user's edits in the view: replace all lines, one line, or remove lines. Each runs
  // OnChange.
  void UserSetLines(std::vector<std::string> lines);
  void UserSetLine(std::size_t index, std::string text);
  void UserRemoveLines(std::size_t first, std::size_t count);
  // A place in the text: a line and a byte offset in it (0 .. the line's length).
  struct Position {
    std::size_t line = 0, column = 0;
    auto operator<=>(const Position&) const = default;
  };
  // The user's edit of a range of the text: the bytes from `from` up to `to` (in either
  // order; places past a line's end or past the last line are clamped) are replaced by
  // `text`, whose CR LF pairs break lines. Deleting is replacing with "". A rewrite of the
  // lines (LastRewrite) with OnChange, when the text changes; the view that made the edit
  // already shows it, so views are not told.
  void UserReplaceRange(Position from, Position to, std::string_view text);
  std::function<void()> OnChange;

 private:
  void Rewritten();
  MemoLines lines_;
  bool read_only_ = false;
  bool taking_focus_ = false;
  std::uint64_t revision_ = 0;
  std::uint64_t last_rewrite_ = 0;
};

// A picture (title strip, lamps, decorations): a named built-in picture.
class Image : public Control {
 public:
  explicit Image(std::string name) : Control(std::move(name)) { SetTabStop(false); }
  const std::string& Picture() const { return picture_; }
  void SetPicture(const std::string& v);
  std::function<void(const MouseEvent&)> OnMouseDown;

 private:
  std::string picture_;
};

// A control that paints itself on a Canvas and takes keys, mouse and focus.
class CustomControl : public Control {
 public:
  using Control::Control;
  struct ScrollInfo {
    bool visible = false;
    int min = 0, max = 0, page = 1, pos = 0;
    bool operator==(const ScrollInfo&) const = default;
  };
  struct CaretInfo {
    bool visible = false;
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const CaretInfo&) const = default;
  };

  virtual void Paint(Canvas& canvas) = 0;
  virtual void KeyDown(KeyEvent&) {}
  virtual void KeyPress(KeyEvent&) {}
  virtual void KeyUp(KeyEvent&) {}
  virtual void MouseDown(const MouseEvent&) {}
  virtual void MouseMove(const MouseEvent&) {}
  virtual void MouseUp(const MouseEvent&) {}
  // The user moved the vertical scroll bar.
  virtual void VScrolled(int /*pos*/) {}
  // Whether a Tab key (e.shift tells which) is the control's own key; one it does not keep
  // moves the focus on. Ctrl+Tab and Alt+Tab always move it.
  virtual bool KeepsTab(const KeyEvent& e) const { return !(e.shift & (kCtrlKey | kAltKey)); }

  const ScrollInfo& VScroll() const { return vscroll_; }
  const CaretInfo& Caret() const { return caret_; }
  // Asks the view to repaint (the whole control, or only `r`).
  void Invalidate() { Changed(Aspect::kPaint); }

 protected:
  void SetVScroll(const ScrollInfo& s);
  void SetCaret(const CaretInfo& c);

 private:
  ScrollInfo vscroll_;
  CaretInfo caret_;
};

// A top-level window.
class Form : public Container {
 public:
  enum class Border { kNone, kSizeable, kDialog };
  enum ModalResult { mrNone = 0, mrOk = 1, mrCancel = 2 };
  explicit Form(std::string name) : Container(std::move(name)) { SetVisible(false); }
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& v);
  Border GetBorder() const { return border_; }
  void SetBorder(Border b) { border_ = b; }
  // Runs before the window is first shown and each time it is shown again.
  std::function<void()> OnShow;
  // A close request (window manager, keyboard): return false to refuse it.
  std::function<bool()> OnCloseQuery;
  // Modal dialogs: set by the dialog's buttons; ShowModal (Application) returns it.
  int GetModalResult() const { return modal_result_; }
  // Setting a result other than mrNone closes a modal form (its view watches kState).
  void SetModalResult(int r) {
    modal_result_ = r;
    Changed(Aspect::kState);
  }
  // The view's answer to a close request: runs OnCloseQuery.
  bool UserCloseRequest() { return OnCloseQuery ? OnCloseQuery() : true; }
  // The end of a user's move of the window (edge snapping hooks in here).
  std::function<void()> OnMoved;

 private:
  std::string caption_;
  Border border_ = Border::kSizeable;
  int modal_result_ = mrNone;
};

}  // namespace ui
