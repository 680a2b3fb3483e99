#include "ui/task_tree_view.h"

#include <QPainter>

namespace quorvel::ui {

void TaskTreeView::paintEvent(QPaintEvent* event) {
  QTreeView::paintEvent(event);
  if (!shows_empty_hint()) return;
  QPainter painter(viewport());
  painter.setPen(palette().color(QPalette::PlaceholderText));
  painter.drawText(viewport()->rect(), Qt::AlignCenter, empty_hint);
}

}  // namespace quorvel::ui
