#pragma once
// The task list's view: a QTreeView that, while it has no rows, draws a short
// hint in its empty area for a first-time user.

#include <QString>
#include <QTreeView>

namespace quorvel::ui {

class TaskTreeView : public QTreeView {
 public:
  using QTreeView::QTreeView;
  QString empty_hint;

  bool shows_empty_hint() const { return !empty_hint.isEmpty() && model() && model()->rowCount() == 0; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace quorvel::ui
