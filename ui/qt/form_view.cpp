#include "ui/qt/form_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSpinBox>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QWindow>
#include <algorithm>
#include <climits>

#include "ui/qt/codepage.h"
#include "ui/qt/key_translate.h"
#include "ui/qt/memo_view.h"
#include "ui/qt/qt_canvas.h"

namespace ui::qt {

namespace {

std::map<std::string, PicturePainter>& Pictures() {
  static std::map<std::string, PicturePainter> pictures;
  return pictures;
}

MouseEvent ToMouseEvent(const QMouseEvent& e, MouseButton button) {
  MouseEvent m;
  m.button = button;
  m.shift = ShiftStateOf(e.modifiers(), e.buttons());
  m.x = static_cast<int>(e.position().x());
  m.y = static_cast<int>(e.position().y());
  return m;
}

MouseButton ButtonOf(Qt::MouseButton b) {
  switch (b) {
    case Qt::RightButton:
      return MouseButton::kRight;
    case Qt::MiddleButton:
      return MouseButton::kMiddle;
    default:
      return MouseButton::kLeft;
  }
}

// --- Widgets for models that need their own painting or events ---------------------------

class ImageWidget : public QWidget {
 public:
  ImageWidget(Application& app, Image& image, QWidget* parent)
      : QWidget(parent), app_(app), image_(image) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (const auto* painter = FindPicture(image_.Picture())) (*painter)(p, rect());
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (!image_.OnMouseDown) return;
    MouseEvent m = ToMouseEvent(*e, ButtonOf(e->button()));
    app_.Guarded([&] { image_.OnMouseDown(m); });
  }

 private:
  Application& app_;
  Image& image_;
};

class ClickLabel : public QLabel {
 public:
  ClickLabel(Application& app, Label& label, QWidget* parent)
      : QLabel(parent), app_(app), label_(label) {
    // Captions are text, whatever they hold (a PBX's answer among them), never markup.
    setTextFormat(Qt::PlainText);
  }

  // The caption; an elided label too narrow for it shows its start and an ellipsis.
  void ShowCaption() {
    const QString full = ToQString(label_.Caption());
    if (!label_.Elided()) return setText(full);
    setText(fontMetrics().elidedText(full, Qt::ElideRight, contentsRect().width() - indent()));
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    if (label_.Elided()) ShowCaption();
  }
  void changeEvent(QEvent* e) override {
    QLabel::changeEvent(e);
    if (e->type() == QEvent::FontChange && label_.Elided()) ShowCaption();
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (label_.OnClick) {
      if (e->button() == Qt::LeftButton) app_.Guarded([&] { label_.UserClick(); });
      return;
    }
    // A label without a click of its own is part of what lies under it (a title strip
    // drags the window through its texts too).
    QWidget* parent = parentWidget();
    if (!parent) return e->ignore();
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    const QPointF at = mapToParent(e->position());
    QWidget* under = parent->childAt(at.toPoint());
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    if (!under) return e->ignore();
    QMouseEvent forwarded(e->type(), under->mapFrom(parent, at), e->globalPosition(), e->button(),
                          e->buttons(), e->modifiers());
    QCoreApplication::sendEvent(under, &forwarded);
  }

 private:
  Application& app_;
  Label& label_;
};

// Tells its model when the user opens the list, before the list is shown, so the model
// can refresh its items first.
class DropDownComboBox : public QComboBox {
 public:
  DropDownComboBox(Application& app, ComboBox& combo, QWidget* parent)
      : QComboBox(parent), app_(app), combo_(combo) {}

  void showPopup() override {
    app_.Guarded([&] { combo_.UserDropDown(); });
    QComboBox::showPopup();
  }

 private:
  Application& app_;
  ComboBox& combo_;
};

class CustomWidget : public QWidget {
 public:
  CustomWidget(Application& app, CustomControl& control, QWidget* parent)
      : QWidget(parent), app_(app), control_(control), scroll_(Qt::Vertical, this) {
    setFocusPolicy(Qt::StrongFocus);
    // A control without a colour of its own (a lamp) shows its parent's background.
    setAttribute(Qt::WA_OpaquePaintEvent, control.HasColor());
    scroll_.hide();
    QObject::connect(&scroll_, &QScrollBar::valueChanged, this, [this](int v) {
      if (!applying_) app_.Guarded([&] { control_.VScrolled(v); });
    });
    blink_.setInterval(500);
    QObject::connect(&blink_, &QTimer::timeout, this, [this] {
      caret_on_ = !caret_on_;
      update();
    });
    blink_.start();
  }

