// The handlers through which the user acts on tasks: the list's pop-up menu, the
// actions on the selection and the toolbar's bulk buttons. Interface thread only;
// each calls the manager's operations directly.

#include <QAction>
#include <QDir>
#include <QSplitter>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QTreeView>
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "engine/part_file.h"
#include "platform/platform.h"
#include "ui/icons.h"
#include "ui/main_window.h"
#include "ui/task_limit_dialog.h"
#include "ui/task_list_model.h"

namespace quorvel::ui {

namespace {

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The error_code form makes a missing or unreadable path count as "no file" instead of throwing
// into the event handler.
bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// A completed task's file while it is still there; empty otherwise.
std::filesystem::path finished_file(const TaskSnapshot& t) {
  if (t.status != TaskStatus::completed) return {};
  const auto output = platform::path_from_utf8(t.save_path);
  return is_file(output) ? output : std::filesystem::path();
}

// The task's file on disk, finished or partial (the partial bytes of a task
// loaded from an old list sit under the output name); empty when there is none.
std::filesystem::path file_on_disk(const TaskSnapshot& t) {
  const auto output = platform::path_from_utf8(t.save_path);
  if (is_file(output)) return output;
  const auto part = part_path_for(output);
  return is_file(part) ? part : std::filesystem::path();
}

QString qpath(const std::filesystem::path& path) { return qs(platform::path_to_utf8(path)); }

}  // namespace

// The selection model promises no order for its rows, so they are sorted by their place in the
// view. Callers rely on this: the single-task actions take the front id as the topmost selected
// row, and the open actions try the files from top to bottom.
std::vector<std::int64_t> MainWindow::_selected_ids_in_view_order() const {
  QModelIndexList rows = tree->selectionModel()->selectedRows(TaskListModel::col_id);
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(rows.size()));
  for (const QModelIndex& index : rows) {
    const QVariant id = index.data(TaskListModel::TaskIdRole);
    if (id.isValid()) ids.push_back(id.toLongLong());
  }
  return ids;
}

