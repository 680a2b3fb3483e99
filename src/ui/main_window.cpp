// Start-up, widgets, the periodic refresh, the debounced save and the close of
// the main window. The task actions live in task_actions.cpp; the tray, links
// dropped on the window and the remembered placement in window_extras.cpp.

#include "ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QSplitter>
#include <QSortFilterProxyModel>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/text.h"
#include "base/url.h"
#include "engine/format.h"
#include "hub/hub_client.h"
#include "hub/repo_tasks.h"
#include "net/proxy.h"
#include "platform/platform.h"
#include "ui/add_task_dialog.h"
#include "ui/app_setup.h"
#include "ui/batch_add_task_dialog.h"
#include "ui/center_window.h"
#include "ui/details_pane.h"
#include "ui/dialog_layout.h"
#include "ui/icons.h"
#include "ui/repo_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/shutdown_countdown.h"
#include "ui/speed_graph.h"
#include "ui/task_list_model.h"
#include "ui/task_tree_view.h"

namespace quorvel::ui {

namespace {

constexpr int REFRESH_INTERVAL_MS = 500;
// Least time between two refreshes that reports from the engine ask for.
constexpr qint64 MIN_REFRESH_GAP_MS = 100;
constexpr double SAVE_INTERVAL = 5.0;
constexpr int MIN_COLUMN_WIDTH = 40;
// When the list narrows, "保存路径" gives way first, down to this width, then
// "文件名" down to a width that still shows a useful part of a name.
constexpr int SAVE_DIR_FLOOR = 60;
constexpr int FILENAME_FLOOR = 120;

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A toolbar button `chars` average characters wide (or as wide as its icon and
// text need) while the window has room, narrowing to the width its text needs
// (never less) in a small window, where it leaves out its icon: the smallest
// window still shows every button's text whole.
class ToolbarButton : public QPushButton {
 public:
  ToolbarButton(const QString& text, int chars, QWidget* parent, QIcon icon)
      : QPushButton(text, parent), chars_(chars), icon_(std::move(icon)) {
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setIcon(icon_);
  }
  // Hints never depend on whether the icon is shown now, so leaving it out
  // cannot move the layout.
  QSize sizeHint() const override {
    const int width = fontMetrics().horizontalAdvance(QString(chars_, QLatin1Char('0'))) + 12;
    return {std::max(width, width_with_icon()), QPushButton::sizeHint().height()};
  }
  QSize minimumSizeHint() const override { return {button_width_for_text(this), QPushButton::sizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QPushButton::resizeEvent(event);
    const bool room = width() >= width_with_icon();
    if (room == icon().isNull()) setIcon(room ? icon_ : QIcon());
  }

 private:
  // The style puts 4 pixels between the icon and the text.
  int width_with_icon() const { return button_width_for_text(this) + iconSize().width() + 4; }

  int chars_;
  QIcon icon_;
};

QString damage_words(platform::FileDamage damage) {
  using D = platform::FileDamage;
  switch (damage) {
    case D::none: break;
    case D::unreadable: return QStringLiteral("无法读取");
    case D::too_large: return QStringLiteral("文件过大");
    case D::too_deep: return QStringLiteral("嵌套层数过多");
    case D::nul_byte: return QStringLiteral("含有空字符 (NUL)");
    case D::invalid_utf8: return QStringLiteral("不是有效的 UTF-8 文本");
    case D::cut_short: return QStringLiteral("内容不完整，可能被截断");
    case D::not_json: return QStringLiteral("不是有效的 JSON");
    case D::wrong_shape: return QStringLiteral("内容结构不正确");
  }
  return QStringLiteral("已损坏");
}

// What the start-up says of a settings file or task list that could not be
// read whole.
QString damage_message(bool tasks, const std::filesystem::path& file, const platform::FileLoadReport& report) {
  QString text = (tasks ? QStringLiteral("任务列表文件%1：\n%2") : QStringLiteral("设置文件%1：\n%2"))
                     .arg(damage_words(report.damage), qs(platform::path_to_utf8(file)));
  if (report.damage == platform::FileDamage::unreadable) {
    return text + QStringLiteral("\n本程序不会改写这个文件。");
  }
  if (!report.kept_as.empty()) {
    text += QStringLiteral("\n原文件已另存为：\n%1").arg(qs(platform::path_to_utf8(report.kept_as)));
  } else {
    text += QStringLiteral("\n无法另存原文件 (%1)，为免丢失，本程序不会改写它。").arg(qs(report.keep_error));
  }
  text += tasks ? QStringLiteral("\n已载入其中能读取的任务，跳过了 %1 个无法读取的条目。").arg(report.skipped)
                : QStringLiteral("\n已载入其中能读取的设置，跳过了 %1 项无法读取的内容，其余设置使用默认值。")
                      .arg(report.skipped);
  return text;
}

// `icon`: a freedesktop icon name (see icons.h).
QPushButton* make_button(const QString& text, int chars, QWidget* parent, const char* icon) {
  return new ToolbarButton(text, chars, parent, action_icon(icon));
}

}  // namespace

MainWindow::MainWindow(DesktopServices& services_, std::filesystem::path settings_file,
                       std::filesystem::path tasks_file, std::shared_ptr<net::HttpTransport> transport)
    : QWidget(nullptr),
      services(services_),
      quit([] { std::_Exit(0); }),
      settings(settings_file.empty() ? AppSettings::SETTINGS_FILE() : std::move(settings_file)) {
  // 1. The window.
  setWindowTitle(QStringLiteral("Quorvel"));
  setWindowIcon(app_icon());
  resize(900, 550);
  setMinimumSize(700, 400);
  // Links, text holding links and lists of links dropped anywhere on the window.
  setAcceptDrops(true);
  // 2. Settings.
  const platform::FileLoadReport settings_report = settings.load();
  // 3. Power-off starts off (the field initialisers above).
  // 4. The engine, sharing the one settings record, and its callbacks.
  _make_manager(std::move(transport), std::move(tasks_file));
  // 7. Widgets, the tray icon and the last session's placement.
  _build_widgets();
  _build_tray();
  _restore_layout();
  // 8. Tasks from the file; none of them starts here.
  _load_saved_tasks(settings_report);
  // 9. The close request reaches _on_close through closeEvent().
  _read_secrets();
  // 10. Periodic refresh, and the timers that gather refreshes and notices.
  _start_timers();
}

void MainWindow::_make_manager(std::shared_ptr<net::HttpTransport> transport, std::filesystem::path tasks_file) {
  DownloadManager::Options options;
  hub_transport = transport ? transport : net::make_default_transport();
  options.transport = hub_transport;
  options.tasks_file = std::move(tasks_file);
  // The list is saved by the engine, on its own thread, while it changes.
  options.save_interval = SAVE_INTERVAL;
  _manager_owner = std::make_unique<DownloadManager>(settings, std::move(options));
  manager = _manager_owner.get();
  // 5. A worker that ends a task asks for the power-off check on this thread;
  // it runs with the next refresh, which looks at the finished tasks once for
  // however many ended since the last.
  manager->on_task_finished = [this] {
    _finish_pending = true;
    _post_refresh();
  };
  // 6. First observer: one queued refresh at a time, however often workers report.
  manager->add_observer([this] { _post_refresh(); });
  // A save that fails, on whichever thread saved, is shown in the status bar.
  manager->on_save_failed = [this](const std::string& reason) {
    QMetaObject::invokeMethod(
        this,
        [this, reason = qs(reason)] {
          _save_failure = reason;
          _refresh_task_list();
        },
        Qt::QueuedConnection);
  };
}

void MainWindow::_load_saved_tasks(const platform::FileLoadReport& settings_report) {
  // Another program using the same file (quorvel-cli with --tasks on it; a
  // second copy of this one never gets here) keeps it: this one says so and
  // ends without touching it (see run()).
  std::string holder;
  platform::FileLoadReport tasks_report;
  if (!manager->lock_tasks_file(holder)) {
    _tasks_file_in_use = true;
    services.warning(nullptr, QStringLiteral("提示"),
                     QStringLiteral("任务列表正被另一个程序使用：%1\n%2\n\n本程序将退出。")
                         .arg(qs(platform::path_to_utf8(manager->tasks_file())), qs(holder)));
  } else {
    // 计划 holds before anything can start; the periodic refresh keeps it up to date.
    manager->apply_schedule();
    if (manager->load_tasks(tasks_report) > 0) _refresh_task_list();
  }
  // A damaged file was kept aside and what could be read of it was taken:
  // the user hears which, where the copy is and what was left out.
  QStringList damaged;
  if (settings_report.damaged()) damaged << damage_message(false, settings.file(), settings_report);
  if (tasks_report.damaged()) damaged << damage_message(true, manager->tasks_file(), tasks_report);
  if (!damaged.isEmpty()) services.warning(nullptr, QStringLiteral("文件已损坏"), damaged.join(QStringLiteral("\n\n")));
  // Failures from an earlier run are not news.
  for (const auto& t : manager->snapshot()) {
    if (t.status == TaskStatus::failed) _failures_noticed.insert(t.task_id);
  }
}

void MainWindow::_read_secrets() {
  // The hub's token, from the secret store; it answers later, on this thread.
  services.read_secret(TOKEN_SECRET, [self = QPointer<MainWindow>(this)](const SecretAnswer& answer) {
    if (!self) return;
    self->_on_token_read(answer);
    self->_secret_answered();
  });
  // The proxy applies at once; its login follows when the store answers.
  _apply_proxy();
  services.read_secret(PROXY_SECRET, [self = QPointer<MainWindow>(this)](const SecretAnswer& answer) {
    if (!self) return;
    if (!self->_proxy_login_set_by_user && answer.state == SecretAnswer::State::done) {
      const QJsonObject login = QJsonDocument::fromJson(answer.value.toUtf8()).object();
      self->proxy_user = login.value(QStringLiteral("user")).toString();
      self->proxy_password = login.value(QStringLiteral("password")).toString();
      self->_apply_proxy();
    }
    self->_secret_answered();
  });
}

void MainWindow::_start_timers() {
  // Refreshes asked for by the engine come at most every MIN_REFRESH_GAP_MS.
  _coalesce_timer = new QTimer(this);
  _coalesce_timer->setSingleShot(true);
  connect(_coalesce_timer, &QTimer::timeout, this, [this] {
    _refresh_pending = false;
    _window_hidden() ? _refresh_hidden() : _refresh_task_list();
  });
  _failure_notice_timer = new QTimer(this);
  _failure_notice_timer->setSingleShot(true);
  connect(_failure_notice_timer, &QTimer::timeout, this, &MainWindow::_announce_failures);
  // The periodic refresh.
  _refresh_timer = new QTimer(this);
  _refresh_timer->setSingleShot(true);
  connect(_refresh_timer, &QTimer::timeout, this, &MainWindow::_auto_refresh);
  _refresh_timer->start(REFRESH_INTERVAL_MS);
}

MainWindow::~MainWindow() {
  // Cancels and waits for the workers while the window is still whole: their
  // last notifications may still post to it (those posts are dropped with it).
  _manager_owner.reset();
}

void MainWindow::_build_widgets() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  _build_toolbar(outer);
  _build_find_bar(outer);
  _build_clipboard_offer(outer);
  _build_task_list(outer);

  connect(status_tabs, &QTabBar::currentChanged, this, &MainWindow::_on_status_filter);
  connect(search_edit, &QLineEdit::textChanged, this, &MainWindow::_on_search);
  _show_counts({}, 0);
  _build_status_bar(outer);

  // The window never gets smaller than what its toolbar needs to show every
  // button and the check box whole.
  setMinimumSize(minimumSize().expandedTo(outer->minimumSize()));
}

void MainWindow::_build_toolbar(QBoxLayout* outer) {
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(10, 10, 10, 5);
  toolbar->setSpacing(0);
  add_button = make_button(QStringLiteral("+ 添加任务"), 14, this, "go-down");
  batch_add_button = make_button(QStringLiteral("批量添加"), 12, this, "list-add");
  repo_button = make_button(QStringLiteral("添加仓库"), 12, this, "folder-download");
  start_all_button = make_button(QStringLiteral("全部开始"), 12, this, "media-playback-start");
  pause_all_button = make_button(QStringLiteral("全部暂停"), 12, this, "media-playback-pause");
  delete_all_button = make_button(QStringLiteral("全部删除"), 12, this, "edit-delete");
  for (QPushButton* b : {add_button, batch_add_button, repo_button, start_all_button, pause_all_button, delete_all_button}) {
    toolbar->addWidget(b);
    toolbar->addSpacing(8);
  }
  toolbar->addStretch(1);
  _build_lists_button(toolbar);
  // An icon alone: the toolbar has no room left for another text at the
  // window's default width. Its name shows as its tool tip.
  details_button = new QPushButton(action_icon("document-properties"), QString(), this);
  details_button->setCheckable(true);
  details_button->setToolTip(QStringLiteral("详细信息：在列表下方显示所选任务的详细信息"));
  details_button->setAccessibleName(QStringLiteral("详细信息"));
  details_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  toolbar->addWidget(details_button);
  toolbar->addSpacing(12);
  auto_shutdown_check = new QCheckBox(QStringLiteral("下载完成自动关机"), this);
  auto_shutdown_check->setChecked(false);
  toolbar->addWidget(auto_shutdown_check);
  toolbar->addSpacing(12);
  settings_button = make_button(QStringLiteral("设置"), 10, this, "preferences-system");
  toolbar->addWidget(settings_button);
  outer->addLayout(toolbar);

  connect(add_button, &QPushButton::clicked, this, &MainWindow::_on_add_task);
  connect(batch_add_button, &QPushButton::clicked, this, [this] { _on_batch_add_task(); });
  connect(repo_button, &QPushButton::clicked, this, [this] { _on_add_repository(); });
  connect(start_all_button, &QPushButton::clicked, this, &MainWindow::_on_start_all);
  connect(pause_all_button, &QPushButton::clicked, this, &MainWindow::_on_pause_all);
  connect(delete_all_button, &QPushButton::clicked, this, &MainWindow::_on_delete_all);
  connect(settings_button, &QPushButton::clicked, this, &MainWindow::_on_settings);
  connect(details_button, &QPushButton::toggled, this, &MainWindow::_on_toggle_details);
  connect(auto_shutdown_check, &QCheckBox::toggled, this, [this](bool on) {
    auto_shutdown_var = on;
    // Unticked during the countdown: it stops.
    if (!on && _shutdown_countdown) _shutdown_countdown->cancel();
  });
}

// The task list, with the details pane in a splitter below it, and the list's menu.
void MainWindow::_build_task_list(QBoxLayout* outer) {
  auto* frame = new QFrame(this);
  auto* frame_layout = new QVBoxLayout(frame);
  frame_layout->setContentsMargins(10, 5, 10, 10);
  model = new TaskListModel(this);
  proxy = new TaskFilterModel(model, this);
  proxy->setSortRole(TaskListModel::SortRole);
  proxy->setDynamicSortFilter(true);
  auto* view = new TaskTreeView(frame);
  // A first-time user sees where to begin.
  view->empty_hint = QStringLiteral("点击 + 添加任务 或拖入下载链接");
  tree = view;
  tree->setModel(proxy);
  tree->setRootIsDecorated(false);
  tree->setItemsExpandable(false);
  tree->setIndentation(0);
  tree->setUniformRowHeights(true);
  tree->setAllColumnsShowFocus(true);
  tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tree->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  tree->setItemDelegate(new ProgressDelegate(tree));
  QHeaderView* header = tree->header();
  header->setStretchLastSection(false);
  header->setMinimumSectionSize(MIN_COLUMN_WIDTH);
  header->setSectionsClickable(true);
  header->setSectionsMovable(false);
  header->setSortIndicatorShown(false);
  for (int c = 0; c < TaskListModel::column_count; ++c) {
    header->setSectionResizeMode(c, QHeaderView::Interactive);
    header->resizeSection(c, TaskListModel::WIDTHS[static_cast<std::size_t>(c)]);
  }
  connect(header, &QHeaderView::sectionClicked, this, &MainWindow::_on_sort);
  tree->viewport()->installEventFilter(this);
  frame_layout->addWidget(tree);
  // The details sit in a splitter below the list, inside the list's margins.
  splitter = new QSplitter(Qt::Vertical, this);
  splitter->setChildrenCollapsible(false);
  splitter->addWidget(frame);
  auto* details_frame = new QFrame(splitter);
  auto* details_layout = new QVBoxLayout(details_frame);
  details_layout->setContentsMargins(10, 0, 10, 10);
  details = new DetailsPane(details_frame);
  details_layout->addWidget(details);
  splitter->addWidget(details_frame);
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 0);
  details_frame->hide();
  outer->addWidget(splitter, 1);

