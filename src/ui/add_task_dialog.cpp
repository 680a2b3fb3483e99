/*
 * Shows a modal form for a link and a folder, and accepts it only once both pass the checks. The
 * constructor builds the layout and wires the buttons; _on_confirm then either warns and leaves
 * the dialog open, or stores the trimmed pair and closes it. Warnings and folder picking go
 * through the services object, which is held by reference and must outlive the dialog.
 */
#include "ui/add_task_dialog.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "ui/center_window.h"
#include "ui/desktop_services.h"
#include "ui/dialog_layout.h"

namespace quorvel::ui {

AddTaskDialog::AddTaskDialog(QWidget* parent, const QString& default_save_dir, DesktopServices& services)
    : QDialog(parent), services_(services) {
  setWindowTitle(QStringLiteral("添加下载任务"));
  setModal(true);
  setFixedSize(600, 200);

  // Installed on the dialog itself, so the widgets added below without a parent become its
  // children and are deleted with it.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(15, 15, 15, 15);
  column->setSpacing(0);

  column->addWidget(new QLabel(QStringLiteral("模型下载链接:")));
  column->addSpacing(5);
  link_edit = make_stretch_line_edit(65);
  column->addWidget(link_edit);
  column->addSpacing(12);
  // Room the fixed size leaves over is shared between the two gaps that part
  // the groups, so the buttons sit at the bottom margin.
  column->addStretch(1);

  column->addWidget(new QLabel(QStringLiteral("保存路径:")));
  column->addSpacing(5);
  // Sets dir_edit and browse_button, so it must come before the code below that uses them.
  auto* dir_row = make_folder_row(default_save_dir, dir_edit, browse_button);
  column->addLayout(dir_row);
  column->addSpacing(15);
  column->addStretch(1);

  auto* button_row = new QHBoxLayout;
  button_row->setSpacing(0);
  ok_button = new QPushButton(QStringLiteral("确定"));
  cancel_button = new QPushButton(QStringLiteral("取消"));
  add_right_buttons(button_row, ok_button, 8, cancel_button);
  column->addLayout(button_row);

  // Return confirms wherever the focus is: "确定" is the only default button.
  for (QPushButton* b : {browse_button, cancel_button}) b->setAutoDefault(false);
  ok_button->setDefault(true);
  set_button_chars(browse_button, 8);
  set_button_chars(ok_button, 10);
  set_button_chars(cancel_button, 10);

  connect(browse_button, &QPushButton::clicked, this, [this] { _browse(); });
  connect(ok_button, &QPushButton::clicked, this, [this] { _on_confirm(); });
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);

  link_edit->setFocus();
}

void AddTaskDialog::_browse() { browse_for_folder(services_, this, dir_edit, QStringLiteral("选择保存目录")); }

// Reports only the first problem found. Input of nothing but spaces counts as empty, and the
// link's form is not checked here.
void AddTaskDialog::_on_confirm() {
  const QString link = link_edit->text().trimmed();
  const QString folder = dir_edit->text().trimmed();
  QString problem;
  if (link.isEmpty()) {
    problem = QStringLiteral("请输入模型下载链接");
  } else if (folder.isEmpty()) {
    problem = QStringLiteral("请选择保存路径");
  } else if (!QFileInfo(folder).isDir()) {
    // A missing folder is refused, not created: only a task's worker creates folders.
    problem = QStringLiteral("保存路径无效，请重新选择");
  }
  if (!problem.isEmpty()) {
    services_.warning(this, QStringLiteral("提示"), problem);
    return;
  }
  // Stored before accept(), so whoever reacts to the dialog's closing already finds the pair.
  result = std::make_pair(link, folder);
  accept();
}

void AddTaskDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Done at show time rather than in the constructor, so it works from where the parent is at that
  // moment.
  center_window(this, parentWidget());
}

}  // namespace quorvel::ui