// Replaces the whole selection with the given tasks. Ids the model no longer knows are skipped,
// and an empty list clears the selection.
void MainWindow::_select_ids(const std::vector<std::int64_t>& ids) {
  QItemSelection selection;
  for (const std::int64_t id : ids) {
    const auto row = model->row_of(id);
    if (!row) continue;
    // The model's row numbers are not the view's once the list is sorted or filtered, so both ends
    // of the row go through the proxy. A task in model row 5 may well stand in view row 0.
    const QModelIndex left = proxy->mapFromSource(model->index(*row, 0));
    const QModelIndex right = proxy->mapFromSource(model->index(*row, TaskListModel::column_count - 1));
    // A task the filter hides is not selected: actions reach only rows in view.
    if (left.isValid()) selection.select(left, right);
  }
  tree->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// Tells the user when nothing is selected, so a caller that gets an empty list can simply return
// without a message of its own.
std::vector<std::int64_t> MainWindow::_get_selected_task_ids() {
  if (!tree->selectionModel()->hasSelection()) {
    services.information(nullptr, QStringLiteral("提示"), QStringLiteral("请先选择任务"));
    return {};
  }
  return _selected_ids_in_view_order();
}

// For actions that make sense for one task only. With several rows selected the topmost one
// counts: of view rows 2 and 7, the task in row 2.
std::optional<std::int64_t> MainWindow::_get_selected_task_id() {
  if (!tree->selectionModel()->hasSelection()) {
    services.information(nullptr, QStringLiteral("提示"), QStringLiteral("请先选择一个任务"));
    return std::nullopt;
  }
  const auto ids = _selected_ids_in_view_order();
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

void MainWindow::_on_right_click(const QPoint& viewport_pos) {
  const QModelIndex index = tree->indexAt(viewport_pos);
  if (!index.isValid()) return;
  QItemSelectionModel* selection = tree->selectionModel();
  // A right click inside the selection keeps it, so the menu acts on all of its tasks. A click on
  // a row outside it selects that row alone, so the menu never acts on tasks away from the
  // pointer.
  if (!selection->isRowSelected(index.row(), index.parent())) {
    selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  const auto ids = _get_selected_task_ids();
  if (ids.empty()) return;

  std::set<TaskStatus> statuses;
  // Whether some selected task has a finished file to open, and whether some
  // has a file (finished or partial) whose folder can be shown.
  bool can_open_file = false;
  bool can_show_file = false;
  for (const std::int64_t id : ids) {
    const auto task = manager->snapshot(id);
    if (!task) continue;
    statuses.insert(task->status);
    // A finished file can be opened and its folder shown, so both flags are set together. Once a
    // flag is true its disk check is skipped for the remaining tasks, which matters with a large
    // selection.
    if (!can_open_file && !finished_file(*task).empty()) can_open_file = can_show_file = true;
    if (!can_show_file && !file_on_disk(*task).empty()) can_show_file = true;
  }
  // An entry appears as soon as one selected task fits it. One downloading and one failed task
  // give both the pause and the redownload entry, and each handler then receives both ids; those
  // for restarting and cancelling check each task's status again.
  const auto any = [&](std::initializer_list<TaskStatus> wanted) {
    return std::any_of(wanted.begin(), wanted.end(), [&](TaskStatus s) { return statuses.count(s) != 0; });
  };

  // One menu object serves every right click. Clearing it also deletes the actions it owns, so no
  // pointer to an entry may be kept from one opening to the next.
  context_menu->clear();
  if (any({TaskStatus::downloading})) context_menu->addAction(action_icon("media-playback-pause"), QStringLiteral("暂停下载"), this, &MainWindow::_on_pause_task);
  if (any({TaskStatus::paused})) context_menu->addAction(action_icon("media-playback-start"), QStringLiteral("继续下载"), this, &MainWindow::_on_resume_task);
  if (any({TaskStatus::cancelled})) context_menu->addAction(action_icon("media-playback-start"), QStringLiteral("恢复下载"), this, &MainWindow::_on_restart_task);
  if (any({TaskStatus::failed})) context_menu->addAction(action_icon("view-refresh"), QStringLiteral("重新下载"), this, &MainWindow::_on_redownload_task);
  if (any({TaskStatus::waiting, TaskStatus::downloading, TaskStatus::paused, TaskStatus::cancelled, TaskStatus::failed})) {
    context_menu->addAction(action_icon("speedometer"), QStringLiteral("限速..."), this, &MainWindow::_on_task_speed_limit);
  }
  context_menu->addSeparator();
  if (any({TaskStatus::waiting, TaskStatus::downloading, TaskStatus::paused})) {
    context_menu->addAction(action_icon("process-stop"), QStringLiteral("取消下载"), this, &MainWindow::_on_cancel_task);
  }
  context_menu->addAction(action_icon("edit-delete"), QStringLiteral("删除任务"), this, &MainWindow::_on_delete_task);
  context_menu->addSeparator();
  context_menu->addAction(action_icon("edit-copy"), QStringLiteral("复制下载链接"), this, &MainWindow::_on_copy_url);
  context_menu->addAction(action_icon("edit-copy"), QStringLiteral("复制文件名"), this, &MainWindow::_on_copy_filename);
  context_menu->addAction(action_icon("edit-copy"), QStringLiteral("复制保存位置"), this, &MainWindow::_on_copy_save_dir);
  if (can_open_file || can_show_file) context_menu->addSeparator();
  if (can_open_file) context_menu->addAction(action_icon("document-open"), QStringLiteral("打开文件"), this, &MainWindow::_on_open_file);
  if (can_show_file) context_menu->addAction(action_icon("folder-open"), QStringLiteral("打开所在文件夹"), this, &MainWindow::_on_open_file_folder);
  context_menu->addSeparator();
  QAction* details_action = context_menu->addAction(action_icon("document-properties"), QStringLiteral("详细信息"));
  details_action->setCheckable(true);
  // Set before the connection below is made. The other way round, ticking the entry for an already
  // visible panel would emit toggled and run the handler while the menu is still being built.
  details_action->setChecked(!splitter->widget(1)->isHidden());
  connect(details_action, &QAction::toggled, this, &MainWindow::_on_toggle_details);
  // popup() returns at once and the entries run later. Tasks can finish, fail or vanish while the
  // menu is open, so the handlers fetch the selection and the snapshots anew instead of using what
  // was gathered here.
  context_menu->popup(tree->viewport()->mapToGlobal(viewport_pos));
}

// The ids are taken before the dialog opens, so the limit goes to the tasks selected then, even if
// the list changes while it is up. The dialog starts with the topmost task's limit, or with none
// if that task is gone, and the accepted value replaces the limit of every selected task, however
// different they were.
void MainWindow::_on_task_speed_limit() {
  const auto ids = _get_selected_task_ids();
  if (ids.empty()) return;
  const auto first = manager->snapshot(ids.front());
  TaskLimitDialog dialog(this, first ? first->speed_limit : 0, services);
  if (dialog.exec() != QDialog::Accepted) return;
  for (const std::int64_t id : ids) manager->set_task_speed_limit(id, dialog.result());
}

// Opens the folder the task saves to, whatever its status, and not the file. A folder that is
// empty in the task or missing on disk is passed over without a message.
void MainWindow::_on_double_click() {
  const auto id = _get_selected_task_id();
  if (!id) return;
  const auto task = manager->snapshot(*id);
  if (!task) return;
  const QString dir = qs(task->save_dir);
  if (!dir.isEmpty() && QFileInfo(dir).isDir()) services.open_folder(dir);
}

// Opens one file at most: the first selected task, from the top, whose finished file still exists.
// Tasks without one are skipped, so a mixed selection still works.
void MainWindow::_on_open_file() {
  for (const std::int64_t id : _get_selected_task_ids()) {
    const auto task = manager->snapshot(id);
    if (!task) continue;
    if (const auto file = finished_file(*task); !file.empty()) {
      services.open_file(qpath(file));
      return;
    }
  }
  // Gone since the menu was built.
  services.information(nullptr, QStringLiteral("提示"), QStringLiteral("文件已不存在"));
}

// Like _on_open_file, but a partial file will do, so this also serves tasks that are still running
// or were stopped midway.
void MainWindow::_on_open_file_folder() {
  for (const std::int64_t id : _get_selected_task_ids()) {
    const auto task = manager->snapshot(id);
    if (!task) continue;
    if (const auto file = file_on_disk(*task); !file.empty()) {
      services.show_in_folder(qpath(file));
      return;
    }
  }
  services.information(nullptr, QStringLiteral("提示"), QStringLiteral("文件已不存在"));
}

// Passes on every selected id without looking at its status here, unlike the restart and cancel
// handlers below.
void MainWindow::_on_pause_task() {
  for (const std::int64_t id : _get_selected_task_ids()) manager->pause_task(id);
}

void MainWindow::_on_resume_task() {
  for (const std::int64_t id : _get_selected_task_ids()) manager->resume_task(id);
}

// The entry is offered when just one selected task is cancelled, so the others are filtered out
// here. Without the check, a paused or completed task in the same selection would be started as
// well.
void MainWindow::_on_restart_task() {
  for (const std::int64_t id : _get_selected_task_ids()) {
    const auto task = manager->snapshot(id);
    if (task && task->status == TaskStatus::cancelled) manager->start_or_queue_task(id);
  }
}

void MainWindow::_on_redownload_task() {
  // The manager deletes the old file and resets the task only if it is failed.
  // Its next failure is news, even when no refresh sees it running before it.
  for (const std::int64_t id : _get_selected_task_ids()) {
    // The status has to be read before redownload_task, which resets a failed task; afterwards
    // nothing here would show that it had failed.
    const auto task = manager->snapshot(id);
    if (task && task->status == TaskStatus::failed) _failures_noticed.erase(id);
    manager->redownload_task(id);
  }
}

void MainWindow::_on_cancel_task() {
  for (const std::int64_t id : _get_selected_task_ids()) {
    const auto task = manager->snapshot(id);
    if (!task) continue;
    const TaskStatus s = task->status;
    // The same three statuses for which the menu offers the entry. Completed, failed and already
    // cancelled tasks in a mixed selection are left as they are.
    if (s == TaskStatus::waiting || s == TaskStatus::downloading || s == TaskStatus::paused) manager->cancel_task(id);
  }
}

// Asks only when a downloading or paused task is among those selected, and the number in the
// question counts just these. With 2 paused and 3 completed tasks it names 2, yet a yes removes
// all 5. A selection without such tasks is removed at once.
void MainWindow::_on_delete_task() {
  const auto ids = _get_selected_task_ids();
  if (ids.empty()) return;
  int running = 0;
  for (const std::int64_t id : ids) {
    const auto task = manager->snapshot(id);
    if (!task) continue;
    const TaskStatus s = task->status;
    running += s == TaskStatus::downloading || s == TaskStatus::paused;
  }
  if (running > 0 &&
      !services.question(this, QStringLiteral("确认"),
                         QStringLiteral("有 %1 个任务正在下载中，确定要删除吗？").arg(running))) {
    return;
  }
  // Uses the ids taken before the question, so a selection that changed meanwhile has no effect.
  manager->remove_tasks(ids);
}

// This and the two copy handlers below take the topmost selected task only. If it was removed
// meanwhile, the clipboard keeps what it held.
void MainWindow::_on_copy_url() {
  const auto id = _get_selected_task_id();
  if (!id) return;
  if (const auto task = manager->snapshot(*id)) services.set_clipboard(qs(task->url));
}

void MainWindow::_on_copy_filename() {
  const auto id = _get_selected_task_id();
  if (!id) return;
  if (const auto task = manager->snapshot(*id)) services.set_clipboard(qs(task->filename));
}

void MainWindow::_on_copy_save_dir() {
  const auto id = _get_selected_task_id();
  if (!id) return;
  if (const auto task = manager->snapshot(*id)) services.set_clipboard(qs(task->save_dir));
}

// Walks the proxy and not the model, so the ids leave out hidden tasks and follow the order on
// screen.
std::vector<std::int64_t> MainWindow::_ids_in_view() const {
  std::vector<std::int64_t> ids;
  const int rows = proxy->rowCount();
  ids.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    const QVariant id = proxy->index(row, TaskListModel::col_id).data(TaskListModel::TaskIdRole);
    if (id.isValid()) ids.push_back(id.toLongLong());
  }
  return ids;
}

// The bulk actions decide for every task at once in the engine, so that no
// waiting task starts while they are under way. With a status tab or a search
// text narrowing the list they reach only the tasks in view; otherwise every
// task, also one added since the last refresh.
void MainWindow::_on_start_all() {
  if (proxy->narrowed()) {
    manager->start_tasks(_ids_in_view());
  } else {
    manager->start_all();
  }
}

void MainWindow::_on_pause_all() {
  if (proxy->narrowed()) {
    manager->pause_tasks(_ids_in_view());
  } else {
    manager->pause_all();
  }
}

void MainWindow::_on_delete_all() {
  const bool narrowed = proxy->narrowed();
  // The ids are fixed before the question is asked: the number shown is the number handed over for
  // removal, and a task added while the question is open stays. For that reason even the full list
  // is fetched as ids here, while starting and pausing leave "all" to the manager.
  const std::vector<std::int64_t> ids = narrowed ? _ids_in_view() : manager->task_ids();
  if (ids.empty()) return;
  const QString question = narrowed ? QStringLiteral("确定要删除当前显示的 %1 个任务吗？")
                                    : QStringLiteral("确定要删除全部 %1 个任务吗？");
  if (!services.question(this, QStringLiteral("确认"), question.arg(static_cast<qulonglong>(ids.size())))) return;
  manager->remove_tasks(ids);
}

}  // namespace quorvel::ui
