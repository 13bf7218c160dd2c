#include "net/telnet_terminal.h"

#include <utility>

#include "net/async_socket.h"
#include "net/socket_error.h"
#include "ui/application.h"

namespace net {

TelnetTerminal::TelnetTerminal(ui::EventLoop& loop, std::string name)
    : TelnetTerminal(std::make_unique<TelnetConnection>(loop), std::move(name)) {}

TelnetTerminal::TelnetTerminal(std::unique_ptr<TelnetConnection> connection, std::string name)
    : vt::TerminalView(std::move(name)), connection_(std::move(connection)) {
  BindConnection();
}

TelnetTerminal::~TelnetTerminal() {
  // The connection (and its socket) goes first: nothing it could still report may reach a
  // half-destroyed view.
  connection_.reset();
}

void TelnetTerminal::BindConnection() {
  if (!connection_) return;
  connection_->OnSessionConnected = [this](TelnetConnection*, std::uint16_t e) {
    HandleConnected(e);
  };
  connection_->OnSessionClosed = [this](TelnetConnection*, std::uint16_t e) { HandleClosed(e); };
  connection_->OnDataAvailable = [this](TelnetConnection*, const char* b, std::int32_t n) {
    HandleData(b, n);
  };
  connection_->OnSendLoc = [this](TelnetConnection*) {
    if (OnSendLoc) OnSendLoc(this);
  };
  connection_->OnTermType = [this](TelnetConnection*) {
    if (OnTermType) OnTermType(this);
  };
  connection_->OnLocalEcho = [this](TelnetConnection*) {
    if (OnLocalEcho) OnLocalEcho(this);
  };
  connection_->OnEndOfRecord = [this](TelnetConnection* sender) {
    if (OnEndOfRecord) OnEndOfRecord(sender);
  };
}

std::string TelnetTerminal::Location() const {
  return connection_ ? connection_->Location() : std::string();
}

void TelnetTerminal::SetLocation(const std::string& v) {
  if (connection_) connection_->SetLocation(v);
}

// ---- Operations ------------------------------------------------------------------------

void TelnetTerminal::Connect() {
  if (host_name_.empty()) return;
  Clear();
  UpdateScreen();
  if (!connection_) return;
  connection_->SetPort(port_);
  connection_->SetHost(host_name_);
  connection_->Connect();
  WriteStatus("Connecting to '" + host_name_ + "'\r\n");
  SetFocus();
}

void TelnetTerminal::Disconnect() {
  if (connection_) connection_->Close();
}

std::int32_t TelnetTerminal::SendText(const std::string& text) {
  return connection_ ? connection_->SendText(text) : 0;
}

void TelnetTerminal::RequestLocalEcho(bool on) {
  if (!connection_) return;
  if (on) {
    connection_->SendDont(telnet::kOptEcho);
  } else {
    connection_->SendDo(telnet::kOptEcho);
  }
}

bool TelnetTerminal::TelnetLocalEcho() const { return connection_ && connection_->LocalEcho(); }

void TelnetTerminal::WriteStatus(std::string_view text) {
  WriteStr(text);
  Invalidate();
}

void TelnetTerminal::Beep() {
  if (ui::Application* app = ui::Application::Current()) app->Beep();
}

// ---- Connection reports ----------------------------------------------------------------

void TelnetTerminal::HandleConnected(std::uint16_t error) {
  if (error != 0) {
    WriteStatus("Connection failed: " + SocketErrorText(error) + "\r\n");
    Beep();
  } else {
    WriteStatus("Connected\r\n");
  }
  error_ = error;
  if (OnSessionConnected) OnSessionConnected(this);
}

std::string ClosedReason(std::uint16_t error) {
  if (error == kWsaENoBufs) {
    return "Connection ended: the host reads nothing of what is sent (" +
           std::to_string(AsyncSocket::kDefaultSendLimit >> 20) + " MiB waiting)";
  }
  return "Connection ended: " + SocketErrorText(error);
}

void TelnetTerminal::HandleClosed(std::uint16_t error) {
  // A session that ended on an error says which, so the screen tells a reset, a dead
  // peer or a peer that reads nothing from an orderly close.
  if (error != 0) WriteStatus("\r\n" + ClosedReason(error));
  WriteStatus("\r\n*** Server has closed ***\r\n");
  Beep();
  error_ = error;
  if (OnSessionClosed) OnSessionClosed(this);
}

void TelnetTerminal::TriggerDataAvailable(char* buffer, std::int32_t& len) {
  if (OnDataAvailable) OnDataAvailable(this, buffer, len);
}

void TelnetTerminal::HandleData(const char* data, std::int32_t len) {
  if (len < 0) len = 0;
  // A copy the owner may change: what it masks is masked on the screen too.
  std::string block(data, static_cast<std::size_t>(len));
  char* buffer = block.data();
  std::int32_t owner_len = len;
  TriggerDataAvailable(buffer, owner_len);
  if (len == 0 || !shows_received_) return;
  // Byte by byte, so one byte the screen cannot take costs only that byte; the display is
  // brought up to date once for the whole block.
  const bool auto_repaint = AutoRepaint();
  SetAutoRepaint(false);
  for (std::int32_t i = 0; i < len; ++i) {
    try {
      WriteChar(static_cast<std::uint8_t>(buffer[i]));
    } catch (...) {
    }
  }
  SetAutoRepaint(auto_repaint);
  UpdateScreen();
}

// ---- Keys ------------------------------------------------------------------------------

void TelnetTerminal::KeyPress(ui::KeyEvent& e) {
  vt::TerminalView::KeyPress(e);
  char ch = e.ch;
  if (upper_lock_ && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch & ~0x20);
  e.ch = ch;
  if (ch == 0) return;
  // A key typed while connecting or closed goes nowhere: the socket would refuse it and
  // end the attempt in progress, and an echo would show a key the host never got.
  if (!SessionOpen()) return;
  try {
    if (local_echo_) WriteChar(static_cast<std::uint8_t>(ch));
    connection_->Send(&ch, 1);
  } catch (...) {
    // A send the socket refuses is no reason for a message box while typing.
  }
}

bool TelnetTerminal::SessionOpen() const { return connection_ && connection_->IsOpen(); }

void TelnetTerminal::SendKeyBuffer(std::string_view buffer) {
  if (!SessionOpen()) return;
  try {
    if (local_echo_) WriteBuffer(buffer.data(), static_cast<int>(buffer.size()));
    connection_->Send(buffer.data(), static_cast<std::int32_t>(buffer.size()));
  } catch (...) {
  }
}

// ---- Mouse selection -------------------------------------------------------------------

void TelnetTerminal::Paint(ui::Canvas& canvas) {
  vt::TerminalView::Paint(canvas);
  if (focus_drawn_) canvas.DrawFocusRect(focus_rect_);
}

void TelnetTerminal::MouseDown(const ui::MouseEvent& e) {
  vt::TerminalView::MouseDown(e);
  mouse_down_ = true;
  if (focus_drawn_) {
    focus_drawn_ = false;
    Invalidate();
  }
  if (SelectRect().top != -1) {
    ui::Rect none = SelectRect();
    none.top = -1;
    SetSelectRect(none);
  }
}

void TelnetTerminal::MouseMove(const ui::MouseEvent& e) {
  vt::TerminalView::MouseMove(e);
  if (!mouse_down_) return;
  if (!captured_) {
    // The view keeps sending moves to the control the button went down on, so taking
    // the pointer needs nothing more than noting it.
    captured_ = true;
    anchor_top_ = SnapPixelToRow(e.y);
    anchor_left_ = SnapPixelToCol(e.x);
    return;
  }
  focus_rect_ = {anchor_left_, anchor_top_, SnapPixelToCol(e.x) + CharWidth(),
                 SnapPixelToRow(e.y) + LineHeight() + 4};
  focus_drawn_ = true;
  Invalidate();
}

void TelnetTerminal::MouseUp(const ui::MouseEvent& e) {
  vt::TerminalView::MouseUp(e);
  mouse_down_ = false;
  captured_ = false;
  if (focus_drawn_) {
    focus_drawn_ = false;
    ui::Rect selection = focus_rect_;
    if (selection.Width() < CharWidth() || selection.Height() < LineHeight()) selection.top = -1;
    SetSelectRect(selection);
  }
  Invalidate();
}

}  // namespace net
