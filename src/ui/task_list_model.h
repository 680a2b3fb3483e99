#pragma once
// The rows of the task list: one per task, in table order, identified by task
// number. update() takes a fresh snapshot from the manager and changes the rows in
// place (insert, remove, dataChanged for changed rows only), so the view keeps its
// selection, current row and scroll position across refreshes. A row's tool tip
// holds the full error of a failed task and the retry note of a retrying one.
// Interface thread only.

#include <QAbstractTableModel>
#include <QColor>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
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
  // Brings the rows up to date from the manager: in place when the list still
  // holds the same tasks (only the changed rows are copied and signalled), by
  // update() otherwise. Returns how many rows were copied.
  std::size_t refresh(const DownloadManager& manager);
  const std::vector<TaskSnapshot>& rows() const { return rows_; }
  // Text colour per status; statuses without one keep the view's default.
  void set_tag_colour(TaskStatus status, QColor colour);

  const TaskSnapshot& task_at(int row) const { return rows_[static_cast<std::size_t>(row)]; }
  std::optional<int> row_of(std::int64_t task_id) const;

  static QString format_size(std::int64_t size_bytes);
  static QString progress_text(const TaskSnapshot& task);
  // What a downloading task waits for ("重试中 (1/3)...", a busy server), from
  // its note; the engine clears the note once data flows again. Empty otherwise.
  QString retry_note(const TaskSnapshot& task) const;

 private:
  void rebuild_index();

  std::vector<TaskSnapshot> rows_;
  std::unordered_map<std::int64_t, int> row_by_id_;
  std::vector<std::size_t> changed_;  // scratch of refresh()
  std::array<QColor, 6> colours_;
};

// What the list shows of the rows: those of one status (or all) whose file
// name or link holds the search text (letters of A to Z in either case), sorted
// as the headings say. Reads the rows straight from the source model, so a
// refresh that changes every row of 10,000 costs no more than the sort did.
class TaskFilterModel : public QSortFilterProxyModel {
 public:
  TaskFilterModel(TaskListModel* source, QObject* parent);

  // No status: every task.
  void set_status(std::optional<TaskStatus> status);
  std::optional<TaskStatus> status() const { return status_; }
  void set_search(const QString& text);
  // Whether any row is left out now.
  bool narrowed() const { return status_.has_value() || !needle_.empty(); }

 protected:
  bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

 private:
  TaskListModel* source_;
  std::optional<TaskStatus> status_;
  std::string needle_;  // UTF-8, A to Z folded to lower case
};

// Draws a progress bar in the "进度" cell of rows that have ProgressBarRole, with
// the cell's text on it; every other cell is drawn as usual.
class ProgressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

}  // namespace quorvel::ui
