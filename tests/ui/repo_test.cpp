// Whole repositories in the window: the 添加仓库 dialog listing a stand-in hub
// on loopback (patterns, ticks, a gated repository, cancelling), its files
// added as tasks from the toolbar, the access token between the secret store,
// the settings dialog and the engine, and repository links pasted where file
// links go.

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <fstream>
#include <set>
#include <sstream>

#include "hub/hub_client.h"
#include "hub_stand_in.h"
#include "net/curl_transport.h"
#include "net/proxy.h"
#include "ui/add_task_dialog.h"
#include "ui/batch_add_task_dialog.h"
#include "ui/repo_dialog.h"
#include "ui/settings_dialog.h"
#include "window_fixture.h"

using namespace quorvel;
using namespace quorvel::ui;
using namespace quorvel::ui::test;
using quorvel::test::HubFile;
using quorvel::test::HubStandIn;

Q_DECLARE_METATYPE(quorvel::ui::SecretAnswer::State)

namespace {

// Milliseconds before scaling. QTest::qWaitFor takes its timeout as given, so calls to it in this
// file pass the value through scaled_ms themselves.
constexpr int WAIT_MS = 10000;
const QString TOKEN = QStringLiteral("hf_token_for_window_tests");

// Small and large files, awkward names, and enough of them for several pages.
std::vector<HubFile> sample_files() {
  // Seven hand-written files plus the 120 generated below make 127, and the pattern tests count on
  // the mix. "*.json" must give 122: config.json, tokenizer/#hash%percent.json and the 120 parts.
  // Adding or renaming a file here changes the expected numbers in the data tables and in the
  // tests that compare with 127 or 126.
  std::vector<HubFile> files = {
      {"config.json", "{\"model_type\": \"test\"}\n", false},
      {"model-00001-of-00002.safetensors", std::string(300000, 'a'), true},
      {"model-00002-of-00002.safetensors", std::string(120000, 'b'), true},
      {"tokenizer/vocab with space.txt", "a\nb\n", false},
      {"tokenizer/#hash%percent.json", "{}", false},
      {"模型/权重 一.bin", std::string(70000, 'c'), true},
      {"onnx/model.onnx", std::string(5000, 'd'), true},
  };
  // "[]" keeps each part at two bytes: they are here for their number, which makes the listing run
  // over several pages, and not for their size.
  for (int i = 0; i < 120; ++i) files.push_back({"data/part-" + std::to_string(i) + ".json", "[]", false});
  return files;
}

// std::string is read as UTF-8, which the Chinese paths in sample_files need to compare equal to
// what the dialog shows.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// Sets the id alone and leaves the other fields of RepoRef at their defaults; the listing in
// confirm_adds_tasks_then_a_second_time_none relies on these defaults to reach the sample
// repository.
hub::RepoRef model_ref(const std::string& id) {
  hub::RepoRef ref;
  ref.id = id;
  return ref;
}

// A file that cannot be opened gives an empty string, not an error. A caller that checks for the
// absence of some text must therefore also check that the result is not empty, or a missing file
// would pass.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Clicks "列出文件" and waits until the listing has ended.
bool list_files(RepoDialog& dialog) {
  // The same button cancels while a listing runs, so this helper may only be called when none is
  // running; otherwise the click would stop the listing instead of starting one.
  QTest::mouseClick(dialog.list_button, Qt::LeftButton);
  // True means only that the listing ended in time, not that it succeeded: a refused gated
  // repository also ends and returns true. Callers look at the row count or the status text for
  // the outcome. The wait runs the event loop, which lets late answers reach the dialog meanwhile.
  return QTest::qWaitFor([&] { return !dialog.listing_running(); }, quorvel::test::scaled_ms(WAIT_MS));
}

// Reads column 0 of the rows the model has now, so files hidden by the patterns are left out. The
// result goes stale as soon as a pattern or the listing changes.
QStringList shown_paths(const RepoDialog& dialog) {
  QStringList paths;
  for (int r = 0; r < dialog.files->rowCount(); ++r) paths << dialog.files->index(r, 0).data().toString();
  return paths;
}

}  // namespace

// One object serves the whole run, so the hub, the sample files, the libcurl transport and the
// temporary folder are shared between test functions. Only services_ is renewed before each one; a
// test that changes how the hub behaves has to put it back itself.
class TestRepository : public QObject {
  Q_OBJECT

  HubStandIn hub_{50};  // 127 files: three pages
  // Kept beside the copies given to the hub so that size_of can work out the expected sizes from
  // the file contents, independently of what the dialog reports.
  std::vector<HubFile> files_ = sample_files();
  std::shared_ptr<net::HttpTransport> curl_ = std::make_shared<net::CurlTransport>();
  ScriptedServices services_;
  QTemporaryDir dir_;

  std::unique_ptr<RepoDialog> make_dialog(const QString& token = {}) {
    return std::make_unique<RepoDialog>(nullptr, dir_.path(), services_, curl_, hub_.endpoint(), token.toStdString());
  }

  // Walks the sample files and not the given paths, so a path listed twice counts once and an
  // unknown path adds nothing. The sum is 64-bit like the sizes in the listing.
  std::int64_t size_of(const QStringList& paths) const {
    std::int64_t total = 0;
    for (const auto& f : files_) total += paths.contains(qs(f.path)) ? static_cast<std::int64_t>(f.content.size()) : 0;
    return total;
  }

