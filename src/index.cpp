// The desktop program: one main window. It takes no arguments; Qt is handed the
// program name only.

#include <QApplication>

#include "platform/platform.h"
#include "ui/desktop_services.h"
#include "ui/main_window.h"

int main(int, char** argv) {
  quorvel::platform::init_process();
  static int qt_argc = 1;
  static char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  quorvel::ui::QtDesktopServices services;
  quorvel::ui::MainWindow window(services);
  return window.run();
}
