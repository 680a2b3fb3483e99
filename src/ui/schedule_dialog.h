#pragma once
// 计划..., opened from 设置: the times of day at which the shared speed limit
// changes, and the hours in which downloads run at all (夜间下载). It edits a
// copy; the settings dialog stores it when the user saves the settings.

#include <QDialog>

#include "settings/schedule.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QVBoxLayout;

namespace quorvel::ui {

class DesktopServices;

class ScheduleDialog : public QDialog {
 public:
  ScheduleDialog(QWidget* parent, const Schedule& schedule, DesktopServices& services);

  // What the user confirmed; the schedule given until then.
  const Schedule& result() const { return result_; }
  // Checks every row and the download window; warns and stays open on the
  // first fault, else keeps the result and closes.
  void _on_confirm();
  void _add_window();
  void _remove_window();

  QTableWidget* windows;  // 开始, 结束, 限速 (KB/s)
  QPushButton* add_button;
  QPushButton* remove_button;
  QCheckBox* night_check;
  QLineEdit* night_start_edit;
  QLineEdit* night_stop_edit;
  QPushButton* ok_button;
  QPushButton* cancel_button;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  DesktopServices& services_;
  Schedule result_;

  void _build_windows(QVBoxLayout* column);
  void _build_night(QVBoxLayout* column);
  void _set_row(int row, const LimitWindow& window);
  // The warning for the first fault, or empty when all reads well into `out`.
  QString _read(Schedule& out) const;
};

}  // namespace quorvel::ui
