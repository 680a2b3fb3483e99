// The main window against a scripted transport and scripted desktop services:
// start-up, the list and its selection, the status bar, sorting, the task
// actions and the automatic power-off.

#include <QAction>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTest>
#include <fstream>
#include <sstream>

#include "engine/format.h"
#include "engine/part_file.h"
#include "ui/details_pane.h"
#include "ui/shutdown_countdown.h"
#include "platform/platform.h"
#include "ui/task_tree_view.h"
#include "window_fixture.h"

using namespace quorvel;
using namespace quorvel::ui;
using namespace quorvel::ui::test;

// Drives a whole window inside the test process and compares what it shows with what the engine
// holds. A test writes settings.json and tasks.json through its WindowFixture, opens the window on
// them, then calls handlers or sends mouse events and reads the list, the status bar and the
// recorded service calls. The files must be written before f.open(), which is when the window
// reads them. States that would otherwise need a real download are set straight in the engine,
// with force_status or under EngineAccess::lock, and reach the list at the next refresh. Functions
// ending in _data fill tables of rows for the test of the same name, and the metatypes here let
// vectors and statuses travel through those tables.
Q_DECLARE_METATYPE(std::vector<TaskStatus>)
Q_DECLARE_METATYPE(quorvel::TaskStatus)
Q_DECLARE_METATYPE(std::vector<std::int64_t>)

namespace {

// Upper bound in milliseconds for the QTRY checks. They run the event loop and return as soon as
// the value matches, so a generous bound costs time only in a failing run.
constexpr int WAIT_MS = 5000;

// Separators come out as "-", so a comparison also checks how the entries are grouped and not just
// which ones are there.
QStringList menu_texts(const QMenu* menu) {
  QStringList texts;
  for (const QAction* a : menu->actions()) texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
  return texts;
}

// selectedRows() promises no order, so the rows are sorted by their place in the view. Expected
// lists are therefore written top to bottom, whatever order the tasks were selected in.
std::vector<std::int64_t> ids_of(const MainWindow& w) {
  std::vector<std::int64_t> ids;
  QModelIndexList rows = w.tree->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.row() < b.row(); });
  for (const auto& r : rows) ids.push_back(r.data(TaskListModel::TaskIdRole).toLongLong());
  return ids;
}

// The tab texts carry the counts, so comparing this one list checks the order of the tabs, their
// names and their numbers together.
QStringList tab_texts(const MainWindow& w) {
  QStringList texts;
  for (int i = 0; i < w.status_tabs->count(); ++i) texts << w.status_tabs->tabText(i);
  return texts;
}

// The task numbers shown, top to bottom.
std::vector<std::int64_t> shown_ids(const MainWindow& w) {
  // Reads the view's own model, so a status tab, a search text and the sorting have already been
  // applied. A task the engine holds but the list hides is missing here.
  std::vector<std::int64_t> ids;
  for (int r = 0; r < w.tree->model()->rowCount(); ++r) {
    ids.push_back(w.tree->model()->index(r, 0).data(TaskListModel::TaskIdRole).toLongLong());
  }
  return ids;
}

}  // namespace

// Every test function opens its own WindowFixture, so none depends on what another one left
// behind. QTest finds the functions through the private slots: a new test must be declared here,
// or it compiles and never runs.
class TestMainWindow : public QObject {
  Q_OBJECT
 private slots:
  // The numbers 7, 2, 5, 9 are out of order on purpose in the data: a list that sorted by number
  // on loading would fail here.
  void startup_shows_file_rows_in_order_and_starts_none();
  void format_size_data();
  void format_size();
  void selection_survives_refresh_and_drops_removed_rows();
  void status_bar_sums_speed_and_estimates_known_sizes_only();
  void sorting_by_heading_holds_across_refreshes();
  void context_menu_entries_data();
  void context_menu_entries();
  void right_click_replaces_or_keeps_selection();
  void start_all_resumes_paused_and_fills_two_slots();
  void a_restart_keeps_paused_tasks_and_starts_waiting_ones_only_when_asked_data();
  void a_restart_keeps_paused_tasks_and_starts_waiting_ones_only_when_asked();
  void delete_asks_only_for_running_tasks_data();
  void delete_asks_only_for_running_tasks();
  void delete_all_on_empty_list_asks_nothing();
  void bulk_actions_reach_only_the_tasks_in_view();
  void copy_and_open_folder_use_topmost_selected_task();
  void open_file_and_its_folder_data();
  void open_file_and_its_folder();
  void status_tabs_count_and_narrow_the_list();
  void search_finds_names_and_links_data();
  void search_finds_names_and_links();
  void clear_completed_keeps_the_files();
  void details_show_the_selected_task_data();
  void details_show_the_selected_task();
  void details_tell_a_failed_check_data();
  void details_tell_a_failed_check();
  void details_pane_is_toggled_from_toolbar_and_menu();
  void details_show_pieces_and_history();
  void handlers_without_selection_tell_the_user();
  void auto_shutdown_data();
  void auto_shutdown();
  void shutdown_countdown_is_cancelled_data();
  void shutdown_countdown_is_cancelled();
  void cancelling_a_waiting_task_runs_no_shutdown_check();
  void download_reaches_completed_and_powers_off_once();
  void close_while_downloading_saves_and_quits();
  void idle_and_hidden_windows_refresh_nothing_but_the_tray();
  void schedule_holds_tasks_and_says_why();
  void task_file_in_use_is_left_alone_and_the_program_ends();
  void damaged_files_are_kept_aside_and_named();
};

void TestMainWindow::startup_shows_file_rows_in_order_and_starts_none() {
  WindowFixture f;
  f.write_settings(3);
  const std::string long_error = "连接被重置 connection reset by peer while reading";
  // Fields left out of a row take the fixture's defaults, which the list shows as a waiting task
  // of unknown size. The last row is saved as 下载中 with 4096 bytes.
  f.write_tasks({{7}, {2, "失败", 0, long_error}, {5, "已取消"}, {9, "下载中", 4096}});
  MainWindow& w = f.open();
  // Shown at once, before any event is processed, in file order.
  QCOMPARE(f.column_texts(TaskListModel::col_id), (QStringList{"7", "2", "5", "9"}));
  // Task 9 was saved as 下载中 but comes back as 等待中: no worker outlives the program, so a loaded
  // task cannot still be downloading.
  QCOMPARE(f.column_texts(TaskListModel::col_status), (QStringList{"等待中", "失败", "已取消", "等待中"}));
  // The model hands out the whole error text. Shortening it is left to the delegate, which the
  // probe below looks at separately.
  QCOMPARE(f.column_texts(TaskListModel::col_progress),
           (QStringList{"-", "失败: " + QString::fromStdString(long_error), "已取消", "-"}));
  // The reason whole, elided in the middle to the column's width.
  struct Probe : ProgressDelegate {
    using ProgressDelegate::initStyleOption;
  } probe;
  // Row 1 is the failed task 2. Eliding in the middle keeps both the 失败 at the start and the end
  // of the reason readable. The file name column is checked too, to show that the delegate leaves
  // other columns with the view's own setting.
  for (const int column : {TaskListModel::col_progress, TaskListModel::col_filename}) {
    QStyleOptionViewItem option;
    option.textElideMode = Qt::ElideRight;  // the view's own
    probe.initStyleOption(&option, w.tree->model()->index(1, column));
    QCOMPARE(option.textElideMode, column == TaskListModel::col_progress ? Qt::ElideMiddle : Qt::ElideRight);
  }
  // A saved size of 0 means not known and reads 未知, never "0 B". Task 9 has 4096 / 1024 = 4.0 KB.
  QCOMPARE(f.column_texts(TaskListModel::col_size), (QStringList{"未知", "未知", "未知", "4.0 KB"}));
  QCOMPARE(f.cell(0, TaskListModel::col_filename), QStringLiteral("file7.bin"));
  QCOMPARE(f.cell(0, TaskListModel::col_save_dir), QString::fromStdString(f.downloads()));
  QCOMPARE(w._status_var, QStringLiteral("就绪"));
  QTest::qWait(700);  // past the first periodic refresh
  // Three slots are free and two tasks are waiting, yet no request has gone out: without the
  // setting for it, opening the window starts nothing.
  QCOMPARE(f.transport->request_count(), std::size_t{0});
  QCOMPARE(f.column_texts(TaskListModel::col_id).size(), 4);
}

void TestMainWindow::format_size_data() {
  // QTest requires the streamed type to be exactly the column's type, which is why each number
  // below carries LL. String literals are the exception: QTest turns them into QString.
  QTest::addColumn<qlonglong>("bytes");
  QTest::addColumn<QString>("text");
  QTest::newRow("zero") << 0LL << "0 B";
  QTest::newRow("1023") << 1023LL << "1023 B";
  QTest::newRow("1024") << 1024LL << "1.0 KB";
  // The unit is chosen from the byte count before rounding. 1048575 is still below 1 MB, so it
  // stays in KB, and 1023.999 rounds up to the odd looking 1024.0 KB.
  QTest::newRow("just below MB") << 1048575LL << "1024.0 KB";
  QTest::newRow("1 MB") << 1048576LL << "1.0 MB";
  QTest::newRow("1 GB") << 1073741824LL << "1.00 GB";
  // 5905580032 bytes divided by 1073741824 gives 5.5. The count does not fit in 32 bits, so a
  // narrowing on the way to the text would show. GB carries two decimals where KB and MB carry
  // one.
  QTest::newRow("beyond 4 GiB") << 5LL * 1073741824LL + 536870912LL << "5.50 GB";
}

void TestMainWindow::format_size() {
  QFETCH(qlonglong, bytes);
  QFETCH(QString, text);
  // Called on the class itself, so this test needs neither a fixture nor a window.
  QCOMPARE(MainWindow::_format_size(bytes), text);
}

