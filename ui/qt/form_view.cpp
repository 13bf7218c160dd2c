#include "ui/qt/form_view.h"

#include <QAbstractListModel>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QWindow>
#include <climits>

#include "ui/qt/codepage.h"
#include "ui/qt/key_translate.h"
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
      : QLabel(parent), app_(app), label_(label) {}

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && label_.OnClick) app_.Guarded([&] { label_.UserClick(); });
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
    setAttribute(Qt::WA_OpaquePaintEvent);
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
  }
  void keyPressEvent(QKeyEvent* e) override {
    KeyEvent k = TranslateKey(*e);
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

// The lines of a Memo, shown without copying them: a view of any length stays quick.
class MemoModel : public QAbstractListModel {
 public:
  MemoModel(Application& app, Memo& memo) : app_(app), memo_(memo) {}
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0
                            : static_cast<int>(std::min<std::size_t>(memo_.LineCount(), INT_MAX));
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    auto row = static_cast<std::size_t>(index.row());
    if (row >= memo_.LineCount()) return {};
    return ToQString(memo_.Line(row));
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags f = QAbstractListModel::flags(index);
    if (!memo_.ReadOnly()) f |= Qt::ItemIsEditable;
    return f;
  }
  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::EditRole || memo_.ReadOnly()) return false;
    app_.Guarded([&] {
      memo_.UserSetLine(static_cast<std::size_t>(index.row()), FromQString(value.toString()));
    });
    emit dataChanged(index, index);
    return true;
  }
  void Reset() {
    beginResetModel();
    endResetModel();
  }
  void Appended() {
    int row = static_cast<int>(memo_.LineCount()) - 1;
    beginInsertRows({}, row, row);
    endInsertRows();
  }

 private:
  Application& app_;
  Memo& memo_;
};

class MemoView : public QListView {
 public:
  MemoView(Application& app, Memo& memo, QWidget* parent)
      : QListView(parent), app_(app), memo_(memo), model_(app, memo) {
    setModel(&model_);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setSpacing(0);
  }
  MemoModel& memo_model() { return model_; }
  void Appended() {
    bool at_end = verticalScrollBar()->value() >= verticalScrollBar()->maximum() - 1;
    model_.Appended();
    if (at_end) scrollToBottom();
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Delete && !memo_.ReadOnly() && state() != EditingState) {
      auto rows = selectionModel()->selectedRows();
      if (!rows.isEmpty()) {
        int first = INT_MAX, last = -1;
        for (const auto& r : rows) {
          first = std::min(first, r.row());
          last = std::max(last, r.row());
        }
        app_.Guarded([&] {
          memo_.UserRemoveLines(static_cast<std::size_t>(first),
                                static_cast<std::size_t>(last - first + 1));
        });
        return;
      }
    }
    QListView::keyPressEvent(e);
  }

 private:
  Application& app_;
  Memo& memo_;
  MemoModel model_;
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

void ApplyCommon(Control& c, QWidget* w, Aspect aspect) {
  switch (aspect) {
    case Aspect::kGeometry:
      w->setGeometry(c.Left(), c.Top(), c.Width(), c.Height());
      break;
    case Aspect::kState:
      w->setEnabled(c.Enabled());
      w->setVisible(c.Visible());
      w->setToolTip(ToQString(c.Hint()));
      w->setFocusPolicy(c.TabStop() ? Qt::StrongFocus : Qt::ClickFocus);
      break;
    case Aspect::kLook: {
      w->setFont(ToQFont(c.GetFont()));
      QPalette pal = w->palette();
      pal.setColor(QPalette::WindowText, ToQColor(c.GetFont().color));
      pal.setColor(QPalette::Text, ToQColor(c.GetFont().color));
      pal.setColor(QPalette::ButtonText, ToQColor(c.GetFont().color));
      if (c.HasColor()) {
        pal.setColor(QPalette::Base, ToQColor(c.GetColor()));
        pal.setColor(QPalette::Window, ToQColor(c.GetColor()));
        pal.setColor(QPalette::Button, ToQColor(c.GetColor()));
      }
      w->setPalette(pal);
      break;
    }
    case Aspect::kFocus:
      w->setFocus(Qt::OtherFocusReason);
      break;
    default:
      break;
  }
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
  form_observer_ = form.AddObserver([this](Control&, Aspect a) { ApplyForm(a); });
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
  form_.RemoveObserver(form_observer_);
  for (auto& unbind : unbind_) unbind();
}

