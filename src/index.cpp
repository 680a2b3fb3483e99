// The desktop program: one main window, one running copy per data folder. It
// takes no arguments; Qt is handed the program name only.

#include <QApplication>
#include <cstdlib>

#include "platform/platform.h"
#include "ui/app_setup.h"
#include "ui/desktop_services.h"
#include "ui/main_window.h"
#include "ui/single_instance.h"

int main(int, char** argv) {
  quorvel::platform::init_process();
  static int qt_argc = 1;
  static char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  QGuiApplication::setDesktopFileName(QStringLiteral("org.quorvel.Quorvel"));
  quorvel::ui::install_qt_translations(app);
  // High-DPI needs nothing here: Qt 6 makes the process per-monitor DPI aware
  // and scales by each screen's own factor, unrounded.
  quorvel::ui::apply_ui_font();
  QApplication::setWindowIcon(quorvel::ui::app_icon());

  // A second start shows the running window and leaves, so two copies never
  // write over each other's task list.
  const std::string data_dir = quorvel::platform::path_to_utf8(quorvel::platform::data_dir());
  quorvel::ui::SingleInstance instance(QString::fromUtf8(data_dir.data(), static_cast<qsizetype>(data_dir.size())));
  if (!instance.acquire()) return instance.activate_running() ? 0 : 1;

  quorvel::ui::QtDesktopServices services;
  quorvel::ui::MainWindow window(services);
  QObject::connect(&instance, &quorvel::ui::SingleInstance::activation_requested, &window,
                   &quorvel::ui::MainWindow::_show_window);
  QObject::connect(&instance, &quorvel::ui::SingleInstance::links_received, &window,
                   &quorvel::ui::MainWindow::_on_links_handed_over);
  // The program leaves at once after the closing save; the lock goes first so
  // that a start right after finds the folder free.
  window.quit = [&instance] {
    instance.release();
    std::_Exit(0);
  };
  return window.run();
}
