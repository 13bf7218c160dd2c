/*
 * Draws the built-in lamp pictures and drives a PortLed from its port's link events. BuiltInGlyph
 * computes each 15 x 15 picture from a kind's palette. PortLed keeps an on and an off picture, a
 * state, and a SerialLink whose one callback, chosen by ConnectSignal, routes the followed signal
 * into ChangeState. Two timers end timed states: the ring timer switches a ring off, and the
 * receive-hold timer keeps receive activity visible briefly after it stops. Each state change
 * notifies OnChange and asks for a repaint, and Paint picks the picture from state and enablement.
 */
#include "serial/port_led.h"

#include <algorithm>
#include <cmath>

namespace serial {

namespace {

constexpr int kGlyphSize = 15;
// Fills the pixels outside the circle; it lands in the bottom-left corner, which
// Glyph::Transparent reads as the colour Paint leaves unpainted.
constexpr ui::Color kTransparent = ui::Rgb(255, 0, 255);
constexpr ui::Color kRim = ui::Rgb(64, 64, 64);

struct Palette {
  ui::Color on, on_highlight, off, off_highlight;
};

// lkBulb and lkCustom fall through to a warm yellow with a grey off look.
Palette PaletteOf(LedKind kind) {
  switch (kind) {
    case LedKind::lkRedLight:
      return {ui::Rgb(235, 30, 30), ui::Rgb(255, 210, 210), ui::Rgb(100, 20, 20),
              ui::Rgb(150, 80, 80)};
    case LedKind::lkGreenLight:
      return {ui::Rgb(30, 210, 50), ui::Rgb(210, 255, 215), ui::Rgb(20, 85, 25),
              ui::Rgb(80, 130, 85)};
    case LedKind::lkBlueLight:
      return {ui::Rgb(40, 100, 250), ui::Rgb(210, 225, 255), ui::Rgb(20, 35, 105),
              ui::Rgb(80, 95, 150)};
    case LedKind::lkYellowLight:
      return {ui::Rgb(250, 220, 30), ui::Rgb(255, 250, 210), ui::Rgb(105, 95, 20),
              ui::Rgb(150, 140, 80)};
    case LedKind::lkPurpleLight:
      return {ui::Rgb(190, 50, 225), ui::Rgb(245, 215, 255), ui::Rgb(75, 25, 90),
              ui::Rgb(125, 85, 140)};
    case LedKind::lkBulb:
    case LedKind::lkCustom:
      break;
  }
  return {ui::Rgb(255, 235, 120), ui::Rgb(255, 255, 240), ui::Rgb(160, 160, 150),
          ui::Rgb(215, 215, 210)};
}

// Linear blend per channel: t 0 gives a and t 1 gives b; 100 to 200 at t 0.25 gives 125. Rounding
// and the clamp keep each channel within 0..255.
ui::Color Mix(ui::Color a, ui::Color b, double t) {
  auto ch = [t](int x, int y) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(x + (y - x) * t), 0L, 255L));
  };
  return ui::Rgb(ch(ui::RedOf(a), ui::RedOf(b)), ch(ui::GreenOf(a), ui::GreenOf(b)),
                 ch(ui::BlueOf(a), ui::BlueOf(b)));
}

}  // namespace

