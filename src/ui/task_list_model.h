#pragma once
// The rows of the task list: one per task, in table order, identified by task
// number. update() takes a fresh snapshot from the manager and changes the rows in
// place (insert, remove, dataChanged for changed rows only), so the view keeps its
// selection, current row and scroll position across refreshes. A row's tool tip
// holds the full error of a failed task and the retry note of a retrying one.
// Interface thread only.

#include <QAbstractTableModel>
#include <QColor>
#include <QStyledItemDelegate>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/download_manager.h"

namespace quorvel::ui {

class TaskListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { col_id, col_filename, col_status, col_progress, col_speed, col_eta, col_size, col_save_dir, column_count };
  // Numbers for the numeric columns, texts for the others.
  static constexpr int SortRole = Qt::UserRole;
  static constexpr int TaskIdRole = Qt::UserRole + 1;
  // The progress in percent when the cell gets a drawn bar (a downloading task of
  // known size); no value otherwise.
  static constexpr int ProgressBarRole = Qt::UserRole + 2;

  static const std::array<const char*, column_count> HEADINGS;
  static const std::array<int, column_count> WIDTHS;

  explicit TaskListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  void update(std::vector<TaskSnapshot> rows);
  // Text colour per status; statuses without one keep the view's default.
  void set_tag_colour(TaskStatus status, QColor colour);

  const TaskSnapshot& task_at(int row) const { return rows_[static_cast<std::size_t>(row)]; }
  std::optional<int> row_of(std::int64_t task_id) const;

  static QString format_size(std::int64_t size_bytes);
  static QString progress_text(const TaskSnapshot& task);
  // The retry note ("重试中 (1/3)...") of a downloading task while it applies:
  // from when it appears until the next attempt receives data. Empty otherwise.
  QString retry_note(const TaskSnapshot& task) const;

 private:
  struct RetrySeen {
    std::string note;
    std::int64_t downloaded_at = 0;
  };

  void rebuild_index();
  void track_retry_notes(const std::vector<TaskSnapshot>& fresh);

  std::vector<TaskSnapshot> rows_;
  std::unordered_map<std::int64_t, int> row_by_id_;
  std::unordered_map<std::int64_t, RetrySeen> retry_seen_;
  std::array<QColor, 6> colours_;
};

// Draws a progress bar in the "进度" cell of rows that have ProgressBarRole, with
// the cell's text on it; every other cell is drawn as usual.
class ProgressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace quorvel::ui
