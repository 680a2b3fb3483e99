// What makes the window a desktop program people expect: Qt's own texts in
// Chinese, readable failures, a toolbar and dialogs that fit, a hint in an empty
// list, the tray, links dropped on the window, one running copy per data folder
// and the placement kept between runs.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDeadlineTimer>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QToolButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "ui/add_task_dialog.h"
#include "ui/app_setup.h"
#include "ui/batch_add_task_dialog.h"
#include "ui/details_pane.h"
#include "ui/drop_links.h"
#include "ui/icons.h"
#include "ui/instance_channel.h"
#include "ui/settings_dialog.h"
#include "ui/single_instance.h"
#include "ui/speed_graph.h"
#include "ui/shutdown_countdown.h"
#include "window_fixture.h"

using namespace quorvel;
using namespace quorvel::ui;
using namespace quorvel::ui::test;

namespace {

constexpr int WAIT_MS = 5000;

TaskSnapshot snapshot(std::int64_t id, TaskStatus status, TaskError error = {}, std::int64_t downloaded = 0,
                      TaskNote note = {}) {
  TaskSnapshot t;
  t.task_id = id;
  t.url = "http://127.0.0.1:9/f" + std::to_string(id) + ".bin";
  t.filename = "f" + std::to_string(id) + ".bin";
  t.status = status;
  t.error = std::move(error);
  t.note = note;
  t.total_size = 1000;
  t.downloaded_size = downloaded;
  t.speed = 1024;
  t.remaining_seconds = 1;
  return t;
}

// A button's text as shown: "是(&Y)" reads 是(Y), with the Y underlined.
QString shown(const QString& text) { return QString(text).remove(QRegularExpression(QStringLiteral("\\(&.\\)"))); }

// The room a style takes around a button's text (frame and padding, or the
// check box itself), measured on a wide probe so that a style's minimum width
// for short buttons does not count.
int button_padding(const QAbstractButton* button) {
  constexpr int PROBE = 1000;
  QStyleOptionButton opt;
  opt.initFrom(button);
  opt.text = button->text();
  const auto type = qobject_cast<const QCheckBox*>(button) ? QStyle::CT_CheckBox : QStyle::CT_PushButton;
  return button->style()->sizeFromContents(type, &opt, QSize(PROBE, button->fontMetrics().height()), button).width() -
         PROBE;
}

// Every label and button under `root` shows its whole text.
void verify_texts_fit(QWidget* root) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    QString text;
    int room = 0;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      if (label->wordWrap()) continue;
      text = label->text();
      room = label->contentsRect().width() - 2 * label->margin() - label->indent();
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      text = button->text();
      room = button->width() - button_padding(button);
    } else {
      continue;
    }
    if (text.isEmpty()) continue;
    const int needed = w->fontMetrics().horizontalAdvance(QString(text).remove(QLatin1Char('&')));
    QVERIFY2(needed <= room, qPrintable(QStringLiteral("\"%1\" needs %2 px, has %3").arg(text).arg(needed).arg(room)));
  }
}

// Pixels drawn in the middle band of the list (where the empty-list hint goes)
// in anything but the list's background.
int ink_in_the_middle(QTreeView* tree) {
  const QImage image = tree->viewport()->grab().toImage();
  const QRgb background = tree->viewport()->palette().color(QPalette::Base).rgb();
  int ink = 0;
  for (int y = image.height() / 2 - 15; y < image.height() / 2 + 15; ++y) {
    for (int x = image.width() / 4; x < image.width() * 3 / 4; ++x) ink += image.pixel(x, y) != background;
  }
  return ink;
}

// Room left under a dialog's last row of buttons.
int space_below(QDialog& dialog, QWidget* bottom_button) {
  return dialog.height() - bottom_button->mapTo(&dialog, QPoint(0, bottom_button->height())).y();
}

}  // namespace