  context_menu = new QMenu(this);
  context_menu->setTearOffEnabled(false);

  // Keep the selection of rows whose model is rebuilt from scratch.
  connect(model, &QAbstractItemModel::modelAboutToBeReset, this,
          [this] { _selection_before_reset = _selected_ids_in_view_order(); });
  connect(model, &QAbstractItemModel::modelReset, this, [this] {
    _select_ids(_selection_before_reset);
    _selection_before_reset.clear();
  });
  connect(tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { _show_details(); });
}

// The status line, the overall progress bar and the speed graph.
void MainWindow::_build_status_bar(QBoxLayout* outer) {
  status_label = new QLabel(this);
  status_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_label->setContentsMargins(8, 3, 8, 3);
  // A long line (several parts, wide fonts) is cut at the window's edge rather
  // than hold the window wider than its smallest size; the tip shows it whole.
  status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _status_var = QStringLiteral("就绪");
  status_label->setText(_status_var);
  auto* status_row = new QHBoxLayout;
  status_row->setContentsMargins(0, 0, 0, 0);
  status_row->setSpacing(0);
  status_row->addWidget(status_label, 1);
  overall_bar = new QProgressBar(this);
  overall_bar->setRange(0, 1000);
  overall_bar->setTextVisible(true);
  overall_bar->setAlignment(Qt::AlignCenter);
  overall_bar->setFixedWidth(overall_bar->fontMetrics().horizontalAdvance(QStringLiteral("总进度 100.0%")) + 24);
  overall_bar->setToolTip(QStringLiteral("未完成且大小已知的任务的总进度"));
  overall_bar->hide();
  status_row->addWidget(overall_bar);
  speed_graph = new SpeedGraph(this);
  status_row->addWidget(speed_graph);
  outer->addLayout(status_row);
}

const std::array<std::optional<TaskStatus>, 7> MainWindow::TAB_STATUSES = {
    std::nullopt,          TaskStatus::downloading, TaskStatus::waiting,  TaskStatus::paused,
    TaskStatus::completed, TaskStatus::failed,      TaskStatus::cancelled};

// Between the toolbar and the list: the status tabs at the left, the search
// field and 清除已完成 at the right.
void MainWindow::_build_find_bar(QLayout* outer) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(10, 0, 10, 0);
  row->setSpacing(0);
  status_tabs = new QTabBar(this);
  status_tabs->setDrawBase(false);
  status_tabs->setExpanding(false);
  // In a narrow window the tabs' texts are elided in the middle first (the
  // status's start and the count's end stay), so every tab stays in sight; only
  // where even those short forms do not fit (large fonts) do scroll arrows come,
  // rather than the tabs holding the window wider than its smallest size.
  status_tabs->setUsesScrollButtons(true);
  status_tabs->setElideMode(Qt::ElideMiddle);
  status_tabs->setFocusPolicy(Qt::TabFocus);
  for (const auto& status : TAB_STATUSES) {
    status_tabs->addTab(status ? qs(status_word(*status)) : QStringLiteral("全部"));
  }
  row->addWidget(status_tabs, 1);
  row->addSpacing(12);
  search_edit = new QLineEdit(this);
  search_edit->setPlaceholderText(QStringLiteral("搜索文件名或链接"));
  search_edit->setClearButtonEnabled(true);
  // Narrow enough to leave the tabs most of a small window's room.
  search_edit->setMinimumWidth(search_edit->fontMetrics().horizontalAdvance(QString(12, QLatin1Char('0'))));
  row->addWidget(search_edit);
  row->addSpacing(8);
  clear_completed_button = make_button(QStringLiteral("清除已完成"), 12, this, "edit-clear");
  clear_completed_button->setToolTip(QStringLiteral("从列表中移除已完成的任务，文件保留在磁盘上"));
  row->addWidget(clear_completed_button);
  static_cast<QBoxLayout*>(outer)->addLayout(row);
  connect(clear_completed_button, &QPushButton::clicked, this, &MainWindow::_on_clear_completed);
  auto* find = new QShortcut(QKeySequence::Find, this);
  connect(find, &QShortcut::activated, this, [this] {
    search_edit->setFocus(Qt::ShortcutFocusReason);
    search_edit->selectAll();
  });
  // F1, and the tray's menu: 关于 Quorvel.
  connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, this, &MainWindow::_show_about);
}