void TestMainWindow::selection_survives_refresh_and_drops_removed_rows() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}, {2}, {3}, {4}});
  MainWindow& w = f.open();
  f.select({2, 3, 4});
  // Makes task 3, the one about to be removed, the current row without touching the selection.
  // When the current row disappears Qt moves the current index to another row, and that move must
  // not change what is selected.
  w.tree->selectionModel()->setCurrentIndex(w.tree->model()->index(f.view_row_of(3), 0), QItemSelectionModel::NoUpdate);
  w._refresh_task_list();
  QCOMPARE(ids_of(w), (std::vector<std::int64_t>{2, 3, 4}));

  w.manager->remove_task(3);
  f.transport->hold = true;
  // The new number follows the highest one in the list, 4. The transport is held first, so the
  // download cannot finish while the test looks at the list.
  QCOMPARE(w.manager->add_task(f.url(10), f.downloads()), 5);  // a new row must not be selected
  // Cancelling differs from removing: task 4 keeps its row and stays selected, while task 3 drops
  // out of both the list and the selection.
  w.manager->cancel_task(4);
  w._refresh_task_list();
  QCOMPARE(f.column_texts(TaskListModel::col_id), (QStringList{"1", "2", "4", "5"}));
  QCOMPARE(ids_of(w), (std::vector<std::int64_t>{2, 4}));
  QCOMPARE(f.status_of(4), QStringLiteral("已取消"));
}

void TestMainWindow::status_bar_sums_speed_and_estimates_known_sizes_only() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}, {2}, {3}});
  MainWindow& w = f.open();
  {
    // Two downloads without workers: 1 MB/s of unknown size, 2 MB/s with 6 MB left.
    std::lock_guard lock(EngineAccess::lock(*w.manager));
    // The test writes into live task objects here, so it holds the engine's lock as long as it
    // does. The block ends before _refresh_task_list, which reads the same tasks.
    auto a = EngineAccess::tasks(*w.manager).find(1);
    EngineAccess::tasks(*w.manager).set_status(*a, TaskStatus::downloading);
    a->speed = 1048576.0;
    auto b = EngineAccess::tasks(*w.manager).find(2);
    EngineAccess::tasks(*w.manager).set_status(*b, TaskStatus::downloading);
    b->speed = 2097152.0;
    b->total_size = 10 * 1048576;
    b->downloaded_size = 4 * 1048576;
    b->progress = 40.0;
  }
  w._refresh_task_list();
  // The speeds add up to 1 + 2 = 3.0 MB/s, but the estimate uses task 2 alone: 6 MB left at 2 MB/s
  // is 3 seconds. Dividing by the total speed would give 2 seconds, and counting the task of
  // unknown size would promise an end nobody can know.
  QCOMPARE(w._status_var, QStringLiteral("下载中: 2 个任务 | 总速度: 3.0 MB/s | 预计全部完成: 3秒"));
  QCOMPARE(w.status_label->text(), w._status_var);
  // With no total size there is nothing to divide by, so the text stays at 0.0% even though bytes
  // are arriving.
  QCOMPARE(f.cell(0, TaskListModel::col_progress), QStringLiteral("0.0%"));
  QCOMPARE(f.cell(0, TaskListModel::col_size), QStringLiteral("未知"));
  QCOMPARE(f.cell(1, TaskListModel::col_progress), QStringLiteral("40.0%"));
  // Only the download of known size gets a drawn bar.
  QVERIFY(!w.tree->model()->index(0, TaskListModel::col_progress).data(TaskListModel::ProgressBarRole).isValid());
  QCOMPARE(w.tree->model()->index(1, TaskListModel::col_progress).data(TaskListModel::ProgressBarRole).toDouble(), 40.0);

  // Once neither task is downloading, the status bar has to go back to 就绪 instead of keeping the
  // last sum and estimate.
  f.force_status(1, TaskStatus::waiting);
  f.force_status(2, TaskStatus::paused);
  w._refresh_task_list();
  QCOMPARE(w._status_var, QStringLiteral("就绪"));
  // A paused task keeps its 40.0% with the state added behind it, while its speed cell becomes
  // empty.
  QCOMPARE(f.cell(1, TaskListModel::col_progress), QStringLiteral("40.0% (已暂停)"));
  QCOMPARE(f.cell(1, TaskListModel::col_speed), QString());
}

void TestMainWindow::sorting_by_heading_holds_across_refreshes() {
  WindowFixture f;
  f.write_settings(3);
  // The rows are chosen so that sorting the shown texts would give another order than sorting the
  // values. As text, "1.0 MB" comes before "100 B", and that before "2.0 KB"; as numbers, "10"
  // would come before "2".
  f.write_tasks({{1, "等待中", 2048}, {2, "等待中", 100}, {10, "等待中", 1048576}, {3, "等待中", 0}});
  MainWindow& w = f.open();
  w._on_sort(TaskListModel::col_size);  // by bytes, not by text
  // By bytes this is 0, 100, 2048, 1048576. The unknown size counts as 0 and so comes first,
  // although its cell shows no number.
  QCOMPARE(f.column_texts(TaskListModel::col_id), (QStringList{"3", "2", "1", "10"}));
  w._on_sort(TaskListModel::col_id);  // numerically: 10 after 3
  QCOMPARE(f.column_texts(TaskListModel::col_id), (QStringList{"1", "2", "3", "10"}));
  w._on_sort(TaskListModel::col_id);  // second click reverses
  QCOMPARE(f.column_texts(TaskListModel::col_id), (QStringList{"10", "3", "2", "1"}));
  w.manager->remove_task(2);
  // Adding takes the next number after 10. The task is cancelled at once because only its place in
  // the list matters here.
  QCOMPARE(w.manager->add_task(f.url(20), f.downloads()), 11);
  w.manager->cancel_task(11);
  w._refresh_task_list();
  // The refresh alone has to put the new row in its sorted place. Nobody clicked a heading again,
  // and a row simply appended would show 11 at the bottom.
  QCOMPARE(f.column_texts(TaskListModel::col_id), (QStringList{"11", "10", "3", "1"}));
}

void TestMainWindow::context_menu_entries_data() {
  QTest::addColumn<std::vector<TaskStatus>>("statuses");
  QTest::addColumn<QStringList>("entries");
  // This part is the same whatever is selected. The entries that depend on the status come before
  // it.
  const QStringList tail{"删除任务", "-", "复制下载链接", "复制文件名", "复制保存位置", "-", "详细信息"};
  // A completed task can be neither paused, resumed, limited nor cancelled, so nothing precedes
  // the separator. Qt hides a separator at the top of a menu by default, but the action list read
  // here still holds it.
  QTest::newRow("one completed") << std::vector<TaskStatus>{TaskStatus::completed} << (QStringList{"-"} + tail);
  // The menu is the union over the selected tasks: 继续下载 comes from the paused one and 重新下载 from
  // the failed one.
  QTest::newRow("paused and failed") << std::vector<TaskStatus>{TaskStatus::paused, TaskStatus::failed}
                                     << (QStringList{"继续下载", "重新下载", "限速...", "-", "取消下载"} + tail);
  QTest::newRow("downloading") << std::vector<TaskStatus>{TaskStatus::downloading}
                               << (QStringList{"暂停下载", "限速...", "-", "取消下载"} + tail);
  // 恢复下载 is there for the cancelled task. The waiting one adds no start entry of its own.
  QTest::newRow("cancelled and waiting") << std::vector<TaskStatus>{TaskStatus::cancelled, TaskStatus::waiting}
                                         << (QStringList{"恢复下载", "限速...", "-", "取消下载"} + tail);
  // The statuses are given in mixed order, yet the entries come in the menu's fixed order: it does
  // not follow the order of the selection.
  QTest::newRow("every status")
      << std::vector<TaskStatus>{TaskStatus::failed, TaskStatus::cancelled, TaskStatus::completed,
                                 TaskStatus::paused, TaskStatus::downloading, TaskStatus::waiting}
      << (QStringList{"暂停下载", "继续下载", "恢复下载", "重新下载", "限速...", "-", "取消下载"} + tail);
}

void TestMainWindow::context_menu_entries() {
  QFETCH(std::vector<TaskStatus>, statuses);
  QFETCH(QStringList, entries);
  WindowFixture f;
  f.write_settings(3);
  std::vector<SavedTaskRow> rows;
  // Task numbers run from 1 in file order, so task i + 1 stands in view row i. The selection loop
  // below relies on that.
  for (std::size_t i = 0; i < statuses.size(); ++i) rows.push_back({static_cast<std::int64_t>(i + 1)});
  rows.push_back({99});  // never selected: its status must not count
  f.write_tasks(rows);
  MainWindow& w = f.open();
  // The statuses are forced after opening because they cannot all come from the file: a task saved
  // as 下载中, for one, is loaded as waiting.
  for (std::size_t i = 0; i < statuses.size(); ++i) f.force_status(static_cast<std::int64_t>(i + 1), statuses[i]);
  f.force_status(99, TaskStatus::downloading);
  auto* selection = w.tree->selectionModel();
  // Selecting with the Rows flag matters: selectedRows() reports a row only when all its columns
  // are selected.
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    selection->select(w.tree->model()->index(static_cast<int>(i), 0),
                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // Row 1 is among the selected ones, so the right click keeps the selection as it is. Task 99 is
  // downloading but not selected; if it counted, 暂停下载 would turn up in rows that do not expect it.
  w._on_right_click(f.row_point(1));
  QCOMPARE(menu_texts(w.context_menu), entries);
  QVERIFY(!w.context_menu->isTearOffEnabled());
  w.context_menu->close();
  for (std::size_t i = 0; i < statuses.size(); ++i) f.force_status(static_cast<std::int64_t>(i + 1), TaskStatus::waiting);
  f.force_status(99, TaskStatus::waiting);
}

void TestMainWindow::right_click_replaces_or_keeps_selection() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}, {2}, {3}, {4}, {5}});
  MainWindow& w = f.open();
  w.show();
  // The mouse positions below come from the geometry of the rows, so the window has to be on the
  // screen and laid out first.
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  f.select({1, 2, 3, 4});
  // Task 3 is already part of the selection, so the click keeps all four and the menu acts on them
  // together.
  QTest::mousePress(w.tree->viewport(), Qt::RightButton, {}, f.row_point(3));
  QCOMPARE(ids_of(w), (std::vector<std::int64_t>{1, 2, 3, 4}));
  w.context_menu->close();
  // Task 5 is outside the selection. The click must replace it, or the menu would act on four
  // tasks the user did not point at.
  QTest::mousePress(w.tree->viewport(), Qt::RightButton, {}, f.row_point(5));
  QCOMPARE(ids_of(w), (std::vector<std::int64_t>{5}));
  QVERIFY(menu_texts(w.context_menu).contains("取消下载"));
  w.context_menu->close();
  // Below the last row: nothing changes and no menu is built.
  w.context_menu->clear();
  QTest::mousePress(w.tree->viewport(), Qt::RightButton, {}, QPoint(5, w.tree->viewport()->height() - 3));
  QCOMPARE(ids_of(w), (std::vector<std::int64_t>{5}));
  QVERIFY(w.context_menu->actions().isEmpty());
}

