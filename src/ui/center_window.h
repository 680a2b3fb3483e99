#pragma once
// Places a dialog over its owner window; used by every dialog when it is shown.

class QWidget;

namespace quorvel::ui {

// Integer half of `difference`, rounded towards minus infinity (-101 -> -51).
int floor_half(int difference);

// Finishes the pending layout of both windows, then moves `window` so that its
// client area sits in the middle of `parent`'s (of the screen's available area
// when there is no parent). Its size is not changed; a window larger than its
// parent sticks out on both sides.
void center_window(QWidget* window, QWidget* parent);

}  // namespace quorvel::ui