void MainWindow::_on_status_filter(int tab) {
  if (tab < 0 || tab >= static_cast<int>(TAB_STATUSES.size())) return;
  proxy->set_status(TAB_STATUSES[static_cast<std::size_t>(tab)]);
  _show_counts(_counts_shown, _total_shown);
}

void MainWindow::_on_search(const QString& text) {
  proxy->set_search(text);
  _show_counts(_counts_shown, _total_shown);
}

void MainWindow::_on_toggle_details(bool shown) {
  QWidget* pane = splitter->widget(1);
  if (details_button->isChecked() != shown) {
    const QSignalBlocker quiet(details_button);
    details_button->setChecked(shown);
  }
  if (!pane->isHidden() == shown) return;
  if (!shown) {
    _details_height = pane->height();
    pane->hide();
    return;
  }
  pane->show();
  // Before the window is first shown the splitter has no height yet.
  if (splitter->isVisible()) _size_details();
  _show_details();
}

void MainWindow::_size_details() {
  QWidget* pane = splitter->widget(1);
  const int total = splitter->height();
  const int wanted = _details_height > 0 ? _details_height : pane->sizeHint().height();
  // The list keeps at least a third of the room.
  const int lowest = pane->minimumSizeHint().height();
  const int height = std::clamp(wanted, lowest, std::max(lowest, total * 2 / 3));
  splitter->setSizes({std::max(total - height, 1), height});
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Once the window's layout has its final size.
  if (!_sized_details && !splitter->widget(1)->isHidden()) {
    QMetaObject::invokeMethod(this, [this] { _size_details(); }, Qt::QueuedConnection);
  }
  _sized_details = true;
  if (_fit_frame_at_show) {
    _fit_frame_at_show = false;
    _fit_frame_to_screen();
  }
}

