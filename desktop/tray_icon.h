// TrayIcon: the application's icon in the desktop's notification area.
//
// While the application is minimized to the tray, the main window is hidden and the icon
// stands in for it; a double click on the icon brings the window back. The component keeps
// one notification record (icon id, flags, picture, tip, balloon) and hands it to a
// TrayBackend on every change, exactly where a shell call would go: showing the icon adds
// it, hiding deletes it, a change of hint, picture or ShowHint modifies it. Messages from the
// backend become the mouse events; a restarted tray gets a visible icon back.
//
// Minimizing the application goes through MinimizeApplication(): with MinimizeToTray on and
// a tray on the desktop the window is hidden and the icon shown; without a tray it is an
// ordinary minimize, so the window can never be lost where no icon can show. For the same
// reason a window hidden to a tray that then goes away is shown again.
//
// The backend must outlive the component. The window itself is reached through
// ui::Platform (hide, restore). The component remembers whether it hid the window: that is
// the "is the form visible" its double click toggles.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "desktop/tray_backend.h"
#include "ui/application.h"
#include "ui/error.h"
#include "ui/keys.h"

namespace desktop {

class TrayIconError : public ui::Error {
 public:
  using ui::Error::Error;
};

// The longest tip the notification area shows, in bytes.
inline constexpr std::size_t kTipLimit = 127;
inline constexpr std::size_t kInfoTextLimit = 255;
inline constexpr std::size_t kInfoTitleLimit = 63;

// The tip shown for `hint`: cut to kTipLimit bytes, then line breaks (CR LF, CR or LF)
// become '\n' and every other control character is dropped: they show as nothing.
std::string TipText(const std::string& hint);

class TrayIcon {
 public:
  TrayIcon(ui::Application& app, TrayBackend& backend, std::string name = "TrayIcon1");
  virtual ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& Name() const { return name_; }

  // Adds (true) or removes (false) the icon; only a change acts.
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& v);
  bool ShowHint() const { return show_hint_; }
  void SetShowHint(bool v);
  // A named picture; empty: the application's icon.
  const std::string& Icon() const { return icon_; }
  void SetIcon(const std::string& v);
  int IconID() const { return icon_id_; }
  void SetIconID(int v);
  bool MinimizeToTray() const { return minimize_to_tray_; }
  void SetMinimizeToTray(bool v) { minimize_to_tray_ = v; }
  bool MinimizeOnStart() const { return minimize_on_start_; }
  void SetMinimizeOnStart(bool v) { minimize_on_start_ = v; }
  // Not owned; nullptr for none.
  desktop::PopupMenu* GetPopupMenu() const { return popup_menu_; }
  void SetPopupMenu(desktop::PopupMenu* menu) { popup_menu_ = menu; }
  bool PopupByLeft() const { return popup_by_left_; }
  void SetPopupByLeft(bool v) { popup_by_left_ = v; }
  // When false, messages from the icon are ignored.
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v) { enabled_ = v; }
  const std::string& InfoText() const { return info_text_; }
  void SetInfoText(const std::string& v) { info_text_ = v; }
  const std::string& InfoTitle() const { return info_title_; }
  void SetInfoTitle(const std::string& v) { info_title_ = v; }
  int InfoTimeout() const { return info_timeout_; }
  void SetInfoTimeout(int ms) { info_timeout_ = ms; }
  desktop::InfoType GetInfoType() const { return info_type_; }
  void SetInfoType(desktop::InfoType v) { info_type_ = v; }

  // Run once the owner's properties are set: with MinimizeOnStart, minimizes at once.
  virtual void Loaded();
  // The application's minimize ("-" button, start minimized): to the tray where possible,
  // otherwise an ordinary minimize to the task bar.
  virtual void MinimizeApplication();
  // Shows the main window normally (also out of a minimize) and brings it to the front.
  virtual void ShowApplication();
  virtual void HideApplication();
  // Whether this component has hidden the main window (minimized to the tray).
  bool ApplicationHidden() const { return app_hidden_; }
  // Whether the desktop has a tray to minimize to.
  bool TrayAvailable() { return backend_.Available(); }
  // A second copy asked this one to come to the front: out of the tray, restored.
  void RestoreApplication();
  virtual void ShowBalloon();
  virtual void Update();
  virtual void PopupAtCursor();

  // Where the backend's messages enter (public so a backend can be driven directly).
  void HandleMessage(TrayMessage message);

  std::function<void()> OnMinimize;
  std::function<void(const ui::MouseEvent&)> OnMouseMove;
  std::function<void(const ui::MouseEvent&)> OnMouseDown;
  std::function<void(const ui::MouseEvent&)> OnMouseUp;
  std::function<void()> OnClick;
  std::function<void()> OnDblClick;
  std::function<void()> OnPopupMenu;
  std::function<void()> OnShow;
  std::function<void()> OnHide;
  std::function<void()> OnBalloonShow;
  std::function<void()> OnBalloonTimeout;
  std::function<void()> OnBalloonClick;

 protected:
  virtual void ShowIcon();
  virtual void HideIcon();
  NotifyData FillNotifyData() const;

 private:
  void MinimizeToTrayNow();
  void DoubleClick();
  void TrayRestarted();
  void TrayLost();
  void MainWindowMinimized();
  void Fire(const std::function<void(const ui::MouseEvent&)>& event, ui::MouseEvent e);

  ui::Application& app_;
  TrayBackend& backend_;
  std::string name_;

  bool visible_ = false;
  std::string hint_;
  bool show_hint_ = true;
  std::string icon_;
  int icon_id_ = 0;
  bool minimize_to_tray_ = false;
  bool minimize_on_start_ = false;
  desktop::PopupMenu* popup_menu_ = nullptr;
  bool popup_by_left_ = false;
  bool enabled_ = true;
  std::string info_text_, info_title_;
  int info_timeout_ = 10000;
  desktop::InfoType info_type_ = desktop::InfoType::tiiNone;

  unsigned flags_ = kNifMessage | kNifTip;
  bool left_down_ = false;
  bool app_hidden_ = false;
};

}  // namespace desktop
