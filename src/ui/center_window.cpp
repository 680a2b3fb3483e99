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
  // Client areas on both sides, on the screen: a title bar whose height the
  // desktop has not yet told us (a dialog being shown for the first time) would
  // otherwise push the dialog up by that height.
  QRect area;
  if (parent) {
    finish_layout(parent);
    area = QRect(parent->mapToGlobal(QPoint(0, 0)), parent->size());
  } else if (QScreen* screen = window->screen()) {
    area = screen->availableGeometry();
  } else {
    return;
  }
  const QPoint client(area.x() + floor_half(area.width() - window->width()),
                      area.y() + floor_half(area.height() - window->height()));
  if (window->isWindow()) {
    // setGeometry() places the client area itself, framed or not.
    window->setGeometry(QRect(client, window->size()));
  } else {
    window->move(window->parentWidget() ? window->parentWidget()->mapFromGlobal(client) : client);
  }
}

}  // namespace quorvel::ui
