#include "ui/center_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QScreen>
#include <QWidget>

namespace quorvel::ui {

namespace {

// A widget's size may still be waiting in a posted layout request (a dialog
// built a moment ago); apply it now so the arithmetic sees the final size.
void finish_layout(QWidget* w) {
  QCoreApplication::sendPostedEvents(w, QEvent::LayoutRequest);
  if (w->layout()) w->layout()->activate();
}

}  // namespace

int floor_half(int difference) { return difference >= 0 ? difference / 2 : -((-difference + 1) / 2); }

void center_window(QWidget* window, QWidget* parent) {
  if (!window) return;
  finish_layout(window);
  QRect area;
  if (parent) {
    finish_layout(parent);
    // A top-level owner's x()/y() are already on the screen; a child's are not.
    const QPoint origin = parent->isWindow() ? parent->pos() : parent->mapToGlobal(QPoint(0, 0));
    area = QRect(origin, parent->size());
  } else if (QScreen* screen = window->screen()) {
    area = screen->availableGeometry();
  } else {
    return;
  }
  window->move(area.x() + floor_half(area.width() - window->width()),
               area.y() + floor_half(area.height() - window->height()));
}

}  // namespace quorvel::ui
