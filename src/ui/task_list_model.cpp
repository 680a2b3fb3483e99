/*
 * Holds the task table's rows as copies of the manager's tasks and answers the view from them. A
 * refresh lets the manager update the rows in place, or else compares a full snapshot with them in
 * update(), so that the view hears of single insertions, removals and changes and can keep its
 * selection. An index from task id to row goes with the rows and is rebuilt when they shift. The
 * filter on top reads the rows directly, and the delegate draws a bar wherever the model supplies
 * a bar value.
 */
#include "ui/task_list_model.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "engine/format.h"

namespace quorvel::ui {

namespace {

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Decides whether update() replaces a row and signals it. A field newly shown in the table must be
// added here, or its changes stay invisible on that path. The id is left out because the caller
// has already matched it.
bool same_row(const TaskSnapshot& a, const TaskSnapshot& b) {
  return a.status == b.status && a.progress == b.progress && a.total_size == b.total_size &&
         a.downloaded_size == b.downloaded_size && a.speed == b.speed && a.remaining_seconds == b.remaining_seconds &&
         a.note == b.note && a.error == b.error && a.filename == b.filename &&
         a.save_dir == b.save_dir && a.url == b.url && a.speed_limit == b.speed_limit;
}

// Seconds left, for sorting "预计完成"; rows with nothing to show sort last.
double remaining_seconds(const TaskSnapshot& t) {
  // Written as !(speed > 0) so that NaN is caught too; a NaN sort key would break the ordering.
  if (t.status != TaskStatus::downloading || t.total_size <= 0 || !(t.speed > 0)) {
    return std::numeric_limits<double>::infinity();
  }
  // With 1000 bytes in total, 400 loaded and 200 a second this gives 3. The lower bound of 0
  // covers a task that has loaded more than its stated size.
  return static_cast<double>(std::max<std::int64_t>(0, t.total_size - t.downloaded_size)) / t.speed;
}

}  // namespace

// The position in the list is the column number, by which headerData() looks the heading up, so
// the order here must follow the col_ constants.
const std::array<const char*, TaskListModel::column_count> TaskListModel::HEADINGS = {
    "ID", "文件名", "状态", "进度", "速度", "预计完成", "大小", "保存路径"};
const std::array<int, TaskListModel::column_count> TaskListModel::WIDTHS = {40, 180, 70, 100, 90, 100, 80, 280};

TaskListModel::TaskListModel(QObject* parent) : QAbstractTableModel(parent) {}

// A table has no children: Qt also asks with a valid parent, and any answer but 0 would make the
// rows look like a tree.
int TaskListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TaskListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : column_count; }

QString TaskListModel::format_size(std::int64_t size_bytes) {
  return QString::fromStdString(quorvel::format_size(size_bytes));
}

QString TaskListModel::progress_text(const TaskSnapshot& t) {
  switch (t.status) {
    case TaskStatus::downloading:
      return QString::number(t.progress, 'f', 1) + "%";
    case TaskStatus::paused:
      return QString::number(t.progress, 'f', 1) + "% (已暂停)";
    case TaskStatus::completed:
      return QStringLiteral("100%");
    case TaskStatus::cancelled:
      return QStringLiteral("已取消");
    case TaskStatus::failed:
      // Whole: the view elides it in the middle to the column's width.
      return "失败: " + qs(error_reason(t.error));
    case TaskStatus::waiting:
      break;
  }
  return QStringLiteral("-");
}