  void ApplyScroll() {
    const auto& s = control_.VScroll();
    applying_ = true;
    scroll_.setVisible(s.visible);
    scroll_.setRange(s.min, s.max);
    scroll_.setPageStep(std::max(1, s.page));
    scroll_.setValue(s.pos);
    applying_ = false;
    LayoutScroll();
  }

 protected:
  bool focusNextPrevChild(bool) override { return false; }  // Tab belongs to the control
  bool event(QEvent* e) override {
    // Ctrl with a letter is a control character for the host, not the window's shortcut.
    if (e->type() == QEvent::ShortcutOverride) {
      auto* k = static_cast<QKeyEvent*>(e);
      const auto mods = k->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
      if (mods == Qt::ControlModifier && k->key() >= Qt::Key_A && k->key() <= Qt::Key_Z) {
        e->accept();
        return true;
      }
    }
    return QWidget::event(e);
  }
  void resizeEvent(QResizeEvent*) override { LayoutScroll(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(ToQFont(control_.GetFont()));
    QtCanvas canvas(p);
    app_.Guarded([&] { control_.Paint(canvas); });
    const auto& caret = control_.Caret();
    if (caret.visible && caret_on_ && hasFocus()) {
      p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
      p.fillRect(QRect(caret.x, caret.y, std::max(1, caret.width), caret.height), Qt::white);
    }
    if (hasFocus()) {
      // The focus mark: a frame in the highlight colour, over the control's own margins.
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      p.setPen(QPen(palette().color(QPalette::Highlight), 2));
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
  }
  void keyPressEvent(QKeyEvent* e) override {
    KeyEvent k = TranslateKey(*e);
    if ((e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab) && !control_.KeepsTab(k)) {
      // Tab is a key of the control; whatever it does not keep moves the focus on.
      const bool back = e->key() == Qt::Key_Backtab || (e->modifiers() & Qt::ShiftModifier);
      QWidget::focusNextPrevChild(!back);
      return;
    }
    app_.Guarded([&] {
      control_.KeyDown(k);
      if (!k.handled && k.ch != 0) control_.KeyPress(k);
    });
  }
  void keyReleaseEvent(QKeyEvent* e) override {
    KeyEvent k = TranslateKey(*e);
    app_.Guarded([&] { control_.KeyUp(k); });
  }
  void mousePressEvent(QMouseEvent* e) override {
    setFocus(Qt::MouseFocusReason);
    MouseEvent m = ToMouseEvent(*e, ButtonOf(e->button()));
    app_.Guarded([&] { control_.MouseDown(m); });
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    MouseEvent m = ToMouseEvent(*e, MouseButton::kLeft);
    app_.Guarded([&] { control_.MouseMove(m); });
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    MouseEvent m = ToMouseEvent(*e, ButtonOf(e->button()));
    app_.Guarded([&] { control_.MouseUp(m); });
  }
  void wheelEvent(QWheelEvent* e) override {
    if (scroll_.isVisible()) scroll_.event(e);
  }
  void focusInEvent(QFocusEvent*) override {
    app_.Guarded([&] { control_.UserFocusChanged(true); });
    update();
  }
  void focusOutEvent(QFocusEvent*) override {
    app_.Guarded([&] { control_.UserFocusChanged(false); });
    update();
  }

 private:
  void LayoutScroll() {
    int w = scroll_.sizeHint().width();
    scroll_.setGeometry(width() - w, 0, w, height());
  }
  Application& app_;
  CustomControl& control_;
  QScrollBar scroll_;
  QTimer blink_;
  bool caret_on_ = true;
  bool applying_ = false;
};

// A push button whose focus is always shown, by one mark of its own: the style draws
// focus only after a key moved it, and lets a default-button frame (which Enter would
// press) stand in for it, so a button focused by a click or by code looked unfocused, or
// two buttons looked focused at once.
class FocusMarkButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter p(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.state &= ~QStyle::State_HasFocus;
    option.features &= ~(QStyleOptionButton::DefaultButton | QStyleOptionButton::AutoDefaultButton);
    p.drawControl(QStyle::CE_PushButton, option);
    if (hasFocus() && !isFlat()) {
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), 2));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 2, 2);
    }
  }
};

