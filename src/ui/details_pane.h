#pragma once
// The pane below the task list that shows everything known of one task: its
// link and final path (selectable, so they can be copied), size, the checksum
// the listing published and the one the file was verified against, status and
// the whole error text. Fed by the window's refresh from the rows it already
// holds; asks the engine for nothing. Interface thread only.
//
// Not shown: each connection's piece map and the retry history; the engine's
// snapshot does not carry them.

#include <QFrame>
#include <QString>

#include "engine/download_manager.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QStackedLayout;

namespace quorvel::ui {

class DetailsPane : public QFrame {
 public:
  explicit DetailsPane(QWidget* parent = nullptr);

  // No task: the hint to select one. `note` is the retry note of a retrying
  // download (empty otherwise).
  void show_task(const TaskSnapshot* task, const QString& note = {});

  // The task shown; 0 while none is.
  std::int64_t task_id() const { return task_id_; }

  QLabel* hint = nullptr;
  QLineEdit* link_edit = nullptr;
  QLineEdit* path_edit = nullptr;
  QLabel* size_label = nullptr;
  QLabel* status_label = nullptr;
  QLineEdit* expected_edit = nullptr;
  QLineEdit* verified_edit = nullptr;
  QLabel* error_heading = nullptr;
  QPlainTextEdit* error_text = nullptr;

 private:
  QStackedLayout* pages_ = nullptr;
  std::int64_t task_id_ = 0;
};

}  // namespace quorvel::ui