Glyph BuiltInGlyph(LedKind kind, LedState state) {
  if (kind == LedKind::lkCustom) return {};
  const Palette p = PaletteOf(kind);
  const bool on = state == LedState::lsOn;
  const ui::Color body = on ? p.on : p.off;
  const ui::Color highlight = on ? p.on_highlight : p.off_highlight;
  Glyph g{kGlyphSize, kGlyphSize, {}};
  g.pixels.reserve(kGlyphSize * kGlyphSize);
  for (int y = 0; y < kGlyphSize; ++y) {
    for (int x = 0; x < kGlyphSize; ++x) {
      // Distance from the centre pixel (7,7) sorts each pixel: up to 5.6 is body, up to 7.0 is
      // grey rim, beyond that transparent; (0,7) is 7.0 away and is rim, (0,0) is 9.9 away and is
      // transparent.
      const double d = std::hypot(x - 7.0, y - 7.0);
      ui::Color c = kTransparent;
      if (d <= 5.6) {
        // A spot of light up and to the left, fading into the body colour.
        const double spot = std::max(0.0, 1.0 - std::hypot(x - 5.0, y - 5.0) / 4.0);
        c = Mix(body, highlight, spot);
        // A lit bulb shows its filament.
        if (kind == LedKind::lkBulb && on && y == 8 && x >= 5 && x <= 9) c = ui::Rgb(255, 160, 0);
      } else if (d <= 7.0) {
        c = kRim;
      }
      g.pixels.push_back(c);
    }
  }
  return g;
}

PortLed::PortLed(std::string name, ui::EventLoop& loop)
    : ui::CustomControl(std::move(name)),
      ring_timer_(loop, kDefaultRingDuration),
      rx_hold_timer_(loop, kRxHoldTime) {
  // 25 x 25 leaves a margin round the centred 15 x 15 picture.
  SetBounds(0, 0, 25, 25);
  SetTabStop(false);
  ring_timer_.OnTimer = [this] { RingTimerTimer(); };
  rx_hold_timer_.OnTimer = [this] {
    // Stopped first so the hold fires once, then the lamp goes out.
    rx_hold_timer_.SetEnabled(false);
    ChangeState(LedState::lsOff);
  };
  LoadBuiltIn();
  // The link's callback is set before any port is bound; SetComPort attaches this same link later.
  ConnectSignal();
  // A disabled lamp shows its off picture.
  observer_ = AddObserver([this](ui::Control&, ui::Aspect a) {
    if (a == ui::Aspect::kState) Invalidate();
  });
}

PortLed::~PortLed() {
  RemoveObserver(observer_);
  // Detaches so the port no longer holds the address of this lamp's link.
  if (port_) port_->DetachLink(&link_);
}

void PortLed::SetComPort(SerialPort* port) {
  if (port == port_) return;
  if (port_) port_->DetachLink(&link_);
  // Cleared before attaching the new port, so a throwing AttachLink leaves the lamp unbound.
  port_ = nullptr;
  if (port) {
    port->AttachLink(&link_);
    port_ = port;
  }
  if (!port_) {
    // Unbinding stops a pending receive hold and shows off.
    rx_hold_timer_.SetEnabled(false);
    ChangeState(LedState::lsOff);
    return;
  }
  // A closed port leaves the state as it is. For an open port the followed line is read now; ring,
  // receive and transmit have no steady level and show off.
  if (!port_->Connected()) return;
  bool on = false;
  switch (signal_) {
    case PortLedSignal::lsConn:
      on = true;
      break;
    case PortLedSignal::lsCTS:
      on = port_->ReadSignals().Has(SerialSignal::sigCTS);
      break;
    case PortLedSignal::lsDSR:
      on = port_->ReadSignals().Has(SerialSignal::sigDSR);
      break;
    case PortLedSignal::lsRLSD:
      on = port_->ReadSignals().Has(SerialSignal::sigRLSD);
      break;
    default:
      break;
  }
  ChangeState(on ? LedState::lsOn : LedState::lsOff);
}

void PortLed::SetLedSignal(PortLedSignal s) {
  signal_ = s;
  ConnectSignal();
}

