/*
 * Implements SerialPort. Settings are stored and pushed to a Device in three groups: queue sizes,
 * a control block mapped to line settings, and time-outs. The device is opened and closed with
 * link and handler notifications, and each open period runs one event thread. That thread waits on
 * the device and hands each event set to HandleEvents through Dispatch, according to the sync
 * method. A Session shared by the thread and by posted calls carries the stop, finished and open
 * flags, so late calls can tell that their period has ended. Close stops the thread and joins it
 * at once, or parks the Session in retired_ to be joined after the dispatch the caller is inside
 * has returned.
 */
#include "serial/serial_port.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "serial/linux_device.h"
#include "ui/application.h"

namespace serial {

// One open period's event thread and what it shares with the GUI side. Posted calls and
// the thread hold it, so it outlives a port that closes (or goes away) before they run.
struct SerialPort::Session {
  SerialPort* port = nullptr;
  ui::Application* app = nullptr;
  // Copied at StartThread, so a running thread always dispatches with the method it started with;
  // SetSyncMethod also refuses changes while open.
  serial::SyncMethod sync = serial::SyncMethod::smThreadSync;
  std::thread thread;
  std::atomic<bool> stop{false};
  // The thread sets this as its last use of the session; JoinSession waits on it while serving the
  // GUI loop, so a thread blocked in Synchronize can still finish before join.
  std::atomic<bool> finished{false};
  // False once the port has closed the device of this period: late window-sync calls and
  // a late hang-up close are dropped.
  std::atomic<bool> open{true};
  // GUI side only: the thread is blocked in Synchronize while this is above zero.
  int in_dispatch = 0;
  // Set by StopThread when it cannot join at once; the last dispatch to leave then posts the join.
  bool join_after_dispatch = false;