QIcon GlyphIcon(const std::string& glyph) {
  if (const auto* painter = FindPicture("glyph:" + glyph)) {
    QPixmap pm(20, 20);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    (*painter)(p, pm.rect());
    return QIcon(pm);
  }
  return {};
}

// `a` and `b` mixed: weight 1 is all `a`.
QColor Mix(const QColor& a, const QColor& b, double weight) {
  auto mix = [weight](int x, int y) { return static_cast<int>(x * weight + y * (1.0 - weight)); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

// Colours for each state: the model's colours while enabled; disabled, text boxes take the
// window's face and every text fades halfway into what lies behind it, whatever the
// scheme (black on white, white on navy, black on the read-only tint).
void ApplyColors(Control& c, QWidget* w) {
  QPalette pal = w->palette();
  const QColor fg = ToQColor(c.GetFont().color);
  const QColor face = w->parentWidget() ? w->parentWidget()->palette().color(QPalette::Window)
                                        : pal.color(QPalette::Active, QPalette::Window);
  const QColor bg = c.HasColor() ? ToQColor(c.GetColor()) : face;
  const bool text_box = dynamic_cast<Edit*>(&c) || dynamic_cast<SpinEdit*>(&c) ||
                        dynamic_cast<Memo*>(&c) || dynamic_cast<ComboBox*>(&c);
  const QColor base = c.HasColor() ? bg : pal.color(QPalette::Active, QPalette::Base);
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
      pal.setColor(group, role, fg);
    if (c.HasColor()) {
      pal.setColor(group, QPalette::Base, bg);
      pal.setColor(group, QPalette::Window, bg);
      pal.setColor(group, QPalette::Button, bg);
    }
  }
  const QColor disabled_bg = text_box ? face : bg;
  const QColor disabled_fg = Mix(fg, disabled_bg, 0.45);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    pal.setColor(QPalette::Disabled, role, disabled_fg);
  pal.setColor(QPalette::Disabled, QPalette::Base, text_box ? face : base);
  if (c.HasColor()) {
    pal.setColor(QPalette::Disabled, QPalette::Window, disabled_bg);
    pal.setColor(QPalette::Disabled, QPalette::Button, disabled_bg);
  }
  w->setPalette(pal);
  // A label with a colour of its own paints it (the column ruler's dark band).
  if (qobject_cast<QLabel*>(w)) w->setAutoFillBackground(c.HasColor());
}

void ApplyCommon(Control& c, QWidget* w, Aspect aspect) {
  switch (aspect) {
    case Aspect::kGeometry:
      w->setGeometry(c.Left(), c.Top(), c.Width(), c.Height());
      break;
    case Aspect::kState:
      w->setEnabled(c.Enabled());
      w->setVisible(c.Visible());
      // A key that reaches the control is stated with its hint.
      w->setToolTip(c.FocusKey().empty() || c.Hint().empty()
                        ? ToQString(c.Hint())
                        : ToQString(c.Hint() + " (" + c.FocusKey() + ")"));
      break;
    case Aspect::kLook:
      w->setFont(ToQFont(c.GetFont()));
      ApplyColors(c, w);
      break;
    case Aspect::kFocus:
      // The RX window's request is "caret to the end", not a move of the focus, unless it
      // asks for the focus too; a control that may not take the focus (covered, hidden)
      // does not get it either.
      if (auto* memo = dynamic_cast<Memo*>(&c); memo && !memo->TakingFocus()) break;
      if (w->focusPolicy() != Qt::NoFocus) w->setFocus(Qt::OtherFocusReason);
      break;
    default:
      break;
  }
}

// A flat button lies on a picture (the title strip): its text in the font's colour, a
// frame and a lighter face under the pointer, a darker one while pressed. Disabled, it is
// only a faint frame (the frames under the title strip's buttons).
void ApplyFlatLook(Button& b, QPushButton* w) {
  const QColor fg = ToQColor(b.GetFont().color);
  auto rgba = [&fg](int alpha) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(fg.red())
        .arg(fg.green())
        .arg(fg.blue())
        .arg(alpha);
  };
  w->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px "
                     "solid transparent; border-radius: 3px; padding: 0px; }"
                     "QPushButton:hover { background: %2; border-color: %3; }"
                     "QPushButton:pressed { background: %4; border-color: %3; }"
                     "QPushButton:disabled { color: transparent; border-color: %5; }")
          .arg(fg.name(), rgba(50), rgba(170), QStringLiteral("rgba(0,0,0,90)"), rgba(60)));
}

