// The three dialogs and the centring helper, driven through their widgets with
// a scripted desktop, so no real message box or folder picker ever opens.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "settings/app_settings.h"
#include "ui/add_task_dialog.h"
#include "ui/batch_add_task_dialog.h"
#include "ui/repo_dialog.h"
#include "ui/center_window.h"
#include "ui/desktop_services.h"
#include "ui/schedule_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/task_limit_dialog.h"
#include "qt_test_waits.h"
#include "scripted_services.h"

using namespace quorvel;
using namespace quorvel::ui;

namespace {

// Drives the dialogs' own widgets and handlers, then checks what they store, report and show. One
// temporary folder tree and one visible owner window are built before the first test and shared by
// the rest, while the scripted desktop services start afresh for each test and data row. The usual
// path is to fill the fields, click or call the confirm handler, then compare the recorded desktop
// calls with the dialog's result. Settings go one step further and are read back from disk through
// a second AppSettings. Slots ending in _data supply the rows for the slot of the same name, and
// an empty warning column there means the input must be accepted.
const QString TITLE = QStringLiteral("提示");

}  // namespace

// Qt Test runs the private slots in order of declaration, except initTestCase, init and the _data
// slots, which it calls at their own moments. A helper such as check_warning has to stay outside
// the slots section, or it would be taken for a test.
class DialogsTest : public QObject {
  Q_OBJECT

 private:
  // The directory is deleted with the test object, so everything created below it needs no cleanup
  // of its own.
  QTemporaryDir tmp_;
  QString folder_;   // an existing folder
  QString file_;     // an existing file
  QString missing_;  // nothing there
  // Owner of the dialogs under test. They live on the stack or in a unique_ptr inside a test and
  // are gone before this window, so Qt's parent ownership never deletes them a second time.
  std::unique_ptr<QWidget> parent_;
  // Dialogs are built on this object itself. Assigning a fresh ScriptedServices clears the records
  // but keeps the address, so a dialog that is already open goes on reporting here.
  ui::test::ScriptedServices services_;

  // "<dir>", "<file>" and "<missing>" in a table stand for the fixture paths.
  QString expand(QString text) const {
    // Works on its own copy and leaves the text around a placeholder alone, so "  <dir> " becomes
    // the folder path with the same blanks around it. That is how rows can test trimming.
    return text.replace("<dir>", folder_).replace("<file>", file_).replace("<missing>", missing_);
  }

  // A warning titled "提示" owned by `dialog`, or no call at all when `expected` is empty.
  void check_warning(QWidget* dialog, const QString& expected) {
    // Only warnings are ruled out here; a record of another kind, such as "information" or
    // "pick_folder", does not fail the check.
    if (expected.isEmpty()) {
      for (const auto& c : services_.calls) QVERIFY2(c.kind != "warning", qPrintable(c.text));
      return;
    }
    // The count comes first because QCOMPARE leaves the function on a mismatch, so calls[0] is
    // read only when exactly one call was recorded. Tests that provoke several warnings must reset
    // services_ between them.
    QCOMPARE(int(services_.calls.size()), 1);
    QCOMPARE(services_.calls[0].kind, QString("warning"));
    QCOMPARE(services_.calls[0].owner, dialog);
    QCOMPARE(services_.calls[0].title, TITLE);
    QCOMPARE(services_.calls[0].text, expected);
  }

 private slots:
  void initTestCase() {
    QVERIFY(tmp_.isValid());
    folder_ = tmp_.filePath("models");
    QVERIFY(QDir().mkpath(folder_));
    file_ = tmp_.filePath("file.bin");
    QFile f(file_);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The file really exists, so a dialog that tested only for existence, and not for a directory,
    // would wrongly accept it as a save folder.
    f.write("x");
    f.close();
    // Only the name is made. Tests rely on nothing ever creating this path, and add_confirm checks
    // that it is still absent after a refusal.
    missing_ = tmp_.filePath("missing");
    parent_ = std::make_unique<QWidget>();
    parent_->setGeometry(100, 80, 900, 700);
    // The owner has to be on screen before any dialog is centred on it, since its position is
    // settled only once the window is shown.
    parent_->show();
    QVERIFY(QTest::qWaitForWindowExposed(parent_.get()));
  }
  // Qt Test calls this before each test function and before each data row, so neither recorded
  // calls nor queued folder answers carry over.
  void init() { services_ = ui::test::ScriptedServices(); }

  // expected_link is compared only in rows without a warning. Rows with one fault pin its message;
  // the row with both fields empty pins the order of the checks.
  void add_confirm_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("expected_link");