void TestMainWindow::a_restart_keeps_paused_tasks_and_starts_waiting_ones_only_when_asked_data() {
  // Both rows expect the paused task to stay paused. The flag decides only about the waiting one.
  QTest::addColumn<bool>("resume");
  QTest::newRow("by default") << false;
  QTest::newRow("going on at start") << true;
}

// A task paused before the restart stays paused, also when a new task starts;
// with 启动后自动继续未完成的任务 the waiting
// tasks start once the secret store has answered (never the paused one).
void TestMainWindow::a_restart_keeps_paused_tasks_and_starts_waiting_ones_only_when_asked() {
  QFETCH(bool, resume);
  WindowFixture f;
  // Held before the window opens: a task that starts then stays at 下载中 instead of finishing before
  // the status is read.
  f.transport->hold = true;
  // A limit of 0 does not mean that nothing may run: in the second row task 2 still reaches 下载中.
  f.write_settings(0);
  // The file is read back and extended rather than written afresh, so the other settings of the
  // fixture stay in it.
  auto settings = nlohmann::json::parse(read_all(f.path("settings.json")));
  settings["resume_unfinished_on_start"] = resume;
  std::ofstream(f.path("settings.json")) << settings.dump();
  f.write_tasks({{1, "已暂停"}, {2, "等待中"}});
  MainWindow& w = f.open();
  // The window reads two secrets at start. Looking at the list before both reads were made would
  // show task 2 waiting in either case, and the test would say nothing about the setting.
  QTRY_COMPARE_WITH_TIMEOUT(f.services.secret_reads, 2, WAIT_MS);
  QTest::qWait(50);  // the store's answers come on the next turns of the loop
  w._refresh_task_list();
  QCOMPARE(f.column_texts(TaskListModel::col_status),
           (QStringList{"已暂停", resume ? "下载中" : "等待中"}));
  // Task 3 appears and starts after the restart. Starting a new task makes the engine look at its
  // queue, and that must not sweep up the paused task 1.
  f.put_waiting({3});
  w.manager->start_or_queue_task(3);
  w._refresh_task_list();
  QCOMPARE(f.status_of(1), QStringLiteral("已暂停"));
  QCOMPARE(f.transport->requests_for(f.url(1)), 0);
  // An explicit resume is what finally lets task 1 go. Exactly one request shows that nothing had
  // started it earlier.
  w.manager->resume_task(1);
  QTRY_COMPARE_WITH_TIMEOUT(f.transport->requests_for(f.url(1)), 1, WAIT_MS);
}

void TestMainWindow::start_all_resumes_paused_and_fills_two_slots() {
  WindowFixture f;
  f.transport->hold = true;
  f.write_settings(2);
  f.write_tasks({{1}});
  MainWindow& w = f.open();
  // Starting and then pausing gives task 1 the paused state through the engine's own path instead
  // of forcing it.
  w.manager->start_task(1);
  w.manager->pause_task(1);
  // Three more waiting tasks, put in after the pause so that it started none.
  f.put_waiting({2, 3, 4});
  w._refresh_task_list();
  QCOMPARE(f.column_texts(TaskListModel::col_status), (QStringList{"已暂停", "等待中", "等待中", "等待中"}));

  w._on_start_all();
  w._refresh_task_list();
  // Two slots: resuming task 1 takes one, starting task 2 the other, and tasks 3 and 4 stay in the
  // queue.
  QCOMPARE(f.column_texts(TaskListModel::col_status), (QStringList{"下载中", "下载中", "等待中", "等待中"}));
  QTRY_COMPARE_WITH_TIMEOUT(f.transport->requests_for(f.url(2)), 1, WAIT_MS);
  // Resumed on its own worker (whose request may come late on a busy machine).
  QTRY_COMPARE_WITH_TIMEOUT(f.transport->requests_for(f.url(1)), 1, WAIT_MS);
  // Looked at after both expected requests have arrived, so a third one sent along with them would
  // have had time to show.
  QCOMPARE(f.transport->requests_for(f.url(3)), 0);

  // Pause all: each pause starts the next waiting task, which is paused in turn.
  w._on_pause_all();
  w._refresh_task_list();
  // Pausing task 1 frees a slot for task 3, and pausing task 2 one for task 4; those two are then
  // paused as well. A pass over just the tasks running at the click would leave 3 and 4
  // downloading.
  QCOMPARE(f.column_texts(TaskListModel::col_status), (QStringList{"已暂停", "已暂停", "已暂停", "已暂停"}));
  // With no free slot a paused task queues instead of resuming.
  w.settings.max_concurrent_tasks = 1;
  // With the limit lowered to 1, this resume takes the single slot before 全部开始 is pressed.
  w.manager->resume_task(1);
  w._on_start_all();
  w._refresh_task_list();
  // Tasks 2 to 4 have left 已暂停 for 等待中: they are in the queue now and no longer need a click of
  // their own.
  QCOMPARE(f.column_texts(TaskListModel::col_status), (QStringList{"下载中", "等待中", "等待中", "等待中"}));
}

void TestMainWindow::delete_asks_only_for_running_tasks_data() {
  QTest::addColumn<std::vector<TaskStatus>>("statuses");
  QTest::addColumn<QString>("question");  // empty: nothing asked
  // A paused task counts as being downloaded here, a waiting one does not. The number in the
  // question is therefore 1, although two tasks are selected.
  QTest::newRow("one paused") << std::vector<TaskStatus>{TaskStatus::paused, TaskStatus::waiting}
                              << "有 1 个任务正在下载中，确定要删除吗？";
  QTest::newRow("only waiting") << std::vector<TaskStatus>{TaskStatus::waiting, TaskStatus::waiting} << "";
  QTest::newRow("ended ones") << std::vector<TaskStatus>{TaskStatus::failed, TaskStatus::cancelled} << "";
}

void TestMainWindow::delete_asks_only_for_running_tasks() {
  QFETCH(std::vector<TaskStatus>, statuses);
  QFETCH(QString, question);
  // Each answer gets its own fixture, because answering yes deletes the tasks the other round
  // needs.
  for (const bool answer : {false, true}) {
    WindowFixture f;
    f.write_settings(3);
    f.write_tasks({{1}, {2}, {3}});
    MainWindow& w = f.open();
    f.force_status(1, statuses[0]);
    f.force_status(2, statuses[1]);
    f.select({1, 2});
    f.services.answers = {answer};
    w._on_delete_task();
    w._refresh_task_list();
    if (question.isEmpty()) {
      // Where nothing is asked, the scripted answer goes unused and both tasks are deleted in
      // either round.
      QCOMPARE(f.services.count("question"), 0);
      QCOMPARE(f.column_texts(TaskListModel::col_id), QStringList{"3"});
      continue;
    }
    QCOMPARE(f.services.count("question"), 1);
    QCOMPARE(f.services.last("question")->title, QStringLiteral("确认"));
    QCOMPARE(f.services.last("question")->text, question);
    // Answering no keeps the whole selection, also the waiting task that would have been deleted
    // without a question had it been selected alone.
    QCOMPARE(f.column_texts(TaskListModel::col_id), answer ? QStringList{"3"} : (QStringList{"1", "2", "3"}));
  }
}

void TestMainWindow::delete_all_on_empty_list_asks_nothing() {
  WindowFixture f;
  f.write_settings(3);
  MainWindow& w = f.open();
  w._on_delete_all();
  // No call at all was recorded: neither a question nor a message that the list is empty.
  QVERIFY(f.services.calls.empty());

  f.put_waiting({1, 2});
  w._on_delete_all();  // answered no
  // With nothing narrowing the list the text says 全部. Compare the wording for a narrowed list in
  // bulk_actions_reach_only_the_tasks_in_view.
  QCOMPARE(f.services.last("question")->text, QStringLiteral("确定要删除全部 2 个任务吗？"));
  QCOMPARE(w.manager->task_count(), std::size_t{2});
  f.services.answers = {true};
  w._on_delete_all();
  QCOMPARE(w.manager->task_count(), std::size_t{0});
}

// A status tab or a search text narrows 全部开始, 全部暂停 and 全部删除 to the
// rows shown; the confirmation counts those.
void TestMainWindow::bulk_actions_reach_only_the_tasks_in_view() {
  WindowFixture f;
  f.transport->hold = true;
  f.write_settings(3);
  f.write_tasks({{1}, {2}, {3}, {4}});
  MainWindow& w = f.open();
  const auto statuses = [&] {
    w._refresh_task_list();
    QStringList texts;
    // Three outcomes are told apart: "-" for a task the engine no longer holds, an empty text for
    // one hidden by the search, and the status for a row in view.
    for (std::int64_t id = 1; id <= 4; ++id) texts << (w.manager->snapshot(id) ? f.status_of(id) : "-");
    return texts;
  };

  w.search_edit->setText("file2");
  w._on_start_all();
  QCOMPARE(statuses(), (QStringList{"", "下载中", "", ""}));  // the others are out of view
  w.search_edit->clear();
  // Clearing the search shows that the hidden tasks were left waiting, although two of the three
  // slots were still free.
  QCOMPARE(statuses(), (QStringList{"等待中", "下载中", "等待中", "等待中"}));

  w._on_start_all();  // nothing narrows the list: every task, up to the limit
  // Task 2 already holds one slot, so two more start and task 4 waits.
  QCOMPARE(statuses(), (QStringList{"下载中", "下载中", "下载中", "等待中"}));
  w.search_edit->setText("file1");
  w._on_pause_all();  // the freed slot goes to the waiting task out of view
  w.search_edit->clear();
  // Pausing task 1 reached the one row in view. Task 4 took its slot although the search hid it,
  // since the queue does not look at what the list shows.
  QCOMPARE(statuses(), (QStringList{"已暂停", "下载中", "下载中", "下载中"}));

  w.status_tabs->setCurrentIndex(1);  // 下载中
  f.services.answers = {true};
  w._on_delete_all();
  // The narrowed list changes the wording to 当前显示的, and the count is the 3 rows of the tab and not
  // the 4 tasks held.
  QCOMPARE(f.services.last("question")->text, QStringLiteral("确定要删除当前显示的 3 个任务吗？"));
  // The paused task 1 was out of view on the 下载中 tab and survives 全部删除.
  QCOMPARE(w.manager->task_ids(), (std::vector<std::int64_t>{1}));
  w.status_tabs->setCurrentIndex(5);  // 失败: no row, nothing asked
  const auto asked = f.services.count("question");
  w._on_delete_all();
  QCOMPARE(f.services.count("question"), asked);
  QCOMPARE(w.manager->task_count(), std::size_t{1});
}

