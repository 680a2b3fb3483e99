// Lists of links in and out of the window (导入链接, 导出链接) and the watch on
// the clipboard (监视剪贴板), with scripted file pickers and clipboard.

#include <QApplication>
#include <QCheckBox>
#include <QDropEvent>
#include <QMimeData>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "ui/batch_add_task_dialog.h"
#include "ui/clipboard_offer.h"
#include "ui/settings_dialog.h"
#include "window_fixture.h"

using namespace quorvel;
using namespace quorvel::ui;
using namespace quorvel::ui::test;

namespace {

// The task of `link`, if the list has one.
std::optional<TaskSnapshot> task_of(MainWindow& w, const std::string& link) {
  for (const TaskSnapshot& t : w.manager->snapshot()) {
    if (t.url == link) return t;
  }
  return std::nullopt;
}

QString last_text(const ScriptedServices& services, const char* kind) {
  const auto* call = services.last(kind);
  return call ? call->text : QString();
}

}  // namespace

class TestLinkLists : public QObject {
  Q_OBJECT
 private slots:
  // An aria2 list: each entry in its dir= folder (when absolute and writable,
  // else the default folder) under its out= name; an out= that leaves the
  // folder is refused and named, a clash with another entry refused as
  // adding refuses it. The tasks in view go out again in either format, and
  // what went out comes back in as duplicates.
  void import_and_export_lists() {
    WindowFixture f;
    f.write_settings(1);
    QVERIFY(QDir().mkpath(QString::fromStdString(f.downloads())));
    f.transport->hold = true;
    MainWindow& w = f.open();
    const std::string models = f.path("models").string() + "/new";
    const std::string list =
        "# from another tool\n"
        "http://127.0.0.1:9/a.bin\n"
        "  dir=" + models + "\n"
        "  out=renamed.bin\n"
        "http://127.0.0.1:9/b.bin\thttp://mirror.example/b.bin\n"
        "\n"
        "http://127.0.0.1:9/c.bin\n"
        "  out=../evil.bin\n"
        "http://127.0.0.1:9/d.bin\n"
        "  dir=relative/place\n"
        "http://127.0.0.1:9/e.bin\n"
        "  dir=" + models + "\n"
        "  out=renamed.bin\n";
    std::ofstream(f.path("list.aria2")) << list;

    f.services.open_files.push_back(QString::fromStdString(f.path("list.aria2").string()));
    w._on_import_links();
    const auto a = task_of(w, "http://127.0.0.1:9/a.bin");
    QVERIFY(a);
    QCOMPARE(a->save_dir, models);
    QCOMPARE(a->filename, std::string("renamed.bin"));
    for (const char* name : {"b.bin", "d.bin"}) {
      const auto t = task_of(w, std::string("http://127.0.0.1:9/") + name);
      QVERIFY2(t, name);
      QCOMPARE(t->save_dir, f.downloads());
      QCOMPARE(t->filename, std::string(name));
    }
    QVERIFY(!task_of(w, "http://127.0.0.1:9/c.bin"));
    QVERIFY(!task_of(w, "http://127.0.0.1:9/e.bin"));
    QCOMPARE(w.manager->snapshot().size(), std::size_t{3});
    const QString told = last_text(f.services, "information");
    QVERIFY2(told.startsWith(QStringLiteral("已添加 3 个下载任务，1 个链接与已有任务写入同一文件，未添加，"
                                            "1 个链接的文件名无效，未添加")),
             qPrintable(told));
    QVERIFY2(told.contains(QStringLiteral("1 个链接的保存目录 (dir=) 不是可以写入的绝对路径")), qPrintable(told));
    QVERIFY2(told.contains(QStringLiteral("第 7 行 http://127.0.0.1:9/c.bin: 文件名 (out=) 指向保存目录之外")),
             qPrintable(told));
    QCOMPARE(f.services.count("pick_folder"), 0);

    // Only what the search leaves in view goes out; aria2's type by its name.
    QTRY_COMPARE(w.tree->model()->rowCount(), 3);
    w.search_edit->setText(QStringLiteral("renamed"));
    QTRY_COMPARE(w.tree->model()->rowCount(), 1);
    const std::string one = f.path("one.aria2").string();
    f.services.save_files.push_back({QString::fromStdString(one), {}});
    w._on_export_links();
    QCOMPARE(read_all(one), "http://127.0.0.1:9/a.bin\n dir=" + models + "\n out=renamed.bin\n");
    // No type in the name: the filter chosen decides, and names the file.
    w.search_edit->clear();
    QTRY_COMPARE(w.tree->model()->rowCount(), 3);
    f.services.save_files.push_back({QString::fromStdString(f.path("all").string()), QStringLiteral("文本文件，每行一个链接 (*.txt)")});
    w._on_export_links();
    QCOMPARE(read_all(f.path("all.txt")),
             std::string("http://127.0.0.1:9/a.bin\nhttp://127.0.0.1:9/b.bin\nhttp://127.0.0.1:9/d.bin\n"));

    f.services.open_files.push_back(QString::fromStdString(one));
    w._on_import_links();
    QCOMPARE(last_text(f.services, "information"), QStringLiteral("已添加 0 个下载任务，跳过 1 个重复任务"));
    QCOMPARE(w.manager->snapshot().size(), std::size_t{3});
    // Cancelled pickers do nothing.
    const auto infos = f.services.count("information");
    w._on_import_links();
    w._on_export_links();
    QCOMPARE(f.services.count("information"), infos);
  }

