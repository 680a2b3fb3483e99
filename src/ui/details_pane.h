#pragma once
// The pane below the task list that shows everything known of one task: its
// link and final path (selectable, so they can be copied), size, the checksum
// the listing published and the one the file was verified against, status and
// the whole error text, each connection's piece of the file and speed (drawn
// as a piece map) and the latest retries and busy-server waits. Fed by the
// window's refresh: the row it holds, and the engine's details of that one
// task. Interface thread only.

#include <QFrame>
#include <QString>
#include <vector>

#include "engine/download_manager.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QStackedLayout;

namespace quorvel::ui {

// The file as a bar: each connection's piece, what it has written of it
// (solid) and what is left (light).
class PieceMap : public QWidget {
 public:
  explicit PieceMap(QWidget* parent = nullptr);
  void set_pieces(std::int64_t total, std::vector<ConnectionView> pieces);
  const std::vector<ConnectionView>& pieces() const { return pieces_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::int64_t total_ = 0;
  std::vector<ConnectionView> pieces_;
};

class DetailsPane : public QFrame {
 public:
  explicit DetailsPane(QWidget* parent = nullptr);

  // No task: the hint to select one. `note` is the retry note of a retrying
  // download (empty otherwise); `details` what the engine keeps of the task
  // beyond its row (none: no connections, no history).
  void show_task(const TaskSnapshot* task, const QString& note = {}, const TaskDetails* details = nullptr);

  // The task shown; 0 while none is.
  std::int64_t task_id() const { return task_id_; }

  QLabel* hint = nullptr;
  QLineEdit* link_edit = nullptr;
  QLineEdit* path_edit = nullptr;
  // The server's name for the file, shown when it was saved under another.
  QLabel* listed_heading = nullptr;
  QLineEdit* listed_edit = nullptr;
  QLabel* size_label = nullptr;
  QLabel* status_label = nullptr;
  QLineEdit* expected_edit = nullptr;
  QLineEdit* verified_edit = nullptr;
  QLabel* error_heading = nullptr;
  QPlainTextEdit* error_text = nullptr;
  QLabel* connections_heading = nullptr;
  PieceMap* piece_map = nullptr;
  QLabel* connections_label = nullptr;  // one line per connection
  QLabel* history_heading = nullptr;
  QPlainTextEdit* history_text = nullptr;  // one line per event, oldest first

 private:
  QStackedLayout* pages_ = nullptr;
  std::int64_t task_id_ = 0;
};

}  // namespace quorvel::ui