QVariant TaskListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const TaskSnapshot& t = rows_[static_cast<std::size_t>(index.row())];
  const bool downloading = t.status == TaskStatus::downloading;
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case col_id: return QString::number(t.task_id);
        case col_filename: return qs(t.filename);
        case col_status: return QString::fromUtf8(status_word(t.status));
        case col_progress: return progress_text(t);
        case col_speed: {
          // The task's own limit, after its speed while it runs.
          const QString limit = t.speed_limit > 0 ? QStringLiteral("限 ") + qs(format_limit(t.speed_limit)) : QString();
          // A task that is not running has no speed, so the cell holds its limit alone, or
          // nothing.
          if (!downloading) return limit;
          // While an attempt waits to be retried the speed means nothing; the
          // note says what is going on.
          const QString note = retry_note(t);
          if (!note.isEmpty()) return note;
          const QString speed = qs(format_speed(t.speed));
          return limit.isEmpty() ? speed : speed + QStringLiteral(" (") + limit + QStringLiteral(")");
        }
        case col_eta: return downloading && retry_note(t).isEmpty() ? qs(format_eta(t.remaining_seconds)) : QString();
        case col_size: return t.total_size > 0 ? format_size(t.total_size) : QStringLiteral("未知");
        case col_save_dir: return qs(t.save_dir);
      }
      return {};
    // Keys for sorting are numbers where the cell shows formatted text. As text, "100.0%" would
    // come before "20.0%".
    case SortRole:
      switch (index.column()) {
        case col_id: return QVariant::fromValue<qlonglong>(t.task_id);
        case col_filename: return qs(t.filename);
        case col_status: return static_cast<int>(t.status);
        // A completed task counts as 100 whatever progress it stored, in line with its cell.
        case col_progress: return t.status == TaskStatus::completed ? 100.0 : t.progress;
        // Below any real speed, so idle tasks stay apart from running ones that stand at 0.
        case col_speed: return downloading ? t.speed : -1.0;
        case col_eta: return remaining_seconds(t);
        case col_size: return QVariant::fromValue<qlonglong>(t.total_size);
        case col_save_dir: return qs(t.save_dir);
      }
      return {};
    case Qt::ToolTipRole:
      // The order of these checks is the priority. A failure's full text comes up over every
      // column of its row, then a retry's note; only when neither applies does the speed column
      // explain the limit.
      if (t.status == TaskStatus::failed && !t.error.empty()) return QStringLiteral("失败: ") + qs(format_error(t.error));
      if (downloading) {
        const QString note = retry_note(t);
        if (!note.isEmpty()) return note;
      }
      if (index.column() == col_speed && t.speed_limit > 0) {
        return QStringLiteral("此任务限速 ") + qs(format_limit(t.speed_limit));
      }
      return {};
    case TaskIdRole:
      return QVariant::fromValue<qlonglong>(t.task_id);
    case ProgressBarRole:
      // An invalid value tells ProgressDelegate to paint plain text. A running task of unknown
      // size gets no bar, since its share cannot be known.
      if (index.column() == col_progress && downloading && t.total_size > 0) return t.progress;
      return {};
    case Qt::ForegroundRole: {
      const QColor& colour = colours_[static_cast<std::size_t>(t.status)];
      // A status without a valid colour returns nothing, which leaves the text in the view's own
      // colour.
      if (colour.isValid()) return colour;
      return {};
    }
    default:
      return {};
  }
}

QVariant TaskListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < column_count) {
    return QString::fromUtf8(HEADINGS[static_cast<std::size_t>(section)]);
  }
  return QAbstractTableModel::headerData(section, orientation, role);
}

// Every cell is announced, because the rows with this status may be anywhere. An empty table is
// skipped, as its last row would be -1. An invalid colour brings back the view's default.
void TaskListModel::set_tag_colour(TaskStatus status, QColor colour) {
  colours_[static_cast<std::size_t>(status)] = colour;
  if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, column_count - 1), {Qt::ForegroundRole});
}

std::optional<int> TaskListModel::row_of(std::int64_t task_id) const {
  const auto it = row_by_id_.find(task_id);
  if (it == row_by_id_.end()) return std::nullopt;
  return it->second;
}

// Needed after each change that moves rows; until it has run, row_of() answers with the old
// positions.
void TaskListModel::rebuild_index() {
  row_by_id_.clear();
  row_by_id_.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) row_by_id_.emplace(rows_[i].task_id, static_cast<int>(i));
}