QWidget* FormView::WidgetFor(const Control& control) const {
  auto it = widgets_.find(&control);
  return it == widgets_.end() ? nullptr : it->second;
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
  Application& app = app_;
  auto bind = [this, &control](std::function<void(Aspect)> apply) {
    int id = control.AddObserver([this, &control, apply](Control&, Aspect a) {
      QWidget* widget = WidgetFor(control);
      if (!widget) return;
      const QSignalBlocker blocker(widget);
      ApplyCommon(control, widget, a);
      apply(a);
    });
    unbind_.push_back([&control, id] { control.RemoveObserver(id); });
  };

  if (auto* panel = dynamic_cast<Panel*>(&control)) {
    auto* box = new QGroupBox(ToQString(panel->Caption()), parent);
    bind([box, panel](Aspect a) {
      if (a == Aspect::kText) box->setTitle(ToQString(panel->Caption()));
    });
    return box;
  }
  if (auto* label = dynamic_cast<Label*>(&control)) {
    auto* w = new ClickLabel(app, *label, parent);
    w->setText(ToQString(label->Caption()));
    if (label->HandCursor()) w->setCursor(Qt::PointingHandCursor);
    bind([w, label](Aspect a) {
      if (a == Aspect::kText) w->setText(ToQString(label->Caption()));
    });
    return w;
  }
  if (auto* button = dynamic_cast<Button*>(&control)) {
    auto* w = new QPushButton(ToQString(button->Caption()), parent);
    w->setFlat(button->GetKind() == Button::Kind::kFlat);
    if (!button->Glyph().empty()) w->setIcon(GlyphIcon(button->Glyph()));
    QObject::connect(w, &QPushButton::clicked, w,
                     [&app, button] { app.Guarded([&] { button->UserClick(); }); });
    bind([w, button](Aspect a) {
      if (a == Aspect::kText) w->setText(ToQString(button->Caption()));
      if (a == Aspect::kLook) w->setIcon(GlyphIcon(button->Glyph()));
    });
    return w;
  }
  if (auto* check = dynamic_cast<CheckBox*>(&control)) {
    auto* w = new QCheckBox(ToQString(check->Caption()), parent);
    w->setChecked(check->Checked());
    QObject::connect(w, &QCheckBox::toggled, w,
                     [&app, check](bool on) { app.Guarded([&] { check->UserSetChecked(on); }); });
    bind([w, check](Aspect a) {
      if (a == Aspect::kText) {
        w->setText(ToQString(check->Caption()));
        w->setChecked(check->Checked());
      }
    });
    return w;
  }
  if (auto* combo = dynamic_cast<ComboBox*>(&control)) {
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
    bind([w, combo, load](Aspect a) {
      if (a == Aspect::kItems) load();
      if (a == Aspect::kText) {
        w->setCurrentIndex(combo->ItemIndex());
        if (w->isEditable()) w->setEditText(ToQString(combo->Text()));
      }
    });
    return w;
  }
  if (auto* edit = dynamic_cast<Edit*>(&control)) {
    auto* w = new QLineEdit(ToQString(edit->Text()), parent);
    auto apply_look = [w, edit] {
      if (edit->PasswordChar() != 0) {
        w->setStyleSheet(
            QStringLiteral("QLineEdit { lineedit-password-character: %1; }")
                .arg(static_cast<int>(static_cast<unsigned char>(edit->PasswordChar()))));
        w->setEchoMode(QLineEdit::Password);
      } else {
        w->setEchoMode(QLineEdit::Normal);
      }
      w->setReadOnly(edit->ReadOnly());
    };
    apply_look();
    QObject::connect(w, &QLineEdit::textEdited, w, [&app, edit](const QString& t) {
      app.Guarded([&] { edit->UserSetText(FromQString(t)); });
    });
    bind([w, edit, apply_look](Aspect a) {
      if (a == Aspect::kText) w->setText(ToQString(edit->Text()));
      if (a == Aspect::kLook || a == Aspect::kState) apply_look();
    });
    return w;
  }
  if (auto* spin = dynamic_cast<SpinEdit*>(&control)) {
    auto* w = new QSpinBox(parent);
    auto range = [w, spin] {
      if (spin->MaxValue() > spin->MinValue()) {
        w->setRange(spin->MinValue(), spin->MaxValue());
      } else {
        w->setRange(INT_MIN, INT_MAX);
      }
    };
    range();
    w->setValue(spin->Value());
    QObject::connect(w, QOverload<int>::of(&QSpinBox::valueChanged), w,
                     [&app, spin](int v) { app.Guarded([&] { spin->UserSetValue(v); }); });
    bind([w, spin, range](Aspect a) {
      if (a == Aspect::kText) {
        range();
        w->setValue(spin->Value());
      }
    });
    return w;
  }
  if (auto* memo = dynamic_cast<Memo*>(&control)) {
    auto* w = new MemoView(app, *memo, parent);
    bind([w, memo](Aspect a) {
      if (a == Aspect::kAppend) w->Appended();
      if (a == Aspect::kText) w->memo_model().Reset();
      if (a == Aspect::kState) {
        w->setEditTriggers(memo->ReadOnly() ? QAbstractItemView::NoEditTriggers
                                            : QAbstractItemView::DoubleClicked |
                                                  QAbstractItemView::EditKeyPressed);
      }
      if (a == Aspect::kFocus) w->scrollToBottom();
    });
    return w;
  }
  if (auto* image = dynamic_cast<Image*>(&control)) {
    auto* w = new ImageWidget(app, *image, parent);
    bind([w](Aspect a) {
      if (a == Aspect::kLook) w->update();
    });
    return w;
  }
  if (auto* custom = dynamic_cast<CustomControl*>(&control)) {
    auto* w = new CustomWidget(app, *custom, parent);
    w->ApplyScroll();
    bind([w](Aspect a) {
      if (a == Aspect::kPaint || a == Aspect::kLook) w->update();
      if (a == Aspect::kState) w->ApplyScroll();
    });
    return w;
  }
  return nullptr;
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
