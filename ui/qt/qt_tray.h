// The notification-area icon on Qt, and the application's own icon.
//
// QtTrayBackend carries the tray icon component's record to a QSystemTrayIcon: Add shows
// the icon, Modify sets tip and picture or shows a balloon, Delete hides it. Qt reports
// activations only, so a click becomes a left press and release, the context request a
// right press and release, a middle click a middle press and release; no moves are
// reported. Qt tells nothing about the tray itself: the backend looks every couple of
// seconds whether the desktop has one, and reports a tray that came (back) or went away.
// With the main window given, a minimize by the window manager is reported as well (after
// the event, so the window is never hidden from inside its own state change).
//
// The application's icon is painted at run time (no image files): a rounded blue tile with
// the lines of a call record and a green "online" lamp.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include "desktop/tray_backend.h"

class QPainter;
class QRect;
class QWidget;

namespace ui::qt {

void PaintAppIcon(QPainter& p, const QRect& r);
// The application's icon at the sizes desktops ask for.
QIcon AppIcon();
// Makes AppIcon() the window icon of every window and registers it as the picture
// desktop::kAppIconPicture (for picture controls).
void InstallAppIcon();

class QtTrayBackend : public QObject, public desktop::TrayBackend {
 public:
  explicit QtTrayBackend(QWidget* main_window = nullptr, int poll_ms = 2000);
  ~QtTrayBackend() override;
  // The window whose minimize by the window manager is reported (may come after the
  // backend, which has to outlive the tray icon that uses it).
  void SetMainWindow(QWidget* main_window);

  bool Available() override;
  void Add(const desktop::NotifyData& data) override;
  void Modify(const desktop::NotifyData& data) override;
  void Delete(const desktop::NotifyData& data) override;
  ui::MouseEvent CursorState() override;
  void Popup(desktop::PopupMenu& menu, int x, int y) override;

  // For tests: what the Qt icon carries now.
  const QSystemTrayIcon& Icon() const { return icon_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Apply(const desktop::NotifyData& data);
  void Send(desktop::TrayMessage m);
  void PollTray();

  QSystemTrayIcon icon_;
  QTimer poll_;
  QTimer balloon_timeout_;
  QPointer<QWidget> main_;
  bool available_ = false;
  std::string icon_name_ = "\x01";  // never a picture name: the first Apply sets the icon
};

}  // namespace ui::qt
