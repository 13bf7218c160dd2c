// OneInstance: only one copy of the program runs on the desktop.
//
// Two lock files stand for two named mutexes: "<Name>CriticalSection" is held only around
// the check, so two copies starting at the same moment cannot both pass it, and
// "<Name>Default" is held by the running copy for the rest of its life. Name is the
// application title (or, with ExeNameAsIdentifier, the program's full path in upper case),
// then Identifier, then ".OneInstance.". Locks are flock() locks on descriptors that are
// closed on exec: the system drops them when the process ends however it ends, so a copy
// that crashed or was killed never blocks the next start, and a program we launch cannot
// keep them. The files live in $XDG_RUNTIME_DIR, else /tmp; in a directory shared with
// other users (as /tmp is) their names also carry the user id, since a file left there by
// one user would otherwise stop every other user's copy from starting.
//
// Check(): the copy that wins the lock listens for activation requests; a later copy shows
// the message, asks the running copy to come to the front (ActivationChannel) and reports
// that it must end. Run it once the main form's controls exist and before any start-up
// step: a copy that ends must not have connected, started timers or written files.
#pragma once

#include <functional>
#include <string>

#include "desktop/activation_channel.h"
#include "ui/application.h"

namespace desktop {

class OneInstance {
 public:
  explicit OneInstance(ui::Application& app);
  virtual ~OneInstance() = default;
  OneInstance(const OneInstance&) = delete;
  OneInstance& operator=(const OneInstance&) = delete;

  bool ActivatePrevInstance() const { return activate_prev_instance_; }
  void SetActivatePrevInstance(bool v) { activate_prev_instance_ = v; }
  bool ExeNameAsIdentifier() const { return exe_name_as_identifier_; }
  void SetExeNameAsIdentifier(bool v) { exe_name_as_identifier_ = v; }
  const std::string& Message() const { return message_; }
  void SetMessage(const std::string& v) { message_ = v; }
  const std::string& Identifier() const { return identifier_; }
  void SetIdentifier(const std::string& v) { identifier_ = v; }
  bool ShowMessage() const { return show_message_; }
  void SetShowMessage(bool v) { show_message_ = v; }
  // The folder of the lock files and the activation socket.
  const std::string& LockDirectory() const { return lock_dir_; }
  void SetLockDirectory(const std::string& dir) { lock_dir_ = dir; }

  // "<title or path><Identifier>.OneInstance." with every backslash made a '/'.
  std::string InstanceName() const;
  // The file of one lock ("CriticalSection", "Default") or of the socket ("Activate"):
  // the instance name made one file name ('/' and NUL become '_'); in a shared directory
  // the user id and a '.' come before the suffix ("Dravik.OneInstance.1000.Default").
  std::string PathOf(const std::string& suffix) const;

  // Whether another copy holds the instance lock. A lock that cannot be taken counts as
  // another copy. Once this process holds the lock, the answer stays false for it.
  virtual bool AnotherInstanceRunning();
  // True when this copy is being ended (the application has been asked to terminate).
  virtual bool Check();

  // Decides whether this copy ends: pre-set to true, the handler may set it false. When
  // assigned, it replaces the message box.
  std::function<void(bool& terminate)> OnShowMessage;
  // In the running copy: a second copy asked it to come to the front. Empty: the main
  // window is restored.
  std::function<void()> OnActivate;

 private:
  void ShowInstanceMessage();
  void ActivateOtherCopy();

  ui::Application& app_;
  bool activate_prev_instance_ = true;
  bool exe_name_as_identifier_ = false;
  std::string message_;
  std::string identifier_;
  bool show_message_ = false;
  std::string lock_dir_;
  bool terminate_ = false;
  ActivationChannel channel_;
};

// $XDG_RUNTIME_DIR when it names a directory this process can use, else /tmp.
std::string DefaultLockDirectory();
// Whether users other than this process's may create files in `dir`: it belongs to another
// user, or its group or others may write to it.
bool IsSharedDirectory(const std::string& dir);

}  // namespace desktop
