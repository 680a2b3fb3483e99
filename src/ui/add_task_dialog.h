#pragma once
// The dialog behind "+ 添加任务": one link and its destination folder.

#include <QDialog>
#include <QString>
#include <optional>
#include <utility>

class QLineEdit;
class QPushButton;

namespace quorvel::ui {

class DesktopServices;

class AddTaskDialog : public QDialog {
 public:
  AddTaskDialog(QWidget* parent, const QString& default_save_dir, DesktopServices& services);

  // (link, folder), both trimmed; stays empty unless the user confirmed valid input.
  std::optional<std::pair<QString, QString>> result;

  void _browse();
  void _on_confirm();

  QLineEdit* link_edit;
  QLineEdit* dir_edit;
  QPushButton* ok_button;
  QPushButton* cancel_button;
  QPushButton* browse_button;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  DesktopServices& services_;
};

}  // namespace quorvel::ui
