// The user's whole path through the window: the add dialogs opened from the
// toolbar handlers, filled and confirmed as a user would, down to the list and
// the file on disk; and settings saved in the dialog acting on the engine at once.

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QTimer>
#include <fstream>
#include <functional>
#include <sstream>

#include "net/curl_transport.h"
#include "test_http_server.h"
#include "ui/add_task_dialog.h"
#include "ui/batch_add_task_dialog.h"
#include "ui/settings_dialog.h"
#include "window_fixture.h"

using namespace quorvel;
using namespace quorvel::ui;
using namespace quorvel::ui::test;

namespace {

// Upper bound in milliseconds, not a fixed delay: the polling check that uses it returns as soon
// as the status matches, so only a failing run takes this long.
constexpr int WAIT_MS = 10000;

}  // namespace

// Each slot builds its own WindowFixture, so tasks, settings and recorded calls do not carry over
// between tests. A when_open callback has to be registered before the handler that opens its
// dialog, because the checks after the handler expect the dialog to be filled in and closed by
// then.
class TestUserPath : public QObject {
  Q_OBJECT

 private slots:
  void add_dialog_to_completed_file_from_a_loopback_server() {
    quorvel::test::TestHttpServer server;
    const std::string content = quorvel::test::make_content(300000, 5);
    server.route("/org/model/resolve/main/weights.bin", quorvel::test::file_handler(content));

    WindowFixture f;
    f.write_settings(3);
    // This test needs real HTTP, so it drops the fixture's transport and builds the window itself
    // with a CurlTransport instead of calling f.open().
    f.transport.reset();
    f.window = std::make_unique<MainWindow>(f.services, f.path("settings.json"), f.path("tasks.json"),
                                            std::make_shared<net::CurlTransport>());
    f.window->quit = [] {};
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));

    const QString folder = QString::fromStdString(f.downloads());
    QDir().mkpath(folder);
    // The server has a route only for the "/resolve/main/" path, so the download can complete only
    // if the pasted "/blob/main/" link was rewritten.
    when_open<AddTaskDialog>([&](AddTaskDialog& d) {
      // The hub's page link: "/blob/main/" becomes "/resolve/main/".
      QTest::keyClicks(d.link_edit, QString::fromStdString(server.url("/org/model/blob/main/weights.bin")));
      d.dir_edit->setText(folder);
      QTest::mouseClick(d.ok_button, Qt::LeftButton);
    });
    f.window->_on_add_task();

    QCOMPARE(f.window->manager->task_count(), std::size_t{1});
    QTRY_COMPARE_WITH_TIMEOUT(f.status_of(1), QStringLiteral("已完成"), WAIT_MS);
    // Comparing a bool makes a mismatch print false against true rather than the 300000 bytes of
    // content.
    QCOMPARE(read_all(std::filesystem::path(f.downloads()) / "weights.bin") == content, true);
    QCOMPARE(f.services.count("warning"), 0);
  }

  void batch_with_blanks_and_a_repeat_adds_one_and_reports_one_skipped() {
    WindowFixture f;
    f.write_settings(3);
    f.transport->hold = true;
    f.open();
    when_open<BatchAddTaskDialog>([&](BatchAddTaskDialog& d) {
      // Five lines go in: an empty one, the link padded with spaces, another empty one, the link
      // again and one of spaces only. The padded link is added, the bare one counts as its repeat,
      // and the blanks appear in neither number.
      d.text_edit->setPlainText(QString::fromStdString("\n  " + f.url(1) + "  \n\n" + f.url(1) + "\n   \n"));
      d.dir_edit->setText(QString::fromStdString(f.downloads()));
      QDir().mkpath(d.dir_edit->text());
      QTest::mouseClick(d.ok_button, Qt::LeftButton);
    });
    f.window->_on_batch_add_task();
    QCOMPARE(f.window->manager->task_count(), std::size_t{1});
    const auto* info = f.services.last("information");
    // last() returns null when no such box was recorded, so this check must come before the fields
    // are read.
    QVERIFY(info);
    QCOMPARE(info->title, QStringLiteral("提示"));
    QCOMPARE(info->text, QStringLiteral("已添加 1 个下载任务，跳过 1 个重复任务"));
    QCOMPARE(info->owner, static_cast<QWidget*>(f.window.get()));
  }

  void batch_says_why_links_were_not_added() {
    WindowFixture f;
    f.write_settings(3);
    f.transport->hold = true;
    f.open();
    const std::string a = "http://127.0.0.1:9/repo-a/resolve/main/config.json";
    const std::string b = "http://127.0.0.1:9/repo-b/resolve/main/config.json";
    when_open<BatchAddTaskDialog>([&](BatchAddTaskDialog& d) {
      // One link for each outcome: a is added, the second a is a repeat, b differs but also ends
      // in config.json in the same folder, and the last holds a control character. The escape \x01
      // ends at the dot because a dot is not a hex digit; a letter from a to f there would become
      // part of it.
      d.text_edit->setPlainText(QString::fromStdString(a + "\n" + a + "\n" + b + "\nhttp://127.0.0.1:9/x\x01.bin\n"));
      d.dir_edit->setText(QString::fromStdString(f.downloads()));
      QDir().mkpath(d.dir_edit->text());
      QTest::mouseClick(d.ok_button, Qt::LeftButton);
    });
    f.window->_on_batch_add_task();
    QCOMPARE(f.window->manager->task_count(), std::size_t{1});
    QCOMPARE(f.services.last("information")->text,
             QStringLiteral("已添加 1 个下载任务，跳过 1 个重复任务，1 个链接与已有任务写入同一文件，未添加，"
                            "1 个链接含有控制字符，未添加"));

    // The single-link dialog meets the same file name clash, but answers with a warning that names
    // the task in the way, here #1, which was added for a.
    when_open<AddTaskDialog>([&](AddTaskDialog& d) {
      d.link_edit->setText(QString::fromStdString(b));
      d.dir_edit->setText(QString::fromStdString(f.downloads()));
      QTest::mouseClick(d.ok_button, Qt::LeftButton);
    });
    f.window->_on_add_task();
    QCOMPARE(f.services.last("warning")->text, QStringLiteral("任务 #1 已在下载同名文件到此文件夹，此链接未添加"));
  }

  void three_links_with_limit_one_start_one() {
    WindowFixture f;
    f.write_settings(1);
    f.transport->hold = true;
    f.open();
    when_open<BatchAddTaskDialog>([&](BatchAddTaskDialog& d) {
      d.text_edit->setPlainText(QString::fromStdString(f.url(1) + "\n" + f.url(2) + "\n" + f.url(3)));
      d.dir_edit->setText(QString::fromStdString(f.downloads()));
      QDir().mkpath(d.dir_edit->text());
      QTest::mouseClick(d.ok_button, Qt::LeftButton);
    });
    f.window->_on_batch_add_task();
    QCOMPARE(f.services.last("information")->text, QStringLiteral("已添加 3 个下载任务"));
    f.window->_refresh_task_list();
    // With a limit of 1 and the transport held, the first link keeps the only slot and the other
    // two stay waiting, in the order they were entered.
    QCOMPARE(f.column_texts(TaskListModel::col_status),
             (QStringList{QStringLiteral("下载中"), QStringLiteral("等待中"), QStringLiteral("等待中")}));
  }

  void escape_adds_nothing_and_shows_nothing() {
    WindowFixture f;
    f.write_settings(3);
    f.open();
    when_open<AddTaskDialog>([&](AddTaskDialog& d) {
      // Both fields get usable values, so Escape alone accounts for no task being added.
      d.link_edit->setText(QString::fromStdString(f.url(1)));
      d.dir_edit->setText(QString::fromStdString(f.downloads()));
      QTest::keyClick(&d, Qt::Key_Escape);
    });
    f.window->_on_add_task();
    QCOMPARE(f.window->manager->task_count(), std::size_t{0});
    QVERIFY(f.services.calls.empty());
  }

  void saved_settings_act_on_the_engine_at_once() {
    WindowFixture f;
    f.write_settings(3);
    f.transport->hold = true;
    f.open();
    for (std::int64_t id = 1; id <= 2; ++id) f.window->manager->add_task(f.url(id), f.downloads());
    QCOMPARE(f.window->manager->get_downloading_count(), 2);
    when_open<SettingsDialog>([&](SettingsDialog& d) {
      // The spaces around 512 are deliberate input: the saved value below must be the plain
      // number.
      d.speed_edit->setText(QStringLiteral(" 512 "));
      d.limit_edit->setText(QStringLiteral("1"));
      QTest::mouseClick(d.save_button, Qt::LeftButton);
    });
    f.window->_on_settings();
    QCOMPARE(f.window->settings.speed_limit.load(), std::int64_t{512});
    QCOMPARE(f.window->settings.max_concurrent_tasks.load(), std::int64_t{1});
    QCOMPARE(f.services.last("information")->text, QStringLiteral("设置已保存"));
    // The lower limit stops nothing, and the next start decision obeys it.
    QCOMPARE(f.window->manager->get_downloading_count(), 2);
    // Under the old limit of 3 this third task would start and make the count 3. Staying at 2
    // shows that the new limit of 1 is in force.
    f.window->manager->add_task(f.url(3), f.downloads());
    QCOMPARE(f.window->manager->get_downloading_count(), 2);
  }
};

// The moc include after this line is needed because the Q_OBJECT class is defined in a source
// file, not in a header.
QTEST_MAIN(TestUserPath)
#include "user_path_test.moc"