void TestMainWindow::copy_and_open_folder_use_topmost_selected_task() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}, {2}, {3}});
  MainWindow& w = f.open();
  // Task 3 is named first, but task 2 stands higher in the list. The single-task handlers go by
  // place in the view, not by order of selection.
  f.select({3, 2});
  w._on_copy_url();
  w._on_copy_filename();
  w._on_copy_save_dir();
  std::vector<QString> copied;
  for (const auto& c : f.services.calls) copied.push_back(c.text);
  // Three calls and nothing else: the texts are copied without a message box to confirm it.
  QCOMPARE(copied, (std::vector<QString>{QString::fromStdString(f.url(2)), "file2.bin", QString::fromStdString(f.downloads())}));

  // Double click: the folder opens only while it exists.
  f.services.calls.clear();
  std::filesystem::create_directories(f.downloads());
  w._on_double_click();
  QCOMPARE(f.services.count("open_folder"), 1);
  QCOMPARE(f.services.last("open_folder")->text, QString::fromStdString(f.downloads()));
  std::filesystem::remove_all(f.downloads());
  w._on_double_click();
  // The count is still 1 after the second double click: a missing folder is passed over without a
  // message.
  QCOMPARE(f.services.calls.size(), std::size_t{1});
}

void TestMainWindow::open_file_and_its_folder_data() {
  QTest::addColumn<TaskStatus>("status");
  // "file" is the finished file under its final name, "part" the partial file beside it.
  QTest::addColumn<QString>("on_disk");  // "", "file" or "part"
  QTest::addColumn<QStringList>("entries");  // after "复制保存位置"
  const QStringList last{"-", "详细信息"};
  const QStringList both = QStringList{"-", "打开文件", "打开所在文件夹"} + last;
  const QStringList folder = QStringList{"-", "打开所在文件夹"} + last;
  QTest::newRow("completed") << TaskStatus::completed << "file" << both;
  // The status alone does not decide: once the file is gone, a completed task offers neither
  // entry.
  QTest::newRow("completed, file deleted") << TaskStatus::completed << "" << last;
  // A partial file can be located but not opened, so 打开文件 is left out.
  QTest::newRow("paused, partial file") << TaskStatus::paused << "part" << folder;
  QTest::newRow("failed, partial file") << TaskStatus::failed << "part" << folder;
  QTest::newRow("waiting, nothing yet") << TaskStatus::waiting << "" << last;
}

// 打开文件 for a finished file, 打开所在文件夹 for any file of the task on disk,
// each offered only while there is one, and through the desktop's services.
void TestMainWindow::open_file_and_its_folder() {
  QFETCH(TaskStatus, status);
  QFETCH(QString, on_disk);
  QFETCH(QStringList, entries);
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}, {2}});
  MainWindow& w = f.open();
  f.force_status(1, status);
  f.force_status(2, TaskStatus::completed);  // never selected: its file must not count
  std::filesystem::create_directories(f.downloads());
  const std::filesystem::path output = std::filesystem::path(f.downloads()) / "file1.bin";
  // The partial file's name comes from part_path_for, the engine's own rule, so the test does not
  // repeat how it is built.
  const std::filesystem::path file = on_disk == "part" ? part_path_for(output) : output;
  if (!on_disk.isEmpty()) std::ofstream(file) << "bytes";
  std::ofstream(std::filesystem::path(f.downloads()) / "file2.bin") << "bytes";

  f.select({1});
  w._on_right_click(f.row_point(1));
  QStringList texts = menu_texts(w.context_menu);
  w.context_menu->close();
  // Cuts off everything up to 复制保存位置, which context_menu_entries covers already.
  QCOMPARE(texts.mid(texts.indexOf("复制保存位置") + 1), entries);

  // Both handlers are called whether or not the menu offered them. This is how the test reaches
  // the case of a file deleted while the menu was open.
  w._on_open_file();
  w._on_open_file_folder();
  const QString shown = QString::fromStdString(platform::path_to_utf8(file));
  if (entries.contains("打开文件")) {
    QCOMPARE(f.services.count("open_file"), 1);
    QCOMPARE(f.services.last("open_file")->text, shown);
  } else {
    QCOMPARE(f.services.count("open_file"), 0);
  }
  if (entries.contains("打开所在文件夹")) {
    QCOMPARE(f.services.count("show_in_folder"), 1);
    // The call gets the path of the file itself and not of its folder, so the partial file is what
    // gets pointed out for an unfinished task.
    QCOMPARE(f.services.last("show_in_folder")->text, shown);
  } else {
    QCOMPARE(f.services.count("show_in_folder"), 0);
  }
  // A file gone since the menu was built is said, not opened.
  const int offered = int(entries.contains("打开文件")) + int(entries.contains("打开所在文件夹"));
  // Every handler that finds no file tells the user once. For the paused task with a partial file
  // one entry was offered, so 2 - 1 = 1 box; for the completed task whose file was deleted it is
  // 2.
  QCOMPARE(f.services.count("information"), 2 - offered);
  f.force_status(1, TaskStatus::waiting);
  f.force_status(2, TaskStatus::waiting);
}

// One tab per status with its count; a tab shows only its rows, and the
// selection keeps the tasks still in view, so an action never reaches a hidden one.
void TestMainWindow::status_tabs_count_and_narrow_the_list() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}, {2}, {3}, {4}, {5}, {6}, {7}});
  MainWindow& w = f.open();
  // By task number: 1 downloading, 2 waiting, 3 paused, 4 completed, 5 failed, 6 cancelled, 7
  // failed. Two failed tasks let one be deleted while the tab keeps a row.
  const std::vector<TaskStatus> statuses{TaskStatus::downloading, TaskStatus::waiting, TaskStatus::paused,
                                         TaskStatus::completed,   TaskStatus::failed,  TaskStatus::cancelled,
                                         TaskStatus::failed};
  for (std::size_t i = 0; i < statuses.size(); ++i) f.force_status(static_cast<std::int64_t>(i + 1), statuses[i]);
  w._refresh_task_list();
  QCOMPARE(tab_texts(w), (QStringList{"全部 (7)", "下载中 (1)", "等待中 (1)", "已暂停 (1)", "已完成 (1)", "失败 (2)",
                                      "已取消 (1)"}));

  f.select({1, 5});
  // The tabs stand in the order of the texts above, counted from 0, so 5 is 失败 and 2 is 等待中.
  w.status_tabs->setCurrentIndex(5);  // 失败
  QCOMPARE(shown_ids(w), (std::vector<std::int64_t>{5, 7}));
  // Task 1 was selected too but is hidden by this tab, so it leaves the selection.
  QCOMPARE(ids_of(w), (std::vector<std::int64_t>{5}));
  w._on_delete_task();  // asks nothing: the downloading task 1 is out of view
  QCOMPARE(f.services.count("question"), 0);
  QCOMPARE(w.manager->task_count(), std::size_t{6});
  // The hidden task 1 would have raised the question and been deleted had the selection kept it.
  QVERIFY(w.manager->snapshot(1).has_value());
  w._refresh_task_list();
  QCOMPARE(shown_ids(w), (std::vector<std::int64_t>{7}));
  QCOMPARE(w.status_tabs->tabText(5), QStringLiteral("失败 (1)"));

  // A task that changes status leaves the tab at the next refresh, and the
  // selection follows task numbers across it.
  f.select({7});
  w.status_tabs->setCurrentIndex(0);
  QCOMPARE(shown_ids(w).size(), std::size_t{6});
  // Back on 全部, task 7 is still selected, and task 1, dropped earlier, does not return to the
  // selection.
  QCOMPARE(ids_of(w), (std::vector<std::int64_t>{7}));
  w.status_tabs->setCurrentIndex(2);  // 等待中
  QCOMPARE(shown_ids(w), (std::vector<std::int64_t>{2}));
  // The change makes task 7 fit the open tab, so it has to appear there at the refresh without the
  // tab being clicked again.
  f.force_status(7, TaskStatus::waiting);
  w._refresh_task_list();
  QCOMPARE(shown_ids(w), (std::vector<std::int64_t>{2, 7}));
  for (std::int64_t id = 1; id <= 7; ++id) {
    // Task 5 was deleted above, so there is nothing to set for it.
    if (id != 5) f.force_status(id, TaskStatus::waiting);
  }
}

void TestMainWindow::search_finds_names_and_links_data() {
  QTest::addColumn<int>("tab");
  QTest::addColumn<QString>("text");
  QTest::addColumn<std::vector<std::int64_t>>("shown");
  QTest::newRow("nothing typed") << 0 << "" << std::vector<std::int64_t>{1, 2, 3};
  // The file names do not contain this text; the match comes from the links, one spelled Llama-3
  // and the other llama-3.
  QTest::newRow("link, either case") << 0 << "LLAMA" << std::vector<std::int64_t>{1, 2};
  QTest::newRow("name") << 0 << "safetensors" << std::vector<std::int64_t>{1};
  QTest::newRow("Chinese name") << 0 << "模型" << std::vector<std::int64_t>{3};
  QTest::newRow("part of the link only") << 0 << "other/" << std::vector<std::int64_t>{3};
  // Blanks around the text are ignored, as they easily come along when a name is pasted.
  QTest::newRow("blanks around") << 0 << "  config  " << std::vector<std::int64_t>{2};
  // Tab and search apply together: both llama links match, but only task 2 is on the 已完成 tab.
  QTest::newRow("with a status tab") << 4 << "llama" << std::vector<std::int64_t>{2};
  QTest::newRow("no match") << 0 << "mistral" << std::vector<std::int64_t>{};
}

