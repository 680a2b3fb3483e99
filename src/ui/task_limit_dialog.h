#pragma once
// 限速...: one speed limit for the selected tasks, within the shared one.

#include <QDialog>
#include <cstdint>

class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace quorvel::ui {

class DesktopServices;

class TaskLimitDialog : public QDialog {
 public:
  // `current`: the limit shown at first, bytes per second (0: none).
  TaskLimitDialog(QWidget* parent, std::int64_t current, DesktopServices& services);

  // Bytes per second once accepted; 0 for 不限速.
  std::int64_t result() const { return result_; }
  void _on_confirm();

  QRadioButton* unlimited;
  QRadioButton* limited;
  QLineEdit* value_edit;
  QComboBox* unit_box;  // KB/s, MB/s
  QPushButton* ok_button;
  QPushButton* cancel_button;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  DesktopServices& services_;
  std::int64_t result_ = 0;
};

}  // namespace quorvel::ui
