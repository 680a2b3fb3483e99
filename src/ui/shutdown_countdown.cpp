/*
 * Counts down in a small window and ends with one of two signals. A one-second timer drives
 * tick(), while the button and reject() lead to cancel(); whichever ends the countdown first sets
 * ended_, which turns later calls to either into no-ops.
 */
#include "ui/shutdown_countdown.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvel::ui {

ShutdownCountdown::ShutdownCountdown(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("自动关机"));
  auto* layout = new QVBoxLayout(this);
  label_ = new QLabel(this);
  layout->addWidget(label_);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* cancel_button = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
  cancel_button->setDefault(true);
  connect(buttons, &QDialogButtonBox::rejected, this, &ShutdownCountdown::cancel);
  layout->addWidget(buttons);
  show_text();
  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &ShutdownCountdown::tick);
  timer_->start();
}

QString ShutdownCountdown::text() const { return label_->text(); }

void ShutdownCountdown::show_text() {
  label_->setText(QStringLiteral("所有任务已结束，系统将在 %1 秒后自动关机。").arg(seconds_left_));
}

void ShutdownCountdown::tick() {
  if (ended_) return;
  // From 60, the first tick shows 59 and the 59th shows 1; the 60th ends the countdown without
  // showing 0.
  if (--seconds_left_ > 0) {
    show_text();
    return;
  }
  ended_ = true;
  timer_->stop();
  hide();
  // Deletion waits for the event loop, so the object still exists while the signal is sent.
  deleteLater();
  emit elapsed();
}

void ShutdownCountdown::cancel() {
  if (ended_) return;
  ended_ = true;
  timer_->stop();
  hide();
  deleteLater();
  emit cancelled();
}

// Escape and the window's close button cancel too.
void ShutdownCountdown::reject() { cancel(); }

}  // namespace quorvel::ui
