#pragma once
// The dialog behind "设置": default folder, the first three link rules, the
// speed limit, the concurrency limit and the connections per file, edited on the
// one shared record, with the proxy; and the hub's access token and the proxy's
// user and password, which are never part of that record (the window keeps them
// in the system's secret store).

#include <QDialog>
#include <QString>

#include "settings/schedule.h"
#include "ui/desktop_services.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace quorvel {
class AppSettings;
}

namespace quorvel::ui {

class DesktopServices;

class SettingsDialog : public QDialog {
 public:
  SettingsDialog(QWidget* parent, AppSettings& settings, DesktopServices& services);

  void _browse_dir();
  // Opens 计划; what it confirms is stored with the rest on 保存.
  void _on_schedule();
  const Schedule& schedule() const { return schedule_; }
  void set_schedule(const Schedule& schedule) { schedule_ = schedule; }
  // Stores nothing unless every number is valid; then stores, saves and closes.
  void _on_save();

  // The token in use, where it is kept, and the endpoint it goes to (a mirror
  // sees it too).
  void set_access_token(const QString& token, TokenPlace place, const QString& endpoint);
  // The secret store answered while the dialog is open.
  void set_token_place(TokenPlace place);
  // The token field as saved (trimmed); the one given when not saved.
  QString access_token() const { return token_; }
  // The proxy's user and password, from the secret store; as saved once saved.
  void set_proxy_login(const QString& user, const QString& password);
  QString proxy_user() const { return proxy_user_; }
  QString proxy_password() const { return proxy_password_; }

  QLineEdit* dir_edit;
  QLineEdit* from_edits[3];
  QLineEdit* to_edits[3];
  QLineEdit* speed_edit;
  QLineEdit* limit_edit;
  QLineEdit* connections_edit;
  QCheckBox* resume_check;
  // 监视剪贴板, under the link rules.
  QCheckBox* watch_clipboard_check;
  QLineEdit* token_edit;
  QLabel* token_note;
  QRadioButton* proxy_system;
  QRadioButton* proxy_none;
  QRadioButton* proxy_manual;
  QLineEdit* proxy_edit;
  QLineEdit* proxy_user_edit;
  QLineEdit* proxy_password_edit;
  QLineEdit* storage_proxy_edit;
  // 计划...: edits the schedule the dialog stores on 保存 (schedule()).
  QPushButton* schedule_button;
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
  QString proxy_user_;
  QString proxy_password_;
  Schedule schedule_;

  // The constructor's steps: each group of fields, then the buttons.
  void _build_place(QVBoxLayout* column);
  void _build_rules(QVBoxLayout* column);
  void _build_speed(QVBoxLayout* column);
  void _build_token(QVBoxLayout* column);
  void _build_proxy(QVBoxLayout* column);
  void _build_buttons(QVBoxLayout* column);
  void _update_proxy_fields();
};

}  // namespace quorvel::ui