class TestDesktop : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(install_qt_translations(*QCoreApplication::instance())); }

  // Qt's own texts: standard buttons and the folder picker speak Chinese.
  void qt_texts_are_chinese() {
    QMessageBox question(QMessageBox::Question, "确认", "?", QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(shown(question.button(QMessageBox::Yes)->text()), QStringLiteral("是"));
    QCOMPARE(shown(question.button(QMessageBox::No)->text()), QStringLiteral("否"));
    QMessageBox info(QMessageBox::Information, "提示", "!", QMessageBox::Ok);
    QCOMPARE(shown(info.button(QMessageBox::Ok)->text()), QStringLiteral("确定"));
    QFileDialog picker(nullptr, "选择保存目录");
    picker.setOption(QFileDialog::DontUseNativeDialog);
    picker.setFileMode(QFileDialog::Directory);
    for (const auto label : {QFileDialog::LookIn, QFileDialog::FileName, QFileDialog::Reject}) {
      const QString text = picker.labelText(label);
      QVERIFY2(!text.isEmpty() && text.toLatin1() != text.toUtf8(), qPrintable(text));  // not plain ASCII
    }
  }

  // The Windows interface font: the UI cut of YaHei first, then YaHei, else the
  // system's own font is kept (empty), never a family that is not installed.
  void chinese_ui_family_picks_an_installed_yahei() {
    const struct {
      QStringList installed;
      QString expected;
    } cases[] = {
        {{"Segoe UI", "Microsoft YaHei", "Microsoft YaHei UI"}, "Microsoft YaHei UI"},
        {{"SimSun", "microsoft yahei"}, "microsoft yahei"},
        {{"SimSun", "Segoe UI", "Microsoft YaHei UI Light"}, QString()},
        {{}, QString()},
    };
    for (const auto& c : cases) QCOMPARE(chinese_ui_family(c.installed), c.expected);
  }

  void app_icon_has_every_size() {
    const QIcon icon = app_icon();
    QVERIFY(!icon.isNull());
    for (const int size : {16, 32, 48, 256}) QCOMPARE(icon.pixmap(size, size).size(), QSize(size, size));
    WindowFixture f;
    f.write_settings(3);
    QVERIFY(!f.open().windowIcon().isNull());
  }

  // A failed row tells its reason in the list and the whole error in its tool
  // tip; a retrying row shows its note while the engine keeps one, whatever
  // text the task carries.
  void row_tool_tips_and_retry_note() {
    TaskListModel model;
    const TaskError reset{.kind = ErrorKind::connection_reset,
                          .detail = "Recv failure: connection reset by peer while reading the body"};
    const TaskNote first{.kind = TaskNote::Kind::retrying, .n = 1, .of = 3};
    auto rows = [&](TaskNote note, std::int64_t downloaded) {
      return std::vector<TaskSnapshot>{snapshot(1, TaskStatus::failed, reset),
                                       snapshot(2, TaskStatus::downloading, {}, downloaded, note),
                                       snapshot(3, TaskStatus::completed), snapshot(4, TaskStatus::downloading, {}, 10)};
    };
    model.update(rows(first, 300));
    auto cell = [&](int row, int column, int role = Qt::DisplayRole) { return model.index(row, column).data(role); };
    for (int column = 0; column < TaskListModel::column_count; ++column) {
      QCOMPARE(cell(0, column, Qt::ToolTipRole).toString(),
               QStringLiteral("失败: 连接被中断 (Recv failure: connection reset by peer while reading the body)"));
      QCOMPARE(cell(1, column, Qt::ToolTipRole).toString(), QStringLiteral("重试中 (1/3)..."));
      QVERIFY(!cell(2, column, Qt::ToolTipRole).isValid());
      QVERIFY(!cell(3, column, Qt::ToolTipRole).isValid());
    }
    QCOMPARE(cell(0, TaskListModel::col_progress).toString(), QStringLiteral("失败: 连接被中断"));
    QCOMPARE(cell(1, TaskListModel::col_speed).toString(), QStringLiteral("重试中 (1/3)..."));
    QCOMPARE(cell(1, TaskListModel::col_eta).toString(), QString());
    QCOMPARE(cell(3, TaskListModel::col_speed).toString(), QStringLiteral("1.0 KB/s"));

    // Data again: the engine drops the note.
    model.update(rows({}, 9000));
    QCOMPARE(cell(1, TaskListModel::col_speed).toString(), QStringLiteral("1.0 KB/s"));
    QCOMPARE(cell(1, TaskListModel::col_eta).toString(), QStringLiteral("1秒"));
    QVERIFY(!cell(1, TaskListModel::col_id, Qt::ToolTipRole).isValid());
    // The second retry, then a busy server.
    model.update(rows({.kind = TaskNote::Kind::retrying, .n = 2, .of = 3}, 9000));
    QCOMPARE(cell(1, TaskListModel::col_speed).toString(), QStringLiteral("重试中 (2/3)..."));
    model.update(rows({.kind = TaskNote::Kind::busy_wait, .seconds = 30}, 9000));
    QCOMPARE(cell(1, TaskListModel::col_speed).toString(), QStringLiteral("服务器繁忙，等待 30 秒..."));
    // A resumed task whose stored text reads like a note, and a failed task's
    // old error, are no notes: only the engine's note is.
    TaskSnapshot resumed = snapshot(5, TaskStatus::downloading, reset, 0);
    resumed.error_msg = "重试中 (1/3)...";
    model.update({resumed});
    QCOMPARE(cell(0, TaskListModel::col_speed).toString(), QStringLiteral("1.0 KB/s"));
    QVERIFY(!cell(0, TaskListModel::col_id, Qt::ToolTipRole).isValid());
  }

  // Every toolbar button and menu entry has an icon at the default size; our
  // own drawings render sharp at 100, 150 and 200 % (drawn at the device's
  // pixels, not a small picture scaled up).
  void toolbar_and_menu_have_icons() {
    WindowFixture f;
    f.write_settings(3);
    f.write_tasks({{1}, {2}, {3}, {4}});
    MainWindow& w = f.open();
    for (QPushButton* b : {w.add_button, w.batch_add_button, w.repo_button, w.start_all_button, w.pause_all_button,
                           w.delete_all_button, w.lists_button, w.details_button, w.settings_button,
                           w.clear_completed_button}) {
      QVERIFY2(!b->icon().isNull(), qPrintable(b->text() + b->accessibleName()));
    }
    for (const QAction* a : w.lists_menu->actions()) QVERIFY2(!a->icon().isNull(), qPrintable(a->text()));
    f.force_status(1, TaskStatus::paused);
    f.force_status(2, TaskStatus::failed);
    f.force_status(3, TaskStatus::cancelled);
    f.select({1, 2, 3, 4});
    w._on_right_click(f.row_point(1));
    for (const QAction* a : w.context_menu->actions()) {
      QVERIFY2(a->isSeparator() || !a->icon().isNull(), qPrintable(a->text()));
    }
    w.context_menu->close();
    for (std::int64_t id : {1, 2, 3}) f.force_status(id, TaskStatus::waiting);

    // "name.svg", or "name-16.png" and its other sizes where icons are drawn at build time.
    QStringList names;
    for (const QString& file : QDir(QStringLiteral(":/quorvel/actions")).entryList()) {
      QString name = file.chopped(4);
      if (file.endsWith(QStringLiteral(".png"))) name = name.left(name.lastIndexOf(QLatin1Char('-')));
      if (!names.contains(name)) names << name;
    }
    QVERIFY(names.size() >= 12);
    for (const QString& file : names) {
      const QByteArray name = file.toLatin1();
      for (const qreal ratio : {1.0, 1.5, 2.0}) {
        const QImage image = bundled_icon(name.constData()).pixmap(QSize(16, 16), ratio).toImage();
        QCOMPARE(image.size(), QSize(16, 16) * ratio);
        int solid = 0;
        for (int y = 0; y < image.height(); ++y) {
          for (int x = 0; x < image.width(); ++x) solid += qAlpha(image.pixel(x, y)) > 128;
        }
        QVERIFY2(solid > image.width(), name.constData());
      }
    }
  }

  // At its smallest the window shows every toolbar widget whole, side by side,
  // and keeps the file name readable.
  void smallest_window_fits_its_toolbar() {
    WindowFixture f;
    f.write_settings(3);
    f.write_tasks({{1}});
    MainWindow& w = f.open();
    QCOMPARE(w.minimumSize(), QSize(700, 400));
    w.resize(w.minimumSize());
    QTRY_COMPARE(w.size(), QSize(700, 400));
    QTest::qWait(50);  // the columns follow the list's size on a queued call
    const QList<QWidget*> toolbar{w.add_button,        w.batch_add_button, w.repo_button,
                                  w.start_all_button,  w.pause_all_button, w.delete_all_button,
                                  w.lists_button,      w.details_button,   w.auto_shutdown_check,
                                  w.settings_button};
    for (int i = 0; i < toolbar.size(); ++i) {
      const QRect a = toolbar[i]->geometry();
      QVERIFY2(a.left() >= 0 && a.right() < w.width(), qPrintable(toolbar[i]->objectName()));
      for (int j = i + 1; j < toolbar.size(); ++j) {
        QVERIFY2(!a.intersects(toolbar[j]->geometry()),
                 qPrintable(QStringLiteral("widgets %1 and %2 overlap").arg(i).arg(j)));
      }
    }
    verify_texts_fit(&w);
    // Every status tab whole, none behind a scroll arrow, with counts of a few
    // digits, wherever the tabs' shortest forms fit (the window's fonts here; Wine's
    // are far wider, and there arrows may come rather than a wider window).
    QTabBar* tabs = w.status_tabs;
    const QStringList counted{"全部 (8404)", "下载中 (3)", "等待中 (1234)", "已暂停 (12)", "已完成 (6789)", "失败 (345)", "已取消 (21)"};
    for (int i = 0; i < tabs->count(); ++i) tabs->setTabText(i, counted[i]);
    QTest::qWait(50);
    tabs->setUsesScrollButtons(false);
    const int shortest = tabs->minimumSizeHint().width();
    tabs->setUsesScrollButtons(true);
    QTest::qWait(50);
    for (int i = 0; shortest <= tabs->width() && i < tabs->count(); ++i) {
      const QRect tab = tabs->tabRect(i);
      QVERIFY2(tab.left() >= 0 && tab.right() < tabs->width(),
               qPrintable(QStringLiteral("tab %1 at %2-%3 of %4").arg(tabs->tabText(i)).arg(tab.left()).arg(tab.right()).arg(tabs->width())));
      QVERIFY2(tab.width() >= tabs->fontMetrics().horizontalAdvance(QStringLiteral("全部…)")), qPrintable(tabs->tabText(i)));
    }
    if (shortest <= tabs->width()) {
      for (const QToolButton* arrow : tabs->findChildren<QToolButton*>()) QVERIFY(!arrow->isVisible());
    }
    QHeaderView* header = w.tree->header();
    QVERIFY(header->sectionSize(TaskListModel::col_filename) >= 120);
    QVERIFY(header->sectionSize(TaskListModel::col_filename) >= header->sectionSize(TaskListModel::col_save_dir));
    // Back at the default size the two columns share the room again.
    w.resize(900, 550);
    QTRY_VERIFY(header->length() == w.tree->viewport()->width());
    QVERIFY(header->sectionSize(TaskListModel::col_save_dir) > 100);
  }

  // The fixed dialogs keep their sizes; what they have spare lies between the
  // groups, not under the buttons.
  void dialogs_share_their_spare_room() {
    QWidget owner;
    owner.resize(900, 550);
    owner.show();
    ScriptedServices services;
    QTemporaryDir dir;
    AppSettings settings(std::filesystem::path(dir.filePath("settings.json").toStdString()));
    AddTaskDialog add(&owner, "", services);
    SettingsDialog set(&owner, settings, services);
    for (auto [dialog, button] : {std::pair<QDialog*, QWidget*>{&add, add.ok_button}, {&set, set.save_button}}) {
      dialog->show();
      QVERIFY(QTest::qWaitForWindowExposed(dialog));
      verify_texts_fit(dialog);
      QCOMPARE(space_below(*dialog, button), 15);
      dialog->hide();
    }
    QCOMPARE(add.size(), QSize(600, 200));
    QCOMPARE(set.size(), QSize(620, 710));
  }

  // Dialogs sit in the middle of the window's client area.
  void dialogs_centre_on_the_client_area() {
    WindowFixture f;
    f.write_settings(3);
    MainWindow& w = f.open();
    w.move(40, 70);
    ScriptedServices services;
    AddTaskDialog add(&w, "", services);
    add.show();
    QVERIFY(QTest::qWaitForWindowExposed(&add));
    const QRect owner(w.mapToGlobal(QPoint(0, 0)), w.size());
    const QRect dialog(add.mapToGlobal(QPoint(0, 0)), add.size());
    QVERIFY2(std::abs(dialog.center().y() - owner.center().y()) <= 1 &&
                 std::abs(dialog.center().x() - owner.center().x()) <= 1,
             qPrintable(QStringLiteral("dialog centre %1,%2, window centre %3,%4")
                            .arg(dialog.center().x())
                            .arg(dialog.center().y())
                            .arg(owner.center().x())
                            .arg(owner.center().y())));
  }

  void power_off_that_cannot_start_says_so() {
    WindowFixture f;
    f.write_settings(3);
    f.write_tasks({{1}});
    MainWindow& w = f.open();
    f.force_status(1, TaskStatus::completed);
    f.services.command_starts = false;
    w.auto_shutdown_check->setChecked(true);
    w._check_auto_shutdown();
    QVERIFY(w._shutdown_countdown);
    for (int i = 0; i < ShutdownCountdown::SECONDS; ++i) w._shutdown_countdown->tick();
    QCOMPARE(f.services.count("run_detached"), 1);
    QCOMPARE(f.services.count("information"), 0);
    const auto* box = f.services.last("warning");
    QVERIFY(box);
    QCOMPARE(box->title, QStringLiteral("自动关机"));
    QCOMPARE(box->text, QStringLiteral("所有任务已结束，但关机命令无法执行，系统不会自动关机。"));
  }

  // A task file that cannot be written is reported in the status bar until a
  // later save works.
  void failed_save_shows_in_the_status_bar() {
#ifdef _WIN32
    QSKIP("Windows does not remove a folder while the program holds its task file open");
#endif
    WindowFixture f;
    f.write_settings(3);
    const std::filesystem::path folder = f.path("list");
    std::filesystem::create_directories(folder);
    f.window = std::make_unique<MainWindow>(f.services, f.path("settings.json"), folder / "tasks.json", f.transport);
    f.window->quit = [] {};
    MainWindow& w = *f.window;
    std::filesystem::remove_all(folder);
    QVERIFY(!w.manager->save_tasks());
    QTRY_VERIFY(w._status_var.startsWith(QStringLiteral("任务列表保存失败: ")));
    QVERIFY(w._status_var.size() > QStringLiteral("任务列表保存失败: ").size());
    QCOMPARE(w.status_label->text(), w._status_var);
    std::filesystem::create_directories(folder);
    QVERIFY(w.manager->save_tasks());
    w._refresh_task_list();
    QCOMPARE(w._status_var, QStringLiteral("就绪"));
  }

  void empty_list_shows_a_hint() {
    WindowFixture f;
    f.write_settings(1);
    MainWindow& w = f.open();
    QVERIFY(w.tree->header()->isVisible());
    QVERIFY(ink_in_the_middle(w.tree) > 0);
    f.transport->hold = true;
    QVERIFY(w.manager->add_task(f.url(1), f.downloads()));
    QTRY_COMPARE(ink_in_the_middle(w.tree), 0);
    f.services.answers = {true};
    w._on_delete_all();
    QTRY_VERIFY(ink_in_the_middle(w.tree) > 0);
  }

  // The tray's tool tip follows the downloads; its menu reaches the window.
  void tray_tool_tip_and_menu() {
    WindowFixture f;
    f.write_settings(3);
    MainWindow& w = f.open();
    QVERIFY(w.tray);
    QCOMPARE(w.tray->toolTip(), QStringLiteral("Quorvel\n就绪"));
    QCOMPARE(w.tray->isVisible(), QSystemTrayIcon::isSystemTrayAvailable());
    QStringList texts;
    for (const QAction* a : w.tray_menu->actions()) texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(texts, (QStringList{"显示窗口", "-", "全部开始", "全部暂停", "-", "关于 Quorvel", "退出"}));
    // 关于 Quorvel names the version and the licence.
    w.tray_menu->actions()[5]->trigger();
    QCOMPARE(f.services.calls.back().kind, QStringLiteral("information"));
    QVERIFY(f.services.calls.back().text.contains(QStringLiteral("Quorvel 0.")));
    QVERIFY(f.services.calls.back().text.contains(QStringLiteral("Apache License 2.0")));

    f.transport->hold = true;
    f.transport->body_size = 4000;
    QVERIFY(w.manager->add_task(f.url(1), f.downloads()));
    QTRY_COMPARE_WITH_TIMEOUT(w.tray->toolTip(), QStringLiteral("Quorvel\n下载中: 1 个任务 | 总进度: 0.0%"), WAIT_MS);
    w.tray_menu->actions()[3]->trigger();  // 全部暂停
    QTRY_COMPARE(f.status_of(1), QStringLiteral("已暂停"));
    QTRY_COMPARE(w.tray->toolTip(), QStringLiteral("Quorvel\n就绪"));

    w.showMinimized();
    w.tray_menu->actions()[0]->trigger();  // 显示窗口
    QTRY_VERIFY(!w.isMinimized());
    QVERIFY(w.isVisible());

    w.tray_menu->actions()[6]->trigger();  // 退出: the closing save, then quit
    QVERIFY(f.quit_called);
    QVERIFY(!w.tray->isVisible());
    QVERIFY(read_all(f.path("tasks.json")).find("file1.bin") != std::string::npos);
  }

  // Failures are told once each, and the end of all tasks once; failures from an
  // earlier run are not news.
  void notifications_for_failures_and_the_end() {
    WindowFixture f;
    f.write_settings(3);
    f.write_tasks({{1, "失败", 0, "旧的错误"}, {2}, {3}});
    MainWindow& w = f.open();
    w._notice_finished_tasks();
    QCOMPARE(f.services.count("notify"), 0);

    {
      std::lock_guard lock(EngineAccess::lock(*w.manager));
      EngineAccess::tasks(*w.manager).find(2)->error = {.kind = ErrorKind::connection_reset,
                                                        .detail = "Recv failure: Connection reset by peer"};
    }
    f.force_status(2, TaskStatus::failed);
    w._notice_finished_tasks();
    w._notice_finished_tasks();
    QCOMPARE(f.services.count("notify"), 0);  // told once no other failure follows
    QTRY_COMPARE(f.services.count("notify"), 1);
    QCOMPARE(f.services.last("notify")->title, QStringLiteral("下载失败"));
    // The short reason alone: libcurl's English stays out of the notice.
    QCOMPARE(f.services.last("notify")->text, QStringLiteral("file2.bin\n连接被中断"));

    f.force_status(3, TaskStatus::completed);
    w._notice_finished_tasks();
    w._notice_finished_tasks();
    QCOMPARE(f.services.count("notify"), 2);
    QCOMPARE(f.services.last("notify")->title, QStringLiteral("所有任务已结束"));
    QCOMPARE(f.services.last("notify")->text, QStringLiteral("已完成 1 个，失败 2 个"));

    // Task 2 runs again and fails again: both are news once more, told in one.
    f.force_status(2, TaskStatus::waiting);
    w._notice_finished_tasks();
    f.force_status(2, TaskStatus::failed);
    w._notice_finished_tasks();
    QCOMPARE(f.services.count("notify"), 3);
    QCOMPARE(f.services.last("notify")->title, QStringLiteral("所有任务已结束"));
    QCOMPARE(f.services.last("notify")->text, QStringLiteral("已完成 1 个，失败 2 个\nfile2.bin\n连接被中断"));
    QTest::qWait(700);
    QCOMPARE(f.services.count("notify"), 3);
  }

  // A thousand tasks failing at once (a repository of small files on a hub
  // that went away): the list catches up, each row is copied a bounded number
  // of times rather than once per failure, and one notification sums it up.
  void burst_of_failures_data() {
    QTest::addColumn<bool>("one_left");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("one task still downloading") << true << QStringLiteral("下载失败")
                                                << QStringLiteral("1000 个任务下载失败：");
    QTest::newRow("every task ended") << false << QStringLiteral("所有任务已结束")
                                      << QStringLiteral("已完成 0 个，失败 1000 个");
  }
  void burst_of_failures() {
    QFETCH(bool, one_left);
    QFETCH(QString, title);
    QFETCH(QString, text);
    constexpr int COUNT = 1000;
    WindowFixture f;
    f.write_settings(0);
    auto gated = std::make_shared<GatedFailures>();
    f.window = std::make_unique<MainWindow>(f.services, f.path("settings.json"), f.path("tasks.json"), gated);
    MainWindow& w = *f.window;
    w.quit = [] {};
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    if (one_left) {
      gated->held = "http://127.0.0.1:9/held.bin";
      QVERIFY(w.manager->add_task(gated->held, f.downloads()));
    }
    for (int i = 1; i <= COUNT; ++i) QVERIFY(w.manager->add_task(f.url(i), f.downloads()));
    QTRY_COMPARE_WITH_TIMEOUT(gated->waiting.load(), COUNT, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(w.model->rowCount(), COUNT + (one_left ? 1 : 0), WAIT_MS);
    const auto failed_rows = [&] {
      int n = 0;
      for (int r = 0; r < w.model->rowCount(); ++r) n += w.model->task_at(r).status == TaskStatus::failed;
      return n;
    };
    const std::uint64_t taken = w.rows_taken;

    gated->open();
    QTRY_COMPARE_WITH_TIMEOUT(failed_rows(), COUNT, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(f.services.count("notify"), 1, WAIT_MS);
    QTest::qWait(1500);  // nothing more comes of it
    QCOMPARE(f.services.count("notify"), 1);
    QCOMPARE(f.services.last("notify")->title, title);
    QVERIFY2(f.services.last("notify")->text.startsWith(text), qPrintable(f.services.last("notify")->text));
    // A few refreshes while the burst lasts and the periodic ones after it,
    // each a copy of the list: tens of copies, where one per failure is 1,000.
    const std::uint64_t copies = (w.rows_taken - taken) / (COUNT + 1);
    QVERIFY2(copies <= 40, qPrintable(QString::number(copies)));
  }

  // 重新下载 of a failed task that fails again at once, before any refresh saw
  // it running: that failure is news too.
  void failing_again_after_download_again_is_told() {
    WindowFixture f;
    f.write_settings(3);
    f.transport->statuses[f.url(1)] = 404;
    MainWindow& w = f.open();
    QVERIFY(w.manager->add_task(f.url(1), f.downloads()));
    QTRY_COMPARE_WITH_TIMEOUT(f.status_of(1), QStringLiteral("失败"), WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(f.services.count("notify"), 1, WAIT_MS);
    f.select({1});
    w._on_redownload_task();
    QTRY_COMPARE_WITH_TIMEOUT(f.transport->requests_for(f.url(1)), 2, WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(f.services.count("notify"), 2, WAIT_MS);
    QCOMPARE(f.services.last("notify")->title, QStringLiteral("下载失败"));
    QVERIFY(f.services.last("notify")->text.startsWith(QStringLiteral("file1.bin\n")));
  }

  // Beside the status bar's text: the overall progress of the unfinished tasks
  // of known size, and the overall speed of the last minutes, a sample a second.
  void overall_progress_and_speed_graph() {
    WindowFixture f;
    f.write_settings(3);
    f.write_tasks({{1}, {2}, {3}});
    MainWindow& w = f.open();
    const auto set = [&](std::int64_t id, std::int64_t total, std::int64_t done, double speed) {
      std::lock_guard lock(EngineAccess::lock(*w.manager));
      const auto task = EngineAccess::tasks(*w.manager).find(id);
      task->total_size = total;
      task->downloaded_size = done;
      task->speed = speed;
    };
    set(1, 1000, 250, 0);
    set(2, 3000, 750, 2048);
    set(3, 5000, 5000, 0);
    f.force_status(2, TaskStatus::downloading);
    f.force_status(3, TaskStatus::completed);  // finished: not counted
    w._refresh_task_list();
    QVERIFY(w.overall_bar->isVisible());
    QCOMPARE(w.overall_bar->text(), QStringLiteral("总进度 25.0%"));
    QTRY_VERIFY_WITH_TIMEOUT(w.speed_graph->samples().size() >= 2 && w.speed_graph->samples().back() == 2048.0, WAIT_MS);
    QCOMPARE(w.speed_graph->peak(), 2048.0);
    QVERIFY(w.speed_graph->toolTip().contains(QStringLiteral("当前: 2.0 KB/s")));
    // Drawn: the highlight colour appears in the graph's right half only.
    const QImage image = w.speed_graph->grab().toImage();
    const QRgb line = w.speed_graph->palette().color(QPalette::Highlight).rgb();
    int right = 0;
    int left = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) (x < image.width() / 2 ? left : right) += image.pixel(x, y) == line;
    }
    QVERIFY(right > 0);
    QCOMPARE(left, 0);

    f.force_status(1, TaskStatus::completed);
    f.force_status(2, TaskStatus::failed);
    w._refresh_task_list();
    QVERIFY(!w.overall_bar->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(w.speed_graph->samples().back(), 0.0, WAIT_MS);
    for (std::size_t i = 0; i < SpeedGraph::SAMPLES + 5; ++i) w.speed_graph->add_sample(1.0);
    QCOMPARE(w.speed_graph->samples().size(), SpeedGraph::SAMPLES);  // five minutes kept
    f.force_status(1, TaskStatus::waiting);
    f.force_status(2, TaskStatus::waiting);
  }

  void links_in_text_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("links");
    QTest::newRow("none") << "no links here, just text" << QStringList{};
    QTest::newRow("lines") << "https://h/a.bin\r\nhttp://h/b.bin\n\n"
                           << QStringList{"https://h/a.bin", "http://h/b.bin"};
    QTest::newRow("inside prose") << "下载 https://h/org/m/resolve/main/w.bin，然后 (see http://h/x.bin)."
                                  << QStringList{"https://h/org/m/resolve/main/w.bin", "http://h/x.bin"};
    QTest::newRow("html attribute") << "<a href=\"https://h/a.bin\">a</a>" << QStringList{"https://h/a.bin"};
    QTest::newRow("upper-case scheme") << "HTTPS://H/A.bin" << QStringList{"HTTPS://H/A.bin"};
    QTest::newRow("scheme alone") << "http:// https://" << QStringList{};
  }
  void links_in_text() {
    QFETCH(QString, text);
    QFETCH(QStringList, links);
    QCOMPARE(quorvel::ui::links_in_text(text), links);
  }

  // Links and text dropped on the window open 批量添加 filled in; other files
  // are not read (lists of links are imported, see link_lists_test).
  void drop_opens_batch_add_with_the_links() {
    WindowFixture f;
    f.write_settings(3);
    MainWindow& w = f.open();
    QVERIFY(w.acceptDrops());
    const QString other_file = f.dir.filePath("notes.bin");
    {
      QFile file(other_file);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("https://h/not-read.bin\n");
    }

    struct Case {
      const char* name;
      std::function<void(QMimeData&)> fill;
      QString expected;  // the dialog's text; empty: no dialog, a hint instead
    };
    const std::vector<Case> cases = {
        {"links", [](QMimeData& m) { m.setUrls({QUrl("https://h/a.bin"), QUrl("http://h/b.bin")}); },
         "https://h/a.bin\nhttp://h/b.bin"},
        {"text", [](QMimeData& m) { m.setText("看这里: https://h/c.bin 和 https://h/d.bin。"); },
         "https://h/c.bin\nhttps://h/d.bin"},
        {"files",
         [&](QMimeData& m) {
           m.setUrls({QUrl::fromLocalFile(other_file), QUrl("https://h/e.bin")});
         },
         "https://h/e.bin"},
        {"text without links", [](QMimeData& m) { m.setText("http is a protocol"); }, ""},
    };
    for (const Case& c : cases) {
      QMimeData mime;
      c.fill(mime);
      const QPoint at = w.tree->geometry().center();
      QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&w, &enter);
      QVERIFY2(enter.isAccepted(), c.name);
      QString shown;
      bool opened = false;
      if (!c.expected.isEmpty()) {
        when_open<BatchAddTaskDialog>([&](BatchAddTaskDialog& d) {
          opened = true;
          shown = d.text_edit->toPlainText();
          d.reject();
        });
      }
      const std::size_t infos = static_cast<std::size_t>(f.services.count("information"));
      QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&w, &drop);
      QVERIFY2(drop.isAccepted(), c.name);
      if (c.expected.isEmpty()) {
        QTRY_COMPARE(static_cast<std::size_t>(f.services.count("information")), infos + 1);
        QCOMPARE(f.services.last("information")->text, QStringLiteral("拖入的内容中没有下载链接"));
        QTest::qWait(50);
        QVERIFY(!QApplication::activeModalWidget());
      } else {
        QTRY_VERIFY2(opened, c.name);
        QCOMPARE(shown, c.expected);
      }
    }
    // Nothing was added: the dialogs were cancelled.
    QCOMPARE(w.manager->task_count(), std::size_t{0});
  }

  void a_drag_without_links_is_refused() {
    WindowFixture f;
    f.write_settings(3);
    MainWindow& w = f.open();
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/tmp/picture.png"), QUrl("ftp://h/a.bin")});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    QApplication::sendEvent(&w, &enter);
    QVERIFY(!enter.isAccepted());
  }

  // A later start on the same data folder reaches the running one, which comes
  // to the front; another folder is another program.
  void second_start_reaches_the_first() {
    QTemporaryDir data;
    QTemporaryDir other;
    SingleInstance first(data.path());
    QVERIFY(first.acquire());
    QSignalSpy asked(&first, &SingleInstance::activation_requested);

    std::atomic<int> outcome{-1};
    std::thread later([&] {
      SingleInstance second(data.path());
      if (second.acquire()) {
        outcome = 2;  // would run beside the first
        return;
      }
      outcome = second.activate_running(quorvel::test::scaled_ms(WAIT_MS)) ? 1 : 0;
    });
    QTRY_VERIFY_WITH_TIMEOUT(outcome != -1, WAIT_MS * 2);
    later.join();
    QCOMPARE(outcome.load(), 1);
    QTRY_COMPARE(asked.count(), 1);

    SingleInstance elsewhere(other.path());
    QVERIFY(elsewhere.acquire());
    QVERIFY(elsewhere.server_name() != first.server_name());

    // Once the first has gone, the folder is free again.
    first.release();
    SingleInstance next(data.path());
    QVERIFY(next.acquire());
  }

  // Links the browser's helper hands over reach 批量添加 for the user to
  // confirm: one dialog for several hand-overs, and the typed links' rewriting
  // once confirmed. A request with a link the program would not take is refused
  // whole, and shows nothing.
  void links_handed_over_open_batch_add() {
    WindowFixture f;
    f.write_settings(0);
    QDir().mkpath(QString::fromStdString(f.downloads()));
    MainWindow& w = f.open();
    QTemporaryDir data;
    SingleInstance instance(data.path());
    QVERIFY(instance.acquire());
    QObject::connect(&instance, &SingleInstance::links_received, &w, &MainWindow::_on_links_handed_over);

    // Sent from another thread, as the helper sends from its process, while
    // this one goes on with the window's events.
    const auto hand_over = [&](const QStringList& links) -> channel::Delivery {
      std::atomic<int> delivery{-1};
      std::thread sender([&] {
        const QByteArray request = channel::links_request(links);
        delivery = static_cast<int>(
            channel::send_request(instance.server_name(), request, quorvel::test::scaled_ms(WAIT_MS)));
      });
      const QDeadlineTimer deadline(quorvel::test::scaled_ms(WAIT_MS * 2));
      while (delivery == -1 && !deadline.hasExpired()) QTest::qWait(5);
      sender.join();
      return static_cast<channel::Delivery>(delivery.load());
    };

    QCOMPARE(hand_over({"http://127.0.0.1:9/org/m/resolve/main/a.bin", "ftp://127.0.0.1:9/b.bin"}),
             channel::Delivery::refused);
    QCOMPARE(hand_over({QStringLiteral("http://127.0.0.1:9/a\u0085.bin")}), channel::Delivery::refused);
    QTest::qWait(50);
    QVERIFY(!QApplication::activeModalWidget());

    QString shown;
    when_open<BatchAddTaskDialog>([&](BatchAddTaskDialog& d) {
      // A second hand-over while it is open joins it, without repeating a link.
      QCOMPARE(hand_over({"http://127.0.0.1:9/org/m/resolve/main/a.bin", "http://127.0.0.1:9/c.bin"}),
               channel::Delivery::delivered);
      QTRY_VERIFY(d.text_edit->toPlainText().contains(QStringLiteral("c.bin")));
      shown = d.text_edit->toPlainText();
      d.ok_button->click();
    });
    QCOMPARE(hand_over({"http://127.0.0.1:9/org/m/blob/main/a.bin", "http://127.0.0.1:9/org/m/resolve/main/a.bin"}),
             channel::Delivery::delivered);
    QTRY_COMPARE_WITH_TIMEOUT(w.manager->task_count(), std::size_t{2}, WAIT_MS);
    QCOMPARE(shown, QStringLiteral("http://127.0.0.1:9/org/m/blob/main/a.bin\n"
                                   "http://127.0.0.1:9/org/m/resolve/main/a.bin\n"
                                   "http://127.0.0.1:9/c.bin"));
    // /blob/ became /resolve/, so the first two lines are one task.
    const auto rows = w.manager->snapshot();
    QCOMPARE(rows.front().url, std::string("http://127.0.0.1:9/org/m/resolve/main/a.bin"));
    QVERIFY(w.isVisible());
  }

  void show_window_brings_back_a_minimized_window() {
    WindowFixture f;
    f.write_settings(3);
    MainWindow& w = f.open();
    w.showMinimized();
    QTRY_VERIFY(w.isMinimized());
    w._show_window();
    QTRY_VERIFY(!w.isMinimized());
    QVERIFY(w.isVisible());
  }

  // The window's size, place and column widths come back at the next start;
  // a place no screen shows any more is not used, and a size larger than the
  // screen (saved at another scale) is made to fit it. (The offscreen
  // platform's screen is 800 x 600.)
  void layout_is_kept_between_runs() {
    WindowFixture f;
    f.write_settings(3);
    {
      MainWindow& w = f.open();
      QCOMPARE(w.size(), QSize(900, 550));  // an old settings file: the defaults
      w.setGeometry(40, 20, 740, 570);
      QTRY_COMPARE(w.geometry(), QRect(40, 20, 740, 570));
      w.tree->header()->resizeSection(TaskListModel::col_size, 133);
      w.details_button->click();
      w.splitter->setSizes({250, 240});
      QTRY_COMPARE(w.splitter->sizes().value(1), 240);
      w._on_close();
      f.window.reset();
    }
    const auto saved = nlohmann::json::parse(read_all(f.path("settings.json")));
    QCOMPARE(saved["window"]["width"].get<int>(), 740);
    QCOMPARE(saved["column_widths"].size(), std::size_t{TaskListModel::column_count});
    QCOMPARE(saved["max_concurrent_tasks"].get<int>(), 3);
    {
      MainWindow& w = f.open();
      QCOMPARE(w.geometry(), QRect(40, 20, 740, 570));
      QCOMPARE(w.tree->header()->sectionSize(TaskListModel::col_size), 133);
      // The details pane as it was left: shown, at its height.
      QVERIFY(w.details->isVisible());
      QVERIFY(w.details_button->isChecked());
      QTRY_COMPARE(w.splitter->sizes().value(1), 240);
      f.window.reset();
    }
    // Saved on a screen that is gone.
    auto moved = saved;
    moved["window"]["x"] = -20000;
    std::ofstream(f.path("settings.json")) << moved.dump(2);
    {
      MainWindow& w = f.open();
      QCOMPARE(w.size(), QSize(740, 570));
      QVERIFY(w.screen()->availableGeometry().intersects(w.geometry()));
      f.window.reset();
    }
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    auto large = saved;
    large["window"]["x"] = screen.x() + 100;
    large["window"]["y"] = screen.y() + 50;
    large["window"]["width"] = screen.width() * 2;
    large["window"]["height"] = screen.height() * 2;
    std::ofstream(f.path("settings.json")) << large.dump(2);
    MainWindow& w = f.open();
    QVERIFY(w.width() <= screen.width() && w.height() <= screen.height());
    QTRY_VERIFY2(screen.contains(w.frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                   .arg(w.frameGeometry().x())
                                                                   .arg(w.frameGeometry().y())
                                                                   .arg(w.frameGeometry().width())
                                                                   .arg(w.frameGeometry().height())));
  }
};

QTEST_MAIN(TestDesktop)
#include "desktop_test.moc"