// Only while shown: a hidden pane costs the refresh nothing.
void MainWindow::_show_details() {
  if (!details || splitter->widget(1)->isHidden()) return;
  const auto ids = _selected_ids_in_view_order();
  const auto row = ids.empty() ? std::nullopt : model->row_of(ids.front());
  if (!row) {
    details->show_task(nullptr);
    return;
  }
  const TaskSnapshot& task = model->task_at(*row);
  const auto more = manager->details(task.task_id);
  details->show_task(&task, task.status == TaskStatus::downloading ? model->retry_note(task) : QString(),
                     more ? &*more : nullptr);
}

void MainWindow::_on_clear_completed() {
  std::vector<std::int64_t> ids;
  for (const auto& entry : manager->statuses()) {
    if (entry.status == TaskStatus::completed) ids.push_back(entry.task_id);
  }
  // A completed task's file stays when its task goes (the engine's rule).
  if (!ids.empty()) manager->remove_tasks(ids);
}

void MainWindow::_show_counts(const std::array<int, 6>& by_status, int total) {
  if (total != _total_shown || by_status != _counts_shown) {
    for (int tab = 0; tab < status_tabs->count(); ++tab) {
      const auto& status = TAB_STATUSES[static_cast<std::size_t>(tab)];
      const int count = status ? by_status[static_cast<std::size_t>(*status)] : total;
      const QString text = QStringLiteral("%1 (%2)").arg(status ? qs(status_word(*status)) : QStringLiteral("全部")).arg(count);
      if (status_tabs->tabText(tab) != text) status_tabs->setTabText(tab, text);
    }
    _counts_shown = by_status;
    _total_shown = total;
  }
  // A list narrowed to nothing says so, rather than how to add a first task.
  auto* view = static_cast<TaskTreeView*>(tree);
  const QString hint = total > 0 && proxy->narrowed() ? QStringLiteral("没有符合条件的任务")
                                                       : QStringLiteral("点击 + 添加任务 或拖入下载链接");
  if (view->empty_hint != hint) {
    view->empty_hint = hint;
    view->viewport()->update();
  }
}

