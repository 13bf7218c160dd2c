// Desktop services on Qt: beep, clipboard, web pages, the work area, the main window's
// show/hide/minimize/restore and system move, modal forms, and message boxes.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <map>
#include <memory>

#include "ui/application.h"
#include "ui/dialogs.h"

namespace ui::qt {

class FormView;

class QtPlatform : public Platform {
 public:
  void SetMainWindow(FormView* view) { main_ = view; }
  void SetApplication(Application* app) { app_ = app; }

  void Beep() override;
  void SetClipboardText(const std::string& bytes) override;
  std::string ClipboardText() override;
  bool OpenUrl(const std::string& url) override;
  Rect WorkArea() override;
  void ShowMainWindow() override;
  void HideMainWindow() override;
  void MinimizeMainWindow() override;
  void RestoreMainWindow() override;
  int ShowModal(Form& form) override;
  void StartSystemMove() override;

 private:
  FormView* main_ = nullptr;
  Application* app_ = nullptr;
};

class QtDialogs : public Dialogs {
 public:
  void SetParent(QWidget* parent) { parent_ = parent; }
  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override;
  void ShowNotice(const std::string& key, const std::string& text) override;
  void ClearNotice(const std::string& key) override;
  int Ask(const std::string& text, const std::string& caption, MessageIcon icon,
          const std::vector<std::string>& buttons) override;
  // Qt's own file dialog (not the desktop's), so that it behaves the same everywhere.
  std::string AskSaveFileName(const std::string& caption, const std::string& suggested) override;

 private:
  QPointer<QWidget> parent_;
  std::map<std::string, QPointer<QMessageBox>> notices_;
};

// Registers the built-in pictures (title strip, lamps, button glyphs).
void RegisterBuiltinPictures();

}  // namespace ui::qt
