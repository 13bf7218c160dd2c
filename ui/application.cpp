/*
 * Runs a UI application on an EventLoop, turning the loop's exceptions into an error message and
 * letting worker threads run functions on the GUI thread. Synchronize queues a SyncCall under
 * sync_mutex_, posts CheckSynchronize to the loop and blocks on sync_cv_ until the GUI thread has
 * run the call and set done. WaitServing lets a GUI thread that is itself waiting keep serving
 * these calls. Each constructor makes its Application the Current one, and the destructor restores
 * the previous one.
 */
#include "ui/application.h"

#include "ui/controls.h"

namespace ui {

namespace {
Application* g_current = nullptr;
}  // namespace

int HeadlessPlatform::ShowModal(Form& form) {
  form.SetModalResult(Form::mrNone);
  if (form.OnShow) form.OnShow();
  // With no on_modal callback the dialog counts as cancelled.
  int result = on_modal ? on_modal(form) : Form::mrCancel;
  form.SetModalResult(result);
  return result;
}

Application::Application(EventLoop& loop, Dialogs& dialogs, Platform& platform)
    : loop_(loop),
      dialogs_(dialogs),
      platform_(platform),
      gui_thread_(std::this_thread::get_id()),
      previous_(g_current) {
  g_current = this;
  loop_.on_exception = [this](std::exception_ptr e) { HandleException(e); };
}

Application::~Application() {
  loop_.on_exception = nullptr;
  // Restores the previous Application only if this one is still current, so destroying them out of
  // order leaves g_current unchanged.
  if (g_current == this) g_current = previous_;
}

Application* Application::Current() { return g_current; }

void Application::Run() {
  // Once Terminate has run, Run returns without entering the loop.
  if (terminated_) return;
  loop_.Run();
}

void Application::Terminate() {
  terminated_ = true;
  loop_.Quit();
}

void Application::ProcessMessages() {
  loop_.ProcessMessages();
  CheckSynchronize();
}

void Application::Synchronize(const std::function<void()>& fn) {
  // On the GUI thread, fn runs directly, because a queued call would wait for a thread that is
  // blocked here.
  if (IsGuiThread()) {
    fn();
    return;
  }
  auto call = std::make_shared<SyncCall>();
  // Storing a pointer is enough because this thread stays blocked until the call is done.
  call->fn = &fn;
  {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    sync_queue_.push_back(call);
  }
  waiter_cv_.notify_all();
  // A running loop serves the call; a GUI thread inside WaitServing is woken by waiter_cv_.
  loop_.Post([this] { CheckSynchronize(); });
  std::unique_lock<std::mutex> lock(sync_mutex_);
  sync_cv_.wait(lock, [&] { return call->done; });
}

bool Application::CheckSynchronize() {
  bool any = false;
  for (;;) {
    std::shared_ptr<SyncCall> call;
    {
      std::lock_guard<std::mutex> lock(sync_mutex_);
      // The lock is released while fn runs, so workers can queue more calls; the return value
      // tells whether any call ran.
      if (sync_queue_.empty()) return any;
      call = sync_queue_.front();
      sync_queue_.pop_front();
    }
    any = true;
    try {
      (*call->fn)();
    } catch (...) {
      // Reported here on the GUI thread; the worker never sees it.
      HandleException(std::current_exception());
    }
    {
      std::lock_guard<std::mutex> lock(sync_mutex_);
      // done is set under the mutex, so the waiting worker's predicate cannot miss it.
      call->done = true;
    }
    sync_cv_.notify_all();
  }
}

void Application::NotifyWaiters() {
  {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    // The counter lets WaitServing notice a notification that arrives between its done() check and
    // its wait.
    ++notify_count_;
  }
  waiter_cv_.notify_all();
}

void Application::WaitServing(const std::function<bool()>& done) {
  for (;;) {
    CheckSynchronize();
    if (done()) return;
    std::unique_lock<std::mutex> lock(sync_mutex_);
    auto seen = notify_count_;
    // The bound guards against a done() that turns true without a NotifyWaiters().
    waiter_cv_.wait_for(lock, std::chrono::milliseconds(20),
                        [&] { return !sync_queue_.empty() || notify_count_ != seen; });
  }
}

void Application::HandleException(std::exception_ptr e) {
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
    text = "Unknown error";
  }
  try {
    ShowMessage(text, {}, MessageIcon::kError);
  } catch (...) {
    // The report itself must never take the program down.
  }
}

void Application::Guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

void Application::ShowMessage(const std::string& text, const std::string& caption,
                              MessageIcon icon) {
  // An empty caption falls back to title_.
  dialogs_.ShowMessage(text, caption.empty() ? title_ : caption, icon);
}

}  // namespace ui