void PortLed::ConnectSignal() {
  // Replaced in place, so a port already holding &link_ sees the new callback without
  // re-attaching, and the previous signal's callback is cleared.
  link_ = SerialLink{};
  auto follow = [this](bool on) { ChangeState(on ? LedState::lsOn : LedState::lsOff); };
  switch (signal_) {
    case PortLedSignal::lsConn:
      link_.OnConnection = follow;
      break;
    case PortLedSignal::lsCTS:
      link_.OnCtsSignal = follow;
      break;
    case PortLedSignal::lsDSR:
      link_.OnDsrSignal = follow;
      break;
    case PortLedSignal::lsRLSD:
      link_.OnRlsdSignal = follow;
      break;
    case PortLedSignal::lsRing:
      link_.OnRingSignal = [this] { Ring(); };
      break;
    case PortLedSignal::lsRx:
      link_.OnReceiveActivity = [this](bool on) { ReceiveActivity(on); };
      break;
    case PortLedSignal::lsTx:
      link_.OnTransmitActivity = follow;
      break;
  }
}

void PortLed::SetKind(LedKind k) {
  kind_ = k;
  // Switching to lkCustom keeps the previous built-in pictures until the owner supplies new ones,
  // since LoadBuiltIn does nothing for it.
  LoadBuiltIn();
  Invalidate();
}

void PortLed::LoadBuiltIn() {
  if (kind_ == LedKind::lkCustom) return;
  glyph_on_ = BuiltInGlyph(kind_, LedState::lsOn);
  glyph_off_ = BuiltInGlyph(kind_, LedState::lsOff);
}

void PortLed::SetGlyphOn(const Glyph& g) {
  if (kind_ != LedKind::lkCustom) return;
  glyph_on_ = g;
  Invalidate();
}

void PortLed::SetGlyphOff(const Glyph& g) {
  if (kind_ != LedKind::lkCustom) return;
  glyph_off_ = g;
  Invalidate();
}

void PortLed::SetState(LedState s) {
  // A bound lamp follows only its port; throwing leaves the state untouched.
  if (port_) throw SerialPortError(kErrLedStateFailed);
  ChangeState(s);
}

void PortLed::ChangeState(LedState s) {
  state_ = s;
  if (OnChange) OnChange(this, s);
  // The view repaints when the loop next runs; the port's dispatch is not re-entered for
  // it, since letting the loop run here would run timers and sockets inside a port event.
  Invalidate();
}

void PortLed::Ring() {
  // Enabling a running timer keeps its period: more rings do not extend the pulse.
  ring_timer_.SetEnabled(true);
  ChangeState(LedState::lsOn);
}

void PortLed::ReceiveActivity(bool on) {
  // Each report restarts the hold: the lamp goes out RxHoldTime after the last byte.
  rx_hold_timer_.SetEnabled(false);
  if (on) {
    ChangeState(LedState::lsOn);
  } else if (state_ == LedState::lsOn) {
    rx_hold_timer_.SetEnabled(true);
  }
}

void PortLed::RingTimerTimer() {
  // Stopped so the pulse ends once; the next ring after it starts a fresh period.
  ring_timer_.SetEnabled(false);
  ChangeState(LedState::lsOff);
}

void PortLed::Paint(ui::Canvas& canvas) {
  // Empty pictures reload the built-ins; for lkCustom LoadBuiltIn does nothing, so a missing
  // custom picture stays empty and the early return below skips painting.
  if (glyph_on_.Empty() || glyph_off_.Empty()) LoadBuiltIn();
  const Glyph& g = Enabled() && state_ == LedState::lsOn ? glyph_on_ : glyph_off_;
  if (g.Empty()) return;  // a custom lamp still waiting for its pictures
  // Centres the picture, clamped at 0 so a smaller control draws from its top-left corner; width
  // 25 gives left 5.
  const int left = std::max(0, (Width() - g.width) / 2);
  const int top = std::max(0, (Height() - g.height) / 2);
  const ui::Color transparent = g.Transparent();
  // One fill per run of equal pixels in a row.
  for (int y = 0; y < g.height; ++y) {
    int x = 0;
    while (x < g.width) {
      const ui::Color c = g.At(x, y);
      int end = x + 1;
      while (end < g.width && g.At(end, y) == c) ++end;
      if (c != transparent) canvas.FillRect({left + x, top + y, left + end, top + y + 1}, c);
      x = end;
    }
  }
}

}  // namespace serial
