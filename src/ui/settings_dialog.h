#pragma once
// The dialog behind "设置": default folder, the first three link rules, the
// speed limit, the concurrency limit and the connections per file, edited on the
// one shared record; and the hub's access token, which is never part of that
// record (the window keeps it in the system's secret store).

#include <QDialog>
#include <QString>

#include "ui/desktop_services.h"

class QLabel;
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

  // The token in use, where it is kept, and the endpoint it goes to (a mirror
  // sees it too).
  void set_access_token(const QString& token, TokenPlace place, const QString& endpoint);
  // The secret store answered while the dialog is open.
  void set_token_place(TokenPlace place);
  // The token field as saved (trimmed); the one given when not saved.
  QString access_token() const { return token_; }

  QLineEdit* dir_edit;
  QLineEdit* from_edits[3];
  QLineEdit* to_edits[3];
  QLineEdit* speed_edit;
  QLineEdit* limit_edit;
  QLineEdit* connections_edit;
  QLineEdit* token_edit;
  QLabel* token_note;
  QPushButton* save_button;
  QPushButton* cancel_button;
  QPushButton* browse_button;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  AppSettings& settings_;
  DesktopServices& services_;
  QString token_;
  QString endpoint_;
};

}  // namespace quorvel::ui