void TestMainWindow::search_finds_names_and_links() {
  QFETCH(int, tab);
  QFETCH(QString, text);
  QFETCH(std::vector<std::int64_t>, shown);
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({});
  MainWindow& w = f.open();
  {
    std::lock_guard lock(EngineAccess::lock(*w.manager));
    const std::vector<std::string> links{"http://127.0.0.1:9/org/Llama-3/resolve/main/model-00001.safetensors",
                                         "http://127.0.0.1:9/org/llama-3/resolve/main/config.json",
                                         "http://127.0.0.1:9/other/qwen/resolve/main/模型.bin"};
    for (std::size_t i = 0; i < links.size(); ++i) {
      const auto id = static_cast<std::int64_t>(i + 1);
      // The tasks are put straight into the table because the links themselves matter here.
      // Nothing is started by this, so no request goes out.
      EngineAccess::tasks(*w.manager).put(std::make_shared<DownloadTask>(id, links[i], f.downloads()));
    }
    // The three tasks were numbered by hand, so the engine's counter is moved past them. Left
    // alone, it could give out a number already in use.
    EngineAccess::next_id(*w.manager) = 4;
  }
  f.force_status(2, TaskStatus::completed);
  w._refresh_task_list();
  w.status_tabs->setCurrentIndex(tab);
  w.search_edit->setText(text);  // as typed; QTest types no Chinese
  QCOMPARE(shown_ids(w), shown);
  // A list narrowed to nothing says so instead of how to add a first task.
  const auto* view = static_cast<TaskTreeView*>(w.tree);
  // A plain empty list and a search without a match look alike in the model, so the hint has to
  // tell them apart.
  QCOMPARE(view->shows_empty_hint(), shown.empty());
  if (shown.empty()) {
    QCOMPARE(view->empty_hint, QStringLiteral("没有符合条件的任务"));
  }
  w.search_edit->clear();
  w.status_tabs->setCurrentIndex(0);
  QCOMPARE(shown_ids(w).size(), std::size_t{3});
  f.force_status(2, TaskStatus::waiting);
}

// 清除已完成 takes completed tasks off the list and leaves every file on disk.
void TestMainWindow::clear_completed_keeps_the_files() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}, {2}, {3}, {4}});
  MainWindow& w = f.open();
  std::filesystem::create_directories(f.downloads());
  const std::filesystem::path dir(f.downloads());
  // Finished files for the two completed tasks, and below a partial one for the failed task, so
  // that a wrongly deleted file of either kind is noticed.
  for (const char* name : {"file1.bin", "file3.bin"}) std::ofstream(dir / name) << "done";
  std::ofstream(part_path_for(dir / "file2.bin")) << "part";
  f.force_status(1, TaskStatus::completed);
  f.force_status(2, TaskStatus::failed);
  f.force_status(3, TaskStatus::completed);
  w._refresh_task_list();
  QCOMPARE(w.status_tabs->tabText(4), QStringLiteral("已完成 (2)"));
  QTest::mouseClick(w.clear_completed_button, Qt::LeftButton);
  // No question is asked and no message shown.
  QCOMPARE(f.services.calls.size(), std::size_t{0});
  // The engine's list changes with the click itself. The rows follow with a refresh, which is why
  // the next check waits.
  QCOMPARE(w.manager->task_ids(), (std::vector<std::int64_t>{2, 4}));
  QTRY_COMPARE(shown_ids(w), (std::vector<std::int64_t>{2, 4}));
  QCOMPARE(w.status_tabs->tabText(4), QStringLiteral("已完成 (0)"));
  QVERIFY(std::filesystem::exists(dir / "file1.bin"));
  QVERIFY(std::filesystem::exists(dir / "file3.bin"));
  QVERIFY(std::filesystem::exists(part_path_for(dir / "file2.bin")));
  f.force_status(2, TaskStatus::waiting);
}

namespace {
// 64 hexadecimal digits, against the 40 of the other constant. details_show_the_selected_task
// chooses the key in the task file by that length, so replacements must keep both lengths.
const std::string SHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string GIT_SHA = "e69de29bb2d1d6434b8b29ae775ad8c2d48c5391";
}  // namespace

void TestMainWindow::details_show_the_selected_task_data() {
  QTest::addColumn<TaskStatus>("status");
  QTest::addColumn<QString>("error");
  QTest::addColumn<QString>("expected");  // the listing's SHA-256, else git blob id
  QTest::addColumn<QString>("verified");
  QTest::addColumn<QStringList>("shown");  // size, status, expected, verified, error ("-": hidden)
  const QString sha = QString::fromStdString(SHA);
  const QString git = QString::fromStdString(GIT_SHA);
  // Longer than the list's 20 characters, with the technical detail in brackets.
  const QString error = QStringLiteral("无法连接到服务器，请检查网络或代理设置 (Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server)");
  QTest::newRow("failed: the whole error")
      << TaskStatus::failed << error << "" << "" << QStringList{"1.0 MB (1,048,576 字节)", "失败", "未提供", "-", error};
  // A failure that left no text still has to say something, so the pane shows 未知错误 instead of an
  // empty box.
  QTest::newRow("failed without a text") << TaskStatus::failed << "" << "" << "" << QStringList{"1.0 MB (1,048,576 字节)", "失败", "未提供", "-", "未知错误"};
  // The mark 一致 appears when a check was made and agrees with the published value. The next row
  // has neither value, and the pane says openly that no check was made.
  QTest::newRow("completed and verified")
      << TaskStatus::completed << "" << sha << sha
      << QStringList{"1.0 MB (1,048,576 字节)", "已完成", "SHA-256 " + sha, "SHA-256 " + sha + "（一致）", "-"};
  QTest::newRow("completed, nothing published")
      << TaskStatus::completed << "" << "" << ""
      << QStringList{"1.0 MB (1,048,576 字节)", "已完成", "未提供", "未做 SHA-256 校验（服务器未提供校验值）", "-"};
  // Before the download ends there is no result yet, so the field says when the check will take
  // place.
  QTest::newRow("waiting for a listed file")
      << TaskStatus::waiting << "" << git << "" << QStringList{"1.0 MB (1,048,576 字节)", "等待中", "Git SHA-1 " + git, "下载完成后校验", "-"};
}

// The pane shows the topmost selected task, follows the selection and the
// refresh, and shows link and path whole in fields that can be copied from.
void TestMainWindow::details_show_the_selected_task() {
  QFETCH(TaskStatus, status);
  QFETCH(QString, error);
  QFETCH(QString, expected);
  QFETCH(QString, verified);
  QFETCH(QStringList, shown);
  WindowFixture f;
  f.write_settings(0);
  const bool failed = status == TaskStatus::failed;
  // The error goes through the task file, so this also checks that a long text comes back from
  // loading uncut.
  f.write_tasks({{1, failed ? "失败" : "等待中", 1048576, error.toStdString()}, {2}});
  // What a repository listing leaves in the task file.
  auto list = nlohmann::json::parse(read_all(f.path("tasks.json")));
  // These are the keys a listed task is saved with: expected_sha256 for 64 digits, otherwise
  // expected_git_sha1.
  if (!expected.isEmpty()) list["tasks"][0][expected.size() == 64 ? "expected_sha256" : "expected_git_sha1"] = expected.toStdString();
  // A name too long to keep: the file is saved under a shorter one.
  const std::string long_name = std::string(300, 'a') + ".bin";
  // 300 letters and ".bin" make 304 characters, above the 255 that common file systems allow for
  // one name.
  list["tasks"][1]["url"] = "http://127.0.0.1:9/x/" + long_name;
  std::ofstream(f.path("tasks.json")) << list.dump();
  MainWindow& w = f.open();
  {
    std::lock_guard lock(EngineAccess::lock(*w.manager));
    // Set in the live task, where a checked download would leave it, so that the pane can be
    // tested without one.
    EngineAccess::tasks(*w.manager).find(1)->verified_sha256 = verified.toStdString();
  }
  f.force_status(1, status);
  w._on_toggle_details(true);
  DetailsPane& d = *w.details;
  // A widget reports itself visible only while its parents are, so the checks on the single fields
  // below need the pane open.
  QVERIFY(d.isVisible());
  QCOMPARE(d.task_id(), 0);  // nothing selected yet
  f.select({2, 1});
  // Two tasks are selected; the pane takes the topmost, as the copy actions do.
  QCOMPARE(d.task_id(), 1);
  // A refresh rebuilds what the list shows. The pane has to keep its task across it.
  w._refresh_task_list();
  QCOMPARE(d.link_edit->text(), QString::fromStdString(f.url(1)));
  QVERIFY(d.link_edit->isReadOnly());
  QCOMPARE(d.path_edit->text(), QString::fromStdString(platform::path_to_utf8(std::filesystem::path(f.downloads()) / "file1.bin")));
  QVERIFY(!d.listed_edit->isVisible());  // saved under the server's name
  // A hidden error box is written as "-", which keeps it apart from one that is shown but empty.
  QCOMPARE((QStringList{d.size_label->text(), d.status_label->text(), d.expected_edit->text(), d.verified_edit->text(),
                        d.error_text->isVisible() ? d.error_text->toPlainText() : QStringLiteral("-")}),
           shown);
  // Another selection, then none.
  f.select({2});
  QCOMPARE(d.task_id(), 2);
  QCOMPARE(d.status_label->text(), QStringLiteral("等待中"));
  QVERIFY(d.listed_edit->isVisible());  // the server's name beside the shorter one
  QCOMPARE(d.listed_edit->text(), QString::fromStdString(long_name));
  QVERIFY(!d.error_text->isVisible());
  w.tree->selectionModel()->clearSelection();
  // With the selection gone the pane must not go on showing the last task. It holds number 0 and
  // shows its hint instead.
  QCOMPARE(d.task_id(), 0);
  QVERIFY(d.hint->isVisible());
  f.force_status(1, TaskStatus::waiting);
}

