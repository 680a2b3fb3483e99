/*
 * Lets the user choose no limit or a whole number of KB/s or MB/s, and keeps the choice in bytes
 * per second. The constructor turns the given limit into a number and a unit, and _on_confirm
 * turns them back, closing the dialog only for a value in range. Read result() only after
 * acceptance: until then it is 0, which also means no limit.
 */
#include "ui/task_limit_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QVBoxLayout>

#include "ui/center_window.h"
#include "ui/desktop_services.h"
#include "ui/dialog_layout.h"

namespace quorvel::ui {

namespace {

constexpr std::int64_t KB = 1024;
constexpr std::int64_t MB = 1024 * 1024;
// Far beyond any link, and small enough that no product overflows.
constexpr std::int64_t MOST_KB = std::int64_t{1} << 30;

}  // namespace

TaskLimitDialog::TaskLimitDialog(QWidget* parent, std::int64_t current, DesktopServices& services)
    : QDialog(parent), services_(services) {
  setWindowTitle(QStringLiteral("限速"));
  setModal(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(15, 15, 15, 15);
  column->setSpacing(8);
  column->addWidget(new QLabel(QStringLiteral("所选任务的下载速度 (在全局限速之内):")));
  unlimited = new QRadioButton(QStringLiteral("不限速"));
  limited = new QRadioButton(QStringLiteral("限速为"));
  column->addWidget(unlimited);
  auto* row = new QHBoxLayout;
  row->setSpacing(5);
  value_edit = new QLineEdit;
  set_line_edit_chars(value_edit, 10);
  unit_box = new QComboBox;
  unit_box->addItems({QStringLiteral("KB/s"), QStringLiteral("MB/s")});
  row->addWidget(limited);
  row->addWidget(value_edit);
  row->addWidget(unit_box);
  row->addStretch(1);
  column->addLayout(row);
  column->addSpacing(7);
  auto* buttons = new QHBoxLayout;
  ok_button = new QPushButton(QStringLiteral("确定"));
  cancel_button = new QPushButton(QStringLiteral("取消"));
  set_button_chars(ok_button, 10);
  set_button_chars(cancel_button, 10);
  add_right_buttons(buttons, ok_button, 8, cancel_button);
  column->addLayout(buttons);

  // Exact multiples are shown in MB/s: 3145728 becomes 3 MB/s, while 1572864 becomes 1536 KB/s.
  const bool whole_mb = current > 0 && current % MB == 0;
  (current > 0 ? limited : unlimited)->setChecked(true);
  unit_box->setCurrentIndex(whole_mb ? 1 : 0);
  // Rounded up, so that a limit below 1 KB/s shows 1 and not 0, which _on_confirm would refuse;
  // 1500 bytes show as 2.
  if (current > 0) value_edit->setText(QString::number(whole_mb ? current / MB : (current + KB - 1) / KB));
  value_edit->setEnabled(current > 0);
  unit_box->setEnabled(current > 0);
  // Connected after the first state is set, so opening the dialog does not run it.
  connect(limited, &QRadioButton::toggled, this, [this](bool on) {
    value_edit->setEnabled(on);
    unit_box->setEnabled(on);
    if (on) value_edit->setFocus();
  });
  ok_button->setDefault(true);
  connect(ok_button, &QPushButton::clicked, this, [this] { _on_confirm(); });
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
}

void TaskLimitDialog::_on_confirm() {
  if (unlimited->isChecked()) {
    result_ = 0;
    accept();
    return;
  }
  // Ten ASCII digits always fit 64 bits. Signs, fractions and empty text become 0 and are refused
  // below.
  static const QRegularExpression digits(QStringLiteral("\\A[0-9]{1,10}\\z"));
  const QString text = value_edit->text().trimmed();
  const std::int64_t value = digits.match(text).hasMatch() ? text.toLongLong() : 0;
  const std::int64_t unit = unit_box->currentIndex() == 1 ? MB : KB;
  // Compared in KB, before the multiplication to bytes: 1048576 MB/s is just allowed, 1048577 is
  // not.
  if (value <= 0 || value * (unit / KB) > MOST_KB) {
    services_.warning(this, QStringLiteral("提示"), QStringLiteral("限速请输入大于0的整数"));
    return;
  }
  result_ = value * unit;
  accept();
}

void TaskLimitDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  center_window(this, parentWidget());
}

}  // namespace quorvel::ui
