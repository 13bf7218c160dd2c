// One QApplication for every test of a program that needs Qt (offscreen platform).
#pragma once

#include <QApplication>
#include <cstdlib>

namespace test {

inline QApplication& QtApp() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace test