// A listed file whose bytes are not what the listing published fails its
// check; the pane says so, with what was expected and what came.
void TestMainWindow::details_tell_a_failed_check_data() {
  QTest::addColumn<bool>("sha256");  // else the git blob id
  QTest::newRow("SHA-256") << true;
  QTest::newRow("git blob id") << false;
}

void TestMainWindow::details_tell_a_failed_check() {
  QFETCH(bool, sha256);
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({});
  const std::string body = "not what was published";
  f.transport->bodies[f.url(1)] = body;
  MainWindow& w = f.open();
  FileExpectation expected;
  // The size is given correctly, so the digest is the one thing that does not fit. With a wrong
  // size the task could fail for that reason, and the text checked below would not appear.
  expected.size = static_cast<std::int64_t>(body.size());
  QString actual;
  if (sha256) {
    expected.sha256 = SHA;
    actual = QCryptographicHash::hash(QByteArray::fromStdString(body), QCryptographicHash::Sha256).toHex();
  } else {
    expected.git_sha1 = GIT_SHA;
    // Git hashes a file together with a header: "blob ", the length in decimal, a zero byte, then
    // the content. For this body of 22 bytes the header is "blob 22" and the zero byte. A plain
    // SHA-1 of the content would give another value.
    const QByteArray blob = "blob " + QByteArray::number(qsizetype(body.size())) + '\0' + QByteArray::fromStdString(body);
    actual = QCryptographicHash::hash(blob, QCryptographicHash::Sha1).toHex();
  }
  QVERIFY(w.manager->add_listed_task(f.url(1), f.downloads(), expected).task_id == 1);
  // The transfer itself succeeds; the task ends as 失败 because of the comparison after it.
  QTRY_COMPARE_WITH_TIMEOUT(f.status_of(1), QStringLiteral("失败"), WAIT_MS);
  w._on_toggle_details(true);
  f.select({1});
  const QString what = sha256 ? QStringLiteral("SHA-256") : QStringLiteral("Git SHA-1");
  // Passing the three values in one arg() call replaces the markers together, so a percent sign
  // inside a value could not be taken for a marker.
  QCOMPARE(w.details->verified_edit->text(), QStringLiteral("校验失败：%1 不符（预期 %2，实际 %3）")
                                                 .arg(what, QString::fromStdString(sha256 ? SHA : GIT_SHA), actual));
  // The digest that came is in the error text as well, so it can be read there and not just in the
  // check field.
  QVERIFY(w.details->error_text->toPlainText().contains(actual));
}

// A download over several connections shows each connection's piece on the
// map and in words; retries and busy-server waits are listed oldest first
// with their reasons, and the failure after them.
void TestMainWindow::details_show_pieces_and_history() {
  WindowFixture f;
  f.write_settings(0);
  f.write_tasks({{1, "等待中", 64 << 20}});
  MainWindow& w = f.open();
  const std::int64_t mib = 1 << 20;
  // Start, position, end and speed of each connection. The first has 24 of its 32 MB; the second
  // starts at 32 MB, stands at 33 and so has 1 MB, with no speed measured yet.
  const std::vector<ConnectionView> pieces = {{0, 24 * mib, 32 * mib, 3.0 * mib}, {32 * mib, 33 * mib, 64 * mib, 0.0}};
  {
    std::lock_guard lock(EngineAccess::lock(*w.manager));
    auto task = EngineAccess::tasks(*w.manager).find(1);
    task->total_size = 64 * mib;
    task->connections = pieces;
    task->history = {
        {.kind = TaskEvent::Kind::busy_wait, .at = 1.0e9, .seconds = 30, .error = {.code = 503}},
        {.kind = TaskEvent::Kind::retry, .at = 1.0e9 + 40, .n = 1, .of = 3,
         .error = {.kind = ErrorKind::connection_refused, .detail = "Couldn't connect to server"}},
    };
  }
  f.force_status(1, TaskStatus::downloading);
  w._on_toggle_details(true);
  f.select({1});
  w._refresh_task_list();
  DetailsPane& d = *w.details;
  QCOMPARE(d.task_id(), 1);
  QVERIFY(d.piece_map->isVisible());
  QCOMPARE(d.piece_map->pieces(), pieces);
  // The amount received is position minus start: 33 - 32 = 1.0 MB for the second connection, not
  // 33. A speed of 0 reads 测速中 instead of 0 B/s.
  QCOMPARE(d.connections_label->text().split('\n'),
           (QStringList{"连接 1: 0 B – 32.0 MB，已收 24.0 MB，3.0 MB/s", "连接 2: 32.0 MB – 64.0 MB，已收 1.0 MB，测速中"}));
  // The map paints the done part of each piece in the highlight colour.
  const QImage picture = d.piece_map->grab().toImage();
  const QColor done = d.piece_map->palette().color(QPalette::Highlight);
  // A quarter of the width stands for 16 of 64 MB, inside the 24 MB done. Three quarters stand for
  // 48 MB, beyond the 33 MB the second connection has reached, so that point must have another
  // colour.
  QCOMPARE(picture.pixelColor(picture.width() / 4, picture.height() / 2), done);
  QVERIFY(picture.pixelColor(picture.width() * 3 / 4, picture.height() / 2) != done);
  QStringList history = d.history_text->toPlainText().split('\n');
  QCOMPARE(history.size(), 2);
  // endsWith leaves the start of the line unchecked. The wording is built from the event's fields:
  // code 503 and 30 seconds.
  QVERIFY2(history[0].endsWith(QStringLiteral("  服务器繁忙 (HTTP 503)，等待 30 秒")), qPrintable(history[0]));
  QVERIFY2(history[1].endsWith(QStringLiteral("  第 1/3 次尝试失败，稍后重试: 无法连接到服务器 (Couldn't connect to server)")),
           qPrintable(history[1]));

  // Failed: no pieces any more, the failure closes the history.
  {
    std::lock_guard lock(EngineAccess::lock(*w.manager));
    auto task = EngineAccess::tasks(*w.manager).find(1);
    task->connections.clear();
    // The same error is stored twice: as the task's own, which fills the error box, and in the
    // last event, which fills the history. Both places are checked below.
    task->error = {.kind = ErrorKind::http_status, .code = 404};
    task->history.push_back({.kind = TaskEvent::Kind::failed, .at = 1.0e9 + 50, .error = task->error});
  }
  f.force_status(1, TaskStatus::failed);
  w._refresh_task_list();
  QVERIFY(!d.piece_map->isVisible());
  history = d.history_text->toPlainText().split('\n');
  // The two earlier entries are still there: a failure is added to the history and does not
  // replace it.
  QCOMPARE(history.size(), 3);
  QVERIFY2(history[2].endsWith(QStringLiteral("失败: HTTP 404: 服务器上没有这个文件 (链接可能有误，或文件已被删除)")),
           qPrintable(history[2]));
  QCOMPARE(d.error_text->toPlainText(), QStringLiteral("HTTP 404: 服务器上没有这个文件 (链接可能有误，或文件已被删除)"));
  f.force_status(1, TaskStatus::waiting);
}

// Hidden at start; the toolbar button and the menu's 详细信息 show and hide
// it, each showing the other's state.
void TestMainWindow::details_pane_is_toggled_from_toolbar_and_menu() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}});
  MainWindow& w = f.open();
  QVERIFY(!w.details->isVisible());
  QVERIFY(!w.details_button->isChecked());
  w.details_button->click();
  QVERIFY(w.details->isVisible());
  // Opening the pane takes room from the list, which must keep the larger share.
  QVERIFY(w.tree->height() > w.details->height());
  f.select({1});
  w._on_right_click(f.row_point(1));
  // 详细信息 is the last entry of every menu, as the tables of context_menu_entries show.
  QAction* item = w.context_menu->actions().last();
  QCOMPARE(item->text(), QStringLiteral("详细信息"));
  QVERIFY(item->isChecked());
  // Triggering the ticked entry hides the pane, and the toolbar button has to come up with it.
  item->trigger();
  w.context_menu->close();
  QVERIFY(!w.details->isVisible());
  QVERIFY(!w.details_button->isChecked());
  w._on_right_click(f.row_point(1));
  // The entry is looked up again because the menu is filled anew at each right click; a pointer
  // kept from the first menu may no longer be valid.
  w.context_menu->actions().last()->trigger();
  w.context_menu->close();
  QVERIFY(w.details->isVisible());
  QVERIFY(w.details_button->isChecked());
  // The selection did not change while the pane was hidden, so the pane has to pick up its task on
  // being shown.
  QCOMPARE(w.details->task_id(), 1);
}

void TestMainWindow::handlers_without_selection_tell_the_user() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}});
  MainWindow& w = f.open();
  w._on_double_click();
  w._on_copy_url();
  w._on_pause_task();
  w._on_delete_task();
  QCOMPARE(f.services.calls.size(), std::size_t{4});
  // Handlers that act on a single task ask for 一个任务, those that take several leave the number out.
  // The order follows the four calls above.
  const QStringList expected{"请先选择一个任务", "请先选择一个任务", "请先选择任务", "请先选择任务"};
  for (int i = 0; i < 4; ++i) {
    const auto& c = f.services.calls[static_cast<std::size_t>(i)];
    QCOMPARE(c.kind, QStringLiteral("information"));
    QCOMPARE(c.owner, nullptr);
    QCOMPARE(c.title, QStringLiteral("提示"));
    QCOMPARE(c.text, expected[i]);
  }
  // 删除 without a selection must not fall back to some task of its own choosing.
  QCOMPARE(w.manager->task_count(), std::size_t{1});
}