// Whether the user can bring the focus to the control, and how.
Qt::FocusPolicy FocusPolicyOf(Control& c) {
  // Texts, pictures, group frames and flat buttons never hold the focus.
  if (dynamic_cast<Label*>(&c) || dynamic_cast<Image*>(&c) || dynamic_cast<Panel*>(&c)) {
    return Qt::NoFocus;
  }
  if (auto* b = dynamic_cast<Button*>(&c); b && b->GetKind() == Button::Kind::kFlat) {
    return Qt::NoFocus;
  }
  return c.TabStop() ? Qt::StrongFocus : Qt::ClickFocus;
}

}  // namespace

void RegisterPicture(const std::string& name, PicturePainter painter) {
  Pictures()[name] = std::move(painter);
}

const PicturePainter* FindPicture(const std::string& name) {
  auto& pictures = Pictures();
  auto it = pictures.find(name);
  return it == pictures.end() ? nullptr : &it->second;
}

// --- FormView --------------------------------------------------------------------------

FormView::FormView(Application& app, Form& form, QWidget* parent)
    : QDialog(parent), app_(app), form_(form) {
  Qt::WindowFlags flags = Qt::Window;
  if (form.GetBorder() == Form::Border::kNone) flags |= Qt::FramelessWindowHint;
  if (form.GetBorder() == Form::Border::kDialog) flags = Qt::Dialog;
  setWindowFlags(flags);
  setSizeGripEnabled(false);
  setWindowTitle(ToQString(form.Caption()));
  setFont(ToQFont(form.GetFont()));
  if (form.HasColor()) {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ToQColor(form.GetColor()));
    setPalette(pal);
    setAutoFillBackground(true);
  }
  resize(form.Width(), form.Height());
  if (form.GetBorder() != Form::Border::kSizeable) setFixedSize(form.Width(), form.Height());
  Build(form, this);
  RefreshFocusPolicies();
  form_observer_ = form.AddObserver([this](Control&, Aspect a) { ApplyForm(a); });
  focus_connection_ =
      QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        TellFocus(old, false);
        TellFocus(now, true);
      });
  move_end_timer_.setSingleShot(true);
  move_end_timer_.setInterval(100);
  QObject::connect(&move_end_timer_, &QTimer::timeout, this, [this] {
    // The window system has no "move ended" signal: the end is the left button let go,
    // or no move for 100 ms while it is up.
    if (QGuiApplication::mouseButtons() & Qt::LeftButton) {
      move_end_timer_.start();
      return;
    }
    form_.SetBounds(x(), y(), width(), height());
    if (form_.OnMoved) app_.Guarded([&] { form_.OnMoved(); });
  });
}

FormView::~FormView() {
  // Hiding the window in the base's destructor moves the focus, after the map is gone.
  QObject::disconnect(focus_connection_);
  form_.RemoveObserver(form_observer_);
  for (auto& unbind : unbind_) unbind();
}

QWidget* FormView::WidgetFor(const Control& control) const {
  auto it = widgets_.find(&control);
  return it == widgets_.end() ? nullptr : it->second;
}

void FormView::RefreshFocusPolicies() {
  // A control entirely under a later sibling (the terminal under the RX window) is out of
  // the user's reach: it takes no focus, by Tab or otherwise.
  auto covered = [](const Control& c) {
    const Container* parent = c.Parent();
    if (!parent) return false;
    const auto& siblings = parent->Children();
    auto it = std::find(siblings.begin(), siblings.end(), &c);
    for (++it; it != siblings.end(); ++it) {
      const Control& s = **it;
      if (!s.Visible() || dynamic_cast<const Label*>(&s) || dynamic_cast<const Image*>(&s))
        continue;
      if (s.Left() <= c.Left() && s.Top() <= c.Top() &&
          s.Left() + s.Width() >= c.Left() + c.Width() &&
          s.Top() + s.Height() >= c.Top() + c.Height()) {
        return true;
      }
    }
    return false;
  };
  for (auto& [control, widget] : widgets_) {
    Control& c = *const_cast<Control*>(control);
    const Qt::FocusPolicy policy = covered(c) ? Qt::NoFocus : FocusPolicyOf(c);
    if (widget->focusPolicy() != policy) widget->setFocusPolicy(policy);
    if (policy == Qt::NoFocus && widget->hasFocus()) widget->clearFocus();
  }
}

