// Saves a picture of the main window with tasks in every state and the failed
// one's details, downloading for
// real from a loopback server, for the documentation. Used by scripts/screenshot.sh:
//   window_screenshot <work folder> <base url, http://127.0.0.1:PORT/> <png>
// The work folder holds settings.json (with a speed limit, so that downloads stay
// running) and receives tasks.json and the downloads. The server must serve
// small.bin, big1.bin ... big5.bin and answer 404 for missing.bin.

#include <QApplication>
#include <QItemSelectionModel>
#include <QPixmap>
#include <QTest>
#include <QTreeView>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "../support/engine_access.h"
#include "engine/download_manager.h"
#include "platform/platform.h"
#include "scripted_services.h"
#include "ui/main_window.h"
#include "ui/task_list_model.h"

using namespace quorvel;
using quorvel::test::EngineAccess;

namespace {

bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QTest::qWait(20);
  }
  return true;
}

TaskStatus status_of(ui::MainWindow& w, std::int64_t id) {
  const auto task = EngineAccess::task(*w.manager, id);
  return task ? task->status.load() : TaskStatus::waiting;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: window_screenshot <work folder> <base url> <png>\n");
    return 2;
  }
  platform::init_process();
  QApplication app(argc, argv);
  const std::filesystem::path work = argv[1];
  const std::string base = argv[2];
  const QString png = QString::fromLocal8Bit(argv[3]);
  const std::string downloads = (work / "models").string();

  ui::test::ScriptedServices services;
  ui::MainWindow w(services, work / "settings.json", work / "tasks.json");
  w._set_row_colours();
  w.move(0, 0);
  w.show();
  if (!QTest::qWaitForWindowExposed(&w)) return 1;

  auto add = [&](const char* name) { return w.manager->add_task(base + name, downloads); };
  const auto small = add("small.bin");
  const auto missing = add("missing.bin");
  if (!wait_for([&] { return status_of(w, small) == TaskStatus::completed && status_of(w, missing) == TaskStatus::failed; },
                10000)) {
    std::fprintf(stderr, "the small download did not complete or the missing one did not fail\n");
    return 1;
  }
  const auto b1 = add("big1.bin");
  const auto b2 = add("big2.bin");
  const auto b3 = add("big3.bin");
  const auto b4 = add("big4.bin");  // waits: three are running
  const auto b5 = add("big5.bin");
  QTest::qWait(1500);
  w.manager->pause_task(b3);  // starts big4
  w.manager->cancel_task(b5);
  add("big6.bin");  // waits
  (void)b1;
  (void)b2;
  (void)b4;
  // Long enough for every running download to report a speed and a time left.
  QTest::qWait(2500);
  w._refresh_task_list();
  // The details of the failed task, with its whole error.
  w._on_toggle_details(true);
  w.tree->selectionModel()->select(w.tree->model()->index(1, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  QTest::qWait(100);
  const bool ok = w.grab().save(png, "PNG");
  std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(png));
  std::fflush(stdout);
  // Leave like the program does: running downloads are abandoned.
  std::_Exit(ok ? 0 : 1);
}