void TestMainWindow::auto_shutdown_data() {
  QTest::addColumn<bool>("ticked");
  QTest::addColumn<std::vector<TaskStatus>>("statuses");
  QTest::addColumn<bool>("powers_off");
  using S = TaskStatus;
  QTest::newRow("failed counts as ended") << true << std::vector<S>{S::completed, S::failed, S::cancelled} << true;
  // A paused task still has work left, just like a waiting one, so either of them keeps the
  // computer on.
  QTest::newRow("a paused task blocks") << true << std::vector<S>{S::completed, S::paused} << false;
  QTest::newRow("a waiting task blocks") << true << std::vector<S>{S::failed, S::waiting} << false;
  // "All tasks have ended" would hold trivially for an empty list. At least one task is needed
  // before the power-off is considered.
  QTest::newRow("empty table") << true << std::vector<S>{} << false;
  QTest::newRow("box not ticked") << false << std::vector<S>{S::completed} << false;
}

void TestMainWindow::auto_shutdown() {
  QFETCH(bool, ticked);
  QFETCH(std::vector<TaskStatus>, statuses);
  QFETCH(bool, powers_off);
  WindowFixture f;
  f.write_settings(3);
  std::vector<SavedTaskRow> rows;
  for (std::size_t i = 0; i < statuses.size(); ++i) rows.push_back({static_cast<std::int64_t>(i + 1)});
  f.write_tasks(rows);
  MainWindow& w = f.open();
  // The box starts unticked in every new window, so a power-off has to be asked for each time the
  // program runs.
  QVERIFY(!w.auto_shutdown_check->isChecked());
  for (std::size_t i = 0; i < statuses.size(); ++i) f.force_status(static_cast<std::int64_t>(i + 1), statuses[i]);
  w.auto_shutdown_check->setChecked(ticked);
  w._check_auto_shutdown();
  w._check_auto_shutdown();  // one countdown, and the command sent at most once
  QCOMPARE(w.findChildren<ShutdownCountdown*>().size(), powers_off ? 1 : 0);
  if (!powers_off) {
    // Where nothing is to happen, no box is shown either.
    QVERIFY(f.services.calls.empty());
    return;
  }
  // Nothing runs before the countdown is over.
  ShutdownCountdown* countdown = w._shutdown_countdown;
  QVERIFY(countdown && countdown->isVisible());
  QCOMPARE(countdown->text(), QStringLiteral("所有任务已结束，系统将在 60 秒后自动关机。"));
  // 59 ticks from 60 leave 1 second. The ticks are called by hand with no event loop running in
  // between, so no timer tick is added to them.
  for (int i = 1; i < ShutdownCountdown::SECONDS; ++i) countdown->tick();
  QCOMPARE(countdown->text(), QStringLiteral("所有任务已结束，系统将在 1 秒后自动关机。"));
  QCOMPARE(f.services.count("run_detached"), 0);
  QVERIFY(!w._shutdown_triggered);
  // The sixtieth tick sends the command, and the flag that stops any further one is set with it.
  countdown->tick();
  countdown->tick();  // past its end: nothing more
  QCOMPARE(f.services.count("run_detached"), 1);
  QVERIFY(w._shutdown_triggered);
  QVERIFY(!countdown->isVisible());
  const auto command = platform::power_off_command();
  // The expected text is the program and its arguments joined with blanks, built from the same
  // platform function, so the test holds on each system.
  QStringList expected_command{QString::fromStdString(command.program)};
  for (const auto& a : command.arguments) expected_command << QString::fromStdString(a);
  QCOMPARE(f.services.last("run_detached")->text, expected_command.join(' '));
  const auto* box = f.services.last("information");
  QVERIFY(box);
  QCOMPARE(box->owner, nullptr);
  QCOMPARE(box->title, QStringLiteral("自动关机"));
  // Shown after the command was sent. It carries the platform's own hint on how to call the
  // power-off back, since the countdown is over by then.
  QCOMPARE(box->text, "所有任务已结束，系统将在 60 秒后自动关机。\n" + QString::fromStdString(command.cancel_hint));
  // Unticking afterwards changes nothing; the command is never sent again.
  w.auto_shutdown_check->setChecked(false);
  w.auto_shutdown_check->setChecked(true);
  // Every condition for a power-off is met again here; the flag from the first time is what holds
  // the command back.
  w._check_auto_shutdown();
  QCOMPARE(f.services.count("run_detached"), 1);
}

// 取消, Escape and unticking the box each stop the countdown; nothing runs,
// and a later end of every task asks again only with the box ticked anew.
void TestMainWindow::shutdown_countdown_is_cancelled_data() {
  QTest::addColumn<QString>("how");
  QTest::newRow("取消") << "button";
  QTest::newRow("Escape") << "escape";
  QTest::newRow("box unticked") << "untick";
}

void TestMainWindow::shutdown_countdown_is_cancelled() {
  QFETCH(QString, how);
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}});
  MainWindow& w = f.open();
  f.force_status(1, TaskStatus::completed);
  w.auto_shutdown_check->setChecked(true);
  w._check_auto_shutdown();
  // The countdown is deleted on being cancelled. A QPointer turns null when that happens, where a
  // plain pointer would be left dangling in the checks below.
  QPointer<ShutdownCountdown> countdown = w._shutdown_countdown;
  QVERIFY(countdown);
  // One second is used up first, so the check at the end can tell a fresh countdown from a
  // continued one.
  countdown->tick();
  if (how == "button") {
    QPushButton* cancel = nullptr;
    for (QPushButton* b : countdown->findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("取消")) cancel = b;
    }
    QVERIFY(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
  } else if (how == "escape") {
    QTest::keyClick(countdown, Qt::Key_Escape);
  } else {
    w.auto_shutdown_check->setChecked(false);
  }
  // All three ways end in the same state: the box is unticked, so the next check does not start
  // the countdown again at once.
  QVERIFY(!w.auto_shutdown_check->isChecked());
  // The cancelled countdown may live on for a moment. Ticks reaching it in that time, even a full
  // 60, must send nothing.
  for (int i = 0; i < ShutdownCountdown::SECONDS && countdown; ++i) countdown->tick();
  // Waits with the event loop running, because the deletion may come with a later event.
  QTRY_VERIFY(!countdown);  // deleted
  QVERIFY(!w._shutdown_countdown);
  w._check_auto_shutdown();
  QVERIFY(!w._shutdown_countdown);
  QCOMPARE(f.services.count("run_detached"), 0);
  QVERIFY(f.services.calls.empty());

  // Ticking the box again is a new request, and the earlier cancelling does not stand in its way:
  // the countdown starts over from 60.
  w.auto_shutdown_check->setChecked(true);
  w._check_auto_shutdown();
  QVERIFY(w._shutdown_countdown);
  QCOMPARE(w._shutdown_countdown->seconds_left(), ShutdownCountdown::SECONDS);
  w.auto_shutdown_check->setChecked(false);
}

void TestMainWindow::cancelling_a_waiting_task_runs_no_shutdown_check() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}, {2}});
  MainWindow& w = f.open();
  f.force_status(1, TaskStatus::completed);
  w.auto_shutdown_check->setChecked(true);
  // After this both tasks have ended with the box ticked, the same state that starts the countdown
  // in auto_shutdown. The difference is that there the check is called, while a cancel by hand
  // does not call it.
  w.manager->cancel_task(2);  // no worker ends, so no check is posted
  QTest::qWait(100);
  QCOMPARE(f.services.count("run_detached"), 0);
  w.manager->remove_task(2);
  QTest::qWait(100);
  QCOMPARE(f.services.count("run_detached"), 0);
}

void TestMainWindow::download_reaches_completed_and_powers_off_once() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({});
  // 307217 bytes: the odd 17 at the end make sure that the last piece is not a full block. Divided
  // by 1024 it still shows as 300.0 KB.
  std::string body(300 * 1024 + 17, '\0');
  // A running pattern instead of equal bytes, so that a lost or repeated byte shifts what follows
  // and shows up in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + 7);
  f.transport->bodies[f.url(1)] = body;
  // While held, the transfer stays open with its size already known, which gives time to see 下载中
  // and the size in the list.
  f.transport->hold = true;
  MainWindow& w = f.open();
  w.auto_shutdown_check->setChecked(true);
  QVERIFY(w.manager->add_task(f.url(1), f.downloads()));
  QTRY_COMPARE_WITH_TIMEOUT(f.status_of(1), QStringLiteral("下载中"), WAIT_MS);
  QTRY_COMPARE_WITH_TIMEOUT(f.cell(0, TaskListModel::col_size), QStringLiteral("300.0 KB"), WAIT_MS);
  QVERIFY(w._status_var.startsWith("下载中: 1 个任务 | 总速度: "));
  f.transport->hold = false;
  // Seen through the list (posted refreshes and the periodic one), not by polling the engine.
  QTRY_COMPARE_WITH_TIMEOUT(f.status_of(1), QStringLiteral("已完成"), WAIT_MS);
  QCOMPARE(f.cell(0, TaskListModel::col_progress), QStringLiteral("100%"));
  QTRY_COMPARE_WITH_TIMEOUT(w._status_var, QStringLiteral("就绪"), WAIT_MS);
  QCOMPARE(read_all(std::filesystem::path(f.downloads()) / "file1.bin"), body);
  // The check is posted when the worker ends, so the countdown appears some turns of the event
  // loop after the status.
  QTRY_VERIFY_WITH_TIMEOUT(w._shutdown_countdown, WAIT_MS);
  for (int i = 0; i < ShutdownCountdown::SECONDS; ++i) w._shutdown_countdown->tick();
  QCOMPARE(f.services.count("run_detached"), 1);

  // A second download ending does not send the command again.
  QVERIFY(w.manager->add_task(f.url(2), f.downloads()));
  QTRY_COMPARE_WITH_TIMEOUT(f.status_of(2), QStringLiteral("已完成"), WAIT_MS);
  QTest::qWait(50);
  QCOMPARE(f.services.count("run_detached"), 1);
}

