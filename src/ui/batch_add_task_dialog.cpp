#include "ui/batch_add_task_dialog.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QShowEvent>
#include <QSpacerItem>

#include "ui/center_window.h"
#include "ui/desktop_services.h"
#include "ui/dialog_layout.h"

namespace quorvel::ui {

namespace {

// The text field's scrollbar stands in a column of its own, beside the field,
// so the folder row below ends where the text ends. It mirrors the field's
// hidden built-in bar in both directions.
QScrollBar* make_outer_scrollbar(QPlainTextEdit* edit) {
  edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QScrollBar* inner = edit->verticalScrollBar();
  auto* outer = new QScrollBar(Qt::Vertical);
  auto sync_range = [inner, outer](int min, int max) {
    outer->setRange(min, max);
    outer->setPageStep(inner->pageStep());
    outer->setSingleStep(inner->singleStep());
  };
  QObject::connect(inner, &QScrollBar::rangeChanged, outer, sync_range);
  QObject::connect(outer, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
  // The field moves its own bar with signals blocked when it scrolls to the
  // cursor, so follow its repaint requests rather than the bar's value.
  QObject::connect(edit, &QPlainTextEdit::updateRequest, outer,
                   [inner, outer](const QRect&, int) { outer->setValue(inner->value()); });
  sync_range(inner->minimum(), inner->maximum());
  return outer;
}

void add_gap(QGridLayout* grid, int row, int pixels) {
  grid->addItem(new QSpacerItem(0, pixels, QSizePolicy::Minimum, QSizePolicy::Fixed), row, 0);
}

}  // namespace

BatchAddTaskDialog::BatchAddTaskDialog(QWidget* parent, const QString& default_save_dir, DesktopServices& services)
    : QDialog(parent), services_(services) {
  setWindowTitle(QStringLiteral("批量添加下载任务"));
  setModal(true);
  resize(620, 420);
  setMinimumSize(500, 350);

  // Columns: 0 text and folder field, 1 the browse button, 2 the scrollbar.
  // Grid rows alternate content and fixed gaps.
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(15, 15, 15, 15);
  grid->setSpacing(0);
  grid->setColumnStretch(0, 1);

  grid->addWidget(new QLabel(QStringLiteral("模型下载链接 (每行一个):")), 0, 0, 1, 3);
  add_gap(grid, 1, 3);

  text_edit = make_text_edit(60, 12);
  text_edit->setLineWrapMode(QPlainTextEdit::NoWrap);
  grid->addWidget(text_edit, 2, 0, 1, 2);
  grid->addWidget(make_outer_scrollbar(text_edit), 2, 2);
  grid->setRowStretch(2, 1);
  add_gap(grid, 3, 10);

  grid->addWidget(new QLabel(QStringLiteral("保存路径:")), 4, 0, 1, 3);
  add_gap(grid, 5, 3);

  auto* dir_row = make_folder_row(default_save_dir, dir_edit, browse_button);
  grid->addLayout(dir_row, 6, 0, 1, 2);
  add_gap(grid, 7, 10);

  auto* button_row = new QHBoxLayout;
  button_row->setSpacing(0);
  ok_button = new QPushButton(QStringLiteral("确定"));
  cancel_button = new QPushButton(QStringLiteral("取消"));
  add_right_buttons(button_row, ok_button, 8, cancel_button);
  grid->addLayout(button_row, 8, 0, 1, 2);

  // Return belongs to the text field (a new line) and never confirms, so no
  // button may become the dialog's default.
  for (QPushButton* b : {browse_button, ok_button, cancel_button}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  set_button_chars(browse_button, 8);
  set_button_chars(ok_button, 10);
  set_button_chars(cancel_button, 10);

  connect(browse_button, &QPushButton::clicked, this, [this] { _browse(); });
  connect(ok_button, &QPushButton::clicked, this, [this] { _on_confirm(); });
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);

  text_edit->setFocus();
}

void BatchAddTaskDialog::_browse() { browse_for_folder(services_, this, dir_edit, QStringLiteral("选择保存目录")); }

void BatchAddTaskDialog::set_links(const QStringList& links) {
  text_edit->setPlainText(links.join(QLatin1Char('\n')));
}

void BatchAddTaskDialog::add_links(const QStringList& links) {
  QStringList lines = text_edit->toPlainText().split(QLatin1Char('\n'));
  while (!lines.isEmpty() && lines.back().trimmed().isEmpty()) lines.pop_back();
  QSet<QString> present;
  for (const QString& line : lines) present.insert(line.trimmed());
  for (const QString& link : links) {
    if (!present.contains(link.trimmed())) lines.push_back(link);
    present.insert(link.trimmed());
  }
  text_edit->setPlainText(lines.join(QLatin1Char('\n')));
}

void BatchAddTaskDialog::_on_confirm() {
  const QString folder = dir_edit->text().trimmed();
  const QString warning_title = QStringLiteral("提示");
  if (folder.isEmpty()) {
    services_.warning(this, warning_title, QStringLiteral("请选择保存路径"));
    return;
  }
  if (!QFileInfo(folder).isDir()) {
    services_.warning(this, warning_title, QStringLiteral("保存路径无效，请重新选择"));
    return;
  }
  const QString text = text_edit->toPlainText();
  std::vector<std::pair<QString, QString>> pairs;
  // Any kind of line break separates links, also a lone "\r" from pasted text.
  static const QRegularExpression line_break(QStringLiteral("[\\r\\n\\x{2028}\\x{2029}]"));
  for (const QString& line : text.split(line_break)) {
    const QString link = line.trimmed();
    if (!link.isEmpty()) pairs.emplace_back(link, folder);
  }
  if (text.trimmed().isEmpty() || pairs.empty()) {
    services_.warning(this, warning_title, QStringLiteral("请输入至少一个模型下载链接"));
    return;
  }
  result = std::move(pairs);
  accept();
}

void BatchAddTaskDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  center_window(this, parentWidget());
}

}  // namespace quorvel::ui
