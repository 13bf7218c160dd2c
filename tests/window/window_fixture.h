// A started main window shown through its Qt view (offscreen), with the helpers the window
// tests share: the widget of a control, pumping the Qt loop until a condition holds, and
// pixel measures of what a widget shows.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

#include "app/tessel_form.h"
#include "tests/common/temp_dir.h"
#include "tests/ui/qt_test_app.h"
#include "ui/application.h"
#include "ui/qt/form_view.h"
#include "ui/qt/qt_event_loop.h"
#include "ui/qt/qt_platform.h"

namespace window_test {

inline QApplication& QtApp() {
  static QApplication& app = []() -> QApplication& {
    QApplication& a = test::QtApp();
    ui::qt::RegisterBuiltinPictures();
    return a;
  }();
  return app;
}

// Runs the Qt loop until `done` holds or `ms` pass; returns `done()`.
inline bool PumpUntil(const std::function<bool()>& done, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

inline void Pump() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

inline int Luma(QRgb p) { return (qRed(p) * 299 + qGreen(p) * 587 + qBlue(p) * 114) / 1000; }

// The darkest and the brightest luma of an image.
inline std::pair<int, int> LumaRange(const QImage& image) {
  int lo = 255, hi = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const int l = Luma(image.pixel(x, y));
      lo = std::min(lo, l);
      hi = std::max(hi, l);
    }
  }
  return {lo, hi};
}

inline QImage Grab(QWidget* w) {
  Pump();
  return w->grab().toImage();
}

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    QtApp();
    app::Environment env;
    env.program_dir = dir.path();
    env.work_dir = dir.path();
    env.registry_dir = dir.path();
    form = std::make_unique<app::TesselForm>(app, env);
    form->FormCreate();
    view = std::make_unique<ui::qt::FormView>(app, *form);
    view->show();
    view->activateWindow();
    PumpUntil([&] { return view->isActiveWindow(); }, 2000);
    Pump();
  }
  ~WindowTest() override {
    view.reset();
    form.reset();
  }
  QWidget* W(const ui::Control& c) const { return view->WidgetFor(c); }
  // Opens the advanced options as the user does: the second access code in the Tx line.
  void Unlock() {
    form->SendEdit.UserSetText(form->AdvancedCode2);
    dialogs.messages.clear();
    Pump();
  }

  test_support::TempDir dir;
  ui::qt::QtEventLoop loop;
  ui::RecordingDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app{loop, dialogs, platform};
  std::unique_ptr<app::TesselForm> form;
  std::unique_ptr<ui::qt::FormView> view;
};

}  // namespace window_test
