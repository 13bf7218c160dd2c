// FormView: the Qt window of a ui::Form. It builds one widget per control model at the
// model's geometry (children of a panel inside the panel's group box), follows every change
// notification of the models, and hands the user's actions back to the models through the
// application's exception wall. Changes made by code never echo back into the models
// (widget signals are blocked while a model's state is applied).
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ui/application.h"
#include "ui/controls.h"

namespace ui::qt {

// Paints a named built-in picture (title strip, lamps, glyphs) into a rectangle.
using PicturePainter = std::function<void(class QPainter&, const class QRect&)>;
void RegisterPicture(const std::string& name, PicturePainter painter);
const PicturePainter* FindPicture(const std::string& name);

class FormView : public QDialog {
 public:
  FormView(Application& app, Form& form, QWidget* parent = nullptr);
  ~FormView() override;

  Form& model() { return form_; }
  // The widget built for `control`, or nullptr.
  QWidget* WidgetFor(const Control& control) const;
  // Runs the form modally (dialogs); returns its modal result.
  int RunModal();

 protected:
  void closeEvent(class QCloseEvent* e) override;
  void showEvent(class QShowEvent* e) override;
  void moveEvent(class QMoveEvent* e) override;
  void reject() override;

 private:
  void Build(Container& container, QWidget* parent);
  // The widget for a control model (nullptr for a kind without one), one maker per kind,
  // each following its model's changes through Bind.
  QWidget* MakeWidget(Control& control, QWidget* parent);
  QWidget* MakePanel(Panel& panel, QWidget* parent);
  QWidget* MakeLabel(Label& label, QWidget* parent);
  QWidget* MakeButton(Button& button, QWidget* parent);
  QWidget* MakeCheckBox(CheckBox& check, QWidget* parent);
  QWidget* MakeComboBox(ComboBox& combo, QWidget* parent);
  QWidget* MakeEdit(Edit& edit, QWidget* parent);
  QWidget* MakeSpinEdit(SpinEdit& spin, QWidget* parent);
  QWidget* MakeMemo(Memo& memo, QWidget* parent);
  QWidget* MakeImage(Image& image, QWidget* parent);
  QWidget* MakeCustom(CustomControl& custom, QWidget* parent);
  // Applies each change of `control` to its widget (signals blocked) through `apply`,
  // after the changes every control shares; undone when the view goes.
  void Bind(Control& control, std::function<void(Aspect)> apply);
  void ApplyForm(Aspect aspect);
  // Sets each widget's focus policy from its model and from what covers it.
  void RefreshFocusPolicies();
  // Keeps the models' Focused() in step with the keyboard focus.
  void TellFocus(QWidget* widget, bool focused);

  Application& app_;
  Form& form_;
  int form_observer_ = 0;
  std::map<const Control*, QWidget*> widgets_;
  std::vector<std::function<void()>> unbind_;
  QMetaObject::Connection focus_connection_;
  QTimer move_end_timer_;
  bool modal_ = false;
  bool placed_ = false;
};

}  // namespace ui::qt
