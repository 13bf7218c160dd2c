// Application: the run-time of the GUI thread.
//
// It owns nothing but references: the event loop, the dialogs and the platform (desktop
// services). Every callback the loop runs goes through its exception wall: an exception
// escaping a handler is shown as a message box with its text and the program goes on.
//
// Synchronize(fn) lets a worker thread (the serial port's event thread) run fn on the GUI
// thread and wait for it. The GUI thread serves such calls from its loop and from
// CheckSynchronize(), which code waiting for a worker to end calls in its wait loop
// (WaitServing), so closing a port never deadlocks. An exception thrown by fn is reported
// on the GUI thread and never rethrown into the worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ui/canvas.h"
#include "ui/dialogs.h"
#include "ui/event_loop.h"

namespace ui {

class Form;

// Desktop services the core asks for; the Qt implementation talks to the desktop, the
// headless one records the requests.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual void Beep() = 0;
  virtual void SetClipboardText(const std::string& bytes) = 0;
  virtual std::string ClipboardText() = 0;
  virtual bool OpenUrl(const std::string& url) = 0;
  // The screen less the task bar, in screen pixels (right/bottom exclusive).
  virtual Rect WorkArea() = 0;
  // Main window: show, hide, minimize (to the task bar), restore and bring to the front.
  virtual void ShowMainWindow() = 0;
  virtual void HideMainWindow() = 0;
  virtual void MinimizeMainWindow() = 0;
  virtual void RestoreMainWindow() = 0;
  // Shows `form` modally; returns its modal result.
  virtual int ShowModal(Form& form) = 0;
  // Starts the window system's move of the main window (title-strip drag).
  virtual void StartSystemMove() = 0;
};

// No desktop: requests are counted; the clipboard is kept in memory.
class HeadlessPlatform : public Platform {
 public:
  void Beep() override { ++beeps; }
  void SetClipboardText(const std::string& bytes) override { clipboard = bytes; }
  std::string ClipboardText() override { return clipboard; }
  bool OpenUrl(const std::string& url) override {
    opened_urls.push_back(url);
    return true;
  }
  Rect WorkArea() override { return work_area; }
  void ShowMainWindow() override { window_state = "shown"; }
  void HideMainWindow() override { window_state = "hidden"; }
  void MinimizeMainWindow() override { window_state = "minimized"; }
  void RestoreMainWindow() override { window_state = "shown"; }
  int ShowModal(Form& form) override;
  void StartSystemMove() override { ++system_moves; }

  int beeps = 0;
  int system_moves = 0;
  std::string clipboard;
  std::vector<std::string> opened_urls;
  Rect work_area{0, 0, 1920, 1040};
  std::string window_state = "new";
  // Tests: answers a modal form (may change its controls); default: mrCancel.
  std::function<int(Form&)> on_modal;
};

class Application {
 public:
  Application(EventLoop& loop, Dialogs& dialogs, Platform& platform);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The application of this process (the last one constructed and not yet destroyed).
  static Application* Current();

  EventLoop& Loop() { return loop_; }
  Dialogs& GetDialogs() { return dialogs_; }
  Platform& GetPlatform() { return platform_; }

  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& t) { title_ = t; }

  // Runs the loop until Terminate().
  void Run();
  void Terminate();
  bool Terminated() const { return terminated_; }
  // Lets pending messages run: due timers, ready descriptors, posted and synchronized calls.
  void ProcessMessages();

  bool IsGuiThread() const { return std::this_thread::get_id() == gui_thread_; }
  // Worker threads: runs fn on the GUI thread and waits for it. On the GUI thread: runs fn
  // at once.
  void Synchronize(const std::function<void()>& fn);
  // GUI thread: runs the pending synchronized calls; true if any ran.
  bool CheckSynchronize();
  // GUI thread: serves synchronized calls until done() holds (checked after each wake-up).
  // Call NotifyWaiters() from the worker when done() may have become true.
  void WaitServing(const std::function<bool()>& done);
  void NotifyWaiters();

  // The standard error report: a message box with the exception's text.
  void HandleException(std::exception_ptr e);
  // Runs fn behind the exception wall (for entries from a view into the core).
  void Guarded(const std::function<void()>& fn);

  // A plain message box: OK, the application title as caption unless one is given.
  void ShowMessage(const std::string& text, const std::string& caption = {},
                   MessageIcon icon = MessageIcon::kInformation);
  void Beep() { platform_.Beep(); }
  int ShowModal(Form& form) { return platform_.ShowModal(form); }

 private:
  struct SyncCall {
    const std::function<void()>* fn;
    bool done = false;
  };

  EventLoop& loop_;
  Dialogs& dialogs_;
  Platform& platform_;
  std::string title_;
  bool terminated_ = false;
  std::thread::id gui_thread_;
  Application* previous_ = nullptr;

  std::mutex sync_mutex_;
  std::condition_variable sync_cv_;    // workers wait for their call to be done
  std::condition_variable waiter_cv_;  // WaitServing waits for calls or NotifyWaiters
  std::deque<std::shared_ptr<SyncCall>> sync_queue_;
  std::uint64_t notify_count_ = 0;
};

}  // namespace ui