  // A window whose hub is the stand-in: its address is what the rules make of
  // the hub's, and listings go through libcurl while downloads stay scripted.
  void open_window(WindowFixture& f) {
    nlohmann::json doc = {{"default_save_dir", f.downloads()},
                          {"url_replacements", {{{"from", AppSettings::DEFAULT_HUB}, {"to", hub_.endpoint()}}}},
                          {"speed_limit", 0},
                          {"max_concurrent_tasks", 3}};
    std::ofstream(f.path("settings.json")) << doc.dump(2);
    QDir().mkpath(qs(f.downloads()));
    f.transport->hold = true;  // added tasks stay downloading, never touching the disk
    f.open();
    // Set after f.open(), since the window exists only from then on, and before a test opens the
    // repository dialog, whose listing needs a transport that really reaches the loopback hub.
    f.window->hub_transport = curl_;
  }

 private slots:
  // Runs once before all tests. The last value of each entry marks the repository as gated, so
  // org/model and org/gated offer the same 127 files and differ only in whether the token is asked
  // for. In org/clash the name with the tab comes first, which decides which of the two files
  // keeps the plain name.
  void initTestCase() {
    hub_.add({"models", "org/model", "main", "", files_, false});
    hub_.add({"models", "org/gated", "main", "", files_, true});
    hub_.add({"models", "org/clash", "main", "", {{"a\tb.txt", "tab", false}, {"a_b.txt", "underscore", false}}, false});
    hub_.set_token(TOKEN.toStdString());
  }
  // Qt Test calls this before each test function and each data row, so answers and recorded calls
  // of services_ never carry over. Tests with a WindowFixture use the fixture's own services
  // instead.
  void init() { services_ = ScriptedServices(); }

  void listing_fills_the_list_and_patterns_choose_data() {
    QTest::addColumn<QString>("include");
    QTest::addColumn<QString>("exclude");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QStringList>("some");  // among the files shown
    QTest::newRow("everything") << "" << "" << 127 << QStringList{"模型/权重 一.bin", "tokenizer/#hash%percent.json"};
    QTest::newRow("one include, anywhere") << "*.json" << "" << 122 << QStringList{"config.json", "data/part-7.json"};
    // The includes match three files, two weights and onnx/model.onnx; the exclude then takes the
    // last one away, which leaves 2. Exclusion wins over inclusion.
    QTest::newRow("two includes, a folder excluded")
        << "*.safetensors, *.onnx" << "onnx/" << 2 << QStringList{"model-00001-of-00002.safetensors"};
    QTest::newRow("a Chinese folder") << "模型/" << "" << 1 << QStringList{"模型/权重 一.bin"};
    // A space separates patterns in the include field, so a name containing spaces is written with
    // "?" in their place, each standing for one character.
    QTest::newRow("a name with a space") << "tokenizer/vocab?with?space.txt" << "" << 1
                                         << QStringList{"tokenizer/vocab with space.txt"};
  }
  void listing_fills_the_list_and_patterns_choose() {
    QFETCH(QString, include);
    QFETCH(QString, exclude);
    QFETCH(int, shown);
    QFETCH(QStringList, some);
    auto dialog = make_dialog();
    dialog->repo_edit->setText(QStringLiteral("org/model"));
    QVERIFY(list_files(*dialog));
    QCOMPARE(dialog->files->rowCount(), 127);
    QVERIFY2(dialog->status_label->text().contains(QStringLiteral("127")), qPrintable(dialog->status_label->text()));

    // Patterns choose among the listed files at once, without asking the hub again.
    const auto requests = hub_.api().requests().size();
    dialog->include_edit->setText(include);
    dialog->exclude_edit->setText(exclude);
    QCOMPARE(hub_.api().requests().size(), requests);
    const QStringList paths = shown_paths(*dialog);
    QCOMPARE(paths.size(), shown);
    for (const QString& p : some) QVERIFY2(paths.contains(p), qPrintable(p));
    // Files start out ticked, but those hidden by the patterns do not count as selected: with
    // "*.safetensors, *.onnx" and "onnx/" excluded, 127 files are listed and 2 selected.
    QCOMPARE(dialog->files->selected_count(), static_cast<std::size_t>(shown));
    QCOMPARE(dialog->files->selected_size(), size_of(paths));
    const QString summary = dialog->summary_label->text();
    // Both numbers are the shown count, because the total in the summary follows the patterns: 2 /
    // 2 in the example above, not 2 / 127.
    QVERIFY2(summary.contains(QStringLiteral("已选 %1 / %1 个文件").arg(shown)), qPrintable(summary));
    QVERIFY2(summary.contains(TaskListModel::format_size(size_of(paths))), qPrintable(summary));
  }

