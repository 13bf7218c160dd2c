/*
 * Paints the application's icon in code and connects the tray interface to a QSystemTrayIcon.
 * PaintedIcon renders PaintAppIcon into transparent pixmaps for both the window icon and the
 * registered picture. QtTrayBackend turns Qt's signals into TrayMessage values passed to
 * OnMessage. It polls tray availability on a timer, and it filters the main window's events to
 * call OnMainWindowMinimized.
 */
#include "ui/qt/qt_tray.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>
#include <initializer_list>
#include <vector>

#include "ui/qt/codepage.h"
#include "ui/qt/form_view.h"

namespace ui::qt {

void PaintAppIcon(QPainter& p, const QRect& r) {
  // Painter state is saved and restored so the caller gets its pen, brush and hints back.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF tile = QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal s = tile.width();
  QLinearGradient g(tile.topLeft(), tile.bottomLeft());
  g.setColorAt(0, QColor(52, 98, 168));
  g.setColorAt(1, QColor(18, 40, 82));
  p.setBrush(g);
  // All measures scale with the tile width s: the outline is s/32 but at least one pixel, so about
  // 2 pixels at 64.
  p.setPen(QPen(QColor(10, 24, 52), qMax<qreal>(1.0, s / 32)));
  p.drawRoundedRect(tile, s * 0.18, s * 0.18);

  // Three record lines of different lengths, as on a printout.
  p.setPen(QPen(QColor(235, 242, 250), qMax<qreal>(1.0, s / 11), Qt::SolidLine, Qt::RoundCap));
  const qreal left = tile.left() + s * 0.2;
  const qreal lengths[] = {0.6, 0.45, 0.3};
  for (int i = 0; i < 3; ++i) {
    qreal y = tile.top() + s * (0.3 + 0.2 * i);
    p.drawLine(QPointF(left, y), QPointF(left + s * lengths[i], y));
  }
  // The lamp of a live connection.
  const QRectF lamp(tile.right() - s * 0.34, tile.bottom() - s * 0.34, s * 0.24, s * 0.24);
  // The lamp is a square of 24% of the tile, its far corner 10% in from the tile's bottom right.
  p.setPen(QPen(QColor(10, 60, 20), qMax<qreal>(1.0, s / 40)));
  p.setBrush(QColor(60, 215, 80));
  p.drawEllipse(lamp);
  p.restore();
}

namespace {

QIcon PaintedIcon(const PicturePainter& painter, std::initializer_list<int> sizes) {
  QIcon icon;
  // Each size is painted on its own rather than scaled, and end() finishes painting before the
  // pixmap is added.
  for (int size : sizes) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    painter(p, QRect(0, 0, size, size));
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace

QIcon AppIcon() { return PaintedIcon(PaintAppIcon, {16, 22, 24, 32, 45, 48, 64, 128}); }

void InstallAppIcon() {
  QApplication::setWindowIcon(AppIcon());
  RegisterPicture(desktop::kAppIconPicture, PaintAppIcon);
}

namespace {

QIcon IconFor(const std::string& name) {
  // An empty name, or one with no registered painter, falls back to the application's icon.
  const PicturePainter* painter = name.empty() ? nullptr : FindPicture(name);
  return painter ? PaintedIcon(*painter, {16, 22, 32, 48}) : AppIcon();
}

QSystemTrayIcon::MessageIcon ToMessageIcon(desktop::InfoType t) {
  switch (t) {
    case desktop::InfoType::tiiInfo:
      return QSystemTrayIcon::Information;
    case desktop::InfoType::tiiWarning:
      return QSystemTrayIcon::Warning;
    case desktop::InfoType::tiiError:
      return QSystemTrayIcon::Critical;
    case desktop::InfoType::tiiNone:
      break;
  }
  return QSystemTrayIcon::NoIcon;
}

}  // namespace

QtTrayBackend::QtTrayBackend(QWidget* main_window, int poll_ms) {
  using desktop::TrayMessage;
  // The starting availability is kept so the poll reports only later changes.
  available_ = QSystemTrayIcon::isSystemTrayAvailable();
  QObject::connect(&icon_, &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     switch (reason) {
                       case QSystemTrayIcon::Trigger:
                         Send(TrayMessage::kLeftDown);
                         Send(TrayMessage::kLeftUp);
                         break;
                       case QSystemTrayIcon::DoubleClick:
                         Send(TrayMessage::kLeftDoubleClick);
                         break;
                       case QSystemTrayIcon::MiddleClick:
                         Send(TrayMessage::kMiddleDown);
                         Send(TrayMessage::kMiddleUp);
                         break;
                       case QSystemTrayIcon::Context:
                         Send(TrayMessage::kRightDown);
                         Send(TrayMessage::kRightUp);
                         break;
                       case QSystemTrayIcon::Unknown:
                         break;
                     }
                   });
  QObject::connect(&icon_, &QSystemTrayIcon::messageClicked, this, [this] {
    balloon_timeout_.stop();
    Send(TrayMessage::kBalloonClick);
  });
  // Qt signals no expiry of a balloon, so this one-shot timer sends kBalloonTimeout after the
  // requested display time.
  balloon_timeout_.setSingleShot(true);
  QObject::connect(&balloon_timeout_, &QTimer::timeout, this,
                   [this] { Send(TrayMessage::kBalloonTimeout); });
  QObject::connect(&poll_, &QTimer::timeout, this, [this] { PollTray(); });
  // A poll_ms of zero or less leaves the timer stopped, and tray changes are then never reported.
  if (poll_ms > 0) poll_.start(poll_ms);
  SetMainWindow(main_window);
}

void QtTrayBackend::SetMainWindow(QWidget* main_window) {
  // The filter moves from the old window to the new; main_ is a QPointer, so a deleted window is
  // not touched.
  if (main_) main_->removeEventFilter(this);
  main_ = main_window;
  if (main_) main_->installEventFilter(this);
}

QtTrayBackend::~QtTrayBackend() {
  if (main_) main_->removeEventFilter(this);
  icon_.hide();
}

bool QtTrayBackend::Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtTrayBackend::Apply(const desktop::NotifyData& data) {
  // Pixmaps are painted only when the picture name changes.
  if (data.icon != icon_name_) {
    icon_.setIcon(IconFor(data.icon));
    icon_name_ = data.icon;
  }
  icon_.setToolTip(data.flags & desktop::kNifTip ? ToQString(data.tip) : QString());
}

void QtTrayBackend::Add(const desktop::NotifyData& data) {
  Apply(data);
  icon_.show();
}

void QtTrayBackend::Modify(const desktop::NotifyData& data) {
  // A record with kNifInfo only shows the balloon; icon and tip stay as they are.
  if (!(data.flags & desktop::kNifInfo)) {
    Apply(data);
    return;
  }
  // A hidden icon or a platform without balloons drops the message silently, and no kBalloonShow
  // is sent.
  if (!icon_.isVisible() || !QSystemTrayIcon::supportsMessages()) return;
  icon_.showMessage(ToQString(data.info_title), ToQString(data.info_text),
                    ToMessageIcon(data.info_type), data.info_timeout);
  Send(desktop::TrayMessage::kBalloonShow);
  // Without a positive timeout, no kBalloonTimeout is ever sent for this balloon.
  if (data.info_timeout > 0) balloon_timeout_.start(data.info_timeout);
}

void QtTrayBackend::Delete(const desktop::NotifyData&) {
  balloon_timeout_.stop();
  icon_.hide();
}

ui::MouseEvent QtTrayBackend::CursorState() {
  ui::MouseEvent e;
  // Read at call time rather than from an event: the global cursor position and the modifiers and
  // buttons as the system reports them now.
  QPoint at = QCursor::pos();
  e.x = at.x();
  e.y = at.y();
  Qt::KeyboardModifiers mods = QGuiApplication::queryKeyboardModifiers();
  Qt::MouseButtons buttons = QGuiApplication::mouseButtons();
  if (mods & Qt::ShiftModifier) e.shift |= ui::kShiftKey;
  if (mods & Qt::AltModifier) e.shift |= ui::kAltKey;
  if (mods & Qt::ControlModifier) e.shift |= ui::kCtrlKey;
  if (buttons & Qt::LeftButton) e.shift |= ui::kLeftButton;
  if (buttons & Qt::RightButton) e.shift |= ui::kRightButton;
  if (buttons & Qt::MiddleButton) e.shift |= ui::kMiddleButton;
  return e;
}

void QtTrayBackend::Popup(desktop::PopupMenu& menu, int x, int y) {
  QMenu qmenu;
  std::vector<QAction*> actions;
  for (const desktop::PopupMenu::Item& item : menu.items) {
    QAction* a = qmenu.addAction(ToQString(item.caption));
    a->setEnabled(item.enabled);
    if (item.is_default) qmenu.setDefaultAction(a);
    actions.push_back(a);
  }
  // exec blocks until the menu closes and returns null when nothing was chosen, which matches no
  // action.
  QAction* chosen = qmenu.exec(QPoint(x, y));
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // The item list may have been changed meanwhile: look it up again by position.
    if (actions[i] != chosen) continue;
    // An index past the current list, or an item without OnClick, does nothing.
    if (i < menu.items.size() && menu.items[i].OnClick) menu.items[i].OnClick();
    break;
  }
}

void QtTrayBackend::Send(desktop::TrayMessage m) {
  if (OnMessage) OnMessage(m);
}

void QtTrayBackend::PollTray() {
  bool now = QSystemTrayIcon::isSystemTrayAvailable();
  // Only a change is reported: one OnTrayLost when the tray goes, one OnTrayRestarted when it
  // returns.
  if (now == available_) return;
  available_ = now;
  if (now) {
    if (OnTrayRestarted) OnTrayRestarted();
  } else {
    if (OnTrayLost) OnTrayLost();
  }
}

bool QtTrayBackend::eventFilter(QObject* watched, QEvent* event) {
  if (watched == main_ && event->type() == QEvent::WindowStateChange && main_->isMinimized()) {
    // Runs on a later loop pass with this as context, so it is dropped if the backend is gone; it
    // checks the window is still minimized.
    QTimer::singleShot(0, this, [this] {
      if (main_ && main_->isMinimized() && OnMainWindowMinimized) OnMainWindowMinimized();
    });
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace ui::qt