  // Lists dropped on the window are imported as 导入链接 imports them, with no
  // 批量添加 in between: an aria2 list's entries in their dir= folders under
  // their out= names, its refusals told; a .txt list's lines in the default
  // folder; a file too large for a list refused unread.
  void dropped_lists_are_imported() {
    WindowFixture f;
    f.write_settings(1);
    QVERIFY(QDir().mkpath(QString::fromStdString(f.downloads())));
    f.transport->hold = true;
    MainWindow& w = f.open();
    const std::string models = f.path("models").string();
    std::ofstream(f.path("list.aria2c")) << "http://127.0.0.1:9/a.bin\n  dir=" + models +
                                                "\n  out=renamed.bin\nhttp://127.0.0.1:9/c.bin\n  out=../evil.bin\n";
    // Written through QFile: a Chinese name is no narrow path on Windows.
    const QString plain = f.dir.filePath(QStringLiteral("链接.txt"));
    {
      QFile file(plain);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("http://127.0.0.1:9/b.bin\n");
    }
    std::ofstream(f.path("huge.txt")) << "http://127.0.0.1:9/huge.bin\n";
    std::filesystem::resize_file(f.path("huge.txt"), (std::uintmax_t{64} << 20) + 1);
    const auto local = [&f](const char* name) { return QUrl::fromLocalFile(QString::fromStdString(f.path(name).string())); };

    QMimeData mime;
    mime.setUrls({local("list.aria2c"), QUrl::fromLocalFile(plain), local("huge.txt")});
    const QPoint at = w.tree->geometry().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
    QTRY_COMPARE(f.services.count("warning"), 1);
    QCOMPARE(last_text(f.services, "warning"),
             QStringLiteral("链接列表超过 64 MB，未导入：\n") + local("huge.txt").toLocalFile());

    QCOMPARE(f.services.count("information"), 2);
    QStringList told;
    for (const auto& call : f.services.calls) {
      if (call.kind == QLatin1String("information")) told << call.text;
    }
    QCOMPARE(told[0], QStringLiteral("已添加 1 个下载任务，1 个链接的文件名无效，未添加\n"
                                     "第 4 行 http://127.0.0.1:9/c.bin: 文件名 (out=) 指向保存目录之外"));
    QCOMPARE(told[1], QStringLiteral("已添加 1 个下载任务"));
    const auto a = task_of(w, "http://127.0.0.1:9/a.bin");
    QVERIFY(a);
    QCOMPARE(a->save_dir, models);
    QCOMPARE(a->filename, std::string("renamed.bin"));
    const auto b = task_of(w, "http://127.0.0.1:9/b.bin");
    QVERIFY(b);
    QCOMPARE(b->save_dir, f.downloads());
    QCOMPARE(w.manager->snapshot().size(), std::size_t{2});
    QVERIFY(!QApplication::activeModalWidget());
  }

