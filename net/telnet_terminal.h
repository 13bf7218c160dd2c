// TelnetTerminal: a telnet session shown in a VT terminal control.
//
// The session is a vt::TerminalView that owns one TelnetConnection. Everything the host
// sends is first handed to the owner (OnDataAvailable, with the block as delivered) and
// then drawn byte by byte on the screen, as the owner left it, so the owner always sees data before
// the user does and the screen shows every byte. The session writes its own status lines into the
// same screen (connecting, connected, connect failure, server closed) and beeps on the two
// bad ones. Typed characters and key sequences go to the host unchanged (capitals with
// UpperLock) and, with the session's LocalEcho, onto the screen as well. Only an open
// session takes keys: typed while connecting or closed they send and show nothing and
// leave a connect attempt alone.
//
// A mouse drag marks a rectangle of whole character cells: the focus rectangle follows
// the pointer while the button is held and becomes the view's selection on release,
// unless it is smaller than one cell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/telnet_connection.h"
#include "ui/event_loop.h"
#include "vt/terminal_view.h"

namespace net {

// The status line a session writes when it ended on `error` (not 0).
std::string ClosedReason(std::uint16_t error);

class TelnetTerminal : public vt::TerminalView {
 public:
  // Owns a connection over a new AsyncSocket on `loop`.
  explicit TelnetTerminal(ui::EventLoop& loop, std::string name = "TelnetTerminal");
  // Owns `connection` (tests pass one over a fake socket); a null connection makes every
  // operation a no-op.
  explicit TelnetTerminal(std::unique_ptr<TelnetConnection> connection,
                          std::string name = "TelnetTerminal");
  ~TelnetTerminal() override;

  TelnetConnection* Connection() { return connection_.get(); }

  const std::string& HostName() const { return host_name_; }
  void SetHostName(const std::string& v) { host_name_ = v; }
  // Service name or port number, handed to the connection at Connect.
  const std::string& Port() const { return port_; }
  void SetPort(const std::string& v) { port_ = v; }
  // Kept in the connection; empty without one.
  std::string Location() const;
  void SetLocation(const std::string& v);
  // The code of the last connect or close report.
  std::uint16_t Error() const { return error_; }
  bool UpperLock() const { return upper_lock_; }
  void SetUpperLock(bool v) { upper_lock_ = v; }
  // The session's own echo of typed keys; the emulation's option of the same name stays
  // off so a key is never echoed twice.
  bool LocalEcho() const { return local_echo_; }
  void SetLocalEcho(bool v) { local_echo_ = v; }
  // Whether received data goes to the screen (it always goes to OnDataAvailable first):
  // off where nobody could ever see the screen, which saves its emulation.
  bool ShowsReceived() const { return shows_received_; }
  void SetShowsReceived(bool v) { shows_received_ = v; }
  // Stored for the owner; nothing here reads them.
  const std::string& IniFilename() const { return ini_filename_; }
  void SetIniFilename(const std::string& v) { ini_filename_ = v; }
  const std::string& SectionName() const { return section_name_; }
  void SetSectionName(const std::string& v) { section_name_ = v; }
  const std::string& KeyName() const { return key_name_; }
  void SetKeyName(const std::string& v) { key_name_ = v; }

  // Clears the screen and starts a connection to HostName:Port; nothing at all when
  // HostName is empty. Socket errors (an unusable host or port) pass to the caller, and
  // then no "Connecting to" line is written. The outcome comes as OnSessionConnected.
  void Connect();
  // The close report arrives as OnSessionClosed.
  void Disconnect();
  // Not guarded: without an open session the socket's error reaches the caller, and a
  // send while Connecting() ends the attempt.
  std::int32_t SendText(const std::string& text);
  // Connect was called and neither connected nor failed yet.
  bool Connecting() const { return connection_ && connection_->IsConnecting(); }
  // On: asks the host to stop echoing (DONT ECHO); off: asks it to echo (DO ECHO).
  void RequestLocalEcho(bool on);
  // True once the host said it will not echo.
  bool TelnetLocalEcho() const;
  // Written like received data (control sequences are interpreted), then repainted.
  void WriteStatus(std::string_view text);

  // The focus rectangle of a drag in progress (meaningful while FocusDrawn()).
  bool FocusDrawn() const { return focus_drawn_; }
  const ui::Rect& FocusRect() const { return focus_rect_; }

  void Paint(ui::Canvas& canvas) override;
  void KeyPress(ui::KeyEvent& e) override;
  void SendKeyBuffer(std::string_view buffer) override;
  void MouseDown(const ui::MouseEvent& e) override;
  void MouseMove(const ui::MouseEvent& e) override;
  void MouseUp(const ui::MouseEvent& e) override;

  std::function<void(TelnetTerminal* sender)> OnSessionConnected;
  std::function<void(TelnetTerminal* sender)> OnSessionClosed;
  // `buffer` holds `len` bytes and a NUL after them. The owner may overwrite bytes in
  // place (to mask a password's echo): the screen and its log show the block as the owner
  // left it. A change of `len` is not used.
  std::function<void(TelnetTerminal* sender, char* buffer, std::int32_t& len)> OnDataAvailable;
  std::function<void(TelnetTerminal* sender)> OnLocalEcho;
  std::function<void(TelnetTerminal* sender)> OnSendLoc;
  std::function<void(TelnetTerminal* sender)> OnTermType;
  // Forwarded from the connection with the connection as sender.
  std::function<void(TelnetConnection* sender)> OnEndOfRecord;
  // Published for the owner; never fired.
  std::function<void(TelnetTerminal* sender)> OnNamesClick;

 protected:
  // Hands a received block to the owner; a derived session may do more.
  virtual void TriggerDataAvailable(char* buffer, std::int32_t& len);

 private:
  void BindConnection();
  void HandleConnected(std::uint16_t error);
  void HandleClosed(std::uint16_t error);
  void HandleData(const char* buffer, std::int32_t len);
  void Beep();
  bool SessionOpen() const;

  std::unique_ptr<TelnetConnection> connection_;
  std::string host_name_;
  std::string port_ = "telnet";
  std::uint16_t error_ = 0;
  bool upper_lock_ = false;
  bool shows_received_ = true;
  bool local_echo_ = false;
  std::string ini_filename_ = "TERMINAL.INI";
  std::string section_name_ = "Windows";
  std::string key_name_ = "Terminal";

  bool mouse_down_ = false;
  bool captured_ = false;
  bool focus_drawn_ = false;
  int anchor_top_ = 0;
  int anchor_left_ = 0;
  ui::Rect focus_rect_;
};

}  // namespace net
