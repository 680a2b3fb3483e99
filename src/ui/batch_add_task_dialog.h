#pragma once
// The dialog behind "批量添加": many links, one per line, and one folder for all.

#include <QDialog>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quorvel::ui {

class DesktopServices;

class BatchAddTaskDialog : public QDialog {
 public:
  BatchAddTaskDialog(QWidget* parent, const QString& default_save_dir, DesktopServices& services);

  // One (link, folder) pair per non-blank line, in line order, all trimmed;
  // stays empty unless the user confirmed valid input.
  std::optional<std::vector<std::pair<QString, QString>>> result;

  void _browse();
  void _on_confirm();
  // Puts `links` in the text field, one per line (links dropped on the window).
  void set_links(const QStringList& links);
  // Adds `links` below the field's lines, those not in it already.
  void add_links(const QStringList& links);

  QPlainTextEdit* text_edit;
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