void FormView::TellFocus(QWidget* widget, bool focused) {
  if (!widget || !isAncestorOf(widget)) return;
  // The control the widget belongs to: its own, or the nearest one around it (the line
  // inside an editable combo box).
  for (QWidget* w = widget; w && w != this; w = w->parentWidget()) {
    auto it = std::find_if(widgets_.begin(), widgets_.end(),
                           [w](const auto& entry) { return entry.second == w; });
    if (it == widgets_.end()) continue;
    Control& c = *const_cast<Control*>(it->first);
    // Text boxes and painted controls tell their models themselves.
    if (dynamic_cast<Memo*>(&c) || dynamic_cast<CustomControl*>(&c)) return;
    if (c.Focused() != focused) app_.Guarded([&] { c.UserFocusChanged(focused); });
    return;
  }
}

void FormView::ApplyForm(Aspect a) {
  switch (a) {
    case Aspect::kGeometry:
      if (form_.GetBorder() != Form::Border::kSizeable) setFixedSize(form_.Width(), form_.Height());
      setGeometry(form_.Left(), form_.Top(), form_.Width(), form_.Height());
      if (QWindow* w = windowHandle()) w->setPosition(form_.Left(), form_.Top());
      break;
    case Aspect::kText:
      setWindowTitle(ToQString(form_.Caption()));
      break;
    case Aspect::kState:
      if (modal_ && form_.GetModalResult() != Form::mrNone) done(form_.GetModalResult());
      break;
    default:
      break;
  }
}

void FormView::Build(Container& container, QWidget* parent) {
  for (Control* child : container.Children()) {
    QWidget* w = MakeWidget(*child, parent);
    if (!w) continue;
    widgets_[child] = w;
    Control* c = child;
    auto apply_common = [c, w](Aspect a) { ApplyCommon(*c, w, a); };
    for (Aspect a : {Aspect::kGeometry, Aspect::kLook, Aspect::kState}) apply_common(a);
    if (auto* panel = dynamic_cast<Panel*>(child)) Build(*panel, w);
  }
}

QWidget* FormView::MakeWidget(Control& control, QWidget* parent) {
  if (auto* panel = dynamic_cast<Panel*>(&control)) return MakePanel(*panel, parent);
  if (auto* label = dynamic_cast<Label*>(&control)) return MakeLabel(*label, parent);
  if (auto* button = dynamic_cast<Button*>(&control)) return MakeButton(*button, parent);
  if (auto* check = dynamic_cast<CheckBox*>(&control)) return MakeCheckBox(*check, parent);
  if (auto* combo = dynamic_cast<ComboBox*>(&control)) return MakeComboBox(*combo, parent);
  if (auto* edit = dynamic_cast<Edit*>(&control)) return MakeEdit(*edit, parent);
  if (auto* spin = dynamic_cast<SpinEdit*>(&control)) return MakeSpinEdit(*spin, parent);
  if (auto* memo = dynamic_cast<Memo*>(&control)) return MakeMemo(*memo, parent);
  if (auto* image = dynamic_cast<Image*>(&control)) return MakeImage(*image, parent);
  if (auto* custom = dynamic_cast<CustomControl*>(&control)) return MakeCustom(*custom, parent);
  return nullptr;
}

void FormView::Bind(Control& control, std::function<void(Aspect)> apply) {
  int id = control.AddObserver([this, &control, apply](Control&, Aspect a) {
    QWidget* widget = WidgetFor(control);
    if (!widget) return;
    {
      const QSignalBlocker blocker(widget);
      ApplyCommon(control, widget, a);
      apply(a);
    }
    if (a == Aspect::kGeometry || a == Aspect::kState) RefreshFocusPolicies();
  });
  unbind_.push_back([&control, id] { control.RemoveObserver(id); });
}

QWidget* FormView::MakePanel(Panel& model, QWidget* parent) {
  Panel* panel = &model;
  auto* box = new QGroupBox(ToQString(panel->Caption()), parent);
  Bind(model, [box, panel](Aspect a) {
    if (a == Aspect::kText) box->setTitle(ToQString(panel->Caption()));
  });
  return box;
}

QWidget* FormView::MakeLabel(Label& model, QWidget* parent) {
  Label* label = &model;
  auto* w = new ClickLabel(app_, *label, parent);
  w->setIndent(label->Indent());
  w->ShowCaption();
  if (label->HandCursor()) w->setCursor(Qt::PointingHandCursor);
  Bind(model, [w](Aspect a) {
    if (a == Aspect::kText) w->ShowCaption();
  });
  return w;
}