int MainWindow::run() {
  if (_tasks_file_in_use) return 1;
  _set_row_colours();
  if (_start_maximized) {
    showMaximized();
  } else {
    show();
  }
  return QApplication::exec();
}

void MainWindow::_set_row_colours() {
  model->set_tag_colour(TaskStatus::downloading, QColor(QStringLiteral("#2196F3")));
  model->set_tag_colour(TaskStatus::paused, QColor(QStringLiteral("#FF9800")));
  model->set_tag_colour(TaskStatus::completed, QColor(QStringLiteral("#4CAF50")));
  model->set_tag_colour(TaskStatus::failed, QColor(QStringLiteral("#F44336")));
  model->set_tag_colour(TaskStatus::cancelled, QColor(QStringLiteral("#FF9800")));
}

QString MainWindow::_format_size(std::int64_t size_bytes) { return TaskListModel::format_size(size_bytes); }

void MainWindow::_center_window(QWidget* window, QWidget* parent) { center_window(window, parent); }

// Any thread.
void MainWindow::_post_refresh() {
  if (_refresh_pending.exchange(true)) return;
  QMetaObject::invokeMethod(this, [this] { _request_refresh(); }, Qt::QueuedConnection);
}

// A burst of reports (a thousand tasks ending together) costs a few refreshes,
// not one copy of the whole list per report.
void MainWindow::_request_refresh() {
  const qint64 since = _since_refresh.isValid() ? _since_refresh.elapsed() : MIN_REFRESH_GAP_MS;
  if (since >= MIN_REFRESH_GAP_MS) {
    _refresh_pending = false;
    _window_hidden() ? _refresh_hidden() : _refresh_task_list();
  } else if (!_coalesce_timer->isActive()) {
    _coalesce_timer->start(static_cast<int>(MIN_REFRESH_GAP_MS - since));
  }
}

void MainWindow::_refresh_task_list() {
  _since_refresh.start();
  ++list_refreshes;
  _list_stale = false;
  // Taken before the copy: a task that ends or changes after it asks for another look.
  _changes_seen = manager->change_count();
  const bool finished = _finish_pending.exchange(false);
  // Rows are updated in place, so the view keeps its selection (removed tasks
  // drop out of it), current row and scroll position.
  rows_taken += model->refresh(*manager);
  const std::vector<TaskSnapshot>& rows = model->rows();
  if (finished) _notice_finished_tasks(rows);
  int downloading = 0;
  std::array<int, 6> by_status{};
  // Overall progress of the tasks still to finish whose size is known.
  std::int64_t open_done = 0;
  std::int64_t open_total = 0;
  for (const auto& t : rows) {
    ++by_status[static_cast<std::size_t>(t.status)];
    const bool open = t.status == TaskStatus::downloading || t.status == TaskStatus::paused ||
                      t.status == TaskStatus::waiting;
    if (open && t.total_size > 0) {
      open_total += t.total_size;
      open_done += std::clamp<std::int64_t>(t.downloaded_size, 0, t.total_size);
    }
    if (t.status != TaskStatus::downloading) continue;
    ++downloading;
  }
  const int total = static_cast<int>(rows.size());
  _show_counts(by_status, total);
  _show_details();

  QString text;
  double speed = 0.0;
  if (downloading > 0) {
    const Totals totals = manager->totals();
    speed = totals.speed;
    text = QStringLiteral("下载中: %1 个任务 | 总速度: %2")
               .arg(downloading)
               .arg(qs(format_speed(totals.speed)));
    if (totals.remaining_seconds > 0) {
      text += QStringLiteral(" | 预计全部完成: ") + qs(format_eta(totals.remaining_seconds));
    }
  } else {
    text = QStringLiteral("就绪");
  }
  // What 计划 does now; outside the download window it also says why nothing runs.
  if (const QString plan = qs(format_schedule(manager->schedule_rule())); !plan.isEmpty()) {
    text = downloading > 0 ? text + QStringLiteral(" | ") + plan : plan;
  }
  // Asked only while a failure is known: the answer waits for any save under
  // way, which is not worth a stall of the list in the normal case.
  if (!_save_failure.isEmpty()) _save_failure = qs(manager->save_error());
  if (!_save_failure.isEmpty()) {
    const QString failure = QStringLiteral("任务列表保存失败: ") + _save_failure;
    text = downloading > 0 ? text + QStringLiteral(" | ") + failure : failure;
  }
  if (text != _status_var) {
    _status_var = text;
    status_label->setText(text);
    status_label->setToolTip(text);
  }
  const double overall = open_total > 0 ? 100.0 * static_cast<double>(open_done) / static_cast<double>(open_total) : -1.0;
  _downloading_shown = downloading;
  _overall_shown = overall;
  _update_tray(downloading, overall);
  _show_overall(overall, speed);
  // Posted, as the finished-callback always did: the box it may show runs an
  // event loop of its own, which must not run inside this refresh.
  if (finished) QMetaObject::invokeMethod(this, [this] { _check_auto_shutdown(); }, Qt::QueuedConnection);
}