  ~Session() {
    // Only a thread that is past every use of the port can still be joinable here.
    if (thread.joinable()) thread.detach();
  }
};

namespace {

// A device name is a path below /dev: no climbing out of it.
bool IsDeviceName(const std::string& name) {
  // For "serial/by-id/x" the parts serial, by-id and x pass. "a//b", "tty/" and "../tty" fail,
  // because each has an empty or dot part; a trailing slash yields an empty final part.
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::uint32_t TimeoutValue(std::int32_t v, const char* name) {
  // -1 stands for no limit and becomes kMaxDword; any other negative value is refused, and 0 and
  // up pass through unchanged.
  if (v == -1) return kMaxDword;
  if (v < 0)
    throw RangeError(std::string("Range check error: ") + name + " = " + std::to_string(v));
  return static_cast<std::uint32_t>(v);
}

}  // namespace

SerialPort::SerialPort(std::unique_ptr<Device> device)
    : device_(device ? std::move(device) : std::make_unique<LinuxDevice>()) {}

SerialPort::~SerialPort() {
  try {
    // Close can throw from its abort purge; the fallback below then tears everything down without
    // further notifications.
    Close();
  } catch (...) {
    // Going away regardless: stop the thread and release the device.
    if (session_) StopThread(session_);
    session_.reset();
    device_->Close();
    connected_ = false;
  }
  // Sessions still inside a dispatch are not joined here; when the last holder drops such a
  // Session, its destructor detaches a still-joinable thread.
  for (auto& s : retired_) {
    if (s->in_dispatch == 0) JoinSession(s);
  }
}

// --- Settings ---

void SerialPort::SetPort(const std::string& name) {
  if (name == port_) return;
  port_ = name;
  // On an open port the new name takes effect through a full Close and Open, with both sets of
  // notifications; if that Open fails, the port is left closed under the new name.
  if (connected_) {
    Close();
    Open();
  }
}

void SerialPort::SetBaudRate(serial::BaudRate v) {
  // Only a change reported by StoreIfChanged re-applies the control block, and CanApply turns that
  // into nothing while closed or inside an update.
  if (StoreIfChanged(baud_rate_, v)) ApplyLineSettings();
}
void SerialPort::SetCustomBaudRate(std::int32_t v) {
  if (StoreIfChanged(custom_baud_rate_, v)) ApplyLineSettings();
}
void SerialPort::SetStopBits(serial::StopBits v) {
  if (StoreIfChanged(stop_bits_, v)) ApplyLineSettings();
}
void SerialPort::SetDataBits(serial::DataBits v) {
  if (StoreIfChanged(data_bits_, v)) ApplyLineSettings();
}
void SerialPort::SetDiscardNull(bool v) {
  if (StoreIfChanged(discard_null_, v)) ApplyLineSettings();
}
void SerialPort::SetEventChar(char v) {
  if (StoreIfChanged(event_char_, v)) ApplyLineSettings();
}

void SerialPort::SetSyncMethod(serial::SyncMethod v) {
  if (v == sync_method_) return;
  // Refused while open, because the running session copied the method when its thread started.
  if (connected_) throw SerialPortError(kErrConnChangeProp);
  sync_method_ = v;
}

void SerialPort::SetBuffer(const SerialBuffer& v) {
  buffer_.Assign(v);
  ApplyBuffer();
}
void SerialPort::SetParity(const SerialParity& v) {
  parity_.Assign(v);
  ApplyLineSettings();
}
void SerialPort::SetTimeouts(const SerialTimeouts& v) {
  timeouts_.Assign(v);
  ApplyTimeouts();
}
void SerialPort::SetFlowControl(const SerialFlowControl& v) {
  flow_control_.Assign(v);
  ApplyLineSettings();
}

void SerialPort::EndUpdate() {
  // An unmatched EndUpdate is ignored. Only the outermost one applies all three groups, and each
  // group is applied only if the port is open.
  if (update_count_ <= 0) return;
  if (--update_count_ == 0) ApplyAllSettings();
}

Dcb SerialPort::BuildDcb() const {
  Dcb d;
  d.DCBlength = sizeof(Dcb);
  d.BaudRate = baud_rate_ == serial::BaudRate::brCustom
                   ? static_cast<std::uint32_t>(custom_baud_rate_)
                   : BaudRateValue(baud_rate_);
  std::uint32_t f = kDcbBinary;
  if (discard_null_) f |= kDcbNull;
  const SerialFlowControl& fc = flow_control_;
  if (fc.OutCTSFlow()) f |= kDcbOutxCtsFlow;
  if (fc.OutDSRFlow()) f |= kDcbOutxDsrFlow;
  // Indexed by the enum value of ControlDTR and ControlRTS, so the enum order must match these
  // tables; the first entry adds no flag.
  static constexpr std::uint32_t kDtr[] = {0, kDcbDtrEnable, kDcbDtrHandshake};
  static constexpr std::uint32_t kRts[] = {0, kDcbRtsEnable, kDcbRtsHandshake, kDcbRtsToggle};
  f |= kDtr[static_cast<int>(fc.ControlDTR())];
  f |= kRts[static_cast<int>(fc.ControlRTS())];
  if (fc.XonXoffOut()) f |= kDcbOutX;
  if (fc.XonXoffIn()) f |= kDcbInX;
  if (fc.DSRSensitivity()) f |= kDcbDsrSensitivity;
  if (fc.TxContinueOnXoff()) f |= kDcbTxContinueOnXoff;
  if (parity_.Check()) {
    f |= kDcbParity;
    // ErrorChar is set only when parity is checked and replacement is on; otherwise it keeps the
    // value d was initialised with.
    if (parity_.Replace()) {
      f |= kDcbErrorChar;
      d.ErrorChar = parity_.ReplaceChar();
    }
  }
  d.Flags = f;
  // The limits are 16-bit fields; C++ division truncates toward zero like the original.
  const std::int32_t lim = buffer_.InputSize() / 4;
  if (lim > 0xFFFF || lim < 0)
    throw RangeError("Range check error: input queue size " + std::to_string(buffer_.InputSize()) +
                     " gives XON/XOFF limits beyond 65535");
  d.XonLim = static_cast<std::uint16_t>(lim);
  d.XoffLim = static_cast<std::uint16_t>(lim);
  // The DataBits enum value is offset by 5, so its first enumerator means 5 data bits.
  d.ByteSize = static_cast<std::uint8_t>(5 + static_cast<int>(data_bits_));
  d.Parity = static_cast<std::uint8_t>(parity_.Bits());
  d.StopBits = static_cast<std::uint8_t>(stop_bits_);
  d.XonChar = fc.XonChar();
  d.XoffChar = fc.XoffChar();
  d.EvtChar = event_char_;
  return d;
}

CommTimeouts SerialPort::BuildTimeouts() const {
  CommTimeouts t;
  t.ReadIntervalTimeout = TimeoutValue(timeouts_.ReadInterval(), "ReadInterval");
  t.ReadTotalTimeoutMultiplier =
      TimeoutValue(timeouts_.ReadTotalMultiplier(), "ReadTotalMultiplier");
  t.ReadTotalTimeoutConstant = TimeoutValue(timeouts_.ReadTotalConstant(), "ReadTotalConstant");
  t.WriteTotalTimeoutMultiplier =
      TimeoutValue(timeouts_.WriteTotalMultiplier(), "WriteTotalMultiplier");
  t.WriteTotalTimeoutConstant = TimeoutValue(timeouts_.WriteTotalConstant(), "WriteTotalConstant");
  return t;
}

void SerialPort::ApplyLineSettings() {
  if (!CanApply()) return;
  const Dcb dcb = BuildDcb();
  LineSettings line;
  std::string reason;
  // MapDcb may refuse the control block with an errno and a reason before the device is touched.
  // Either failure raises kErrSetState carrying that reason.
  int err = MapDcb(dcb, &line, &reason);
  if (err == 0) err = device_->SetLine(line, &reason);
  if (err != 0) throw SerialPortError(kErrSetState, err, reason);
}

void SerialPort::ApplyTimeouts() {
  if (!CanApply()) return;
  const CommTimeouts t = BuildTimeouts();
  if (int err = device_->SetTimeouts(t)) throw SerialPortError(kErrTimeouts, err);
}

void SerialPort::ApplyBuffer() {
  if (!CanApply()) return;
  if (int err = device_->SetQueues(buffer_.InputSize(), buffer_.OutputSize()))
    throw SerialPortError(kErrSetupCom, err);
}

void SerialPort::ApplyAllSettings() {
  // Queue sizes go first, then the control block, whose XON/XOFF limits come from the input size,
  // then the time-outs. The first failure stops the rest.
  ApplyBuffer();
  ApplyLineSettings();
  ApplyTimeouts();
}

// --- Lifecycle ---

void SerialPort::SetConnected(bool v) {
  if (v == connected_) return;
  if (v) {
    Open();
  } else {
    Close();
  }
}

template <typename F>
void SerialPort::ForLinks(F f) {
  // A handler may attach or detach links: walk a copy.
  std::vector<SerialLink*> links = links_;
  for (SerialLink* link : links) f(*link);
}

void SerialPort::Open() {
  // closing_ makes an Open from a close notification handler do nothing; after-close handlers run
  // with it already cleared.
  if (connected_ || closing_) return;
  // Sessions from earlier periods whose dispatch has returned are joined before a new thread can
  // start.
  JoinRetired();
  if (OnBeforeOpen) OnBeforeOpen();
  // Checked after OnBeforeOpen, so that handler can still change the name. An empty name, or one
  // leaving /dev, fails like a missing device.
  if (!IsDeviceName(port_)) throw SerialPortError(kErrOpen, ENOENT, "no such device: " + port_);
  if (int err = device_->Open("/dev/" + port_)) throw SerialPortError(kErrOpen, err);
  connected_ = true;
  // HandleEvents compares this counter, so it drops the rest of an event set once a handler closes
  // or reopens the port.
  ++open_generation_;
  try {
    ApplyAllSettings();
    if (!events_.Empty()) StartThread();
  } catch (...) {
    device_->Close();
    connected_ = false;
    throw;
  }

  ForLinks([](SerialLink& l) {
    if (l.OnConnection) l.OnConnection(true);
  });
  if (OnAfterOpen) OnAfterOpen();
  // Links and handlers learn the initial state of CTS, DSR and RLSD right after the open.
  SignalChanged(SerialSignal::sigCTS, &SerialLink::OnCtsSignal, OnCTSChange);
  SignalChanged(SerialSignal::sigDSR, &SerialLink::OnDsrSignal, OnDSRChange);
  SignalChanged(SerialSignal::sigRLSD, &SerialLink::OnRlsdSignal, OnRLSDChange);
}

void SerialPort::Close() {
  if (!connected_ || closing_) return;
  closing_ = true;
  // Clears closing_ on every exit, including a throw from a handler or the purge, so the port is
  // never stuck refusing Open and Close.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{closing_};

  // The modem-line indicators go off before OnBeforeClose, while the device is still open.
  ForLinks([](SerialLink& l) {
    if (l.OnCtsSignal) l.OnCtsSignal(false);
  });
  ForLinks([](SerialLink& l) {
    if (l.OnDsrSignal) l.OnDsrSignal(false);
  });
  ForLinks([](SerialLink& l) {
    if (l.OnRlsdSignal) l.OnRlsdSignal(false);
  });
  if (OnCTSChange) OnCTSChange(false);
  if (OnDSRChange) OnDSRChange(false);
  if (OnRLSDChange) OnRLSDChange(false);
  if (OnBeforeClose) OnBeforeClose();

  // A device that has hung up fails every call with EIO; it is closed all the same.
  int err = device_->Purge(kPurgeTxAbort | kPurgeRxAbort);
  if (err != 0 && err != EIO) throw SerialPortError(kErrPurge, err);

  std::shared_ptr<Session> s = session_;
  // The abort purge above unblocks pending I/O first. The thread is stopped before the clear
  // purge, and open turns false before the device closes, so queued window-sync calls and hang-up
  // closes find the period over.
  if (s) StopThread(s);
  device_->Purge(kPurgeTxClear | kPurgeRxClear);
  if (s) s->open = false;
  session_.reset();
  device_->Close();
  connected_ = false;
  closing_ = false;  // the after-close handlers may open the port again

  ForLinks([](SerialLink& l) {
    if (l.OnConnection) l.OnConnection(false);
  });
  if (OnAfterClose) OnAfterClose();
}

void SerialPort::StartThread() {
  auto s = std::make_shared<Session>();
  s->port = this;
  s->sync = sync_method_;
  s->app = ui::Application::Current();
  // smNone works without an application: dispatch runs on the thread and a failure is dropped. The
  // other methods need one for Synchronize or Post.
  if (!s->app && sync_method_ != serial::SyncMethod::smNone)
    throw ui::Error("Serial port events need a running application");
  // The mask is set before the thread exists, so its first wait already watches the chosen events.
  device_->SetEventMask(EventsToMask(events_));
  // session_ is set before the thread starts, so a posted call comparing session_ with its own
  // Session sees this one.
  session_ = s;
  s->thread = std::thread([this, s] { ThreadMain(s); });
}

void SerialPort::StopThread(const std::shared_ptr<Session>& s) {
  s->stop = true;
  device_->StopWait();
  // Close from a handler under smNone runs on the event thread itself, and a thread cannot join
  // itself.
  const bool on_own_thread = std::this_thread::get_id() == s->thread.get_id();
  if (s->in_dispatch > 0 || on_own_thread) {
    // The thread waits for (or is) the dispatch we are inside: it ends once that returns.
    s->join_after_dispatch = true;
    retired_.push_back(s);
    // On its own thread no Leave guard runs to post the join, so it is posted here. It then waits
    // in WaitServing until the thread sets finished.
    if (on_own_thread && s->app) s->app->Loop().Post([s] { JoinSession(s); });
    return;
  }
  JoinSession(s);
}

void SerialPort::JoinSession(const std::shared_ptr<Session>& s) {
  if (!s->thread.joinable()) return;
  // On the GUI thread the wait keeps the event loop served, so a thread blocked in Synchronize can
  // return; join then does not hang.
  if (s->app && s->app->IsGuiThread()) {
    s->app->WaitServing([&] { return s->finished.load(); });
  }
  s->thread.join();
}

void SerialPort::JoinRetired() {
  std::erase_if(retired_, [](const std::shared_ptr<Session>& s) {
    // Still inside a dispatch, so it is kept for a later call.
    if (s->in_dispatch > 0) return false;
    JoinSession(s);
    return true;
  });
}

void SerialPort::ThreadMain(const std::shared_ptr<Session>& s) {
  // tpIdle (0) gives a nice value of (3 - 0) * 5 = 15, tpLowest 10 and tpLower 5. Passing the tid
  // changes only this thread, and levels above normal are left untouched.
  if (thread_priority_ < serial::ThreadPriority::tpNormal) {
    int nice_value =
        (static_cast<int>(serial::ThreadPriority::tpNormal) - static_cast<int>(thread_priority_)) *
        5;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice_value);
  }
  // Nothing may escape into this thread; after a stop the port is not touched again.
  try {
    while (!s->stop) {
      WaitResult r = device_->WaitEvent();
      // stop is checked again after the wait, so no set is dispatched once StopWait has woken it.
      if (s->stop || r.kind == WaitResult::kStopped) break;
      if (r.kind == WaitResult::kHangup || r.kind == WaitResult::kFailed) {
        // The device is gone (an adapter pulled, the far end closed): nothing more can be
        // read from it. The port closes from the GUI loop, never inside a dispatch, and
        // the owner learns why as from a failed read; a port closed meanwhile says nothing.
        if (s->app) {
          auto error = std::make_exception_ptr(
              r.kind == WaitResult::kHangup ? SerialPortError(kErrRead, EIO, "the device hung up")
                                            : SerialPortError(kErrRead, r.error));
          s->app->Loop().Post([s, error] {
            if (s->open && s->port->session_ == s) s->port->EventsFailed(s, error);
          });
        }
        break;
      }
      Dispatch(s, MaskToEvents(r.events));
    }
  } catch (...) {
    // Without an application, an escaped error is dropped.
    if (s->app) {
      auto e = std::current_exception();
      s->app->Loop().Post([app = s->app, e] { app->HandleException(e); });
    }
  }
  s->finished = true;
  // Wakes a JoinSession waiting on finished in WaitServing.
  if (s->app) s->app->NotifyWaiters();
}

void SerialPort::Dispatch(const std::shared_ptr<Session>& s, SerialEvents events) {
  switch (s->sync) {
    case serial::SyncMethod::smThreadSync:
      // Capturing s by reference holds because Synchronize keeps the thread blocked until this
      // call returns.
      s->app->Synchronize([this, &s, events] {
        // If the port closed before the GUI ran this, the set is dropped.
        if (!s->open) return;
        ++s->in_dispatch;
        struct Leave {
          const std::shared_ptr<Session>& s;
          ~Leave() {
            // The last dispatch to leave posts the join instead of joining, because the thread
            // stays blocked in Synchronize until this lambda returns.
            if (--s->in_dispatch == 0 && s->join_after_dispatch) {
              auto keep = s;
              s->app->Loop().Post([keep] { JoinSession(keep); });
            }
          }
        } leave{s};
        // Handled here, still inside the dispatch: the Close it makes (and one from an
        // error box's loop) must know that the thread is waiting for us.
        try {
          HandleEvents(events);
        } catch (...) {
          EventsFailed(s, std::current_exception());
        }
      });
      break;
    case serial::SyncMethod::smWindowSync: {
      // One call per event, in the window messages' order.
      static constexpr SerialEvent kOrder[] = {SerialEvent::evError,   SerialEvent::evRxChar,
                                               SerialEvent::evTxEmpty, SerialEvent::evBreak,
                                               SerialEvent::evRing,    SerialEvent::evCTS,
                                               SerialEvent::evDSR,     SerialEvent::evRxFlag,
                                               SerialEvent::evRLSD,    SerialEvent::evRx80Full};
      // Each posted call holds the Session and checks open again, so events queued before a Close
      // never reach the closed device.
      for (SerialEvent e : kOrder) {
        if (!events.Has(e)) continue;
        s->app->Loop().Post([s, e] {
          if (!s->open) return;
          try {
            s->port->HandleEvents(SerialEvents{e});
          } catch (...) {
            s->port->EventsFailed(s, std::current_exception());
          }
        });
      }
      break;
    }
    case serial::SyncMethod::smNone:
      try {
        // Handlers run on the event thread itself here, not on the GUI thread.
        HandleEvents(events);
      } catch (...) {
        if (s->app) {
          auto e = std::current_exception();
          // Closed and reported from the GUI loop; a port closed meanwhile only reports.
          s->app->Loop().Post([s, e] {
            if (s->open) {
              s->port->EventsFailed(s, e);
            } else {
              s->app->HandleException(e);
            }
          });
        }
      }
      break;
  }
}

void SerialPort::EventsFailed(const std::shared_ptr<Session>& s, std::exception_ptr error) {
  // Only the device of this session: a handler may have closed it and opened another.
  if (s->open && session_ == s) {
    try {
      Close();
    } catch (...) {
      // The failure being reported is the one that counts.
    }
  }
  // OnEventError takes precedence, then the application's report; with neither, the error is
  // dropped.
  if (OnEventError) {
    OnEventError(error);
  } else if (s->app) {
    s->app->HandleException(error);
  }
}

void SerialPort::SignalChanged(SerialSignal line,
                               std::function<void(bool)> SerialLink::*link_handler,
                               const std::function<void(bool)>& handler) {
  // The live line level is read rather than taken from the event, so a line that toggled twice
  // reports its current state.
  const bool on = ReadSignals().Has(line);
  ForLinks([&](SerialLink& l) {
    if (l.*link_handler) (l.*link_handler)(on);
  });
  if (handler) handler(on);
}

void SerialPort::HandleEvents(SerialEvents events) {
  // A handler may close (or close and reopen) the port: the rest of the set belonged to
  // the device that was open when it was reported, so it is dropped.
  const std::uint64_t generation = open_generation_;
  auto due = [&](SerialEvent e) {
    return events.Has(e) && connected_ && open_generation_ == generation;
  };
  if (due(SerialEvent::evError)) {
    // An error event with no error kind left after filtering raises no OnError; parity errors
    // count only while parity checking is on.
    SerialErrors errors = ReadLineErrors();
    if (!errors.Empty() && OnError) OnError(errors);
  }
  if (due(SerialEvent::evRxChar)) HandleRxChar();
  if (due(SerialEvent::evTxEmpty)) {
    ForLinks([](SerialLink& l) {
      if (l.OnTransmitActivity) l.OnTransmitActivity(false);
    });
    ForLinks([](SerialLink& l) {
      if (l.OnOutputEmpty) l.OnOutputEmpty();
    });
    if (OnTxEmpty) OnTxEmpty();
  }
  if (due(SerialEvent::evBreak) && OnBreak) OnBreak();
  if (due(SerialEvent::evRing)) {
    ForLinks([](SerialLink& l) {
      if (l.OnRingSignal) l.OnRingSignal();
    });
    if (OnRing) OnRing();
  }
  if (due(SerialEvent::evCTS))
    SignalChanged(SerialSignal::sigCTS, &SerialLink::OnCtsSignal, OnCTSChange);
  if (due(SerialEvent::evDSR))
    SignalChanged(SerialSignal::sigDSR, &SerialLink::OnDsrSignal, OnDSRChange);
  if (due(SerialEvent::evRxFlag)) {
    ForLinks([](SerialLink& l) {
      if (l.OnFlagChar) l.OnFlagChar();
    });
    if (OnRxFlag) OnRxFlag();
  }
  if (due(SerialEvent::evRLSD))
    SignalChanged(SerialSignal::sigRLSD, &SerialLink::OnRlsdSignal, OnRLSDChange);
  if (due(SerialEvent::evRx80Full) && OnRx80Full) OnRx80Full();
}

void SerialPort::HandleRxChar() {
  // A failing InputCount throws out of HandleEvents and ends up in the dispatch's failure path.
  int count = InputCount();
  if (count <= 0) return;
  ForLinks([](SerialLink& l) {
    if (l.OnReceiveActivity) l.OnReceiveActivity(true);
  });
  // Data is read here unless notify_rx_char_ is on and no link wants blocks. With notify on and a
  // block link, one read serves every link and OnRxChar is skipped; with notify off, the data is
  // read even without links, so OnRxBuf gets it.
  if (!(notify_rx_char_ && !has_block_link_)) {
    std::string block;
    bool taken = false;
    auto take = [&] {
      if (taken) return;
      block.resize(static_cast<std::size_t>(count));
      // Read can return fewer bytes than count, for example after a time-out, so the block shrinks
      // to what arrived.
      block.resize(static_cast<std::size_t>(Read(block.data(), count)));
      taken = true;
      if (OnRxBuf) OnRxBuf(block.data(), static_cast<int>(block.size()));
    };
    ForLinks([&](SerialLink& l) {
      if (!l.OnReceivedBlock) return;
      take();
      l.OnReceivedBlock(block.data(), static_cast<int>(block.size()));
    });
    if (!taken && !notify_rx_char_) take();
    if (taken) count = 0;
  }
  if (count > 0 && OnRxChar) OnRxChar(count);
}

// --- I/O ---

int SerialPort::Read(char* buf, int count) {
  // A zero or negative count returns 0 before the open check, so it succeeds even on a closed
  // port.
  if (count < 1) return 0;
  if (!connected_) throw SerialPortError(kErrRead, EBADF);
  std::size_t got = 0;
  if (int err = device_->Read(buf, static_cast<std::size_t>(count), &got))
    throw SerialPortError(kErrRead, err);
  const bool wants_activity = std::any_of(links_.begin(), links_.end(), [](SerialLink* l) {
    return static_cast<bool>(l->OnReceiveActivity);
  });
  // Only asked when someone listens: the receive path stays at one count query per arrival.
  if (wants_activity && InputCount() == 0) {
    ForLinks([](SerialLink& l) {
      if (l.OnReceiveActivity) l.OnReceiveActivity(false);
    });
  }
  return static_cast<int>(got);
}

int SerialPort::ReadStr(std::string& text, int count) {
  text.clear();
  if (count < 1) return 0;
  text.resize(static_cast<std::size_t>(count));
  int n = 0;
  try {
    n = Read(text.data(), count);
  } catch (...) {
    // On a throw, text is left empty rather than holding count bytes that were never read.
    text.clear();
    throw;
  }
  text.resize(static_cast<std::size_t>(n));
  return n;
}

int SerialPort::Write(const char* buf, int count) {
  if (count < 1) return 0;
  if (!connected_) throw SerialPortError(kErrWrite, EBADF);
  std::size_t written = 0;
  if (int err = device_->Write(buf, static_cast<std::size_t>(count), &written))
    throw SerialPortError(kErrWrite, err);
  // Transmit activity is signalled even for a zero-byte write, but OnSentBlock sees only the bytes
  // the device accepted.
  ForLinks([](SerialLink& l) {
    if (l.OnTransmitActivity) l.OnTransmitActivity(true);
  });
  if (written > 0) {
    ForLinks([&](SerialLink& l) {
      if (l.OnSentBlock) l.OnSentBlock(buf, static_cast<int>(written));
    });
  }
  return static_cast<int>(written);
}

int SerialPort::WriteStr(const std::string& text) {
  return Write(text.data(), static_cast<int>(text.size()));
}

int SerialPort::InputCount() {
  if (!connected_) throw SerialPortError(kErrClearCom, EBADF);
  std::uint32_t n = 0;
  if (int err = device_->InputCount(&n)) throw SerialPortError(kErrClearCom, err);
  // A count above 2147483647 is clamped to it rather than turning negative.
  return static_cast<int>(std::min<std::uint32_t>(n, 0x7FFFFFFF));
}

SerialSignalSet SerialPort::ReadSignals() {
  if (!connected_) throw SerialPortError(kErrModemStat, EBADF);
  std::uint32_t st = 0;
  if (int err = device_->ModemStatus(&st)) throw SerialPortError(kErrModemStat, err);
  SerialSignalSet s;
  if (st & kMsCtsOn) s.Include(SerialSignal::sigCTS);
  if (st & kMsDsrOn) s.Include(SerialSignal::sigDSR);
  if (st & kMsRingOn) s.Include(SerialSignal::sigRing);
  if (st & kMsRlsdOn) s.Include(SerialSignal::sigRLSD);
  return s;
}

SerialErrors SerialPort::ReadLineErrors() {
  if (!connected_) throw SerialPortError(kErrClearCom, EBADF);
  std::uint32_t e = 0;
  if (int err = device_->ClearErrors(&e)) throw SerialPortError(kErrClearCom, err);
  SerialErrors s;
  if (e & kCeFrame) s.Include(SerialErrorKind::erFrame);
  if ((e & kCeRxParity) && parity_.Check()) s.Include(SerialErrorKind::erRxParity);
  if (e & kCeOverrun) s.Include(SerialErrorKind::erOverrun);
  if (e & kCeRxOver) s.Include(SerialErrorKind::erRxOverflow);
  if (e & kCeTxFull) s.Include(SerialErrorKind::erTxFull);
  if (e & kCeBreak) s.Include(SerialErrorKind::erBreak);
  if (e & kCeIoe) s.Include(SerialErrorKind::erIO);
  if (e & kCeMode) s.Include(SerialErrorKind::erMode);
  return s;
}

void SerialPort::AbortPending() {
  if (!connected_) throw SerialPortError(kErrPurge, EBADF);
  if (int err = device_->Purge(kPurgeTxAbort | kPurgeRxAbort))
    throw SerialPortError(kErrPurge, err);
}

void SerialPort::AttachLink(SerialLink* link) {
  // A null or already attached link is refused with kErrRegFailed.
  if (!link || std::find(links_.begin(), links_.end(), link) != links_.end())
    throw SerialPortError(kErrRegFailed);
  links_.push_back(link);
  // Recomputed from the handlers set at attach time; an OnReceivedBlock assigned later is not seen
  // until the next attach or detach.
  has_block_link_ = std::any_of(links_.begin(), links_.end(), [](SerialLink* l) {
    return static_cast<bool>(l->OnReceivedBlock);
  });
}

void SerialPort::DetachLink(SerialLink* link) {
  auto it = std::find(links_.begin(), links_.end(), link);
  if (it == links_.end()) throw SerialPortError(kErrRegFailed);
  links_.erase(it);
  has_block_link_ = std::any_of(links_.begin(), links_.end(), [](SerialLink* l) {
    return static_cast<bool>(l->OnReceivedBlock);
  });
}

}  // namespace serial
