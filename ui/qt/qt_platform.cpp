/*
 * Carries the platform and dialog services onto Qt widgets, adding raw XCB requests where a window
 * manager refuses Qt's own. QtPlatform works on the main window and application passed to its
 * setters, and each main-window call returns without effect while none is set. QtDialogs builds
 * every box as a child of the widget given to SetParent. Notices stay open without blocking, one
 * per key, held through guarded pointers that turn null once a box is closed and deleted.
 * RegisterBuiltinPictures adds painters under fixed picture names.
 */
#include "ui/qt/qt_platform.h"

#include <xcb/xcb.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QWindow>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ui/controls.h"
#include "ui/qt/codepage.h"
#include "ui/qt/form_view.h"

namespace ui::qt {

void QtPlatform::Beep() { QApplication::beep(); }

void QtPlatform::SetClipboardText(const std::string& bytes) {
  QGuiApplication::clipboard()->setText(ToQString(bytes));
}

std::string QtPlatform::ClipboardText() {
  return FromQString(QGuiApplication::clipboard()->text());
}

bool QtPlatform::OpenUrl(const std::string& url) {
  // Unlike the other texts here, the URL is read as UTF-8 by QString::fromStdString; the result is
  // Qt's report of whether a handler accepted it.
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

Rect QtPlatform::WorkArea() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen, the area is a fixed 1024 by 768 at the origin.
  if (!screen) return Rect{0, 0, 1024, 768};
  QRect r = screen->availableGeometry();
  // The last two values are edges, left + width and top + height: an available area of 1920 by
  // 1040 at (0, 40) gives {0, 40, 1920, 1080}.
  return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void QtPlatform::ShowMainWindow() {
  if (main_) main_->show();
}

void QtPlatform::HideMainWindow() {
  if (main_) main_->hide();
}

void QtPlatform::MinimizeMainWindow() {
  if (main_) main_->showMinimized();
}

namespace {

xcb_atom_t InternAtom(xcb_connection_t* c, const char* name) {
  // A blocking round trip to the X server; a failed request gives a null reply and so
  // XCB_ATOM_NONE, and free accepts the null.
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t atom = XCB_ATOM_NONE;
  if (reply) atom = reply->atom;
  std::free(reply);
  return atom;
}

// A request to the window manager about `window` (EWMH), as the user's own (source 2).
void SendToWindowManager(xcb_connection_t* c, xcb_window_t root, xcb_window_t window,
                         const char* type, std::uint32_t data0, std::uint32_t data1) {
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = window;
  e.type = InternAtom(c, type);
  e.data.data32[0] = data0;
  e.data.data32[1] = data1;
  // EWMH requests go to the root window with the substructure masks so the window manager receives
  // them; propagate is 0.
  xcb_send_event(c, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&e));
}

// Qt's restore and activation are an application's requests, which a window manager may
// refuse (openbox does for a window on another desktop, and does not deiconify a window
// that it minimized itself). Asked as the user's own request, the window comes out of a
// minimize onto the desktop in use and takes the focus there.
void BringToFrontOnX11(QWidget* window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // Off X11 (for example on Wayland), only Qt's own requests take effect.
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* c = x11->connection();
  const auto w = static_cast<xcb_window_t>(window->winId());
  // The root comes from the window's tree, so the request reaches the root of whichever screen
  // holds the window.
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
  if (!tree) return;
  const xcb_window_t root = tree->root;
  std::free(tree);
  xcb_get_property_reply_t* desktop = xcb_get_property_reply(
      c,
      xcb_get_property(c, 0, root, InternAtom(c, "_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1),
      nullptr);
  // The current desktop must be exactly one 32-bit CARDINAL; without it, the desktop move is
  // skipped and only mapping and activation are asked for.
  if (desktop && xcb_get_property_value_length(desktop) == 4) {
    const std::uint32_t current = *static_cast<std::uint32_t*>(xcb_get_property_value(desktop));
    // For _NET_WM_DESKTOP, the data words are the desktop number and the source indication.
    SendToWindowManager(c, root, w, "_NET_WM_DESKTOP", current, 2);
  }
  std::free(desktop);
  // Mapping brings back a window that an iconify left unmapped.
  xcb_map_window(c, w);
  // For _NET_ACTIVE_WINDOW, the words are the source indication and the timestamp.
  SendToWindowManager(c, root, w, "_NET_ACTIVE_WINDOW", 2, XCB_CURRENT_TIME);
  xcb_flush(c);
}

}  // namespace

void QtPlatform::RestoreMainWindow() {
  if (!main_) return;
  main_->showNormal();
  main_->raise();
  main_->activateWindow();
  BringToFrontOnX11(main_);
}

int QtPlatform::ShowModal(Form& form) {
  if (!app_) return Form::mrCancel;
  // The view lives on the stack for the length of the modal run, with the main window (possibly
  // null) as parent.
  FormView view(*app_, form, main_);
  return view.RunModal();
}

void QtPlatform::StartSystemMove() {
  if (main_ && main_->windowHandle()) main_->windowHandle()->startSystemMove();
}

namespace {
QMessageBox::Icon ToQIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::kInformation:
      return QMessageBox::Information;
    case MessageIcon::kWarning:
      return QMessageBox::Warning;
    case MessageIcon::kError:
      return QMessageBox::Critical;
    case MessageIcon::kQuestion:
      return QMessageBox::Question;
    default:
      return QMessageBox::NoIcon;
  }
}
// The OK button with the icon theme's OK picture, or none: the style's own stand-in, an
// arrow, reads as "undo".
void PlainOkButton(QMessageBox& box) {
  if (QAbstractButton* ok = box.button(QMessageBox::Ok)) {
    ok->setIcon(QIcon::fromTheme(QStringLiteral("dialog-ok")));
  }
}

}  // namespace

void QtDialogs::ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) {
  QMessageBox box(ToQIcon(icon), ToQString(caption), ToQString(text), QMessageBox::Ok, parent_);
  PlainOkButton(box);
  box.exec();
}