void MainWindow::_show_overall(double overall_progress, double speed) {
  overall_bar->setVisible(overall_progress >= 0);
  if (overall_progress >= 0) {
    const int value = static_cast<int>(std::lround(std::clamp(overall_progress, 0.0, 100.0) * 10));
    if (overall_bar->value() != value) {
      overall_bar->setValue(value);
      overall_bar->setFormat(QStringLiteral("总进度 %1%").arg(value / 10.0, 0, 'f', 1));
    }
  }
  // Refreshes come at least every 500 ms, so one sample a second.
  if (!_since_speed_sample.isValid() || _since_speed_sample.elapsed() >= 1000) {
    _since_speed_sample.start();
    speed_graph->add_sample(speed);
  }
}

void MainWindow::_auto_refresh() {
  _refresh_timer->start(REFRESH_INTERVAL_MS);
  // 计划 follows the wall clock from tick to tick; a change of its rule is
  // reported like any other, so the list and the status bar follow.
  manager->apply_schedule();
  if (_window_hidden()) {
    _refresh_hidden();
    return;
  }
  // Nothing reported, no status set, nothing downloading and no failed save
  // to look at again: every row is as shown, and the list is left alone.
  const bool quiet = !_list_stale && _downloading_shown == 0 && _save_failure.isEmpty() && !_finish_pending &&
                     manager->change_count() == _changes_seen;
  if (!quiet) {
    _refresh_task_list();
    return;
  }
  _show_overall(_overall_shown, 0.0);  // the speed graph's sample of nothing
}

bool MainWindow::_window_hidden() const { return !isVisible() || isMinimized(); }

// Hidden in the tray or minimised: no row is copied or compared; only what the
// tray tells is kept up to date, and that only while something changes.
void MainWindow::_refresh_hidden() {
  _since_refresh.start();
  const std::uint64_t changes = manager->change_count();
  const bool finished = _finish_pending.exchange(false);
  if (!finished && _downloading_shown == 0 && changes == _changes_seen) return;
  _list_stale = true;
  _changes_seen = changes;
  if (finished) _notice_finished_tasks();
  const Totals totals = manager->totals();
  _downloading_shown = totals.downloading;
  _overall_shown = totals.open_total > 0 ? 100.0 * static_cast<double>(totals.open_done) /
                                               static_cast<double>(totals.open_total)
                                         : -1.0;
  _update_tray(totals.downloading, _overall_shown);
  if (finished) QMetaObject::invokeMethod(this, [this] { _check_auto_shutdown(); }, Qt::QueuedConnection);
}

void MainWindow::_on_close() {
  // The window's placement goes into the settings file; a failed write is not
  // reported, as with every save of that file.
  _store_layout();
  settings.save();
  manager->save_tasks(true);
  // The program leaves without running destructors; a tray icon not taken
  // down first stays behind on Windows until the pointer passes over it.
  tray->hide();
  quit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  _on_close();
  event->accept();
}

void MainWindow::_on_sort(int column) {
  if (column == _sort_column) {
    _sort_order = _sort_order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
  } else {
    _sort_column = column;
    _sort_order = Qt::AscendingOrder;
  }
  QHeaderView* header = tree->header();
  header->setSortIndicatorShown(true);
  header->setSortIndicator(_sort_column, _sort_order);
  proxy->sort(_sort_column, _sort_order);
  if (tree->currentIndex().isValid()) tree->scrollTo(tree->currentIndex());
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (tree && watched == tree->viewport()) {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton) {
          _on_right_click(mouse->position().toPoint());
          return true;
        }
        break;
      }
      case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
          _on_double_click();
          return true;
        }
        break;
      }
      case QEvent::Resize:
        // After the view has laid itself out for the new size.
        QMetaObject::invokeMethod(this, [this] { _fit_stretch_columns(); }, Qt::QueuedConnection);
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// "文件名" and "保存路径" take the extra width, or give it back, when the list
// changes size; the other columns keep theirs. Extra width is shared evenly; a
// narrower list takes from "保存路径" first, so the file name stays readable,
// and what still does not fit scrolls.
void MainWindow::_fit_stretch_columns() {
  QHeaderView* header = tree->header();
  const int extra = tree->viewport()->width() - header->length();
  if (extra == 0) return;
  const int name_col = TaskListModel::col_filename;
  const int dir_col = TaskListModel::col_save_dir;
  int name = header->sectionSize(name_col);
  int dir = header->sectionSize(dir_col);
  if (extra > 0) {
    const int half = extra / 2;
    name += half;
    dir += extra - half;
  } else {
    int shortfall = -extra;
    const int from_dir = std::clamp(dir - SAVE_DIR_FLOOR, 0, shortfall);
    dir -= from_dir;
    shortfall -= from_dir;
    name -= std::clamp(name - FILENAME_FLOOR, 0, shortfall);
  }
  header->resizeSection(name_col, std::max(MIN_COLUMN_WIDTH, name));
  header->resizeSection(dir_col, std::max(MIN_COLUMN_WIDTH, dir));
}

// --- dialogs ---