  void ticks_summary_and_free_space() {
    auto dialog = make_dialog();
    dialog->repo_edit->setText(QStringLiteral("org/model"));
    QVERIFY(list_files(*dialog));
    QVERIFY(dialog->all_check->isChecked());

    // One file unticked: out of the count and the size, and "全选" is off.
    const QModelIndex first = dialog->files->index(0, RepoFileModel::col_path);
    const QString first_path = first.data().toString();
    QVERIFY(dialog->files->setData(first, Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(dialog->files->selected_count(), std::size_t{126});
    // The unticked file still has its row, so shown_paths includes it and its size has to be
    // subtracted from the expected sum.
    QCOMPARE(dialog->files->selected_size(), size_of(shown_paths(*dialog)) - size_of({first_path}));
    QVERIFY(dialog->summary_label->text().contains(QStringLiteral("已选 126 / 127")));
    QVERIFY(!dialog->all_check->isChecked());
    // A pattern hiding it and one showing it again keep the tick as it was.
    dialog->include_edit->setText(QStringLiteral("data/"));
    dialog->include_edit->clear();
    QCOMPARE(dialog->files->selected_count(), std::size_t{126});
    // With one file unticked, the box is off, so the first click ticks everything (126 becomes
    // 127). The second click finds it on and clears all, down to 0.
    dialog->all_check->click();
    QCOMPARE(dialog->files->selected_count(), std::size_t{127});
    dialog->all_check->click();
    QCOMPARE(dialog->files->selected_count(), std::size_t{0});

    // The free space at the folder; none for a folder that is not there.
    QVERIFY(dialog->space_label->text().contains(QStringLiteral("可用空间")));
    dialog->dir_edit->setText(dir_.filePath(QStringLiteral("not-there")));
    QCOMPARE(dialog->space_label->text(), QStringLiteral("保存路径不存在"));

    // More than the disk holds: a warning, and 确定 asks first.
    dialog->dir_edit->setText(dir_.path());
    // A listing made by hand and passed to _on_listed, the step that takes a finished listing, so
    // that no hub has to offer such a file. 2^60 bytes, about a billion gigabytes, exceeds the
    // free space of an ordinary disk.
    hub::Listing huge;
    huge.commit = std::string(40, 'e');
    huge.files = {{"huge.bin", std::int64_t{1} << 60, "", ""}};
    dialog->_on_listed(model_ref("org/huge"), huge);
    QVERIFY2(dialog->space_label->text().contains(QStringLiteral("不足")), qPrintable(dialog->space_label->text()));
    // "No" to the question must leave result empty and the dialog usable, since the same dialog is
    // confirmed again below. "Yes" then fills result with the one file.
    services_.answers = {false};
    dialog->_on_confirm();
    QCOMPARE(services_.count("question"), 1);
    QVERIFY(!dialog->result);
    services_.answers = {true};
    dialog->_on_confirm();
    QVERIFY(dialog->result);
    QCOMPARE(dialog->result->files.size(), std::size_t{1});
  }

  void gated_repository_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("rows");
    QTest::newRow("no token") << QString() << 0;
    QTest::newRow("a wrong token") << QStringLiteral("hf_wrong") << 0;
    QTest::newRow("the token") << TOKEN << 127;
  }
  void gated_repository() {
    QFETCH(QString, token);
    QFETCH(int, rows);
    auto dialog = make_dialog(token);
    dialog->repo_edit->setText(QStringLiteral("https://huggingface.co/org/gated"));
    QVERIFY(list_files(*dialog));
    QCOMPARE(dialog->files->rowCount(), rows);
    const QString status = dialog->status_label->text();
    if (rows == 0) {
      // The hub's refusal in the user's words: which repository, and what to do.
      QVERIFY2(status.contains(QStringLiteral("org/gated")) && status.contains(QStringLiteral("访问令牌")),
               qPrintable(status));
      // The refusal must not repeat the token. With the wrong one, "hf_wrong" would show up
      // through its prefix.
      QVERIFY(!status.contains(QStringLiteral("hf_")));
      // A refused listing counts as none at all: confirming gives no result and asks the user to
      // list the files first.
      dialog->_on_confirm();
      QVERIFY(!dialog->result);
      QCOMPARE(services_.last("warning")->text, QStringLiteral("请先点击“列出文件”"));
    }
  }

  void cancel_and_close_while_listing() {
    // Two busy answers, one for each of the two listings below. Each holds its listing in the wait
    // before a retry, which gives the test time to cancel the first and to close the dialog during
    // the second.
    hub_.busy_tree_pages(2, "\"api\";r=0;t=60");  // each would wait a minute
    auto dialog = make_dialog();
    dialog->repo_edit->setText(QStringLiteral("org/model"));
    QTest::mouseClick(dialog->list_button, Qt::LeftButton);
    QVERIFY(dialog->listing_running());
    QVERIFY(dialog->busy_bar->isVisible() || !dialog->isVisible());
    QCOMPARE(dialog->list_button->text(), QStringLiteral("取消"));
    // Waits for a request at the hub before cancelling, so that the click is meant to interrupt a
    // listing already under way and not one that has yet to ask anything.
    QVERIFY(hub_.api().wait_for_requests({}, 1));
    QTest::mouseClick(dialog->list_button, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return !dialog->listing_running(); }, quorvel::test::scaled_ms(WAIT_MS)));
    QCOMPARE(dialog->status_label->text(), QStringLiteral("已取消列出文件"));
    QCOMPARE(dialog->list_button->text(), QStringLiteral("列出文件"));
    QCOMPARE(dialog->files->rowCount(), 0);