int QtDialogs::Ask(const std::string& text, const std::string& caption, MessageIcon icon,
                   const std::vector<std::string>& buttons) {
  QMessageBox box(ToQIcon(icon), ToQString(caption), ToQString(text), QMessageBox::NoButton,
                  parent_);
  std::vector<QPushButton*> pushes;
  for (const auto& b : buttons)
    pushes.push_back(box.addButton(ToQString(b), QMessageBox::ActionRole));
  box.exec();
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    // Returns the index in `buttons` of the clicked button; it is -1 when the box closed without
    // one, or when the list was empty.
    if (box.clickedButton() == pushes[i]) return static_cast<int>(i);
  }
  return -1;
}

std::string QtDialogs::AskSaveFileName(const std::string& caption, const std::string& suggested) {
  QFileDialog dialog(parent_, ToQString(caption));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Both names pass through QFile's file-name encoding, so the returned bytes are a path for the
  // file system, not a ToQString string.
  dialog.selectFile(QFile::decodeName(QByteArray::fromStdString(suggested)));
  // Cancel, or an accept with nothing selected, returns an empty string.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return QFile::encodeName(dialog.selectedFiles().front()).toStdString();
}

void QtDialogs::ShowNotice(const std::string& key, const std::string& text) {
  // operator[] makes a null entry for a new key. A closed box also reads null, because
  // WA_DeleteOnClose deletes it and QPointer clears itself, so the notice opens again.
  auto& box = notices_[key];
  if (!box) {
    // The caption is always the application's display name, and the box is modeless so the loop
    // keeps running while it shows.
    box = new QMessageBox(QMessageBox::Warning, QGuiApplication::applicationDisplayName(),
                          ToQString(text), QMessageBox::Ok, parent_);
    PlainOkButton(*box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
  } else if (box->text() != ToQString(text)) {
    box->setText(ToQString(text));
  }
}

void QtDialogs::ClearNotice(const std::string& key) {
  auto it = notices_.find(key);
  if (it == notices_.end()) return;
  // close deletes the box through WA_DeleteOnClose; the entry is dropped either way, and an
  // unknown key does nothing.
  if (it->second) it->second->close();
  notices_.erase(it);
}

void RegisterBuiltinPictures() {
  RegisterPicture("title", [](QPainter& p, const QRect& r) {
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, QColor(38, 70, 120));
    g.setColorAt(1, QColor(16, 34, 66));
    p.fillRect(r, g);
    p.setPen(QColor(120, 160, 210));
    p.drawLine(r.bottomLeft(), r.bottomRight());
  });
  // Builds one lamp painter per colour: unlit lamps use a third of the brightness, and the
  // highlight sits up and left of centre. In a 16-pixel square its centre is (5.4, 5.4) with a
  // radius of about 8.7.
  auto lamp = [](QColor on, bool lit) {
    return [on, lit](QPainter& p, const QRect& r) {
      p.setRenderHint(QPainter::Antialiasing);
      QRectF c = QRectF(r).adjusted(1.5, 1.5, -1.5, -1.5);
      QRadialGradient g(c.center() - QPointF(c.width() / 5, c.height() / 5), c.width() / 1.5);
      QColor base = lit ? on : on.darker(300);
      g.setColorAt(0, lit ? base.lighter(170) : base.lighter(130));
      g.setColorAt(1, base);
      p.setBrush(g);
      p.setPen(QPen(QColor(40, 40, 40), 1));
      p.drawEllipse(c);
    };
  };
  RegisterPicture("lamp_red_on", lamp(QColor(230, 30, 30), true));
  RegisterPicture("lamp_red_off", lamp(QColor(230, 30, 30), false));
  RegisterPicture("lamp_green_on", lamp(QColor(30, 200, 40), true));
  RegisterPicture("lamp_green_off", lamp(QColor(30, 200, 40), false));
  RegisterPicture("lamp_yellow_on", lamp(QColor(240, 210, 20), true));
  RegisterPicture("lamp_yellow_off", lamp(QColor(240, 210, 20), false));
  RegisterPicture("led-on", lamp(QColor(30, 200, 40), true));
  RegisterPicture("led-off", lamp(QColor(30, 200, 40), false));
  // The about window's picture: a call record on a navy tile.
  RegisterPicture("about", [](QPainter& p, const QRect& r) {
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF tile = QRectF(r).adjusted(1, 1, -1, -1);
    QLinearGradient g(tile.topLeft(), tile.bottomLeft());
    g.setColorAt(0, QColor(48, 88, 150));
    g.setColorAt(1, QColor(16, 34, 66));
    p.setBrush(g);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(tile, tile.width() / 6, tile.height() / 6);
    // The sheet is inset by 22% of the tile at the sides and 16% at top and bottom.
    const QRectF sheet = tile.adjusted(tile.width() * 0.22, tile.height() * 0.16,
                                       -tile.width() * 0.22, -tile.height() * 0.16);
    p.setBrush(QColor(250, 250, 245));
    p.drawRect(sheet);
    // The pen is a thirty-second of the tile's height, but never thinner than one pixel.
    p.setPen(QPen(QColor(40, 70, 120), std::max(1.0, tile.height() / 32)));
    for (int i = 1; i <= 5; ++i) {
      // Five lines lie at 1/6.5 to 5/6.5 of the sheet's height; odd ones end 12% from the right,
      // even ones 35%.
      const double y = sheet.top() + sheet.height() * i / 6.5;
      p.drawLine(QPointF(sheet.left() + sheet.width() * 0.12, y),
                 QPointF(sheet.right() - sheet.width() * (i % 2 ? 0.12 : 0.35), y));
    }
  });
  RegisterPicture("glyph:about", [](QPainter& p, const QRect& r) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(40, 90, 180));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(r).adjusted(2, 2, -2, -2));
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setBold(true);
    p.setFont(f);
    p.drawText(r, Qt::AlignCenter, QStringLiteral("i"));
  });
  RegisterPicture("glyph:eye", [](QPainter& p, const QRect& r) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(50, 50, 50), 1.5));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(r).adjusted(2, 5, -2, -5));
    p.setBrush(QColor(50, 50, 50));
    p.drawEllipse(QRectF(r.center(), QSizeF(0, 0)).adjusted(-3, -3, 3, 3));
  });
  RegisterPicture("glyph:config", [](QPainter& p, const QRect& r) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 110, 60), 2));
    // Two strokes form a tick: from the left middle down to near the bottom centre, then up to the
    // top right.
    p.drawLine(r.left() + 4, r.center().y(), r.center().x() - 1, r.bottom() - 4);
    p.drawLine(r.center().x() - 1, r.bottom() - 4, r.right() - 3, r.top() + 4);
  });
}

}  // namespace ui::qt
