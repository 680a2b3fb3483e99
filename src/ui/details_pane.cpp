#include "ui/details_pane.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QStackedLayout>
#include <QTextOption>

#include "ui/task_list_model.h"

namespace quorvel::ui {

namespace {

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Read-only, frameless and selectable: copied with the mouse or Ctrl+C, and
// a long link scrolls inside the field instead of widening the window.
QLineEdit* make_value_field() {
  auto* edit = new QLineEdit;
  edit->setReadOnly(true);
  edit->setFrame(false);
  edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
  return edit;
}

// Texts are set only when they change, so a selection the user is making in a
// field survives the refreshes.
void set_text(QLineEdit* edit, const QString& text) {
  if (edit->text() != text) {
    edit->setText(text);
    edit->setCursorPosition(0);
  }
}

void set_text(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

QString bytes(std::int64_t n) {
  return QStringLiteral("%1 (%2 字节)").arg(TaskListModel::format_size(n), QLocale(QLocale::Chinese).toString(static_cast<qlonglong>(n)));
}

QString expected_text(const FileExpectation& e) {
  if (!e.sha256.empty()) return QStringLiteral("SHA-256 ") + qs(e.sha256);
  if (!e.git_sha1.empty()) return QStringLiteral("Git SHA-1 ") + qs(e.git_sha1);
  return QStringLiteral("未提供");
}

QString verified_text(const TaskSnapshot& t) {
  if (!t.verified_sha256.empty()) return QStringLiteral("SHA-256 ") + qs(t.verified_sha256) + QStringLiteral("（一致）");
  if (t.status == TaskStatus::completed) return QStringLiteral("未做 SHA-256 校验（服务器未提供校验值）");
  if (!t.expected.empty()) return QStringLiteral("下载完成后校验");
  return QStringLiteral("-");
}

}  // namespace

DetailsPane::DetailsPane(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  pages_ = new QStackedLayout(this);

  hint = new QLabel(QStringLiteral("选择一个任务以查看详细信息"));
  hint->setAlignment(Qt::AlignCenter);
  hint->setEnabled(false);
  pages_->addWidget(hint);

  auto* page = new QWidget;
  auto* form = new QFormLayout(page);
  form->setContentsMargins(10, 6, 10, 6);
  form->setVerticalSpacing(2);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
  link_edit = make_value_field();
  path_edit = make_value_field();
  size_label = new QLabel;
  status_label = new QLabel;
  for (QLabel* l : {size_label, status_label}) {
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->setContentsMargins(2, 0, 0, 0);  // in line with the fields' text
  }
  expected_edit = make_value_field();
  verified_edit = make_value_field();
  error_text = new QPlainTextEdit;
  error_text->setReadOnly(true);
  // The whole text, wrapped; a long link inside it breaks anywhere.
  error_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  error_text->setFixedHeight(error_text->fontMetrics().lineSpacing() * 3 + 12);
  form->addRow(QStringLiteral("下载链接:"), link_edit);
  form->addRow(QStringLiteral("保存为:"), path_edit);
  form->addRow(QStringLiteral("大小:"), size_label);
  form->addRow(QStringLiteral("状态:"), status_label);
  form->addRow(QStringLiteral("预期校验值:"), expected_edit);
  form->addRow(QStringLiteral("校验结果:"), verified_edit);
  error_heading = new QLabel(QStringLiteral("错误信息:"));
  form->addRow(error_heading, error_text);
  pages_->addWidget(page);
}

void DetailsPane::show_task(const TaskSnapshot* task, const QString& note) {
  if (!task) {
    task_id_ = 0;
    pages_->setCurrentIndex(0);
    return;
  }
  const TaskSnapshot& t = *task;
  task_id_ = t.task_id;
  pages_->setCurrentIndex(1);
  set_text(link_edit, qs(t.url));
  set_text(path_edit, qs(t.save_path));
  QString size = t.total_size > 0 ? bytes(t.total_size) : QStringLiteral("未知");
  if (t.status != TaskStatus::completed && t.downloaded_size > 0) {
    size += QStringLiteral("，已下载 ") + bytes(t.downloaded_size);
  }
  set_text(size_label, size);
  QString status = QString::fromUtf8(status_word(t.status));
  if (!note.isEmpty()) status += QStringLiteral("，") + note;
  set_text(status_label, status);
  set_text(expected_edit, expected_text(t.expected));
  set_text(verified_edit, verified_text(t));
  // The error of a failed task; a running one's notes are in its status.
  const bool failed = t.status == TaskStatus::failed;
  const QString error = failed ? (t.error_msg.empty() ? QStringLiteral("未知错误") : qs(t.error_msg)) : QString();
  error_heading->setVisible(failed);
  error_text->setVisible(failed);
  if (error_text->toPlainText() != error) error_text->setPlainText(error);
}

}  // namespace quorvel::ui
