/*
 * Keeps one notification record for the tray icon and hands it to the TrayBackend on every change:
 * ShowIcon adds it, HideIcon deletes it, Update modifies it, and a new icon id while shown deletes
 * under the old id and adds under the new one. The constructor installs backend callbacks that run
 * HandleMessage and the tray-state handlers through app_.Guarded, and the destructor clears them
 * before deleting the icon. app_hidden_ records whether this object hid the main window; HideIcon,
 * TrayLost and DoubleClick read it to bring the window back.
 */
#include "desktop/tray_icon.h"

#include <utility>

namespace desktop {

// Cuts first and filters after, so the result never exceeds kTipLimit bytes. Example: "a\r\nb\tc"
// gives "a\nbc". A CR at the last kept byte whose LF lies past the cut still becomes one '\n'.
std::string TipText(const std::string& hint) {
  std::string cut = hint.substr(0, kTipLimit);
  std::string out;
  out.reserve(cut.size());
  for (std::size_t i = 0; i < cut.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(cut[i]);
    if (c == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair, so the pair yields one line break, not two.
      if (i + 1 < cut.size() && cut[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += '\n';
    } else if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The four lambdas capture this, so they are valid only while this object lives; that is why the
// destructor clears them first.
TrayIcon::TrayIcon(ui::Application& app, TrayBackend& backend, std::string name)
    : app_(app), backend_(backend), name_(std::move(name)) {
  // Entries from the desktop go through the application's exception wall, like any event.
  backend_.OnMessage = [this](TrayMessage m) { app_.Guarded([&] { HandleMessage(m); }); };
  backend_.OnTrayRestarted = [this] { app_.Guarded([&] { TrayRestarted(); }); };
  backend_.OnTrayLost = [this] { app_.Guarded([&] { TrayLost(); }); };
  backend_.OnMainWindowMinimized = [this] { app_.Guarded([&] { MainWindowMinimized(); }); };
}

// Clearing the callbacks first keeps any backend message from reaching a half-destroyed object.
TrayIcon::~TrayIcon() {
  backend_.OnMessage = nullptr;
  backend_.OnTrayRestarted = nullptr;
  backend_.OnTrayLost = nullptr;
  backend_.OnMainWindowMinimized = nullptr;
  // Only the icon goes: the program is ending, there is no window left to show.
  if (visible_) {
    // The icon flag is cleared before the record is built, as HideIcon does; a failure is
    // swallowed because an exception leaving a destructor would end the program.
    try {
      flags_ &= ~kNifIcon;
      backend_.Delete(FillNotifyData());
    } catch (...) {
    }
  }
}

// Only a change acts: a second SetVisible(false) skips HideIcon and the ShowApplication it may
// call.
void TrayIcon::SetVisible(bool v) {
  if (v == visible_) return;
  if (v) {
    ShowIcon();
  } else {
    HideIcon();
  }
}

void TrayIcon::SetHint(const std::string& v) {
  hint_ = v;
  Update();
}

void TrayIcon::SetShowHint(bool v) {
  show_hint_ = v;
  Update();
}

void TrayIcon::SetIcon(const std::string& v) {
  icon_ = v;
  Update();
}

// While hidden, only the id is stored; the next ShowIcon adds the icon under it.
void TrayIcon::SetIconID(int v) {
  if (v == icon_id_) return;
  if (!visible_) {
    icon_id_ = v;
    return;
  }
  // The shell knows an icon by its id: the old one goes, the new one comes.
  backend_.Delete(FillNotifyData());
  icon_id_ = v;
  backend_.Add(FillNotifyData());
}

// The tip is filled only when show_hint_ is set; otherwise it keeps NotifyData's default.
NotifyData TrayIcon::FillNotifyData() const {
  NotifyData d;
  d.icon_id = icon_id_;
  d.flags = flags_;
  d.icon = icon_;
  if (show_hint_) d.tip = TipText(hint_);
  return d;
}

// kNifIcon is set before the Add so the record carries the picture. If Add throws, visible_ stays
// false, OnShow is not raised, and the error becomes a TrayIconError naming the component.
void TrayIcon::ShowIcon() {
  flags_ |= kNifIcon;
  try {
    backend_.Add(FillNotifyData());
  } catch (...) {
    throw TrayIconError(name_ + ".InsertToTray failed");
  }
  visible_ = true;
  if (OnShow) OnShow();
}

// If Delete throws, visible_ stays true and OnHide is not raised.
void TrayIcon::HideIcon() {
  flags_ &= ~kNifIcon;
  try {
    backend_.Delete(FillNotifyData());
  } catch (...) {
    throw TrayIconError(name_ + ".DeleteFromTray failed");
  }
  visible_ = false;
  if (OnHide) OnHide();
  // Without its icon a hidden window could not come back.
  if (minimize_to_tray_ || app_hidden_) ShowApplication();
}

void TrayIcon::Update() { backend_.Modify(FillNotifyData()); }

// All flags are replaced by kNifInfo, so this Modify carries only the balloon. A 300-byte text
// sends its first 255 bytes.
void TrayIcon::ShowBalloon() {
  NotifyData d = FillNotifyData();
  d.flags = kNifInfo;
  d.info_type = info_type_;
  d.info_timeout = info_timeout_;
  d.info_text = info_text_.substr(0, kInfoTextLimit);
  d.info_title = info_title_.substr(0, kInfoTitleLimit);
  backend_.Modify(d);
}

void TrayIcon::ShowApplication() {
  app_.GetPlatform().RestoreMainWindow();
  app_hidden_ = false;
}

void TrayIcon::HideApplication() {
  app_.GetPlatform().HideMainWindow();
  app_hidden_ = true;
}

// HideIcon may already show the window; the ShowApplication that follows restores and fronts it in
// either case.
void TrayIcon::RestoreApplication() {
  SetVisible(false);
  ShowApplication();
}

void TrayIcon::Loaded() {
  if (minimize_on_start_) MinimizeApplication();
}

void TrayIcon::MinimizeApplication() {
  if (minimize_to_tray_ && backend_.Available()) {
    MinimizeToTrayNow();
  } else {
    app_.GetPlatform().MinimizeMainWindow();
  }
}

// Hides the window first, then adds the icon (SetVisible does nothing if it is already shown).
void TrayIcon::MinimizeToTrayNow() {
  HideApplication();
  SetVisible(true);
  if (OnMinimize) OnMinimize();
}

void TrayIcon::MainWindowMinimized() {
  // A minimize through the window manager; without a tray it stays an ordinary one.
  if (minimize_to_tray_ && backend_.Available() && !app_hidden_) MinimizeToTrayNow();
}

// A restarted tray has forgotten the icon, so it is deleted and added again under the same id.
void TrayIcon::TrayRestarted() {
  if (!visible_) return;
  HideIcon();
  ShowIcon();
}

void TrayIcon::TrayLost() {
  // The icon is kept as wanted (a new tray gets it back); the window must not stay hidden.
  if (app_hidden_) ShowApplication();
}

void TrayIcon::PopupAtCursor() {
  if (!popup_menu_ || !popup_menu_->auto_popup) return;
  ui::MouseEvent at = backend_.CursorState();
  backend_.Popup(*popup_menu_, at.x, at.y);
  if (OnPopupMenu) OnPopupMenu();
}

void TrayIcon::Fire(const std::function<void(const ui::MouseEvent&)>& event, ui::MouseEvent e) {
  if (event) event(e);
}

// A click is a left up that follows a left down seen here; an up without its down raises only
// OnMouseUp. The right button pops the menu on its up whatever popup_by_left_ says.
void TrayIcon::HandleMessage(TrayMessage message) {
  if (!enabled_) return;
  ui::MouseEvent e = backend_.CursorState();
  switch (message) {
    case TrayMessage::kMouseMove:
      Fire(OnMouseMove, e);
      break;
    case TrayMessage::kLeftDown:
      e.button = ui::MouseButton::kLeft;
      Fire(OnMouseDown, e);
      left_down_ = true;
      break;
    case TrayMessage::kLeftUp:
      e.button = ui::MouseButton::kLeft;
      Fire(OnMouseUp, e);
      if (left_down_) {
        if (OnClick) OnClick();
        if (popup_by_left_) PopupAtCursor();
      }
      left_down_ = false;
      break;
    case TrayMessage::kLeftDoubleClick:
      DoubleClick();
      break;
    case TrayMessage::kRightDown:
      e.button = ui::MouseButton::kRight;
      Fire(OnMouseDown, e);
      break;
    case TrayMessage::kMiddleDown:
      e.button = ui::MouseButton::kMiddle;
      Fire(OnMouseDown, e);
      break;
    case TrayMessage::kRightUp:
      e.button = ui::MouseButton::kRight;
      Fire(OnMouseUp, e);
      PopupAtCursor();
      break;
    case TrayMessage::kMiddleUp:
      e.button = ui::MouseButton::kMiddle;
      Fire(OnMouseUp, e);
      break;
    case TrayMessage::kBalloonShow:
      if (OnBalloonShow) OnBalloonShow();
      break;
    case TrayMessage::kBalloonTimeout:
      if (OnBalloonTimeout) OnBalloonTimeout();
      break;
    case TrayMessage::kBalloonClick:
      if (OnBalloonClick) OnBalloonClick();
      break;
  }
}

// With an auto-popup menu on the right button and a default item, the double click runs that item
// (if enabled), raises OnDblClick and ends there. Otherwise, with MinimizeToTray on, it toggles
// the window by app_hidden_.
void TrayIcon::DoubleClick() {
  if (popup_menu_ && popup_menu_->auto_popup && !popup_by_left_) {
    if (PopupMenu::Item* item = popup_menu_->DefaultItem()) {
      if (item->enabled && item->OnClick) item->OnClick();
      if (OnDblClick) OnDblClick();
      if (!app_hidden_) app_.GetPlatform().RestoreMainWindow();
      return;
    }
  }
  if (minimize_to_tray_) {
    if (app_hidden_) {
      ShowApplication();
    } else {
      HideApplication();
    }
  }
  if (OnDblClick) OnDblClick();
}

}  // namespace desktop