// With nothing changing the periodic refresh leaves the list alone, and a
// status set in the engine is seen at the next tick all the same. A hidden
// window keeps only the tray up to date; its list catches up when shown.
void TestMainWindow::idle_and_hidden_windows_refresh_nothing_but_the_tray() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}, {2}});
  MainWindow& w = f.open();
  QTest::qWait(700);  // past the first tick
  // Counts refreshes of the list, which is the one way to see from outside that a tick did no
  // work.
  std::uint64_t refreshes = w.list_refreshes;
  QTest::qWait(1600);  // three ticks more
  QCOMPARE(w.list_refreshes, refreshes);
  f.force_status(2, TaskStatus::failed);
  QTRY_COMPARE_WITH_TIMEOUT(f.status_of(2), QStringLiteral("失败"), WAIT_MS);

  w.hide();
  QTest::qWait(100);
  refreshes = w.list_refreshes;
  // Held so that the task stays at 0.0% and the expected tip below does not change under the test.
  f.transport->hold = true;
  w.manager->start_task(1);
  QTRY_COMPARE_WITH_TIMEOUT(w.tray->toolTip(), QStringLiteral("Quorvel\n下载中: 1 个任务 | 总进度: 0.0%"), WAIT_MS);
  // Longer than one tick, so a refresh of the hidden list would have been counted by now.
  QTest::qWait(600);
  QCOMPARE(w.list_refreshes, refreshes);
  QCOMPARE(f.status_of(1), QStringLiteral("等待中"));  // as last shown
  w._show_window();
  // Read without running the event loop, so showing the window has to bring the list up to date by
  // itself.
  QCOMPARE(f.status_of(1), QStringLiteral("下载中"));
}

void TestMainWindow::close_while_downloading_saves_and_quits() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({});
  f.transport->hold = true;
  MainWindow& w = f.open();
  w.show();
  QVERIFY(w.manager->add_task(f.url(1), f.downloads()));
  QVERIFY(w.manager->add_task(f.url(2), f.downloads()));
  // Both workers are inside a request before the window closes, the hardest moment for saving and
  // stopping.
  QTRY_COMPARE_WITH_TIMEOUT(f.transport->request_count(), std::size_t{2}, WAIT_MS);
  // With the old file out of the way, whatever is found after closing was written by the close.
  std::filesystem::remove(f.path("tasks.json"));
  QVERIFY(w.close());
  QVERIFY(f.quit_called);
  const auto saved = nlohmann::json::parse(read_all(f.path("tasks.json")));
  QCOMPARE(saved["tasks"].size(), std::size_t{2});
  // A running download is saved as waiting, so the next start finds it ready to go on.
  QCOMPARE(saved["tasks"][0]["status"].get<std::string>(), std::string("等待中"));
  // Later saves (workers still notifying) no longer write the file.
  std::filesystem::remove(f.path("tasks.json"));
  // Stands in for a worker that reports after the close. If it still wrote, it could replace the
  // saved list with a later, half stopped state.
  EngineAccess::notify_observers(*w.manager);
  QVERIFY(!w.manager->save_tasks());
  QVERIFY(!std::filesystem::exists(f.path("tasks.json")));
  // Destroying the window cancels the held workers and returns.
  f.window.reset();
}

void TestMainWindow::task_file_in_use_is_left_alone_and_the_program_ends() {
  WindowFixture f;
  f.write_settings(3);
  f.write_tasks({{1}, {2}});
  const std::string before = read_all(f.path("tasks.json"));
  // Another user of the same file (here a manager in this process; another
  // program is refused the same way, see the command-line tests).
  AppSettings other_settings(f.path("settings.json"));
  DownloadManager::Options options;
  options.tasks_file = f.path("tasks.json");
  options.transport = f.transport;
  DownloadManager holder(other_settings, options);
  std::string held_by;
  // This lock has to be held before the window opens, since opening is when the window tries to
  // take it.
  QVERIFY(holder.lock_tasks_file(held_by));

  MainWindow& w = f.open();
  QCOMPARE(f.services.count("warning"), 1);
  const QString text = f.services.last("warning")->text;
  QVERIFY2(text.contains(QStringLiteral("任务列表正被另一个程序使用")), qPrintable(text));
  // The warning names the holder of the file. Here that is this very process, because the other
  // manager lives in it.
  QVERIFY2(text.contains(QString::fromStdString(platform::process_description())), qPrintable(text));
  QCOMPARE(w.manager->task_count(), std::size_t{0});
  // 1 becomes the exit code: the program ends with an error instead of running with an empty list.
  QCOMPARE(w.run(), 1);
  QVERIFY(w.close());
  // The window's own list is empty, so writing it on closing would wipe out the tasks of the other
  // program.
  QCOMPARE(read_all(f.path("tasks.json")), before);
}

// A settings file and a task list cut short: each is kept beside itself as it
// was, what can be read of it is taken, and one box names both copies and what
// was skipped. The close writes what was read; the copies stay as they were.
void TestMainWindow::damaged_files_are_kept_aside_and_named() {
  WindowFixture f;
  f.write_settings(2);
  f.write_tasks({{1}, {2}});
  std::string tasks = read_all(f.path("tasks.json"));
  // Cuts five characters into the key, so the file ends in "task after its opening quote. The
  // entry of task 1 is complete, that of task 2 cannot be read.
  tasks.resize(tasks.rfind("\"task_id\": 2") + 5);
  std::string settings = read_all(f.path("settings.json"));
  // Here the file ends in the middle of the name of a setting. What stands before that point can
  // still be taken; default_save_dir is checked below.
  settings.resize(settings.find("\"max_concurrent_tasks\"") + 5);
  quorvel::test::write_all(f.path("tasks.json"), tasks);
  quorvel::test::write_all(f.path("settings.json"), settings);

  MainWindow& w = f.open();
  std::map<std::string, std::filesystem::path> copies;
  for (const auto& e : std::filesystem::directory_iterator(f.path(""))) {
    const std::string name = e.path().filename().string();
    // The part of the name before ".damaged-" is the original file's name and becomes the key. Two
    // entries therefore mean one copy of each file.
    if (const auto at = name.find(".damaged-"); at != std::string::npos) copies[name.substr(0, at)] = e.path();
  }
  QCOMPARE(copies.size(), std::size_t{2});
  QCOMPARE(read_all(copies["tasks.json"]), tasks);
  QCOMPARE(read_all(copies["settings.json"]), settings);
  // Two files are damaged but one warning is shown, so its text has to cover both of them.
  QCOMPARE(f.services.count("warning"), 1);
  const auto* box = f.services.last("warning");
  QCOMPARE(box->title, QStringLiteral("文件已损坏"));
  for (const auto& [name, copy] : copies) {
    QVERIFY2(box->text.contains(QString::fromStdString(copy.string())), qPrintable(box->text));
  }
  QVERIFY2(box->text.contains(QStringLiteral("任务列表文件内容不完整")), qPrintable(box->text));
  // The count is the entry of task 2, which was cut off; task 1 is in the list.
  QVERIFY2(box->text.contains(QStringLiteral("跳过了 1 个无法读取的条目")), qPrintable(box->text));
  QVERIFY2(box->text.contains(QStringLiteral("设置文件内容不完整")), qPrintable(box->text));
  QCOMPARE(f.column_texts(TaskListModel::col_id), QStringList{"1"});
  QCOMPARE(w.settings.default_save_dir, f.downloads());

  QVERIFY(w.close());
  // The close replaces the damaged list with the one task that was read. Task 2 can from then on
  // be found in the copy alone.
  QCOMPARE(nlohmann::json::parse(read_all(f.path("tasks.json")))["tasks"].size(), std::size_t{1});
  QCOMPARE(nlohmann::json::parse(read_all(f.path("settings.json")))["default_save_dir"].get<std::string>(),
           f.downloads());
  // Compared a second time because the close has written both files: it must not have touched or
  // replaced the copies.
  QCOMPARE(read_all(copies["tasks.json"]), tasks);
  QCOMPARE(read_all(copies["settings.json"]), settings);
}

// main() needs the class declaration and not the bodies, so a test may be defined below it. The
// moc include has to come after the class, since it refers to its members.
QTEST_MAIN(TestMainWindow)

// 计划 with the download window hours away: from the start nothing runs, a
// task started by hand waits, and the status bar and the tray's tip say until
// when. A task's own limit shows in its speed cell.
void TestMainWindow::schedule_holds_tasks_and_says_why() {
  WindowFixture f;
  f.write_settings(3);
  const int now = platform::local_minute_of_day();
  // Two hours from now, carried past midnight where needed: at 23:00, 1380 + 120 = 1500 minutes
  // become 60, which is 01:00. Taking the time from the clock lets the test run at any hour.
  const int opens = (now + 120) % MINUTES_PER_DAY;
  {
    AppSettings s(f.path("settings.json"));
    // Loaded first, so that saving adds the plan to the fixture's settings instead of putting
    // defaults in their place.
    s.load();
    // Switched on, with the start and end of a window of one hour. The end may pass midnight too,
    // so it is brought back into the day in the same way.
    s.schedule.downloads = {true, opens, (opens + 60) % MINUTES_PER_DAY};
    QVERIFY(s.save());
  }
  f.write_tasks({SavedTaskRow(1), SavedTaskRow(2, "已暂停")});
  MainWindow& w = f.open();
  const QString why = QStringLiteral("计划：暂停下载至 ") + QString::fromStdString(format_clock(opens));
  QCOMPARE(w._status_var, why);
  QCOMPARE(int(w.manager->task_count()), 2);
  // The return value tells whether the task started. Slots are free, so false means that the plan
  // queued it.
  QVERIFY(!w.manager->start_or_queue_task(1));
  w._on_start_all();  // the paused one is let go, and waits too
  QCOMPARE(w.manager->snapshot(1)->status, TaskStatus::waiting);
  QCOMPARE(w.manager->snapshot(2)->status, TaskStatus::waiting);
  // endsWith, because other lines stand above the reason in the tip.
  QVERIFY(w.tray->toolTip().endsWith(why));
  w.manager->set_task_speed_limit(1, 512 * 1024);
  w._refresh_task_list();
  // 512 * 1024 bytes per second are shown as 512 KB/s. The task is waiting and has no speed of its
  // own, so the cell is free to show the limit.
  QCOMPARE(f.cell(0, TaskListModel::col_speed), QStringLiteral("限 512 KB/s"));
}

#include "main_window_test.moc"