// Empty unless the task is downloading, so a note left over from an earlier run does not show.
QString TaskListModel::retry_note(const TaskSnapshot& t) const {
  if (t.status != TaskStatus::downloading) return {};
  return qs(format_note(t.note));
}

// The quick path has the manager write into rows_ and list the changed row numbers. When it
// declines, the full snapshot goes through update(). The result is the number of changed rows on
// the first path and of all tasks on the second.
std::size_t TaskListModel::refresh(const DownloadManager& manager) {
  changed_.clear();
  if (!manager.refresh_rows(rows_, changed_)) {
    std::vector<TaskSnapshot> fresh = manager.snapshot();
    // Counted before the move, which leaves the vector without its tasks.
    const std::size_t taken = fresh.size();
    update(std::move(fresh));
    return taken;
  }
  // One signal per run of consecutive changed rows.
  for (std::size_t k = 0; k < changed_.size();) {
    // With changed rows 2, 3, 4 and 7 this sends two signals, for 2 to 4 and for 7. Runs are found
    // only if the numbers ascend.
    std::size_t end = k + 1;
    while (end < changed_.size() && changed_[end] == changed_[end - 1] + 1) ++end;
    emit dataChanged(index(static_cast<int>(changed_[k]), 0),
                     index(static_cast<int>(changed_[end - 1]), column_count - 1));
    k = end;
  }
  return changed_.size();
}

// Brings the rows in line with a full snapshot in two passes: first drop the tasks that are gone,
// then walk both lists side by side, replacing changed rows and inserting new ones. Rows 1, 2, 3,
// 4 against tasks 1, 4, 5 lose 2 and 3 in one step, then gain 5 at the end.
void TaskListModel::update(std::vector<TaskSnapshot> fresh) {
  std::unordered_set<std::int64_t> fresh_ids;
  fresh_ids.reserve(fresh.size());
  for (const auto& t : fresh) fresh_ids.insert(t.task_id);

  bool shape_changed = false;
  // Removed tasks: drop each run of consecutive rows with one signal, from the end
  // so earlier row numbers stay valid.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0;) {
    if (fresh_ids.count(rows_[static_cast<std::size_t>(i)].task_id)) {
      --i;
      continue;
    }
    const int last = i;
    while (i >= 0 && !fresh_ids.count(rows_[static_cast<std::size_t>(i)].task_id)) --i;
    // The inner loop stopped on the row before the run, hence i + 1. If tasks 2 and 3 go from 1,
    // 2, 3, 4, last is 2 and i is 0, so rows 1 to 2 are removed. Qt wants the vector changed only
    // between the begin and end calls.
    beginRemoveRows({}, i + 1, last);
    rows_.erase(rows_.begin() + (i + 1), rows_.begin() + (last + 1));
    endRemoveRows();
    shape_changed = true;
  }
  if (shape_changed) rebuild_index();

  // The table only appends and removes, so the remaining rows keep their relative
  // order and new tasks come in runs between them.
  std::size_t i = 0;
  std::size_t j = 0;
  int first_changed = -1;
  // Announces the open run of changed rows, if there is one; end_row is the first row after it.
  auto flush_changed = [&](int end_row) {
    if (first_changed >= 0) {
      emit dataChanged(index(first_changed, 0), index(end_row - 1, column_count - 1));
      first_changed = -1;
    }
  };
  while (j < fresh.size()) {
    if (i < rows_.size() && rows_[i].task_id == fresh[j].task_id) {
      if (!same_row(rows_[i], fresh[j])) {
        rows_[i] = std::move(fresh[j]);
        if (first_changed < 0) first_changed = static_cast<int>(i);
      } else {
        // An unchanged row ends the run, so the view repaints only what differs.
        flush_changed(static_cast<int>(i));
      }
      ++i;
      ++j;
      continue;
    }
    // Has to come before the insertion, while the run still ends just before row i.
    flush_changed(static_cast<int>(i));
    if (row_by_id_.count(fresh[j].task_id)) {
      // Reordered (not something the table does today): start over.
      beginResetModel();
      rows_ = std::move(fresh);
      rebuild_index();
      endResetModel();
      return;
    }
    std::size_t k = j;
    while (k < fresh.size() && !row_by_id_.count(fresh[k].task_id)) ++k;
    const int at = static_cast<int>(i);
    // Qt takes the last row inclusively. With rows 1, 4 and tasks 1, 2, 3, 4, i and j are 1 and k
    // is 3, so rows 1 to 2 are announced and task 4 moves down to row 3.
    beginInsertRows({}, at, at + static_cast<int>(k - j) - 1);
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(fresh.begin() + static_cast<std::ptrdiff_t>(j)),
                 std::make_move_iterator(fresh.begin() + static_cast<std::ptrdiff_t>(k)));
    endInsertRows();
    // Steps over the rows just inserted, so that i and j again point at the same task in both
    // lists.
    i += k - j;
    j = k;
    shape_changed = true;
  }
  flush_changed(static_cast<int>(i));
  if (shape_changed) rebuild_index();
}

