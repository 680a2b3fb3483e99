// Start-up, widgets, the periodic refresh, the debounced save and the close of
// the main window. The task actions live in task_actions.cpp.

#include "ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/platform.h"
#include "ui/add_task_dialog.h"
#include "ui/batch_add_task_dialog.h"
#include "ui/center_window.h"
#include "ui/settings_dialog.h"
#include "ui/task_list_model.h"

namespace quorvel::ui {

namespace {

constexpr int REFRESH_INTERVAL_MS = 500;
constexpr double SAVE_INTERVAL = 5.0;
constexpr int MIN_COLUMN_WIDTH = 40;

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A button `chars` average characters wide, or wider if its text needs it.
QPushButton* make_button(const QString& text, int chars, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  const int width = button->fontMetrics().horizontalAdvance(QString(chars, QLatin1Char('0'))) + 12;
  button->setFixedWidth(std::max(width, button->sizeHint().width()));
  return button;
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
  resize(900, 550);
  setMinimumSize(700, 400);
  // 2. Settings.
  settings.load();
  // 3. Power-off starts off (the field initialisers above).
  // 4. The engine, sharing the one settings record.
  DownloadManager::Options options;
  options.transport = std::move(transport);
  options.tasks_file = std::move(tasks_file);
  _manager_owner = std::make_unique<DownloadManager>(settings, std::move(options));
  manager = _manager_owner.get();
  // 5. A worker that ends a task asks for the power-off check on this thread.
  manager->on_task_finished = [this] {
    QMetaObject::invokeMethod(this, [this] { _check_auto_shutdown(); }, Qt::QueuedConnection);
  };
  // 6. First observer: one queued refresh at a time, however often workers report.
  manager->add_observer([this] {
    if (_refresh_pending.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
          _refresh_pending = false;
          _refresh_task_list();
        },
        Qt::QueuedConnection);
  });
  // Second observer: the debounced save, on the notifying thread.
  manager->add_observer([this] { _auto_save_tasks(); });
  // 7. Widgets.
  _build_widgets();
  // 8. Tasks from the file; none of them starts here. Another program using
  // the same file (a second copy, or quorvel-cli) keeps it: this one says so
  // and ends without touching it (see run()).
  std::string holder;
  if (!manager->lock_tasks_file(holder)) {
    _tasks_file_in_use = true;
    services.warning(nullptr, QStringLiteral("提示"),
                     QStringLiteral("任务列表正被另一个程序使用：%1\n%2\n\n本程序将退出。")
                         .arg(qs(platform::path_to_utf8(manager->tasks_file())), qs(holder)));
  } else if (manager->load_tasks() > 0) {
    _refresh_task_list();
  }
  // 9. The close request reaches _on_close through closeEvent().
  // 10. Periodic refresh.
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

  // Toolbar.
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(10, 10, 10, 5);
  toolbar->setSpacing(0);
  add_button = make_button(QStringLiteral("+ 添加任务"), 14, this);
  batch_add_button = make_button(QStringLiteral("批量添加"), 12, this);
  start_all_button = make_button(QStringLiteral("全部开始"), 12, this);
  pause_all_button = make_button(QStringLiteral("全部暂停"), 12, this);
  delete_all_button = make_button(QStringLiteral("全部删除"), 12, this);
  for (QPushButton* b : {add_button, batch_add_button, start_all_button, pause_all_button, delete_all_button}) {
    toolbar->addWidget(b);
    toolbar->addSpacing(8);
  }
  toolbar->addStretch(1);
  auto_shutdown_check = new QCheckBox(QStringLiteral("下载完成自动关机"), this);
  auto_shutdown_check->setChecked(false);
  toolbar->addWidget(auto_shutdown_check);
  toolbar->addSpacing(12);
  settings_button = make_button(QStringLiteral("设置"), 10, this);
  toolbar->addWidget(settings_button);
  outer->addLayout(toolbar);

  connect(add_button, &QPushButton::clicked, this, &MainWindow::_on_add_task);
  connect(batch_add_button, &QPushButton::clicked, this, &MainWindow::_on_batch_add_task);
  connect(start_all_button, &QPushButton::clicked, this, &MainWindow::_on_start_all);
  connect(pause_all_button, &QPushButton::clicked, this, &MainWindow::_on_pause_all);
  connect(delete_all_button, &QPushButton::clicked, this, &MainWindow::_on_delete_all);
  connect(settings_button, &QPushButton::clicked, this, &MainWindow::_on_settings);
  connect(auto_shutdown_check, &QCheckBox::toggled, this, [this](bool on) { auto_shutdown_var = on; });

  // Task list.
  auto* frame = new QFrame(this);
  auto* frame_layout = new QVBoxLayout(frame);
  frame_layout->setContentsMargins(10, 5, 10, 10);
  model = new TaskListModel(this);
  proxy = new QSortFilterProxyModel(this);
  proxy->setSourceModel(model);
  proxy->setSortRole(TaskListModel::SortRole);
  proxy->setDynamicSortFilter(true);
  tree = new QTreeView(frame);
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
  outer->addWidget(frame, 1);

  context_menu = new QMenu(this);
  context_menu->setTearOffEnabled(false);

  // Keep the selection of rows whose model is rebuilt from scratch.
  connect(model, &QAbstractItemModel::modelAboutToBeReset, this,
          [this] { _selection_before_reset = _selected_ids_in_view_order(); });
  connect(model, &QAbstractItemModel::modelReset, this, [this] {
    _select_ids(_selection_before_reset);
    _selection_before_reset.clear();
  });