    const QString ok_link = "https://huggingface.co/org/m/resolve/main/model.safetensors";
    QTest::newRow("valid input is trimmed") << "  " + ok_link + "\t" << "  <dir> " << "" << ok_link;
    QTest::newRow("blanks-only link") << " \t  " << "<dir>" << "请输入模型下载链接" << "";
    // Both fields are empty and would each earn a warning. Expecting the link message proves that
    // the link is looked at first.
    QTest::newRow("link tested before folder") << "" << "" << "请输入模型下载链接" << "";
    QTest::newRow("blanks-only folder") << ok_link << "   " << "请选择保存路径" << "";
    QTest::newRow("folder is a file") << ok_link << "<file>" << "保存路径无效，请重新选择" << "";
    QTest::newRow("missing folder") << ok_link << "<missing>" << "保存路径无效，请重新选择" << "";
  }
  void add_confirm() {
    QFETCH(QString, link);
    QFETCH(QString, folder);
    QFETCH(QString, warning);
    QFETCH(QString, expected_link);
    folder = expand(folder);

    AddTaskDialog dlg(parent_.get(), "", services_);
    dlg.show();
    dlg.link_edit->setText(link);
    dlg.dir_edit->setText(folder);
    QTest::mouseClick(dlg.ok_button, Qt::LeftButton);

    check_warning(&dlg, warning);
    if (warning.isEmpty()) {
      // QVERIFY returns on failure, so the optional is never dereferenced while empty.
      QVERIFY(dlg.result.has_value());
      QCOMPARE(dlg.result->first, expected_link);
      // Compared with the bare folder_, so the row that puts blanks around <dir> passes only if
      // the dialog trims the path.
      QCOMPARE(dlg.result->second, folder_);
      QVERIFY(!dlg.isVisible());
      // The dialog has a member called result that hides QDialog::result(), hence the qualified
      // call for the exit code.
      QCOMPARE(dlg.QDialog::result(), int(QDialog::Accepted));
    } else {
      // Still open with the input as typed; the dialog never creates a folder.
      QVERIFY(!dlg.result.has_value());
      // A refusal must not tidy the fields either: the text is compared with its blanks still in
      // place, so the user can correct what was typed.
      QVERIFY(dlg.isVisible());
      QCOMPARE(dlg.link_edit->text(), link);
      QCOMPARE(dlg.dir_edit->text(), folder);
      QVERIFY(!QFileInfo::exists(missing_));
    }
  }

  void batch_confirm_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QStringList>("links");

    // Mixes leading and trailing blanks, a tab, empty lines and a "\r\n" ending. Two links must
    // come out, in the order typed.
    QTest::newRow("blank lines and blanks are dropped")
        << "\n  http://a/1.bin  \n\n\t http://a/2.bin\r\n   \n" << " <dir> " << "" << QStringList{"http://a/1.bin", "http://a/2.bin"};
    // Duplicates are the window's business: it reports them as skipped.
    QTest::newRow("repeated link is passed on twice")
        << "http://a/1.bin\nhttp://a/1.bin" << "<dir>" << "" << QStringList{"http://a/1.bin", "http://a/1.bin"};
    // The text is empty too, yet the folder is the one reported. This order is the reverse of the
    // single dialog, where the link is tested first.
    QTest::newRow("folder tested before links") << "" << "  " << "请选择保存路径" << QStringList{};
    QTest::newRow("folder is a file") << "" << "<file>" << "保存路径无效，请重新选择" << QStringList{};
    QTest::newRow("missing folder") << "http://a/1.bin" << "<missing>" << "保存路径无效，请重新选择" << QStringList{};
    QTest::newRow("empty text") << "" << "<dir>" << "请输入至少一个模型下载链接" << QStringList{};
    // Text made of blanks and line breaks counts as no link at all, the same as an empty field.
    // The folder is valid here, because otherwise its own warning would come first.
    QTest::newRow("blank lines only") << " \n\t\n  \n" << "<dir>" << "请输入至少一个模型下载链接" << QStringList{};
  }
  void batch_confirm() {
    QFETCH(QString, text);
    QFETCH(QString, folder);
    QFETCH(QString, warning);
    QFETCH(QStringList, links);
    folder = expand(folder);

    BatchAddTaskDialog dlg(parent_.get(), "", services_);
    dlg.show();
    dlg.text_edit->setPlainText(text);
    dlg.dir_edit->setText(folder);
    QTest::mouseClick(dlg.ok_button, Qt::LeftButton);

    check_warning(&dlg, warning);
    if (warning.isEmpty()) {
      QVERIFY(dlg.result.has_value());
      QStringList got;
      // The result holds one pair per link, each carrying the same trimmed folder. Collecting the
      // links into a list makes the comparison cover order and repeats as well as content.
      for (const auto& [link, dir] : *dlg.result) {
        got << link;
        QCOMPARE(dir, folder_);
      }
      QCOMPARE(got, links);
      QVERIFY(!dlg.isVisible());
    } else {
      QVERIFY(!dlg.result.has_value());
      QVERIFY(dlg.isVisible());
      QCOMPARE(dlg.text_edit->toPlainText(), text);
      QCOMPARE(dlg.dir_edit->text(), folder);
    }
  }

  // The three stored_ columns matter only in rows with an empty warning; the zeros in the refused
  // rows are fillers. Rows with several faults fix the order of the checks: speed, then limit,
  // then connections.
  void settings_save_data() {
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("limit");
    QTest::addColumn<QString>("connections");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<qint64>("stored_speed");
    QTest::addColumn<qint64>("stored_limit");
    QTest::addColumn<qint64>("stored_connections");

    const QString bad_speed = "下载限速请输入大于等于0的整数";
    const QString bad_limit = "最大并发任务数请输入大于等于0的整数";
    const QString bad_connections = "每个文件的连接数请输入1到16之间的整数";
    QTest::newRow("negative speed") << "-1" << "2" << "4" << bad_speed << 0LL << 0LL << 0LL;
    QTest::newRow("empty speed") << "  " << "2" << "4" << bad_speed << 0LL << 0LL << 0LL;
    QTest::newRow("speed not a number") << "12abc" << "2" << "4" << bad_speed << 0LL << 0LL << 0LL;
    QTest::newRow("speed with decimals") << "1.5" << "2" << "4" << bad_speed << 0LL << 0LL << 0LL;
    // One more than 9223372036854775807, the largest signed 64-bit value, which the "largest
    // values" row accepts.
    QTest::newRow("speed beyond 64 bits") << "9223372036854775808" << "2" << "4" << bad_speed << 0LL << 0LL << 0LL;
    QTest::newRow("all invalid: speed reported") << "x" << "-1" << "0" << bad_speed << 0LL << 0LL << 0LL;
    QTest::newRow("valid speed, negative limit") << "100" << "-3" << "4" << bad_limit << 0LL << 0LL << 0LL;
    QTest::newRow("valid speed, empty limit") << "100" << "" << "4" << bad_limit << 0LL << 0LL << 0LL;
    QTest::newRow("valid speed, limit not a number") << "100" << "three" << "4" << bad_limit << 0LL << 0LL << 0LL;
    QTest::newRow("limit and connections invalid: limit reported")
        << "100" << "x" << "17" << bad_limit << 0LL << 0LL << 0LL;
    QTest::newRow("no connections") << "100" << "2" << "0" << bad_connections << 0LL << 0LL << 0LL;
    // "-0" reads as zero, which is below the minimum of 1 for connections. The limit field accepts
    // the same text in the "signs and blanks" row, because zero is allowed there.
    QTest::newRow("minus zero connections") << "100" << "2" << "-0" << bad_connections << 0LL << 0LL << 0LL;
    QTest::newRow("one connection too many") << "100" << "2" << "17" << bad_connections << 0LL << 0LL << 0LL;
    // This is 2^64 + 1. Arithmetic that wrapped at 64 bits would turn it into 1, a valid count, so
    // the row proves that overflow is detected.
    QTest::newRow("connections beyond 64 bits")
        << "100" << "2" << "18446744073709551617" << bad_connections << 0LL << 0LL << 0LL;
    QTest::newRow("empty connections") << "100" << "2" << " " << bad_connections << 0LL << 0LL << 0LL;
    QTest::newRow("connections with decimals") << "100" << "2" << "2.0" << bad_connections << 0LL << 0LL << 0LL;
    QTest::newRow("zero in both limits: no limits") << "0" << "0" << "4" << "" << 0LL << 0LL << 4LL;
    // A leading plus sign and surrounding blanks or tabs are accepted: " +512 " is stored as 512,
    // "\t-0 " as 0 and " +1\t" as 1.
    QTest::newRow("signs and blanks") << " +512 " << "\t-0 " << " +1\t" << "" << 512LL << 0LL << 1LL;
    QTest::newRow("largest values") << "9223372036854775807" << "7" << "16" << "" << 9223372036854775807LL << 7LL
                                    << 16LL;
  }
  void settings_save() {
    QFETCH(QString, speed);
    QFETCH(QString, limit);
    QFETCH(QString, connections);
    QFETCH(QString, warning);
    QFETCH(qint64, stored_speed);
    QFETCH(qint64, stored_limit);
    QFETCH(qint64, stored_connections);

    // A new directory for each row, so a settings file saved by an earlier row cannot upset the
    // check that a refusal writes nothing.
    QTemporaryDir dir;
    const std::filesystem::path file = dir.filePath("settings.json").toStdString();
    AppSettings settings(file);
    // These starting values differ from what the rows type, so a field stored in spite of a
    // refusal shows up in the comparison with `before`.
    settings.default_save_dir = "old";
    settings.speed_limit = 33;
    settings.max_concurrent_tasks = 4;
    settings.connections_per_file = 6;
    // The dialog edits three rules. This extra one must come through a save unchanged and still in
    // last place.
    settings.url_replacements.push_back({"fourth", "rule"});
    const AppSettings before(settings);

    SettingsDialog dlg(parent_.get(), settings, services_);
    dlg.show();
    dlg.dir_edit->setText("  " + folder_ + "  ");
    dlg.from_edits[0]->setText(" https://a/ ");
    dlg.to_edits[0]->setText("\thttps://b/ ");
    // Rows two and three are half filled on purpose: one has only the left side, the other only
    // the right. Both are kept as rules with an empty half, not dropped.
    dlg.from_edits[1]->setText(" only-from ");
    dlg.to_edits[2]->setText("x ");
    dlg.speed_edit->setText(speed);
    dlg.limit_edit->setText(limit);
    dlg.connections_edit->setText(connections);
    QTest::mouseClick(dlg.save_button, Qt::LeftButton);

    // Saving is all or nothing. With speed "100" and limit "-3" the valid speed must not be stored
    // either, and no file may appear.
    if (!warning.isEmpty()) {
      check_warning(&dlg, warning);
      QVERIFY(dlg.isVisible());
      QCOMPARE(settings.default_save_dir, before.default_save_dir);
      QCOMPARE(settings.speed_limit.load(), before.speed_limit.load());
      QCOMPARE(settings.max_concurrent_tasks.load(), before.max_concurrent_tasks.load());
      QCOMPARE(settings.connections_per_file.load(), before.connections_per_file.load());
      QVERIFY(settings.url_replacements == before.url_replacements);
      QVERIFY(!std::filesystem::exists(file));
      return;
    }
    QCOMPARE(int(services_.calls.size()), 1);
    QCOMPARE(services_.calls[0].kind, QString("information"));
    QCOMPARE(services_.calls[0].owner, &dlg);
    QCOMPARE(services_.calls[0].title, TITLE);
    QCOMPARE(services_.calls[0].text, QString("设置已保存"));
    QVERIFY(!dlg.isVisible());

    const std::vector<UrlReplacement> rules{
        {"https://a/", "https://b/"}, {"only-from", ""}, {"", "x"}, {"fourth", "rule"}};
    // What the engine reads now and what the next start loads are the same.
    AppSettings reloaded((std::filesystem::path(file)));
    // The doubled parentheses in the declaration above matter: without them C++ would read it as a
    // function taking a path named file, and this call would not compile.
    reloaded.load();
    for (const AppSettings* s : {&settings, &reloaded}) {
      QCOMPARE(QString::fromStdString(s->default_save_dir), folder_);
      QCOMPARE(s->speed_limit.load(), stored_speed);
      QCOMPARE(s->max_concurrent_tasks.load(), stored_limit);
      QCOMPARE(s->connections_per_file.load(), stored_connections);
      QVERIFY(s->url_replacements == rules);
    }
  }

  // The fields show the record; a record holding fewer than three rules shows
  // empty ones and gets three on save.
  void settings_fields_show_record() {
    QTemporaryDir dir;
    AppSettings settings(std::filesystem::path(dir.filePath("settings.json").toStdString()));
    settings.default_save_dir = "D:/模型";
    settings.speed_limit = 2048;
    settings.max_concurrent_tasks = 0;
    settings.connections_per_file = 9;
    // One rule only, with blanks around its left side. The field must show them as stored, and
    // trimming happens only on save.
    settings.url_replacements = {{" a ", "b"}};

    SettingsDialog dlg(parent_.get(), settings, services_);
    QCOMPARE(dlg.dir_edit->text(), QString("D:/模型"));
    QCOMPARE(dlg.speed_edit->text(), QString("2048"));
    QCOMPARE(dlg.limit_edit->text(), QString("0"));
    QCOMPARE(dlg.connections_edit->text(), QString("9"));
    QCOMPARE(dlg.from_edits[0]->text(), QString(" a "));
    QCOMPARE(dlg.to_edits[0]->text(), QString("b"));
    for (int i = 1; i < 3; ++i) QVERIFY(dlg.from_edits[i]->text().isEmpty() && dlg.to_edits[i]->text().isEmpty());

    dlg._on_save();
    // The outer parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    QVERIFY((settings.url_replacements == std::vector<UrlReplacement>{{"a", "b"}, {"", ""}, {"", ""}}));
  }

  // The settings stand in four groups, in their old order, top to bottom.
  void settings_fields_are_grouped() {
    QTemporaryDir dir;
    AppSettings settings(std::filesystem::path(dir.filePath("settings.json").toStdString()));
    SettingsDialog dlg(parent_.get(), settings, services_);
    dlg.show();
    // Positions are compared below, so the layout must have been applied to a visible window
    // first.
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // The order of this list is part of the test: each entry must stand level with or below the
    // ones before it. A new field belongs at the place where it appears on screen.
    const std::pair<QWidget*, QString> fields[] = {
        {dlg.dir_edit, "保存位置"},        {dlg.browse_button, "保存位置"},  {dlg.from_edits[0], "链接替换"},
        {dlg.to_edits[2], "链接替换"},     {dlg.speed_edit, "速度与并发"}, {dlg.limit_edit, "速度与并发"},
        {dlg.connections_edit, "速度与并发"}, {dlg.token_edit, "授权"},      {dlg.token_note, "授权"},
        {dlg.proxy_system, "代理"},         {dlg.proxy_edit, "代理"},        {dlg.storage_proxy_edit, "代理"}};
    int last_top = -1;
    for (const auto& [field, group] : fields) {
      // The group box must be the direct parent. A field wrapped in a container widget of its own
      // would fail here even if it looked right.
      auto* box = qobject_cast<QGroupBox*>(field->parentWidget());
      QVERIFY2(box, qPrintable(group));
      QCOMPARE(box->title(), group);
      // Middles, so a taller button beside its field does not count as above it.
      const int middle = field->mapTo(&dlg, QPoint(0, field->height() / 2)).y();
      // Two pixels of tolerance for fields that share a row: after a middle at 100, one at 98
      // passes and one at 97 fails.
      QVERIFY2(middle >= last_top - 2, qPrintable(group));
      // Keeping the maximum stops the tolerance from adding up: after 100 and 98 the mark is still
      // 100, so a third field at 96 fails.
      last_top = std::max(last_top, middle);
    }
    // Every field has its room: the fixed height squeezes nothing.
    QVERIFY2(dlg.layout()->minimumSize().height() <= dlg.height(),
             qPrintable(QString::number(dlg.layout()->minimumSize().height())));
    // The buttons stay outside, below every group.
    QVERIFY(!qobject_cast<QGroupBox*>(dlg.save_button->parentWidget()));
    QVERIFY(dlg.save_button->mapTo(&dlg, QPoint(0, 0)).y() > last_top);
  }

  // Escape, "取消" and the close button: no result, nothing stored, nothing shown.
  void close_without_result_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("way");
    const char* kinds[] = {"add", "batch", "settings"};
    const char* ways[] = {"Escape", "cancel button", "window close"};
    // Both numbers index the name arrays and also choose the branches in close_without_result, so
    // the arrays and those branches must change together.
    for (int k = 0; k < 3; ++k)
      for (int w = 0; w < 3; ++w) QTest::addRow("%s by %s", kinds[k], ways[w]) << k << w;
  }
  void close_without_result() {
    QFETCH(int, kind);
    QFETCH(int, way);
    QTemporaryDir dir;
    const std::filesystem::path file = dir.filePath("settings.json").toStdString();
    AppSettings settings(file);

    std::unique_ptr<QDialog> dlg;
    QPushButton* cancel = nullptr;
    // The three dialogs share no type with a result, so each branch supplies its own test. The
    // captured raw pointer stays valid because dlg owns the dialog until the slot ends.
    std::function<bool()> has_result;
    if (kind == 0) {
      auto* d = new AddTaskDialog(parent_.get(), folder_, services_);
      d->link_edit->setText("http://a/1.bin");
      cancel = d->cancel_button;
      has_result = [d] { return d->result.has_value(); };
      dlg.reset(d);
    } else if (kind == 1) {
      auto* d = new BatchAddTaskDialog(parent_.get(), folder_, services_);
      d->text_edit->setPlainText("http://a/1.bin");
      cancel = d->cancel_button;
      has_result = [d] { return d->result.has_value(); };
      dlg.reset(d);
    } else {
      auto* d = new SettingsDialog(parent_.get(), settings, services_);
      d->speed_edit->setText("99");
      d->dir_edit->setText(folder_);
      cancel = d->cancel_button;
      // Settings have no result member, so a change in the record counts as one. The typed "99"
      // and folder differ from the 0 and empty path of a new record, so anything stored would be
      // noticed.
      has_result = [&settings] { return settings.speed_limit.load() != 0 || !settings.default_save_dir.empty(); };
      dlg.reset(d);
    }
    dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
    if (way == 0) {
      // The key goes to the focused widget, as a real key press would. In the batch dialog this
      // means Escape has to get through the text editor to the dialog.
      QTest::keyClick(dlg->focusWidget() ? dlg->focusWidget() : dlg.get(), Qt::Key_Escape);
    } else if (way == 1) {
      QTest::mouseClick(cancel, Qt::LeftButton);
    } else {
      QVERIFY(dlg->close());
    }
    QVERIFY(!dlg->isVisible());
    QCOMPARE(dlg->QDialog::result(), int(QDialog::Rejected));
    QVERIFY(!has_result());
    QVERIFY(services_.calls.empty());
    QVERIFY(!std::filesystem::exists(file));
  }

  void return_key() {
    // Single dialog: Return confirms from the link field.
    AddTaskDialog add(parent_.get(), folder_, services_);
    add.show();
    add.link_edit->setText("http://a/1.bin");
    QTest::keyClick(add.link_edit, Qt::Key_Return);
    QVERIFY(add.result.has_value());

    // Batch dialog: Return breaks the line and never confirms, not even from the folder field.
    BatchAddTaskDialog batch(parent_.get(), folder_, services_);
    batch.show();
    QTest::keyClicks(batch.text_edit, "http://a/1.bin");
    QTest::keyClick(batch.text_edit, Qt::Key_Return);
    QTest::keyClicks(batch.text_edit, "http://a/2.bin");
    QCOMPARE(batch.text_edit->toPlainText(), QString("http://a/1.bin\nhttp://a/2.bin"));
    // The folder and both links are valid at this point, so confirming would succeed. An empty
    // result therefore shows that Return did not press the confirm button.
    QTest::keyClick(batch.dir_edit, Qt::Key_Return);
    QVERIFY(!batch.result.has_value());
    QVERIFY(batch.isVisible());
    QVERIFY(services_.calls.empty());
  }

  void browse_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("title");
    const char* kinds[] = {"add", "batch", "settings"};
    const QString titles[] = {"选择保存目录", "选择保存目录", "选择主下载目录"};
    for (int k = 0; k < 3; ++k) {
      // The path contains non-ASCII characters, so the row also checks that such a name reaches
      // the field intact.
      QTest::addRow("%s: folder chosen", kinds[k]) << k << "/chosen/目录" << titles[k];
      QTest::addRow("%s: picker cancelled", kinds[k]) << k << "" << titles[k];
    }
  }
  void browse() {
    QFETCH(int, kind);
    QFETCH(QString, answer);
    QFETCH(QString, title);
    AppSettings settings(std::filesystem::path(tmp_.filePath("unused.json").toStdString()));
    settings.default_save_dir = "/start";
    // The answer must be queued before the click, because the picker is asked while the click is
    // being handled.
    services_.folders.push_back(answer);  // empty: the picker is cancelled

    std::unique_ptr<QDialog> dlg;
    QLineEdit* field = nullptr;
    if (kind == 0) {
      auto* d = new AddTaskDialog(parent_.get(), "/start", services_);
      field = d->dir_edit;
      dlg.reset(d);
      QTest::mouseClick(d->browse_button, Qt::LeftButton);
    } else if (kind == 1) {
      auto* d = new BatchAddTaskDialog(parent_.get(), "/start", services_);
      field = d->dir_edit;
      dlg.reset(d);
      QTest::mouseClick(d->browse_button, Qt::LeftButton);
    } else {
      auto* d = new SettingsDialog(parent_.get(), settings, services_);
      field = d->dir_edit;
      dlg.reset(d);
      QTest::mouseClick(d->browse_button, Qt::LeftButton);
    }
    QCOMPARE(int(services_.calls.size()), 1);
    QCOMPARE(services_.calls[0].kind, QString("pick_folder"));
    QCOMPARE(services_.calls[0].owner, dlg.get());
    QCOMPARE(services_.calls[0].title, title);
    // The text of a pick_folder record is the folder the picker opens in, which must be the one
    // shown in the field.
    QCOMPARE(services_.calls[0].text, QString("/start"));
    QCOMPARE(field->text(), answer.isEmpty() ? QString("/start") : answer);
  }

  void center_arithmetic_data() {
    QTest::addColumn<QRect>("parent");
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QPoint>("expected");
    // x is 100 + (900 - 600) / 2 = 250 and y is 80 + (550 - 200) / 2 = 255.
    QTest::newRow("even differences") << QRect(100, 80, 900, 550) << QSize(600, 200) << QPoint(250, 255);
    QTest::newRow("odd differences round down") << QRect(0, 0, 901, 551) << QSize(600, 200) << QPoint(150, 175);
    // The window is larger than its owner: 300 - 401 = -101, and half of that rounded down is -51.
    // Plain C++ integer division would give -50, so this row catches a simple "/ 2".
    QTest::newRow("negative odd differences round towards minus infinity")
        << QRect(10, 20, 300, 200) << QSize(401, 301) << QPoint(10 - 51, 20 - 51);
    QTest::newRow("parent left of and above the screen origin") << QRect(-500, -300, 900, 550) << QSize(620, 460)
                                                                << QPoint(-360, -255);
  }
  void center_arithmetic() {
    QFETCH(QRect, parent);
    QFETCH(QSize, window);
    QFETCH(QPoint, expected);
    // Neither widget is shown, so no window manager can move them or add a frame, and the result
    // depends on the arithmetic alone.
    QWidget owner;
    owner.setGeometry(parent);
    QWidget dialog(&owner, Qt::Dialog);
    dialog.resize(window);
    center_window(&dialog, &owner);
    QCOMPARE(dialog.pos(), expected);
    QCOMPARE(dialog.size(), window);
  }

  // Each dialog opens modal, over and centred on its owner, at its size, with
  // the focus where typing starts.
  void dialogs_open_centred() {
    AppSettings settings(std::filesystem::path(tmp_.filePath("unused.json").toStdString()));
    AddTaskDialog add(parent_.get(), "", services_);
    BatchAddTaskDialog batch(parent_.get(), "", services_);
    SettingsDialog set(parent_.get(), settings, services_);
    RepoDialog repo(parent_.get(), "", services_, nullptr, "https://huggingface.co/", "");
    struct Case {
      QDialog* dlg;
      QSize size;
      QSize min;
      QSize max;
      QWidget* focus;
    } cases[] = {
        {&add, {600, 200}, {600, 200}, {600, 200}, add.link_edit},
        {&batch, {620, 420}, {500, 350}, {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX}, batch.text_edit},
        {&set, {620, 710}, {620, 710}, {620, 710}, nullptr},
        {&repo, {720, 600}, {600, 480}, {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX}, repo.repo_edit},
    };
    // Frame positions on both sides: pos() of the owner, pos() of the dialog.
    const QRect owner(parent_->pos(), parent_->size());
    // Equal size, minimum and maximum mean a fixed dialog; QWIDGETSIZE_MAX is Qt's value for no
    // upper bound. A null focus skips that check, as for the settings dialog.
    for (const Case& c : cases) {
      c.dlg->show();
      QVERIFY(QTest::qWaitForWindowExposed(c.dlg));
      QVERIFY(c.dlg->isModal());
      QCOMPARE(c.dlg->parentWidget(), parent_.get());
      QCOMPARE(c.dlg->size(), c.size);
      QCOMPARE(c.dlg->minimumSize(), c.min);
      QCOMPARE(c.dlg->maximumSize(), c.max);
      // Plain division is enough here because each size differs from the owner's by an even
      // number. The settings dialog is 710 high over an owner of 700, so it starts 5 pixels above
      // it.
      QCOMPARE(c.dlg->pos(), QPoint(owner.x() + (owner.width() - c.size.width()) / 2,
                                    owner.y() + (owner.height() - c.size.height()) / 2));
      if (c.focus) QCOMPARE(c.dlg->focusWidget(), c.focus);
      // The dialogs are modal, so each is hidden before the next one opens.
      c.dlg->hide();
    }
  }

  // 计划: each row and the download window are checked, the first fault is
  // named and the dialog stays open; what it confirms is stored by 设置's 保存
  // and nothing else, and a dialog that opens shows it again.
  void schedule_dialog_checks_and_settings_store_it() {
    QTemporaryDir dir;
    AppSettings settings(std::filesystem::path(dir.filePath("settings.json").toStdString()));
    // Times are minutes after midnight: 9 * 60 = 540 is 09:00 and 18 * 60 = 1080 is 18:00. The
    // second brace is the night download, switched off here.
    const Schedule before{{{9 * 60, 18 * 60, 2048}}, {}};
    settings.schedule = before;
    ScheduleDialog plan(parent_.get(), settings.schedule, services_);
    QCOMPARE(plan.windows->rowCount(), 1);
    QCOMPARE(plan.windows->item(0, 0)->text(), QString("09:00"));
    QVERIFY(!plan.night_start_edit->isEnabled());
    // Appends table row 1, which the messages count from one and so call the second window.
    plan._add_window();
    const struct {
      const char* start;
      const char* end;
      const char* limit;
      const char* night_start;
      const char* warning;
    } faults[] = {{"25:00", "06:00", "512", "23:00", "第 2 个时段: 时间请按 时:分 填写，例如 09:00"},
                  {"22:00", "22:00", "512", "23:00", "第 2 个时段: 开始和结束时间不能相同"},
                  {"22:00", "06:00", "-1", "23:00", "第 2 个时段: 限速请输入大于等于0的整数"},
                  {"22:00", "06:00", "512", "23", "夜间下载: 时间请按 时:分 填写，例如 23:00"}};
    // Switches on the night fields, so that the last fault, a time without a colon, is looked at.
    plan.night_check->setChecked(true);
    for (const auto& f : faults) {
      // check_warning expects exactly one record, so the one from the previous fault has to go
      // first.
      services_ = ui::test::ScriptedServices();
      plan.windows->item(1, 0)->setText(f.start);
      plan.windows->item(1, 1)->setText(f.end);
      plan.windows->item(1, 2)->setText(f.limit);
      plan.night_start_edit->setText(f.night_start);
      plan._on_confirm();
      check_warning(&plan, QString::fromUtf8(f.warning));
      // A refused confirmation leaves the old schedule in place, including the valid first window.
      QCOMPARE(plan.result(), before);
    }
    services_ = ui::test::ScriptedServices();
    // The table still holds 22:00, 06:00 and 512 from the last fault, so only the night fields
    // need valid text. Blanks around a time and an hour of one digit are both accepted.
    plan.night_start_edit->setText(" 23:00 ");
    plan.night_stop_edit->setText("7:00");
    plan._on_confirm();
    check_warning(&plan, {});
    // The second window runs from 1320 to 360 minutes, past midnight. An end before the start is
    // therefore valid; only equal times are refused.
    const Schedule wanted{{{9 * 60, 18 * 60, 2048}, {22 * 60, 6 * 60, 512}}, {true, 23 * 60, 7 * 60}};
    QCOMPARE(plan.result(), wanted);

    SettingsDialog set(parent_.get(), settings, services_);
    // set_schedule only hands the plan to the open dialog. The record changes in _on_save, so
    // rejecting the dialog must leave it as it was.
    set.set_schedule(plan.result());
    set.reject();
    QCOMPARE(settings.schedule, before);  // 取消 keeps the old one
    SettingsDialog again(parent_.get(), settings, services_);
    again.set_schedule(plan.result());
    again._on_save();
    QCOMPARE(settings.schedule, wanted);
    // Read back from the file the settings dialog wrote, so the schedule is checked on disk as
    // well as in memory.
    AppSettings reloaded(settings.file());
    reloaded.load();
    QCOMPARE(reloaded.schedule, wanted);
    ScheduleDialog shown(parent_.get(), reloaded.schedule, services_);
    QCOMPARE(shown.windows->rowCount(), 2);
    QVERIFY(shown.night_check->isChecked());
    QCOMPARE(shown.night_start_edit->text(), QString("23:00"));
  }

  // 限速...: shows the task's limit in its own unit, refuses what is not a
  // positive whole number, and gives bytes per second (0 for 不限速).
  void task_limit_dialog_reads_its_fields() {
    // 2 * 1024 * 1024 bytes per second must appear as 2 MB/s, not as a large number in a smaller
    // unit.
    TaskLimitDialog shown(parent_.get(), 2 * 1024 * 1024, services_);
    QVERIFY(shown.limited->isChecked());
    QCOMPARE(shown.value_edit->text(), QString("2"));
    QCOMPARE(shown.unit_box->currentText(), QString("MB/s"));
    TaskLimitDialog none(parent_.get(), 0, services_);
    QVERIFY(none.unlimited->isChecked());
    QVERIFY(!none.value_edit->isEnabled());
    none.limited->setChecked(true);
    // All of these, the eleven-digit number included, get the same message, and the result must
    // stay at the initial 0.
    for (const char* bad : {"", "0", "-5", "1.5", "abc", "99999999999"}) {
      services_ = ui::test::ScriptedServices();
      none.value_edit->setText(bad);
      none._on_confirm();
      check_warning(&none, QStringLiteral("限速请输入大于0的整数"));
      QVERIFY2(none.result() == 0, bad);
    }
    none.value_edit->setText(" 512 ");
    none.unit_box->setCurrentIndex(0);
    none._on_confirm();
    // Unit index 0 multiplies by 1024, so 512 becomes 524288 bytes per second.
    QCOMPARE(none.result(), std::int64_t{512 * 1024});
    // This dialog started with a limit, so a result of 0 shows that choosing the unlimited option
    // overrides the 2 still in the field.
    shown.unlimited->setChecked(true);
    shown._on_confirm();
    QCOMPARE(shown.result(), std::int64_t{0});
  }

  // The batch field's scrollbar stands beside it and follows the text both ways.
  void batch_scrollbar_follows_text() {
    BatchAddTaskDialog dlg(parent_.get(), "", services_);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QStringList lines;
    // Far more lines than the field can show, so there is something to scroll.
    for (int i = 0; i < 200; ++i) lines << QString("http://a/%1.bin").arg(i);
    dlg.text_edit->setPlainText(lines.join('\n'));
    QScrollBar* inner = dlg.text_edit->verticalScrollBar();
    QScrollBar* outer = nullptr;
    // The search also reaches the editor's built-in bar, so picking the bar beside it relies on
    // the built-in one being hidden.
    for (QScrollBar* bar : dlg.findChildren<QScrollBar*>())
      if (bar->isVisible() && bar->orientation() == Qt::Vertical) outer = bar;
    QVERIFY(outer);
    // The range is set once the text has been laid out, so the check retries while events are
    // processed instead of reading it once.
    QTRY_VERIFY(inner->maximum() > 0);
    QCOMPARE(outer->maximum(), inner->maximum());
    // First direction: moving the outer bar scrolls the text. Moving the cursor to the end below
    // tests the other one.
    outer->setValue(outer->maximum() / 2);
    QCOMPARE(inner->value(), outer->maximum() / 2);
    dlg.text_edit->moveCursor(QTextCursor::End);
    QVERIFY(inner->value() > inner->maximum() / 2);
    QCOMPARE(outer->value(), inner->value());
  }

  // The way the window uses the dialog: exec() returns after "确定" and the
  // result is there to read.
  void add_dialog_through_exec() {
    AddTaskDialog dlg(parent_.get(), "", services_);
    bool checked_while_open = false;
    // Queued before exec(), which blocks, and run once the dialog's own event loop is going.
    QTimer::singleShot(0, &dlg, [&] {
      // Kept in a flag and verified after exec(), because a failing QVERIFY in here would return
      // only from the lambda.
      checked_while_open = dlg.isVisible() && QApplication::activeModalWidget() == &dlg;
      QTest::keyClicks(dlg.link_edit, " http://127.0.0.1:1/m.bin ");
      dlg.dir_edit->setText(folder_);
      QTest::mouseClick(dlg.ok_button, Qt::LeftButton);
    });
    // exec() returns only when the dialog closes, so a refused confirmation would leave the test
    // waiting here.
    QCOMPARE(dlg.exec(), int(QDialog::Accepted));
    QVERIFY(checked_while_open);
    QVERIFY(dlg.result.has_value());
    QCOMPARE(dlg.result->first, QString("http://127.0.0.1:1/m.bin"));
    QCOMPARE(dlg.result->second, folder_);
    QVERIFY(services_.calls.empty());
  }
};

// Supplies main() with a QApplication, which widgets need. The .moc include below is required
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
