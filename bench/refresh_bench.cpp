// Cost of the task list's refresh: one _refresh_task_list() with 1,000 and 10,000
// tasks (nothing changed, a few rows changed, every row changed, every row changed
// while sorted by "进度"), each followed by the repaint it causes; then the
// interface thread's busy time per second of wall time while 10 downloads run
// (posted refreshes, the 500 ms refresh and painting together); then a
// repository of 5,000 files: its listing shown and filtered in 添加仓库, and its
// tasks added to the window at once; the status tabs and the search at 1,000
// and 10,000 tasks; and 1,000 tasks failing at once.
// Run on Qt's offscreen platform: QT_QPA_PLATFORM=offscreen refresh_bench
// ("refresh_bench idle": the busy time of an idle list of 21,000 tasks alone).

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <ctime>
#include <thread>
#include <vector>

#include "hub/repo_tasks.h"
#include "ui/repo_dialog.h"
#include "window_fixture.h"

using namespace quorvel;
using namespace quorvel::ui;
using namespace quorvel::ui::test;

namespace {

double cpu_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double thread_cpu_ms() { return cpu_ms(CLOCK_THREAD_CPUTIME_ID); }

// The process's peak resident memory (VmHWM), in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0.0;
}

double ms_since(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// Streams an endless-looking body at about 1 MB/s per download, in 8 KB chunks.
class PacedTransport : public net::HttpTransport {
 public:
  net::TransferResult get(const net::HttpRequest&, net::HttpReceiver& receiver) override {
    constexpr std::size_t size = std::size_t{1} << 30;
    net::HttpResponseHead head;
    head.status = 200;
    head.headers.fields = {{"Content-Length", std::to_string(size)}};
    if (!receiver.on_head(head)) return {net::TransferResult::Kind::aborted, {}};
    static const std::string chunk(8192, 'b');
    for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
      if (!receiver.on_body(chunk.data(), chunk.size())) return {net::TransferResult::Kind::aborted, {}};
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    return {};
  }
};

void touch_rows(MainWindow& w, std::size_t every, double bump) {
  std::lock_guard lock(EngineAccess::lock(*w.manager));
  std::size_t i = 0;
  for (const auto& task : EngineAccess::tasks(*w.manager)) {
    if (i++ % every == 0) task->progress = task->progress + bump;
  }
}

// Median milliseconds of `runs` refreshes, each with its repaint.
double time_refresh(MainWindow& w, int runs, const std::function<void(int)>& before) {
  std::vector<double> samples;
  for (int r = 0; r < runs; ++r) {
    if (before) before(r);
    QElapsedTimer t;
    t.start();
    w._refresh_task_list();
    QApplication::processEvents();  // the repaint the refresh asked for
    samples.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void table_bench(int count) {
  WindowFixture f;
  f.write_settings(3);
  std::vector<SavedTaskRow> rows;
  rows.reserve(static_cast<std::size_t>(count));
  const char* statuses[] = {"等待中", "失败", "已取消", "等待中"};
  for (int i = 1; i <= count; ++i) rows.emplace_back(i, statuses[i % 4], 1000000 + i, "timeout");
  f.write_tasks(rows);

  QElapsedTimer t;
  t.start();
  MainWindow& w = f.open();  // loads the file and fills the list once
  const double startup = static_cast<double>(t.nsecsElapsed()) / 1e6;
  QApplication::processEvents();

  const double idle = time_refresh(w, 30, {});
  const double few = time_refresh(w, 30, [&](int) { touch_rows(w, static_cast<std::size_t>(count / 10), 0.1); });
  const double all = time_refresh(w, 15, [&](int) { touch_rows(w, 1, 0.1); });
  w._on_sort(TaskListModel::col_progress);
  const double sorted = time_refresh(w, 9, [&](int r) { touch_rows(w, 1, r % 2 ? 0.3 : -0.2); });
  std::printf("| %6d | %9.1f | %9.2f | %15.2f | %11.2f | %15.2f |\n", count, startup, idle, few, all, sorted);
}

// Finding at `count` rows: a status tab chosen and 全部 again, a search typed
// key by key and cleared, and a refresh with every row changed while the list
// is narrowed; ms each, with its repaint.
void filter_bench(int count) {
  WindowFixture f;
  f.write_settings(3);
  std::vector<SavedTaskRow> rows;
  rows.reserve(static_cast<std::size_t>(count));
  const char* statuses[] = {"等待中", "失败", "已取消", "等待中"};
  for (int i = 1; i <= count; ++i) rows.emplace_back(i, statuses[i % 4], 1000000 + i, "timeout");
  f.write_tasks(rows);
  MainWindow& w = f.open();
  QApplication::processEvents();
  const auto timed = [](const std::function<void()>& act) {
    QElapsedTimer t;
    t.start();
    act();
    QApplication::processEvents();
    return ms_since(t);
  };
  std::vector<double> to_tab;
  std::vector<double> to_all;
  for (int r = 0; r < 9; ++r) {
    to_tab.push_back(timed([&] { w.status_tabs->setCurrentIndex(5); }));  // 失败
    to_all.push_back(timed([&] { w.status_tabs->setCurrentIndex(0); }));
  }
  std::sort(to_tab.begin(), to_tab.end());
  std::sort(to_all.begin(), to_all.end());
  std::vector<double> keys;
  for (const QChar c : QStringLiteral("file1234")) keys.push_back(timed([&] { QTest::keyClick(w.search_edit, c.toLatin1()); }));
  const double cleared = timed([&] { w.search_edit->clear(); });
  w.status_tabs->setCurrentIndex(5);
  w.search_edit->setText(QStringLiteral("file1"));
  QApplication::processEvents();
  const double narrowed = time_refresh(w, 15, [&](int) { touch_rows(w, 1, 0.1); });
  std::printf("| %6d | %9.2f | %9.2f | %9.2f (%.2f) | %9.2f | %14.2f |\n", count, to_tab[to_tab.size() / 2],
              to_all[to_all.size() / 2], keys[keys.size() / 2], *std::max_element(keys.begin(), keys.end()), cleared,
              narrowed);
}

void downloads_bench(int idle_tasks) {
  WindowFixture f;
  f.write_settings(0);
  std::vector<SavedTaskRow> rows;
  for (int i = 1; i <= idle_tasks; ++i) rows.emplace_back(i, "失败", 1000, "timeout");
  f.write_tasks(rows);
  f.transport.reset();
  auto paced = std::make_shared<PacedTransport>();
  f.window = std::make_unique<MainWindow>(f.services, f.path("settings.json"), f.path("tasks.json"), paced);
  MainWindow& w = *f.window;
  w.quit = [] {};
  w.show();
  (void)QTest::qWaitForWindowExposed(&w);
  for (int i = 0; i < 10; ++i) w.manager->add_task("http://127.0.0.1:9/run" + std::to_string(i) + ".bin", f.downloads());
  QTest::qWait(1500);  // every download past its first speed report

  const double wall_ms = 5000;
  const double cpu0 = thread_cpu_ms();
  QTest::qWait(static_cast<int>(wall_ms));
  const double busy = thread_cpu_ms() - cpu0;
  std::printf("| %10d | %9.1f | %8.2f%% | %s |\n", idle_tasks, busy / (wall_ms / 1000), busy / wall_ms * 100,
              qPrintable(w._status_var));
  f.window.reset();  // cancels the downloads
}

// `count` tasks failing at once (every request held, then answered 404): wall
// time until the list shows them all failed and until the one notification,
// the interface thread's CPU and the whole process's (the workers ending too)
// over that time, and how many copies of the list the window took.
void burst_bench(int count) {
  WindowFixture f;
  f.write_settings(0);
  auto gated = std::make_shared<GatedFailures>();
  f.window = std::make_unique<MainWindow>(f.services, f.path("settings.json"), f.path("tasks.json"), gated);
  MainWindow& w = *f.window;
  w.quit = [] {};
  w.show();
  (void)QTest::qWaitForWindowExposed(&w);
  for (int i = 1; i <= count; ++i) w.manager->add_task(f.url(i), f.downloads());
  if (!QTest::qWaitFor([&] { return gated->waiting.load() == count && w.model->rowCount() == count; }, 60000)) {
    std::printf("the %d requests were not all held\n", count);
    return;
  }
  QTest::qWait(600);
  const auto all_failed = [&] {
    for (int r = 0; r < w.model->rowCount(); ++r) {
      if (w.model->task_at(r).status != TaskStatus::failed) return false;
    }
    return true;
  };
  const std::uint64_t taken = w.rows_taken;
  const double ui0 = thread_cpu_ms();
  const double process0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
  QElapsedTimer t;
  t.start();
  gated->open();
  const bool all_shown = QTest::qWaitFor(all_failed, 60000);
  const double shown = ms_since(t);
  const double ui_shown = thread_cpu_ms() - ui0;
  const bool told_any = QTest::qWaitFor([&] { return f.services.count("notify") > 0; }, 60000);
  const double told = ms_since(t);
  if (!all_shown || !told_any) {
    std::printf("the list did not show every failure, or no notification came\n");
    return;
  }
  const double ui = thread_cpu_ms() - ui0;
  const double process = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process0;
  std::printf("| %5d | %8.0f | %8.1f | %8.0f | %8.1f | %9.1f | %6.1f | %d: %s |\n", count, shown, ui_shown, told, ui,
              process, static_cast<double>(w.rows_taken - taken) / count, f.services.count("notify"),
              qPrintable(f.services.last("notify")->title));
}

// Files in 50 folders, one in fifty in large-file storage, as repo_bench lists them.
// `count` tasks of which none downloads, 5 s each: the window shown with a
// full refresh forced every 500 ms (what each tick cost before ticks looked
// at the engine's change count first), shown as it runs now, minimised, and
// hidden in the tray. Busy ms of the interface thread per second of wall time.
void idle_bench(int count) {
  WindowFixture f;
  f.write_settings(3);
  std::vector<SavedTaskRow> rows;
  rows.reserve(static_cast<std::size_t>(count));
  const char* statuses[] = {"等待中", "失败", "已取消", "等待中"};
  for (int i = 1; i <= count; ++i) rows.emplace_back(i, statuses[i % 4], 1000000 + i, "timeout");
  f.write_tasks(rows);
  MainWindow& w = f.open();
  QTest::qWait(1000);
  // An event loop of its own: QTest::qWait's polling would cost more than the idle window.
  const auto busy_per_s = [] {
    constexpr int wall_ms = 5000;
    const double cpu0 = thread_cpu_ms();
    QEventLoop loop;
    QTimer::singleShot(wall_ms, &loop, &QEventLoop::quit);
    loop.exec();
    return (thread_cpu_ms() - cpu0) / (wall_ms / 1000.0);
  };
  QTimer forced;
  QObject::connect(&forced, &QTimer::timeout, &w, [&w] { w._refresh_task_list(); });
  forced.start(500);
  const double every_tick = busy_per_s();
  forced.stop();
  const double shown = busy_per_s();
  w.showMinimized();
  QTest::qWait(200);
  const double minimised = busy_per_s();
  w.showNormal();
  w.hide();
  QTest::qWait(200);
  const double hidden = busy_per_s();
  std::printf("| %6d | %16.2f | %5.2f | %9.2f | %6.2f |\n", count, every_tick, shown, minimised, hidden);
}

hub::Listing synthetic_listing(int count) {
  hub::Listing listing;
  listing.commit = std::string(40, 'c');
  for (int i = 0; i < count; ++i) {
    const bool large = i % 50 == 0;
    listing.files.push_back({"folder-" + std::to_string(i % 50) + "/file-" + std::to_string(i) + (large ? ".safetensors" : ".json"),
                             large ? std::int64_t{1} << 30 : 2000 + i, std::string(40, 'a'),
                             large ? std::string(64, 'b') : std::string()});
  }
  return listing;
}

void repository_bench(int count) {
  WindowFixture f;
  f.write_settings(3);
  f.transport->hold = true;  // three downloads stay open, the rest wait
  MainWindow& w = f.open();
  QDir().mkpath(QString::fromStdString(f.downloads()));
  const hub::Listing listing = synthetic_listing(count);
  hub::RepoRef ref;
  ref.id = "org/many";

  // The dialog: the listing shown, a pattern typed, everything unticked and ticked.
  RepoDialog dialog(&w, QString::fromStdString(f.downloads()), f.services, nullptr, "http://127.0.0.1:9/", "");
  dialog.show();
  (void)QTest::qWaitForWindowExposed(&dialog);
  QElapsedTimer t;
  t.start();
  dialog._on_listed(ref, listing);
  QApplication::processEvents();
  const double shown = ms_since(t);
  t.restart();
  dialog.exclude_edit->setText(QStringLiteral("*.json"));
  QApplication::processEvents();
  const double filtered = ms_since(t);
  dialog.exclude_edit->clear();
  QApplication::processEvents();
  t.restart();
  dialog.files->set_all_checked(false);
  dialog.files->set_all_checked(true);
  QApplication::processEvents();
  const double ticks = ms_since(t) / 2;
  dialog.hide();

  // The window: every file added at once, as 确定 does, then the refresh that shows them.
  t.restart();
  const auto added = hub::add_repository_files(*w.manager, f.downloads(), ref, "http://127.0.0.1:9/", listing.commit,
                                               listing.files);
  const double adding = ms_since(t);
  t.restart();
  w._refresh_task_list();
  QApplication::processEvents();
  const double first = ms_since(t);
  const double idle = time_refresh(w, 30, {});
  const double cpu0 = thread_cpu_ms();
  QTest::qWait(3000);
  const double busy = (thread_cpu_ms() - cpu0) / 3.0;
  std::printf("| %6d | %7.1f | %8.1f | %10.2f | %7.1f (%zu added) | %13.1f | %9.2f | %8.1f | %7.0f |\n", count, shown,
              filtered, ticks, adding, added.added, first, idle, busy, peak_rss_mib());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // "repository" runs that section alone (its peak memory is then the window's with that list).
  const bool repository_only = argc > 1 && std::strcmp(argv[1], "repository") == 0;
  // "idle" runs the idle list's section alone.
  if (argc > 1 && std::strcmp(argv[1], "idle") == 0) {
    std::printf("Interface thread busy ms per second with nothing changing\n\n");
    std::printf("| tasks  | refresh per tick | shown | minimised | hidden |\n");
    std::printf("|--------|------------------|-------|-----------|--------|\n");
    for (const int n : {1000, 21000}) idle_bench(n);
    return 0;
  }
  if (repository_only) {
    std::printf("| files  | listing | pattern | tick all | adding | first refresh | refresh | busy/s | peak MiB |\n");
    std::printf("|--------|---------|---------|----------|--------|---------------|---------|--------|----------|\n");
    for (const int n : {5000, 100000}) repository_bench(n);
    return 0;
  }
  std::printf("Refresh of the task list, median ms per refresh including its repaint\n\n");
  std::printf("| tasks  | start-up* | unchanged | 10 rows changed | all changed | all, sorted by 进度 |\n");
  std::printf("|--------|-----------|-----------|-----------------|-------------|-----------------|\n");
  for (const int n : {1000, 10000}) table_bench(n);
  std::printf("\n* the window made, the task file loaded and shown, the list filled once (ms)\n");
  std::printf("\nFinding, ms including the repaint: tab 失败 chosen (a quarter of the rows), 全部 again,\n"
              "one key of a search typed (median, and the slowest of 8), the search cleared, a refresh\n"
              "with every row changed while narrowed to 失败 and \"file1\" (median)\n\n");
  std::printf("| tasks  | tab 失败  | tab 全部  | key (slowest)     | cleared   | all changed, narrowed |\n");
  std::printf("|--------|-----------|-----------|-------------------|-----------|-----------------------|\n");
  for (const int n : {1000, 10000}) filter_bench(n);
  std::printf("\nInterface thread busy time while 10 downloads run (about 1 MB/s each), 5 s of wall time\n\n");
  std::printf("| other tasks | ms per s | share | status bar |\n");
  std::printf("|-------------|----------|-------|------------|\n");
  for (const int n : {0, 10000}) downloads_bench(n);
  std::printf("\nA repository of 5,000 files (ms): 添加仓库 showing the listing, an exclude pattern typed,\n"
              "untick or tick all; then its tasks added to the window at once, the refresh that shows\n"
              "them, a refresh after that (median), the interface thread's busy ms per second after, and\n"
              "the process's peak memory so far\n\n");
  std::printf("| files  | listing | pattern | tick all | adding | first refresh | refresh | busy/s | peak MiB |\n");
  std::printf("|--------|---------|---------|----------|--------|---------------|---------|--------|----------|\n");
  repository_bench(5000);
  std::printf("\n1,000 tasks failing at once: ms of wall time until the list shows them all failed and until\n"
              "the notification; CPU ms of the interface thread until each, and of the whole process (workers\n"
              "ending included); copies of the list the window took per task; notifications sent\n\n");
  std::printf("| tasks | shown ms | UI CPU | told ms | UI CPU | process CPU | copies | notifications |\n");
  std::printf("|-------|----------|--------|---------|--------|-------------|--------|---------------|\n");
  burst_bench(1000);
  return 0;
}