  // Off (the default) the clipboard is not watched. On, a hub or mirror link
  // copied anywhere is offered once; a link of another host, or one the list
  // already holds after rewriting, is not. 添加 opens 批量添加 with it. The
  // setting is kept in settings.json only while on.
  void clipboard_offers_hub_links_once() {
    WindowFixture f;
    nlohmann::json doc = {{"default_save_dir", f.downloads()},
                          {"url_replacements",
                           nlohmann::json::array({{{"from", "https://huggingface.co/"}, {"to", "http://127.0.0.1:9/"}}})},
                          {"max_concurrent_tasks", 0}};
    std::ofstream(f.path("settings.json")) << doc.dump(2);
    f.transport->hold = true;
    MainWindow& w = f.open();
    const QString hub = QStringLiteral("https://huggingface.co/org/model/resolve/main/model.safetensors");
    const QString mirror = QStringLiteral("https://hf-mirror.com/org/model/blob/main/config.json");
    QVERIFY(!f.services.clipboard_watcher);
    f.services.copy_elsewhere(hub);
    QVERIFY(w.clipboard_offer->isHidden());

    const auto set_watch = [&](bool on) {
      when_open<SettingsDialog>([on](SettingsDialog& d) {
        d.watch_clipboard_check->setChecked(on);
        d._on_save();
      });
      w._on_settings();
      return nlohmann::json::parse(read_all(f.path("settings.json")));
    };
    QCOMPARE(set_watch(true).value("watch_clipboard", false), true);
    QVERIFY(f.services.clipboard_watcher);

    f.services.copy_elsewhere(QStringLiteral("看这个 ") + hub + QStringLiteral("，还有 https://example.com/x/resolve/main/a.bin"));
    QVERIFY(w.clipboard_offer->isVisible());
    QCOMPARE(w.clipboard_offer->pending(), QStringList{hub});
    QVERIFY(w.clipboard_offer->text_label->text().contains(hub));
    f.services.copy_elsewhere(hub);
    QCOMPARE(w.clipboard_offer->pending(), QStringList{hub});
    QTest::mouseClick(w.clipboard_offer->ignore_button, Qt::LeftButton);
    QVERIFY(w.clipboard_offer->isHidden());
    f.services.copy_elsewhere(hub);
    QVERIFY(w.clipboard_offer->isHidden());
    f.services.copy_elsewhere(QStringLiteral("https://example.com/org/model/resolve/main/x.bin"));
    QVERIFY(w.clipboard_offer->isHidden());

    // A link the list holds, copied from elsewhere or from the list itself.
    const std::string listed = "http://127.0.0.1:9/org/model/resolve/main/listed.bin";
    QCOMPARE(w.manager->add_task_checked(listed, f.downloads()).refusal, AddRefusal::none);
    f.services.copy_elsewhere(QStringLiteral("https://huggingface.co/org/model/resolve/main/listed.bin"));
    f.services.set_clipboard(QString::fromStdString(listed));
    QVERIFY(w.clipboard_offer->isHidden());

    QString prefilled;
    f.services.copy_elsewhere(mirror);
    QCOMPARE(w.clipboard_offer->pending(), QStringList{mirror});
    when_open<BatchAddTaskDialog>([&](BatchAddTaskDialog& d) {
      prefilled = d.text_edit->toPlainText().trimmed();
      d.reject();
    });
    QTest::mouseClick(w.clipboard_offer->add_button, Qt::LeftButton);
    QCOMPARE(prefilled, mirror);
    QVERIFY(w.clipboard_offer->isHidden());

    QVERIFY(!set_watch(false).contains("watch_clipboard"));
    QVERIFY(!f.services.clipboard_watcher);
  }
};

QTEST_MAIN(TestLinkLists)
#include "link_lists_test.moc"
