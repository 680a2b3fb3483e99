#pragma once
// The dialog behind "设置": default folder, the first three link rules, the
// speed limit, the concurrency limit and the connections per file, edited on the
// one shared record.

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace quorvel {
class AppSettings;
}

namespace quorvel::ui {

class DesktopServices;

class SettingsDialog : public QDialog {
 public:
  SettingsDialog(QWidget* parent, AppSettings& settings, DesktopServices& services);

  void _browse_dir();
  // Stores nothing unless every number is valid; then stores, saves and closes.
  void _on_save();

  QLineEdit* dir_edit;
  QLineEdit* from_edits[3];
  QLineEdit* to_edits[3];
  QLineEdit* speed_edit;
  QLineEdit* limit_edit;
  QLineEdit* connections_edit;
  QPushButton* save_button;
  QPushButton* cancel_button;
  QPushButton* browse_button;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  AppSettings& settings_;
  DesktopServices& services_;
};

}  // namespace quorvel::ui