    // Closing while the second one waits stops it: the dialog goes without a hang.
    QTest::mouseClick(dialog->list_button, Qt::LeftButton);
    QVERIFY(dialog->listing_running());
    // reject() comes while the listing still waits, and the reset() after it destroys the dialog
    // at once, with no event loop in between. Destruction therefore has to cope with a listing
    // that was only just told to stop.
    dialog->reject();
    dialog.reset();
    // The hub is shared, so a busy answer left unused would otherwise hold up the next test that
    // lists a repository.
    hub_.busy_tree_pages(0);
  }

  void confirm_adds_tasks_then_a_second_time_none() {
    WindowFixture f;
    open_window(f);
    hub::HubClient::Options options;
    options.transport = curl_;
    options.endpoint = hub_.endpoint();
    // Asks the hub directly, without the dialog, for the commit behind the default revision. This
    // gives the link check below a value that does not come from the code under test.
    const std::string commit = hub::HubClient(options).list(model_ref("org/model")).commit;
    QCOMPARE(commit.size(), std::size_t{40});

    // The same four files are confirmed twice: two below tokenizer/, one below 模型/ and
    // config.json. The first round adds 4 tasks; the second finds them in the list, adds 0 and
    // skips 4, so the task count stays 4 in both rounds.
    for (int round = 0; round < 2; ++round) {
      bool listed = false;
      when_open<RepoDialog>([&](RepoDialog& d) {
        QTest::keyClicks(d.repo_edit, QStringLiteral("org/model"));
        d.include_edit->setText(QStringLiteral("tokenizer/ 模型/ config.json"));
        listed = list_files(d) && d.files->rowCount() == 4;
        QTest::mouseClick(d.ok_button, Qt::LeftButton);
        // If confirming left the dialog open, it is closed here, so that the button click that
        // opened it can return and the checks after it report the failure instead of the test
        // hanging.
        if (d.isVisible()) d.reject();
      });
      QTest::mouseClick(f.window->repo_button, Qt::LeftButton);
      QVERIFY(listed);
      const auto* told = f.services.last("information");
      QVERIFY(told);
      QCOMPARE(told->text, round == 0 ? QStringLiteral("已添加 4 个下载任务")
                                      : QStringLiteral("已添加 0 个下载任务，跳过 4 个已在列表中的文件"));
      QCOMPARE(f.window->manager->task_count(), std::size_t{4});
    }
    // Pinned to the commit, laid out below <folder>/<name>/.
    std::set<std::string> dirs;
    // The links carry the commit and not "main", so a push to the branch between listing and
    // downloading cannot mix files of two revisions.
    for (const auto& t : f.window->manager->snapshot()) {
      QVERIFY2(t.url.find("/org/model/resolve/" + commit + "/") != std::string::npos, t.url.c_str());
      dirs.insert(t.save_dir);
    }
    const std::string base = f.downloads() + "/model";
    // Four files but three folders: the repository's own folders are kept below the base, and the
    // two tokenizer files share one.
    QCOMPARE(dirs, (std::set<std::string>{base, base + "/tokenizer", base + "/模型"}));
    // The manager has its tasks at once, whereas the table model catches up through the event
    // loop, hence the wait.
    QTRY_COMPARE_WITH_TIMEOUT(f.window->model->rowCount(), 4, WAIT_MS);
  }

  // 模型缓存: the folder field names the hub's cache root (HF_HUB_CACHE here),
  // made when missing; the tasks show the snapshot paths a user opens, the
  // branch gets its ref, and 文件夹 puts the folder typed before back.
  void hub_cache_layout_adds_blob_tasks_shown_at_their_snapshots() {
    WindowFixture f;
    open_window(f);
    const QString root = dir_.filePath(QStringLiteral("模型 缓存"));
    // Taken before the variable is overwritten. A null array means it was not set, which differs
    // from being set to an empty value, and the restore below depends on that difference.
    const QByteArray saved = qgetenv("HF_HUB_CACHE");
    qputenv("HF_HUB_CACHE", root.toUtf8());
    bool listed = false, note_shown = false, folder_back = false;
    QString shown_root;
    when_open<RepoDialog>([&](RepoDialog& d) {
      QTest::keyClicks(d.repo_edit, QStringLiteral("org/model"));
      d.include_edit->setText(QStringLiteral("config.json 模型/"));
      listed = list_files(d) && d.files->rowCount() == 2;
      // The folder typed before is remembered here, then the layouts are switched cache, folder,
      // cache. The middle step shows that the old folder returns and the note goes; the last one
      // leaves the cache layout chosen for confirming.
      const QString before = d.dir_edit->text();
      d.cache_layout_radio->click();
      shown_root = d.dir_edit->text();
      note_shown = d.cache_note_label->isVisibleTo(&d);
      d.folder_layout_radio->click();
      folder_back = d.dir_edit->text() == before && !d.cache_note_label->isVisibleTo(&d);
      d.cache_layout_radio->click();
      QTest::mouseClick(d.ok_button, Qt::LeftButton);
      if (d.isVisible()) d.reject();
    });
    QTest::mouseClick(f.window->repo_button, Qt::LeftButton);
    // Restored straight after the dialog is done and before the first check, because a failing
    // QVERIFY leaves the function and would otherwise pass the changed variable on to later tests.
    saved.isNull() ? qunsetenv("HF_HUB_CACHE") : qputenv("HF_HUB_CACHE", saved);
    QVERIFY(listed);
    QCOMPARE(shown_root, root);
    QVERIFY(note_shown);
    QVERIFY(folder_back);
    QCOMPARE(f.window->manager->task_count(), std::size_t{2});
    const std::filesystem::path repo = std::filesystem::path(root.toStdString()) / "models--org--model";
    // The commit is read from the ref that adding the tasks wrote: refs/main holds the bare 40
    // characters, with no line end. The snapshot paths expected below are built from it, so ref
    // and paths have to agree.
    const std::string commit = read_text(repo / "refs" / "main");
    QCOMPARE(commit.size(), std::size_t{40});
    std::set<std::string> shown;
    for (const auto& t : f.window->manager->snapshot()) shown.insert(t.save_path);
    QCOMPARE(shown, (std::set<std::string>{(repo / "snapshots" / commit / "config.json").string(),
                                           (repo / "snapshots" / commit / "模型" / "权重 一.bin").string()}));
  }

  // Two files whose names become one on disk: both are added, the later under
  // a numbered name, and the message names both, and the earlier one's own
  // renaming (its tab is not kept) too.
  void clashing_names_are_told_and_both_added() {
    WindowFixture f;
    open_window(f);
    bool listed = false;
    when_open<RepoDialog>([&](RepoDialog& d) {
      QTest::keyClicks(d.repo_edit, QStringLiteral("org/clash"));
      listed = list_files(d) && d.files->rowCount() == 2;
      QTest::mouseClick(d.ok_button, Qt::LeftButton);
      if (d.isVisible()) d.reject();
    });
    QTest::mouseClick(f.window->repo_button, Qt::LeftButton);
    QVERIFY(listed);
    const auto* told = f.services.last("information");
    QVERIFY(told);
    // The tab cannot stay in a file name and becomes "_", so "a\tb.txt" is saved as a_b.txt, the
    // very name of the second file, which moves on to "a_b (2).txt". In the message the tab is
    // shown as U+FFFD, so that a control character never reaches the text.
    QCOMPARE(told->text, QStringLiteral("已添加 2 个下载任务\n1 个文件与其他文件同名，已改名保存:\n"
                                        "a_b.txt 与 a\uFFFDb.txt 同名，保存为 a_b (2).txt\n"
                                        "1 个文件的名称不能在本系统中使用，已改名保存:\n"
                                        "a\uFFFDb.txt 保存为 a_b.txt"));
    std::set<std::string> names;
    for (const auto& t : f.window->manager->snapshot()) names.insert(t.filename);
    // Compared by the names on disk: both tasks exist, and neither would overwrite the other's
    // file.
    QCOMPARE(names, (std::set<std::string>{"a_b.txt", "a_b (2).txt"}));
  }

  void token_in_the_secret_store_only_data() {
    QTest::addColumn<bool>("store_running");
    QTest::newRow("a secret store") << true;
    QTest::newRow("no secret store") << false;
  }
  void token_in_the_secret_store_only() {
    QFETCH(bool, store_running);
    WindowFixture f;
    f.services.secret_store_running = store_running;
    f.services.secrets[MainWindow::TOKEN_SECRET] = QStringLiteral("hf_stored_token");
    open_window(f);
    // Read at start, answered later.
    if (store_running) {
      QTRY_COMPARE_WITH_TIMEOUT(f.window->access_token, QStringLiteral("hf_stored_token"), WAIT_MS);
      // and handed to the engine for the endpoint's host.
      const std::string stored_link = hub_.endpoint() + "org/model/resolve/main/stored.json";
      // open_window leaves the transport holding downloads; it is released so that the added
      // task's request goes out and its Authorization header can be looked up.
      f.transport->hold = false;
      QVERIFY(f.window->manager->add_task(stored_link, f.downloads()));
      QTRY_COMPARE_WITH_TIMEOUT(f.transport->authorization_for(stored_link), std::string("Bearer hf_stored_token"),
                                WAIT_MS);
    } else {
      QTRY_COMPARE_WITH_TIMEOUT(f.window->token_place, TokenPlace::no_store, WAIT_MS);
      QVERIFY(f.window->access_token.isEmpty());
    }

    QString note;
    when_open<SettingsDialog>([&](SettingsDialog& d) {
      note = d.token_note->text();
      // An unmasked field empties the note, which makes the check after the dialog fail. QVERIFY
      // inside the handler would return from the handler alone and leave the dialog open.
      if (d.token_edit->echoMode() != QLineEdit::Password) note.clear();
      // The blanks around the token must be cut off: the window, the store and the header are all
      // compared with the bare "hf_new_token".
      d.token_edit->setText(QStringLiteral("  hf_new_token  "));
      QTest::mouseClick(d.save_button, Qt::LeftButton);
    });
    QTest::mouseClick(f.window->settings_button, Qt::LeftButton);
    QVERIFY2(note.contains(store_running ? QStringLiteral("密钥存储中") : QStringLiteral("未找到系统的密钥存储")),
             qPrintable(note));
    // The endpoint is the stand-in, not the hub: the token passes through it.
    QVERIFY2(note.contains(QStringLiteral("镜像")) && note.contains(qs(hub_.endpoint())), qPrintable(note));
    QCOMPARE(f.window->access_token, QStringLiteral("hf_new_token"));
    QTest::qWait(20);  // the store answers later
    // Without a running store the map still holds "hf_stored_token" from the setup, so the
    // comparison is false and equals store_running. This shows that nothing was written there,
    // although the window uses the new token.
    QCOMPARE(f.services.secrets.count(MainWindow::TOKEN_SECRET) == 1 &&
                 f.services.secrets[MainWindow::TOKEN_SECRET] == QStringLiteral("hf_new_token"),
             store_running);
    QCOMPARE(f.services.count("warning"), 0);  // the dialog said it already

    // The engine sends it to the endpoint's host.
    const std::string link = hub_.endpoint() + "org/model/resolve/main/config.json";
    f.transport->hold = false;
    QVERIFY(f.window->manager->add_task(link, f.downloads()));
    QTRY_COMPARE_WITH_TIMEOUT(f.transport->authorization_for(link), std::string("Bearer hf_new_token"), WAIT_MS);

    // Never in the files the program writes.
    f.window->manager->save_tasks(true);
    // An empty text fails first, because a file that was never written would contain no token
    // either and prove nothing.
    for (const char* name : {"settings.json", "tasks.json"}) {
      const std::string text = read_text(f.path(name));
      QVERIFY2(!text.empty(), name);
      QVERIFY2(text.find("hf_new_token") == std::string::npos && text.find("hf_stored_token") == std::string::npos,
               name);
    }
  }

  // 设置 › 代理: the login is read from the secret store at start and applied with
  // the settings' proxy; a bad address is refused with a reason; a new login goes
  // to the store, never into settings.json, and every transfer follows it.
  void proxy_login_in_the_secret_store_only() {
    WindowFixture f;
    f.services.secrets[MainWindow::PROXY_SECRET] = QStringLiteral(R"({"user":"quser","password":"old pass"})");
    // The login is held back so that the proxy setting can be put in place first. Releasing it
    // then shows that the late login is joined with the address from the settings.
    f.services.hold_secret_reads = true;
    open_window(f);
    f.window->settings.proxy = {ProxySetting::Mode::manual, "http://127.0.0.1:3128", ""};
    f.services.release_secret_reads();
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(net::default_proxy_source().get().password),
                              QStringLiteral("old pass"), WAIT_MS);
    QCOMPARE(net::default_proxy_source().get().url, std::string("http://127.0.0.1:3128"));

    QString shown_user;
    bool masked = false;
    when_open<SettingsDialog>([&](SettingsDialog& d) {
      shown_user = d.proxy_user_edit->text();
      masked = d.proxy_password_edit->echoMode() == QLineEdit::Password;
      d.proxy_edit->setText(QStringLiteral("127.0.0.1:3128"));  // no scheme: refused, the dialog stays
      QTest::mouseClick(d.save_button, Qt::LeftButton);
      QVERIFY(d.isVisible());
      // The user field is left alone, so the login saved is the old user with the new password:
      // "quser" and "new pass".
      d.proxy_edit->setText(QStringLiteral("socks5h://127.0.0.1:1080"));
      d.proxy_password_edit->setText(QStringLiteral("new pass"));
      d.storage_proxy_edit->setText(QStringLiteral("http://127.0.0.1:4001"));
      QTest::mouseClick(d.save_button, Qt::LeftButton);
    });
    QTest::mouseClick(f.window->settings_button, Qt::LeftButton);
    QCOMPARE(shown_user, QStringLiteral("quser"));
    QVERIFY(masked);
    // Two saves but one warning: the address without a scheme is refused, the corrected one goes
    // through quietly.
    QCOMPARE(f.services.count("warning"), 1);
    bool said_why = false;
    for (const auto& c : f.services.calls) said_why |= c.kind == "warning" && c.text.contains(QStringLiteral("代理地址"));
    QVERIFY(said_why);

    const net::ProxyConfig applied = net::default_proxy_source().get();
    QCOMPARE(applied.mode, net::ProxyConfig::Mode::manual);
    QCOMPARE(applied.url, std::string("socks5h://127.0.0.1:1080"));
    QCOMPARE(applied.user, std::string("quser"));
    QCOMPARE(applied.password, std::string("new pass"));
    QCOMPARE(applied.storage_url, std::string("http://127.0.0.1:4001"));
    QTRY_VERIFY_WITH_TIMEOUT(f.services.secrets[MainWindow::PROXY_SECRET].contains(QStringLiteral("new pass")), WAIT_MS);
    const std::string saved = read_text(f.path("settings.json"));
    QVERIFY2(saved.find("socks5h://127.0.0.1:1080") != std::string::npos, saved.c_str());
    // Neither password appears, nor the user name. Searching for "pass" covers "old pass" and "new
    // pass", and also fails on a key with that word in it, so such a key in settings.json would
    // break this check.
    QVERIFY(saved.find("pass") == std::string::npos && saved.find("quser") == std::string::npos);
    // The proxy source is reached through a free function and not through the window, so without
    // this reset the loopback proxy set above would outlast the test.
    net::default_proxy_source().set({});
  }

  // A store that answers late (one waiting to be unlocked) answers while a
  // dialog is open: 添加仓库 lists with the token, and 设置 saved without
  // touching its field keeps the stored token.
  void token_read_while_a_dialog_is_open_data() {
    QTest::addColumn<bool>("settings_dialog");
    QTest::newRow("添加仓库") << false;
    QTest::newRow("设置") << true;
  }
  void token_read_while_a_dialog_is_open() {
    QFETCH(bool, settings_dialog);
    WindowFixture f;
    f.services.secrets[MainWindow::TOKEN_SECRET] = TOKEN;
    f.services.hold_secret_reads = true;
    open_window(f);
    QVERIFY(f.window->access_token.isEmpty());
    if (settings_dialog) {
      QString asking;
      QString answered;
      when_open<SettingsDialog>([&](SettingsDialog& d) {
        asking = d.token_note->text();
        f.services.release_secret_reads();
        // Lets the event loop deliver the store's answer while the dialog is open, so the note
        // changes under the user's eyes, from "reading" to where the token is kept.
        QTest::qWait(20);
        answered = d.token_note->text();
        QTest::mouseClick(d.save_button, Qt::LeftButton);
      });
      QTest::mouseClick(f.window->settings_button, Qt::LeftButton);
      QVERIFY2(asking.startsWith(QStringLiteral("正在读取系统的密钥存储")), qPrintable(asking));
      QVERIFY2(answered.startsWith(QStringLiteral("令牌保存在系统的密钥存储中")), qPrintable(answered));
      QTest::qWait(20);  // a write, had there been one, is answered later
      QCOMPARE(f.window->access_token, TOKEN);
      // Saving with the token field untouched must not write: the field was filled before the
      // answer came, and writing its empty text would wipe out the stored token.
      QCOMPARE(f.services.secret_writes, 0);
      QCOMPARE(f.services.secrets[MainWindow::TOKEN_SECRET], TOKEN);
    } else {
      bool listed = false;
      when_open<RepoDialog>([&](RepoDialog& d) {
        f.services.release_secret_reads();
        d.repo_edit->setText(QStringLiteral("org/gated"));
        // Rows appear only if the token reached the dialog after it was opened, as org/gated lists
        // nothing without it.
        listed = list_files(d) && d.files->rowCount() > 0;
        d.reject();
      });
      QTest::mouseClick(f.window->repo_button, Qt::LeftButton);
      QVERIFY(listed);
    }
  }

  // The note under 访问令牌 says where the token really is, from what the store
  // last answered: before 保存, after it (a box when the store refused a token
  // the note had placed in it), and on reopening.
  void token_note_says_where_the_token_is_data() {
    using S = SecretAnswer::State;
    QTest::addColumn<S>("read");
    QTest::addColumn<S>("write");
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("warned");
    QTest::addColumn<QString>("reopened");
    const QString store = QStringLiteral("令牌保存在系统的密钥存储中");
    const QString none = QStringLiteral("未找到系统的密钥存储，令牌只在本次运行中有效");
    const QString broken = QStringLiteral("系统的密钥存储无法使用，令牌只在本次运行中有效");
    QTest::newRow("a secret store") << S::done << S::done << store << false << store;
    // A store that answers "missing" works and is merely empty, so the note is the same as for one
    // that holds a token.
    QTest::newRow("a store with nothing in it") << S::missing << S::done << store << false << store;
    QTest::newRow("no secret store") << S::no_store << S::no_store << none << false << none;
    QTest::newRow("a store that cannot be reached") << S::failed << S::failed << broken << false << broken;
    // The only row with a box: the note had promised the store, and the refused write breaks that
    // promise. Where the note already said the token lasts for this run only, a failed write is no
    // news.
    QTest::newRow("read, then the write refused") << S::done << S::failed << store << true << broken;
    QTest::newRow("unreachable, then the write taken") << S::failed << S::done << broken << false << store;
  }
  void token_note_says_where_the_token_is() {
    using S = SecretAnswer::State;
    QFETCH(S, read);
    QFETCH(S, write);
    QFETCH(QString, before);
    QFETCH(bool, warned);
    QFETCH(QString, reopened);
    WindowFixture f;
    f.services.secrets[MainWindow::TOKEN_SECRET] = TOKEN;
    f.services.read_answer = read;
    f.services.write_answer = write;
    open_window(f);
    // Until the store has answered, the place is unknown and the note would say that it is still
    // being read, which none of the rows expects.
    QTRY_VERIFY_WITH_TIMEOUT(f.window->token_place != TokenPlace::unknown, WAIT_MS);
    // Opens 设置, notes what it says, then types `typed` and saves, or cancels.
    const auto settings_note = [&](const QString& typed) {
      QString note;
      when_open<SettingsDialog>([&](SettingsDialog& d) {
        note = d.token_note->text();
        if (typed.isEmpty()) {
          d.reject();
          return;
        }
        d.token_edit->setText(typed);
        QTest::mouseClick(d.save_button, Qt::LeftButton);
      });
      QTest::mouseClick(f.window->settings_button, Qt::LeftButton);
      return note;
    };
    const QString first = settings_note(QStringLiteral("hf_new_token"));
    QVERIFY2(first.startsWith(before), qPrintable(first));
    // One write is tried in every row, even without a store, because a failed read does not stop
    // the next save from trying again. The last row depends on this to get from "unreachable" to
    // "stored".
    QTRY_COMPARE_WITH_TIMEOUT(f.services.secret_writes, 1, WAIT_MS);
    QTest::qWait(20);  // the store answers later
    QCOMPARE(f.services.count("warning"), warned ? 1 : 0);
    QCOMPARE(f.window->access_token, QStringLiteral("hf_new_token"));
    // An empty text makes settings_note cancel the dialog, so reopening reads the note without
    // causing another write.
    const QString second = settings_note({});
    QVERIFY2(second.startsWith(reopened), qPrintable(second));
  }

  void repository_link_offers_the_dialog_data() {
    QTest::addColumn<bool>("batch");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<int>("tasks");
    QTest::newRow("添加任务, yes") << false << true << 0;
    QTest::newRow("添加任务, no: added as a link") << false << false << 1;
    QTest::newRow("批量添加, yes: the other link added") << true << true << 1;
    QTest::newRow("批量添加, no") << true << false << 2;
  }
  void repository_link_offers_the_dialog() {
    QFETCH(bool, batch);
    QFETCH(bool, answer);
    QFETCH(int, tasks);
    WindowFixture f;
    f.write_settings(0);
    f.transport->hold = true;
    f.open();
    QDir().mkpath(qs(f.downloads()));
    const QString link = QStringLiteral("https://huggingface.co/org/model/tree/v1.0/onnx");
    // Answers the offer to open the repository dialog. With "yes" the repository link itself is
    // not added as a task, and with "no" it is added like any other link; so the batch of two
    // links gives 1 or 2 tasks.
    f.services.answers = {answer};

    if (batch) {
      when_open<BatchAddTaskDialog>([&](BatchAddTaskDialog& d) {
        d.text_edit->setPlainText(link + "\nhttps://huggingface.co/org/model/resolve/main/config.json");
        QTest::mouseClick(d.ok_button, Qt::LeftButton);
      });
    } else {
      when_open<AddTaskDialog>([&](AddTaskDialog& d) {
        QTest::keyClicks(d.link_edit, link);
        QTest::mouseClick(d.ok_button, Qt::LeftButton);
      });
    }
    QString reference;
    QString revision;
    QString folder;
    // A handler for the repository dialog is registered only when it is expected. After "no" the
    // three strings stay empty, which the comparisons below use to show that it did not open.
    if (answer) {
      when_open<RepoDialog>([&](RepoDialog& d) {
        reference = d.repo_edit->text();
        revision = d.revision_edit->text();
        folder = d.dir_edit->text();
        d.reject();
      });
    }
    QTest::mouseClick(batch ? f.window->batch_add_button : f.window->add_button, Qt::LeftButton);

    QCOMPARE(f.services.count("question"), 1);
    QVERIFY(f.services.last("question")->text.contains(QStringLiteral("org/model")));
    QCOMPARE(reference, answer ? link : QString());
    // The revision comes out of the link: "/tree/v1.0/onnx" gives v1.0, while the repository field
    // keeps the link as it was pasted.
    QCOMPARE(revision, answer ? QStringLiteral("v1.0") : QString());
    QCOMPARE(folder, answer ? qs(f.downloads()) : QString());
    QCOMPARE(f.window->manager->task_count(), static_cast<std::size_t>(tasks));
  }

  // A file's link and "org/name" typed as a link are links, not offers.
  void file_links_are_not_offered() {
    WindowFixture f;
    f.write_settings(0);
    f.transport->hold = true;
    f.open();
    QDir().mkpath(qs(f.downloads()));
    when_open<BatchAddTaskDialog>([&](BatchAddTaskDialog& d) {
      d.text_edit->setPlainText(QStringLiteral("https://huggingface.co/org/model/blob/main/config.json\norg/model"));
      QTest::mouseClick(d.ok_button, Qt::LeftButton);
    });
    QTest::mouseClick(f.window->batch_add_button, Qt::LeftButton);
    QCOMPARE(f.services.count("question"), 0);
    QCOMPARE(f.window->manager->task_count(), std::size_t{2});
  }

  // On the endpoint's host, only the endpoint itself (scheme, host and port)
  // serves repository pages: another port there is a plain file server.
  void only_the_endpoints_origin_offers_a_repository() {
    WindowFixture f;
    nlohmann::json doc = {{"default_save_dir", f.downloads()},
                          {"url_replacements", {{{"from", AppSettings::DEFAULT_HUB}, {"to", "http://127.0.0.1:18080/"}}}},
                          {"speed_limit", 0},
                          {"max_concurrent_tasks", 0}};
    std::ofstream(f.path("settings.json")) << doc.dump(2);
    f.transport->hold = true;
    f.open();
    QDir().mkpath(qs(f.downloads()));
    when_open<BatchAddTaskDialog>([&](BatchAddTaskDialog& d) {
      d.text_edit->setPlainText(QStringLiteral("http://127.0.0.1:19999/err/another-missing.bin\n"
                                               "https://127.0.0.1:18080/org/by-scheme\n"
                                               "http://127.0.0.1/org/by-default-port\n"
                                               "http://127.0.0.1:18080/org/model"));
      QTest::mouseClick(d.ok_button, Qt::LeftButton);
    });
    QTest::mouseClick(f.window->batch_add_button, Qt::LeftButton);
    QCOMPARE(f.services.count("question"), 1);
    QVERIFY(f.services.last("question")->text.contains(QStringLiteral("仓库 org/model")));
    QCOMPARE(f.window->manager->task_count(), std::size_t{4});  // "no": the page added as a link
  }
};

QTEST_MAIN(TestRepository)
#include "repo_test.moc"
