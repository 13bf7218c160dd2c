// PortLed: a small lamp that shows one line or activity state of a serial port.
//
// Bound to a port, the lamp attaches a SerialLink and follows exactly one signal through
// it: the connection, CTS, DSR or carrier (switched off before the port closes, read
// afresh after it opens), a ring pulse, or receive/transmit activity. A bound lamp refuses
// a state set by hand (code 19). A ring switches it on for RingDuration ms counted from
// the ring that switched it on; rings while it is on do not extend the pulse.
//
// It paints one of two 15 x 15 pictures, centred: the on picture while enabled and on,
// the off picture otherwise. The six built-in kinds are drawn here, pixel by pixel;
// lkCustom takes pictures from the owner. A picture's bottom-left pixel is its
// transparent colour.
//
// The lamp does not own its port. Nothing tells it when the port goes away, so an owner
// destroys (or unbinds) its lamps before their port.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "serial/serial_port.h"
#include "ui/controls.h"
#include "ui/event_loop.h"
#include "ui/timer.h"

namespace serial {

enum class LedKind {
  lkRedLight,
  lkGreenLight,
  lkBlueLight,
  lkYellowLight,
  lkPurpleLight,
  lkBulb,
  lkCustom
};
enum class PortLedSignal { lsConn, lsCTS, lsDSR, lsRLSD, lsRing, lsRx, lsTx };
enum class LedState { lsOff, lsOn };

// A small picture: rows of 0x00BBGGRR pixels, top row first.
struct Glyph {
  int width = 0, height = 0;
  std::vector<ui::Color> pixels;

  bool Empty() const { return width <= 0 || height <= 0; }
  ui::Color At(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
  // The colour left unpainted: the bottom-left pixel.
  ui::Color Transparent() const { return At(0, height - 1); }
  bool operator==(const Glyph&) const = default;
};

// The built-in pictures of a kind (lkCustom: empty ones).
Glyph BuiltInGlyph(LedKind kind, LedState state);

class PortLed : public ui::CustomControl {
 public:
  static constexpr int kDefaultRingDuration = 1000;
  static constexpr int kRxHoldTime = 100;

  PortLed(std::string name, ui::EventLoop& loop);
  ~PortLed() override;

  SerialPort* ComPort() const { return port_; }
  void SetComPort(SerialPort* port);
  PortLedSignal LedSignal() const { return signal_; }
  void SetLedSignal(PortLedSignal s);
  LedKind Kind() const { return kind_; }
  void SetKind(LedKind k);
  const Glyph& GlyphOn() const { return glyph_on_; }
  const Glyph& GlyphOff() const { return glyph_off_; }
  // Taken only while Kind is lkCustom.
  void SetGlyphOn(const Glyph& g);
  void SetGlyphOff(const Glyph& g);
  LedState State() const { return state_; }
  // By hand: refused with code 19 while a port is bound.
  void SetState(LedState s);
  int RingDuration() const { return ring_timer_.Interval(); }
  void SetRingDuration(int ms) { ring_timer_.SetInterval(ms); }

  void Paint(ui::Canvas& canvas) override;

  std::function<void(PortLed* sender, LedState state)> OnChange;

 private:
  void ChangeState(LedState s);
  void Ring();
  void RingTimerTimer();
  void ReceiveActivity(bool on);
  void ConnectSignal();
  void LoadBuiltIn();

  SerialPort* port_ = nullptr;
  PortLedSignal signal_ = PortLedSignal::lsConn;
  LedKind kind_ = LedKind::lkRedLight;
  LedState state_ = LedState::lsOff;
  Glyph glyph_on_, glyph_off_;
  SerialLink link_;
  ui::Timer ring_timer_;
  ui::Timer rx_hold_timer_;
  int observer_ = 0;
};

}  // namespace serial