QWidget* FormView::MakeButton(Button& model, QWidget* parent) {
  Application& app = app_;
  Button* button = &model;
  auto* w = new FocusMarkButton(ToQString(button->Caption()), parent);
  w->setFlat(button->GetKind() == Button::Kind::kFlat);
  if (button->GetKind() == Button::Kind::kFlat) ApplyFlatLook(*button, w);
  if (!button->Glyph().empty()) w->setIcon(GlyphIcon(button->Glyph()));
  QObject::connect(w, &QPushButton::clicked, w,
                   [&app, button] { app.Guarded([&] { button->UserClick(); }); });
  Bind(model, [w, button](Aspect a) {
    if (a == Aspect::kText) w->setText(ToQString(button->Caption()));
    if (a == Aspect::kLook) {
      w->setIcon(GlyphIcon(button->Glyph()));
      if (button->GetKind() == Button::Kind::kFlat) ApplyFlatLook(*button, w);
    }
  });
  return w;
}

QWidget* FormView::MakeCheckBox(CheckBox& model, QWidget* parent) {
  Application& app = app_;
  CheckBox* check = &model;
  auto* w = new QCheckBox(ToQString(check->Caption()), parent);
  w->setChecked(check->Checked());
  QObject::connect(w, &QCheckBox::toggled, w,
                   [&app, check](bool on) { app.Guarded([&] { check->UserSetChecked(on); }); });
  Bind(model, [w, check](Aspect a) {
    if (a == Aspect::kText) {
      w->setText(ToQString(check->Caption()));
      w->setChecked(check->Checked());
    }
  });
  return w;
}

QWidget* FormView::MakeComboBox(ComboBox& model, QWidget* parent) {
  Application& app = app_;
  ComboBox* combo = &model;
  auto* w = new DropDownComboBox(app, *combo, parent);
  w->setEditable(combo->GetStyle() == ComboBox::Style::kDropDown);
  w->setInsertPolicy(QComboBox::NoInsert);
  auto load = [w, combo] {
    w->clear();
    for (const auto& item : combo->Items()) w->addItem(ToQString(item));
    w->setCurrentIndex(combo->ItemIndex());
    if (w->isEditable()) w->setEditText(ToQString(combo->Text()));
  };
  load();
  QObject::connect(w, QOverload<int>::of(&QComboBox::activated), w,
                   [&app, combo](int i) { app.Guarded([&] { combo->UserSelect(i); }); });
  if (w->isEditable()) {
    QObject::connect(w, &QComboBox::editTextChanged, w, [&app, combo](const QString& t) {
      app.Guarded([&] { combo->UserEditText(FromQString(t)); });
    });
  }
  Bind(model, [w, combo, load](Aspect a) {
    if (a == Aspect::kItems) load();
    if (a == Aspect::kText) {
      const QString text = ToQString(combo->Text());
      // An editable box shows the text; its list position follows only when that does
      // not rewrite what the user is typing.
      if (w->currentIndex() != combo->ItemIndex() && (!w->isEditable() || w->currentText() != text))
        w->setCurrentIndex(combo->ItemIndex());
      if (w->isEditable() && w->currentText() != text) w->setEditText(text);
    }
  });
  return w;
}

QWidget* FormView::MakeEdit(Edit& model, QWidget* parent) {
  Application& app = app_;
  Edit* edit = &model;
  auto* w = new QLineEdit(ToQString(edit->Text()), parent);
  auto apply_look = [w, edit] {
    if (edit->PasswordChar() != 0) {
      const QString sheet =
          QStringLiteral("QLineEdit { lineedit-password-character: %1; }")
              .arg(static_cast<int>(static_cast<unsigned char>(edit->PasswordChar())));
      if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
      if (w->echoMode() != QLineEdit::Password) w->setEchoMode(QLineEdit::Password);
    } else if (w->echoMode() != QLineEdit::Normal) {
      w->setEchoMode(QLineEdit::Normal);
    }
    if (w->isReadOnly() != edit->ReadOnly()) w->setReadOnly(edit->ReadOnly());
  };
  apply_look();
  // Every change of the shown text is the user's (undo and redo included): changes made
  // for the model arrive with the widget's signals blocked.
  QObject::connect(w, &QLineEdit::textChanged, w, [&app, edit](const QString& t) {
    app.Guarded([&] { edit->UserSetText(FromQString(t)); });
  });
  Bind(model, [w, edit, apply_look](Aspect a) {
    // The user's own typing comes back here: a widget already showing the value keeps
    // its cursor, selection and undo.
    if (a == Aspect::kText && w->text() != ToQString(edit->Text()))
      w->setText(ToQString(edit->Text()));
    if (a == Aspect::kLook || a == Aspect::kState) apply_look();
  });
  return w;
}