  // Status bar.
  status_label = new QLabel(this);
  status_label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_label->setContentsMargins(8, 3, 8, 3);
  _status_var = QStringLiteral("就绪");
  status_label->setText(_status_var);
  outer->addWidget(status_label);
}

int MainWindow::run() {
  if (_tasks_file_in_use) return 1;
  _set_row_colours();
  show();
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

void MainWindow::_refresh_task_list() {
  std::vector<TaskSnapshot> rows = manager->snapshot();
  int downloading = 0;
  double speed_sum = 0.0;
  for (const auto& t : rows) {
    if (t.status != TaskStatus::downloading) continue;
    ++downloading;
    speed_sum += t.speed;
  }
  // Rows are updated in place, so the view keeps its selection (removed tasks
  // drop out of it), current row and scroll position.
  model->update(std::move(rows));

  QString text;
  if (downloading > 0) {
    text = QStringLiteral("下载中: %1 个任务 | 总速度: %2")
               .arg(downloading)
               .arg(qs(DownloadManager::_format_speed(speed_sum)));
    const std::string eta = manager->_calc_total_eta();
    if (!eta.empty()) text += QStringLiteral(" | 预计全部完成: ") + qs(eta);
  } else {
    text = QStringLiteral("就绪");
  }
  if (text != _status_var) {
    _status_var = text;
    status_label->setText(text);
  }
}

void MainWindow::_auto_refresh() {
  _refresh_task_list();
  _refresh_timer->start(REFRESH_INTERVAL_MS);
}

void MainWindow::_auto_save_tasks() {
  const double now = wall_seconds();
  double last = _last_save_time.load();
  // Only the thread whose exchange succeeds saves; another that notifies at the
  // same moment sees the new time and skips.
  do {
    if (last != 0.0 && now - last < SAVE_INTERVAL) return;
  } while (!_last_save_time.compare_exchange_weak(last, now));
  manager->save_tasks();
}

void MainWindow::_on_close() {
  manager->save_tasks(true);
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
// changes size; the other columns keep theirs.
void MainWindow::_fit_stretch_columns() {
  QHeaderView* header = tree->header();
  const int extra = tree->viewport()->width() - header->length();
  if (extra == 0) return;
  const int name_col = TaskListModel::col_filename;
  const int dir_col = TaskListModel::col_save_dir;
  const int half = extra >= 0 ? extra / 2 : -((-extra + 1) / 2);
  header->resizeSection(name_col, std::max(MIN_COLUMN_WIDTH, header->sectionSize(name_col) + half));
  header->resizeSection(dir_col, std::max(MIN_COLUMN_WIDTH, header->sectionSize(dir_col) + (extra - half)));
}

// --- dialogs ---

void MainWindow::_on_add_task() {
  AddTaskDialog dialog(this, qs(settings.default_save_dir), services);
  dialog.exec();
  if (!dialog.result) return;
  const auto& [link, folder] = *dialog.result;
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

void MainWindow::_on_batch_add_task() {
  BatchAddTaskDialog dialog(this, qs(settings.default_save_dir), services);
  dialog.exec();
  if (!dialog.result) return;
  int added = 0;
  int skipped = 0;
  int same_output = 0;
  int invalid = 0;
  for (const auto& [link, folder] : *dialog.result) {
    switch (manager->add_task_checked(link.toStdString(), folder.toStdString()).refusal) {
      case AddRefusal::none: ++added; break;
      case AddRefusal::duplicate: ++skipped; break;
      case AddRefusal::same_output: ++same_output; break;
      case AddRefusal::invalid_link: ++invalid; break;
    }
  }
  QString text = QStringLiteral("已添加 %1 个下载任务").arg(added);
  if (skipped > 0) text += QStringLiteral("，跳过 %1 个重复任务").arg(skipped);
  if (same_output > 0) text += QStringLiteral("，%1 个链接与已有任务写入同一文件，未添加").arg(same_output);
  if (invalid > 0) text += QStringLiteral("，%1 个链接含有控制字符，未添加").arg(invalid);
  services.information(this, QStringLiteral("提示"), text);
}

void MainWindow::_on_settings() {
  SettingsDialog dialog(this, settings, services);
  dialog.exec();
}

// --- automatic power-off ---

void MainWindow::_check_auto_shutdown() {
  if (!auto_shutdown_var || _shutdown_triggered) return;
  bool all_ended = true;
  std::size_t count = 0;
  {
    std::lock_guard lock(manager->_lock);
    count = manager->tasks.size();
    for (const auto& task : manager->tasks) {
      const TaskStatus s = task->status;
      if (s != TaskStatus::completed && s != TaskStatus::cancelled && s != TaskStatus::failed) {
        all_ended = false;
        break;
      }
    }
  }
  if (!all_ended || count == 0) return;
  _shutdown_triggered = true;
  const platform::PowerOffCommand command = platform::power_off_command();
  QStringList arguments;
  for (const auto& a : command.arguments) arguments << qs(a);
  services.run_detached(qs(command.program), arguments);
  services.information(nullptr, QStringLiteral("自动关机"),
                       QStringLiteral("所有任务已结束，系统将在 60 秒后自动关机。") + "\n" + qs(command.cancel_hint));
}

}  // namespace quorvel::ui
