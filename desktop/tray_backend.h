// The notification area ("tray") as the tray icon component sees it.
//
// The component keeps one notification record and hands it to the backend on each change,
// the way a shell call takes it: Add shows the icon, Modify updates tip and picture (or, with
// only the balloon flag set, shows a balloon), Delete removes the icon. The backend reports
// back what happens at the icon as messages (button presses, releases, a double click, moves
// where the desktop tells them, balloon shown / timed out / clicked), plus three desktop
// events: the tray came (back), the tray went away, and the user minimized the main window
// through the window manager. Every message runs on the GUI thread.
//
// The Qt backend lives in ui/qt/qt_tray.h; HeadlessTrayBackend (below) has no tray unless told
// otherwise and records every request, for headless mode and tests. This header stays
// header-only: the Qt binding uses it without linking the desktop library.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/keys.h"

namespace desktop {

// The name of the application's own picture (window and tray icon).
inline constexpr const char* kAppIconPicture = "app_icon";

// Balloon icon kinds, in their documented order.
enum class InfoType { tiiNone, tiiInfo, tiiWarning, tiiError };

// Flags of the notification record: which fields a call carries.
enum NotifyFlag : unsigned {
  kNifMessage = 1,  // mouse messages are wanted
  kNifIcon = 2,     // the picture is shown
  kNifTip = 4,      // the tip text is valid
  kNifInfo = 16,    // a balloon
};

// What the component hands to the backend on each call.
struct NotifyData {
  int icon_id = 0;
  unsigned flags = 0;  // NotifyFlag bits
  std::string icon;    // a named picture; empty: the application's own icon
  std::string tip;     // already cut and cleaned for display (lines separated by '\n')
  std::string info_text, info_title;
  int info_timeout = 10000;  // ms
  InfoType info_type = InfoType::tiiNone;
};

// Messages from the icon.
enum class TrayMessage {
  kMouseMove,
  kLeftDown,
  kLeftUp,
  kLeftDoubleClick,
  kRightDown,
  kRightUp,
  kMiddleDown,
  kMiddleUp,
  kBalloonShow,
  kBalloonTimeout,
  kBalloonClick,
};

// A small popup menu for the icon. The default item is the one a double click runs.
struct PopupMenu {
  struct Item {
    std::string caption;
    bool is_default = false;
    bool enabled = true;
    std::function<void()> OnClick;
  };
  std::vector<Item> items;
  bool auto_popup = true;

  Item* DefaultItem() {
    for (Item& item : items) {
      if (item.is_default) return &item;
    }
    return nullptr;
  }
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;

  // Whether the desktop has a notification area now.
  virtual bool Available() = 0;
  virtual void Add(const NotifyData& data) = 0;
  virtual void Modify(const NotifyData& data) = 0;
  virtual void Delete(const NotifyData& data) = 0;
  // The mouse cursor in screen coordinates and the shift state (button of no meaning).
  virtual ui::MouseEvent CursorState() = 0;
  // Opens `menu` at (x, y) and runs the item the user picks (if any) before returning.
  virtual void Popup(PopupMenu& menu, int x, int y) = 0;

  std::function<void(TrayMessage)> OnMessage;
  // The desktop's tray started (again): icons added earlier are gone.
  std::function<void()> OnTrayRestarted;
  // The desktop's tray went away.
  std::function<void()> OnTrayLost;
  // The user minimized the main window through the window manager.
  std::function<void()> OnMainWindowMinimized;
};

// No desktop: no tray unless `available` is set; every request is recorded. Tests play the
// desktop by calling the Simulate* members.
class HeadlessTrayBackend : public TrayBackend {
 public:
  struct Call {
    enum Kind { kAdd, kModify, kDelete, kPopup } kind;
    NotifyData data;
  };

  bool Available() override { return available; }
  void Add(const NotifyData& data) override {
    calls.push_back({Call::kAdd, data});
    shown = true;
    current = data;
  }
  void Modify(const NotifyData& data) override {
    calls.push_back({Call::kModify, data});
    if (!(data.flags & kNifInfo)) current = data;
  }
  void Delete(const NotifyData& data) override {
    calls.push_back({Call::kDelete, data});
    shown = false;
  }
  ui::MouseEvent CursorState() override { return cursor; }
  void Popup(PopupMenu& menu, int, int) override {
    calls.push_back({Call::kPopup, {}});
    if (pick >= 0 && pick < static_cast<int>(menu.items.size()) && menu.items[pick].OnClick) {
      menu.items[pick].OnClick();
    }
  }

  void SimulateMessage(TrayMessage m) {
    if (OnMessage) OnMessage(m);
  }
  void SimulateTrayRestart() {
    shown = false;  // a new tray knows no icons
    available = true;
    if (OnTrayRestarted) OnTrayRestarted();
  }
  void SimulateTrayLost() {
    shown = false;
    available = false;
    if (OnTrayLost) OnTrayLost();
  }
  void SimulateWindowManagerMinimize() {
    if (OnMainWindowMinimized) OnMainWindowMinimized();
  }

  bool available = false;
  bool shown = false;  // an icon is in the tray now
  NotifyData current;  // what the icon shows (tip, picture) since the last Add / Modify
  std::vector<Call> calls;
  ui::MouseEvent cursor;
  int pick = -1;  // the item Popup picks; -1: the menu is dismissed
};

}  // namespace desktop
