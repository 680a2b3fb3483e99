#pragma once
// The last minute before the automatic power-off: a small window that counts
// down and offers 取消. Not modal, so the list stays usable meanwhile.
// Interface thread only.

#include <QDialog>

class QLabel;
class QTimer;

namespace quorvel::ui {

class ShutdownCountdown : public QDialog {
  Q_OBJECT
 public:
  static constexpr int SECONDS = 60;

  explicit ShutdownCountdown(QWidget* parent = nullptr);

  int seconds_left() const { return seconds_left_; }
  // One second has passed (the dialog's own timer calls it; tests may too).
  // At zero the dialog hides, is deleted later and `elapsed` is sent, once.
  void tick();
  // As the 取消 button (also Escape and closing the window): hides the
  // dialog, deletes it later and sends `cancelled`, once.
  void cancel();
  QString text() const;

 signals:
  void elapsed();
  void cancelled();

 protected:
  void reject() override;

 private:
  void show_text();

  int seconds_left_ = SECONDS;
  bool ended_ = false;
  QLabel* label_ = nullptr;
  QTimer* timer_ = nullptr;
};

}  // namespace quorvel::ui