QWidget* FormView::MakeSpinEdit(SpinEdit& model, QWidget* parent) {
  Application& app = app_;
  SpinEdit* spin = &model;
  auto* w = new QSpinBox(parent);
  auto range = [w, spin] {
    const bool bounded = spin->MaxValue() > spin->MinValue();
    const int min = bounded ? spin->MinValue() : INT_MIN;
    const int max = bounded ? spin->MaxValue() : INT_MAX;
    if (w->minimum() != min || w->maximum() != max) w->setRange(min, max);
  };
  range();
  w->setValue(spin->Value());
  QObject::connect(w, QOverload<int>::of(&QSpinBox::valueChanged), w,
                   [&app, spin](int v) { app.Guarded([&] { spin->UserSetValue(v); }); });
  Bind(model, [w, spin, range](Aspect a) {
    if (a == Aspect::kText) {
      range();
      if (w->value() != spin->Value()) w->setValue(spin->Value());
    }
  });
  return w;
}

QWidget* FormView::MakeMemo(Memo& memo, QWidget* parent) {
  auto* w = new MemoView(app_, memo, parent);
  Bind(memo, [w](Aspect a) { w->Apply(a); });
  if (!memo.FocusKey().empty()) {
    // The text reached by a key of its own is the window's main text: its key and the
    // find key work from anywhere in the window (a text box with the focus finds in
    // itself). Hidden or disabled, it takes neither.
    auto reachable = [w] { return w->isVisible() && w->isEnabled(); };
    auto* focus = new QShortcut(QKeySequence(ToQString(memo.FocusKey())), this);
    QObject::connect(focus, &QShortcut::activated, w, [w, reachable] {
      if (reachable()) w->setFocus(Qt::ShortcutFocusReason);
    });
    auto* find = new QShortcut(QKeySequence::Find, this);
    QObject::connect(find, &QShortcut::activated, w, [w, reachable] {
      if (reachable()) w->OpenFind();
    });
  }
  return w;
}

QWidget* FormView::MakeImage(Image& image, QWidget* parent) {
  auto* w = new ImageWidget(app_, image, parent);
  Bind(image, [w](Aspect a) {
    if (a == Aspect::kLook) w->update();
  });
  return w;
}

QWidget* FormView::MakeCustom(CustomControl& custom, QWidget* parent) {
  auto* w = new CustomWidget(app_, custom, parent);
  w->ApplyScroll();
  Bind(custom, [w](Aspect a) {
    if (a == Aspect::kPaint || a == Aspect::kLook) w->update();
    if (a == Aspect::kState) w->ApplyScroll();
  });
  return w;
}

void FormView::closeEvent(QCloseEvent* e) {
  if (modal_) {
    QDialog::closeEvent(e);
    return;
  }
  bool accept = true;
  app_.Guarded([&] { accept = form_.UserCloseRequest(); });
  if (accept) {
    e->accept();
  } else {
    e->ignore();
  }
}

void FormView::reject() {
  // Escape in a modal dialog cancels it; in the main window it is no close request.
  if (modal_) {
    form_.SetModalResult(Form::mrCancel);
    QDialog::reject();
  }
}

void FormView::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!placed_ && !modal_) {
    placed_ = true;
    move(form_.Left(), form_.Top());
  }
  if (form_.OnShow && !modal_) app_.Guarded([&] { form_.OnShow(); });
}

void FormView::moveEvent(QMoveEvent* e) {
  QDialog::moveEvent(e);
  if (isVisible()) move_end_timer_.start();
}

int FormView::RunModal() {
  modal_ = true;
  form_.SetModalResult(Form::mrNone);
  if (form_.OnShow) app_.Guarded([&] { form_.OnShow(); });
  int r = exec();
  modal_ = false;
  return form_.GetModalResult() != Form::mrNone ? form_.GetModalResult() : r;
}

}  // namespace ui::qt