void MainWindow::_on_add_task() {
  AddTaskDialog dialog(this, qs(settings.default_save_dir), services);
  dialog.exec();
  if (!dialog.result) return;
  const auto& [link, folder] = *dialog.result;
  if (_offer_repository(link)) {
    _on_add_repository(link, folder);
    return;
  }
  const AddOutcome outcome = manager->add_task_checked(link.toStdString(), folder.toStdString());
  switch (outcome.refusal) {
    case AddRefusal::none:
      break;
    case AddRefusal::duplicate:
      services.warning(this, QStringLiteral("提示"), QStringLiteral("此任务已存在，无需重复添加"));
      break;
    case AddRefusal::same_output:
      services.warning(this, QStringLiteral("提示"),
                       QStringLiteral("任务 #%1 已在下载同名文件到此文件夹，此链接未添加").arg(outcome.other_task_id));
      break;
    case AddRefusal::invalid_link:
      services.warning(this, QStringLiteral("提示"), QStringLiteral("链接中含有控制字符，无法添加"));
      break;
  }
}

void MainWindow::_on_batch_add_task(const QStringList& links) {
  BatchAddTaskDialog dialog(this, qs(settings.default_save_dir), services);
  if (!links.isEmpty()) dialog.set_links(links);
  _batch_dialog = &dialog;
  dialog.exec();
  _batch_dialog = nullptr;
  if (!dialog.result) return;
  std::vector<LinkToAdd> chosen;
  for (const auto& [link, folder] : *dialog.result) chosen.push_back({link, folder, {}});
  _add_links(chosen);
}

bool MainWindow::_offer_repository(const QString& link) {
  const std::string endpoint = hub::endpoint_for(settings);
  const auto ref = hub::parse_repo_ref(link.toStdString(), endpoint);
  // Only links: "org/name" typed into a link field is not a link at all.
  if (!ref || !link.contains(QStringLiteral("://"))) return false;
  // On the endpoint's host only the endpoint itself serves repository pages:
  // another scheme or port there (a file server beside a local mirror) serves
  // plain files, whose two-part paths would read as "org/name".
  const QString trimmed = link.trimmed();
  if (QUrl(trimmed).host().compare(QUrl(qs(endpoint)).host(), Qt::CaseInsensitive) == 0 &&
      origin_of(trimmed.toStdString()) != origin_of(endpoint)) {
    return false;
  }
  return services.question(this, QStringLiteral("添加仓库"),
                           QStringLiteral("这是仓库 %1 的页面链接，不是单个文件的下载链接：\n%2\n\n"
                                          "是否在“添加仓库”中列出并选择其中的文件？\n"
                                          "选择“否”则按普通链接添加。")
                               .arg(qs(ref->display()), link));
}

void MainWindow::_on_add_repository(const QString& reference, const QString& folder) {
  const std::string endpoint = hub::endpoint_for(settings);
  RepoDialog dialog(this, folder.isEmpty() ? qs(settings.default_save_dir) : folder, services, hub_transport,
                    endpoint, access_token.toStdString());
  if (!reference.isEmpty()) dialog.set_reference(reference);
  _repo_dialog = &dialog;
  dialog.exec();
  _repo_dialog = nullptr;
  if (!dialog.result) return;
  const RepoDialog::Choice& choice = *dialog.result;
  const hub::RepoAddResult added =
      choice.layout == hub::Layout::hub_cache
          ? hub::add_repository_to_cache(*manager, choice.folder.toStdString(), choice.ref, choice.endpoint,
                                         choice.commit, choice.files)
          : hub::add_repository_files(*manager, choice.folder.toStdString(), choice.ref, choice.endpoint,
                                      choice.commit, choice.files);
  QString text = QStringLiteral("已添加 %1 个下载任务").arg(added.added);
  if (added.shared > 0) text += QStringLiteral("，%1 个文件与已有任务的数据相同，将直接链接").arg(added.shared);
  if (added.already > 0) text += QStringLiteral("，跳过 %1 个已在列表中的文件").arg(added.already);
  if (!added.refused.empty()) {
    text += QStringLiteral("，%1 个文件未添加:").arg(added.refused.size());
    // The first few reasons; the rest would only make the box taller than the screen.
    constexpr std::size_t SHOWN = 5;
    for (std::size_t i = 0; i < std::min(SHOWN, added.refused.size()); ++i) {
      text += QStringLiteral("\n%1: %2").arg(qs(added.refused[i].first), qs(added.refused[i].second));
    }
    if (added.refused.size() > SHOWN) text += QStringLiteral("\n…");
  }
  if (!added.clashes.empty()) {
    // Names that became one when made safe: both files kept, the later renamed.
    constexpr std::size_t SHOWN = 5;
    text += QStringLiteral("\n%1 个文件与其他文件同名，已改名保存:").arg(added.clashes.size());
    for (std::size_t i = 0; i < std::min(SHOWN, added.clashes.size()); ++i) {
      const hub::RepoClash& clash = added.clashes[i];
      text += QStringLiteral("\n%1 与 %2 同名，保存为 %3")
                  .arg(qs(printable_text(clash.path)), qs(printable_text(clash.other_path)),
                       qs(printable_text(clash.saved_as)));
    }
    if (added.clashes.size() > SHOWN) text += QStringLiteral("\n…");
  }
  if (!added.renamed.empty()) {
    // Names this system does not allow as they stand (a device name, a character
    // Windows forbids, a trailing dot): made safe.
    constexpr std::size_t SHOWN = 5;
    text += QStringLiteral("\n%1 个文件的名称不能在本系统中使用，已改名保存:").arg(added.renamed.size());
    for (std::size_t i = 0; i < std::min(SHOWN, added.renamed.size()); ++i) {
      const hub::RepoRename& rename = added.renamed[i];
      text += QStringLiteral("\n%1 保存为 %2")
                  .arg(qs(printable_text(rename.path)), qs(printable_text(rename.saved_as)));
    }
    if (added.renamed.size() > SHOWN) text += QStringLiteral("\n…");
  }
  services.information(this, QStringLiteral("提示"), text);
}