namespace {

// Folds ASCII letters only and does not depend on the locale. The bytes of other UTF-8 characters
// lie outside A to Z and pass unchanged.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `hay` holds `needle` (already folded), folding A to Z in `hay`.
// Byte by byte: a UTF-8 needle matches only whole characters in valid text.
bool holds(const std::string& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [](char h, char n) { return fold(h) == n; }) != hay.end();
}

}  // namespace

TaskFilterModel::TaskFilterModel(TaskListModel* source, QObject* parent)
    : QSortFilterProxyModel(parent), source_(source) {
  setSourceModel(source);
}

// No status means every status passes. Setting the current one again returns early and spares a
// filter run over all rows.
void TaskFilterModel::set_status(std::optional<TaskStatus> status) {
  if (status == status_) return;
  status_ = status;
  invalidateRowsFilter();
}

void TaskFilterModel::set_search(const QString& text) {
  // Trimmed and folded once here, so that holds() need fold only the text it searches. Blank input
  // gives an empty needle, which lets every task through.
  std::string needle = text.trimmed().toStdString();
  for (char& c : needle) c = fold(c);
  if (needle == needle_) return;
  needle_ = std::move(needle);
  invalidateRowsFilter();
}

// Status and search must both let the task through, while the search is content with a hit in
// either the file name or the link.
bool TaskFilterModel::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
  if (source_parent.isValid() || source_row < 0 || source_row >= source_->rowCount()) return false;
  const TaskSnapshot& t = source_->task_at(source_row);
  if (status_ && t.status != *status_) return false;
  return needle_.empty() || holds(t.filename, needle_) || holds(t.url, needle_);
}

void ProgressDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  // A failure's reason keeps its beginning and its end in a narrow column;
  // the tool tip holds all of it.
  if (index.column() == TaskListModel::col_progress) option->textElideMode = Qt::ElideMiddle;
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QVariant progress = index.data(TaskListModel::ProgressBarRole);
  // No bar value: the usual painting does the whole cell, including the text.
  if (!progress.isValid()) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The option passed in is const, so the text is cleared on a copy.
  QStyleOptionViewItem item = option;
  initStyleOption(&item, index);
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  // Background and selection first, then the bar with the cell's text on it.
  item.text.clear();
  style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

  QStyleOptionProgressBar bar;
  bar.initFrom(widget);
  bar.rect = option.rect.adjusted(2, 2, -2, -2);
  bar.minimum = 0;
  bar.maximum = 1000;
  // The scale of 1000 keeps one decimal of the percentage: 45.67 becomes 457. The clamp keeps a
  // stray value within the bar's range.
  bar.progress = static_cast<int>(std::lround(std::clamp(progress.toDouble(), 0.0, 100.0) * 10));
  bar.text = index.data(Qt::DisplayRole).toString();
  bar.textVisible = true;
  bar.textAlignment = Qt::AlignCenter;
  // Replaces the state that initFrom took from the widget, so the view's own focus or hover does
  // not show on each bar.
  bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
  bar.palette = option.palette;
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}

}  // namespace quorvel::ui