void MainWindow::_on_settings() {
  SettingsDialog dialog(this, settings, services);
  // Compared with what the dialog showed, not with the token at closing: the
  // secret store may answer while the dialog is open, and a field the user did
  // not touch must not erase what it read.
  const QString shown = access_token;
  dialog.set_access_token(shown, token_place, qs(hub::endpoint_for(settings)));
  dialog.set_proxy_login(proxy_user, proxy_password);
  _settings_dialog = &dialog;
  const int answer = dialog.exec();
  _settings_dialog = nullptr;
  if (answer != QDialog::Accepted) return;
  // A higher limit lets waiting tasks start now, not at the next task's end;
  // a new 计划 applies first.
  manager->apply_schedule();
  manager->start_waiting_tasks();
  _apply_clipboard_watch();
  if (dialog.proxy_user() != proxy_user || dialog.proxy_password() != proxy_password) {
    proxy_user = dialog.proxy_user();
    proxy_password = dialog.proxy_password();
    _proxy_login_set_by_user = true;
    QJsonObject login;
    login.insert(QStringLiteral("user"), proxy_user);
    login.insert(QStringLiteral("password"), proxy_password);
    const QString value = proxy_user.isEmpty() && proxy_password.isEmpty()
                              ? QString()
                              : QString::fromUtf8(QJsonDocument(login).toJson(QJsonDocument::Compact));
    services.write_secret(PROXY_SECRET, value, [self = QPointer<MainWindow>(this)](const SecretAnswer& answer) {
      if (!self || token_place_of(answer.state) == TokenPlace::secret_store) return;
      self->services.warning(self, QStringLiteral("代理"),
                             QStringLiteral("代理的用户名和密码未能存入系统的密钥存储，只在本次运行中有效。"));
    });
  }
  _apply_proxy();
  const QString token = dialog.access_token();
  if (token != shown) {
    access_token = token;
    _token_set_by_user = true;
    // Where the dialog already said that the token lasts only for this run, it
    // is not said again.
    const bool store_claimed = token_place == TokenPlace::secret_store || token_place == TokenPlace::unknown;
    services.write_secret(TOKEN_SECRET, token, [self = QPointer<MainWindow>(this), store_claimed,
                                                removing = token.isEmpty()](const SecretAnswer& answer) {
      if (!self) return;
      const TokenPlace place = token_place_of(answer.state);
      self->token_place = place;
      if (self->_settings_dialog) self->_settings_dialog->set_token_place(place);
      if (place == TokenPlace::secret_store || !store_claimed) return;
      self->services.warning(self, QStringLiteral("访问令牌"),
                             removing ? QStringLiteral("访问令牌未能从系统的密钥存储中删除，下次启动时仍会读到它。")
                                      : QStringLiteral("访问令牌未能存入系统的密钥存储，只在本次运行中有效。"));
    });
  }
  // The rules may have moved the endpoint too.
  _apply_access_token();
}

const QString MainWindow::TOKEN_SECRET = QStringLiteral("hub-access-token");

// Once the token and the proxy's login are known (or known to be missing), the
// waiting tasks of the list start when the user asked for that; before, a
// download could go out without them.
void MainWindow::_secret_answered() {
  if (--_secrets_pending != 0) return;
  if (settings.resume_unfinished_on_start && !_tasks_file_in_use) manager->start_waiting_tasks();
}

void MainWindow::_on_token_read(const SecretAnswer& answer) {
  if (_token_set_by_user) return;
  token_place = token_place_of(answer.state);
  if (_settings_dialog) _settings_dialog->set_token_place(token_place);
  if (answer.state != SecretAnswer::State::done) return;
  access_token = answer.value;
  _apply_access_token();
  if (_repo_dialog) _repo_dialog->set_access_token(access_token.toStdString());
}

const QString MainWindow::PROXY_SECRET = QStringLiteral("proxy-login");

void MainWindow::_apply_proxy() {
  net::default_proxy_source().set(settings.proxy_config(proxy_user.toStdString(), proxy_password.toStdString()));
}

void MainWindow::_apply_access_token() {
  manager->set_access_token(origin_of(hub::endpoint_for(settings)), access_token.toStdString());
}

// --- automatic power-off ---

void MainWindow::_check_auto_shutdown() {
  if (!auto_shutdown_var || _shutdown_triggered || _shutdown_countdown) return;
  if (!manager->all_tasks_ended()) return;
  // A minute to change one's mind before the command is sent.
  _shutdown_countdown = new ShutdownCountdown(this);
  connect(_shutdown_countdown, &ShutdownCountdown::elapsed, this, &MainWindow::_power_off);
  // Cancelled: the box is unticked, so nothing starts the countdown again
  // until the user ticks it once more.
  connect(_shutdown_countdown, &ShutdownCountdown::cancelled, this, [this] { auto_shutdown_check->setChecked(false); });
  _shutdown_countdown->show();
  _shutdown_countdown->raise();
}

void MainWindow::_power_off() {
  if (_shutdown_triggered || !auto_shutdown_var) return;
  _shutdown_triggered = true;
  const platform::PowerOffCommand command = platform::power_off_command();
  QStringList arguments;
  for (const auto& a : command.arguments) arguments << qs(a);
  if (!services.run_detached(qs(command.program), arguments)) {
    services.warning(nullptr, QStringLiteral("自动关机"),
                     QStringLiteral("所有任务已结束，但关机命令无法执行，系统不会自动关机。"));
    return;
  }
  services.information(nullptr, QStringLiteral("自动关机"),
                       QStringLiteral("所有任务已结束，系统将在 60 秒后自动关机。") + "\n" + qs(command.cancel_hint));
}

}  // namespace quorvel::ui
