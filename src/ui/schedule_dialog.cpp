/*
 * Edits a Schedule, made of speed-limit windows in a table and one nightly download window. The
 * constructor copies the given schedule into result_ and fills the widgets from it; after that the
 * widgets hold the edits as plain text. Confirming parses everything into a fresh Schedule and
 * replaces result_ only if all of it is valid, so cancelling or a failed check leaves the original
 * values. Times are handled as minutes since midnight and converted to text only for display.
 */
#include "ui/schedule_dialog.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QTableWidget>
#include <QVBoxLayout>

#include "ui/center_window.h"
#include "ui/desktop_services.h"
#include "ui/dialog_layout.h"

namespace quorvel::ui {

namespace {

// The order must match the header labels and the three columns created in _build_windows.
enum { col_start, col_end, col_limit };

QString clock_text(int minute) { return QString::fromStdString(format_clock(minute)); }

bool read_clock(const QString& text, int& minute) { return parse_clock(text.toStdString(), minute); }

}  // namespace

// Both build steps must run before the loop over the buttons, since they create add_button and
// remove_button. Auto-default is switched off so that Return, pressed while editing a time, does
// not trigger a button.
ScheduleDialog::ScheduleDialog(QWidget* parent, const Schedule& schedule, DesktopServices& services)
    : QDialog(parent), services_(services), result_(schedule) {
  setWindowTitle(QStringLiteral("计划"));
  setModal(true);
  setMinimumSize(460, 420);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(15, 15, 15, 15);
  column->setSpacing(8);
  _build_windows(column);
  _build_night(column);
  auto* buttons = new QHBoxLayout;
  ok_button = new QPushButton(QStringLiteral("确定"));
  cancel_button = new QPushButton(QStringLiteral("取消"));
  set_button_chars(ok_button, 10);
  set_button_chars(cancel_button, 10);
  add_right_buttons(buttons, ok_button, 8, cancel_button);
  column->addLayout(buttons);
  for (QPushButton* b : {add_button, remove_button, ok_button, cancel_button}) b->setAutoDefault(false);
  connect(ok_button, &QPushButton::clicked, this, [this] { _on_confirm(); });
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
}

void ScheduleDialog::_build_windows(QVBoxLayout* column) {
  auto* group = new QGroupBox(QStringLiteral("限速时段"));
  auto* layout = new QVBoxLayout(group);
  auto* note = new QLabel(QStringLiteral("在这些时段内使用所填的限速 (KB/s，0 = 不限速)，其余时间使用设置中的下载限速。"
                                         "时段可跨过午夜 (例如 22:00 - 06:00)；重叠时以靠前的为准。"));
  note->setWordWrap(true);
  layout->addWidget(note);
  windows = new QTableWidget(0, 3);
  windows->setHorizontalHeaderLabels({QStringLiteral("开始"), QStringLiteral("结束"), QStringLiteral("限速 (KB/s)")});
  windows->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  windows->verticalHeader()->setVisible(false);
  windows->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Rows keep the stored order, and _read collects them from top to bottom, so the precedence of
  // overlapping windows described in the note survives a round trip.
  for (const auto& w : result_.limits) {
    windows->insertRow(windows->rowCount());
    _set_row(windows->rowCount() - 1, w);
  }
  layout->addWidget(windows, 1);
  auto* row = new QHBoxLayout;
  add_button = new QPushButton(QStringLiteral("添加时段"));
  remove_button = new QPushButton(QStringLiteral("删除时段"));
  row->addWidget(add_button);
  row->addWidget(remove_button);
  row->addStretch(1);
  layout->addLayout(row);
  column->addWidget(group, 1);
  connect(add_button, &QPushButton::clicked, this, [this] { _add_window(); });
  connect(remove_button, &QPushButton::clicked, this, [this] { _remove_window(); });
}

void ScheduleDialog::_build_night(QVBoxLayout* column) {
  auto* group = new QGroupBox(QStringLiteral("夜间下载"));
  auto* layout = new QHBoxLayout(group);
  layout->setSpacing(5);
  night_check = new QCheckBox(QStringLiteral("只在此时段下载:"));
  night_check->setToolTip(QStringLiteral("时段之外，正在下载的任务回到等待中，时段开始时自动继续。"));
  const DownloadWindow& d = result_.downloads;
  // A window equal to the default one counts as never set, and 23:00 to 07:00 (1380 and 420
  // minutes) is offered instead. Stored times are shown even when the night window is switched
  // off.
  const bool stored = !(d == DownloadWindow{});
  night_start_edit = new QLineEdit(clock_text(stored ? d.start : 23 * 60));
  night_stop_edit = new QLineEdit(clock_text(stored ? d.stop : 7 * 60));
  set_line_edit_chars(night_start_edit, 6);
  set_line_edit_chars(night_stop_edit, 6);
  night_check->setChecked(d.enabled);
  layout->addWidget(night_check);
  layout->addWidget(night_start_edit);
  layout->addWidget(new QLabel(QStringLiteral("-")));
  layout->addWidget(night_stop_edit);
  layout->addStretch(1);
  const auto follow = [this](bool on) {
    night_start_edit->setEnabled(on);
    night_stop_edit->setEnabled(on);
  };
  // Called once by hand because the box was set before the connection was made, so its toggled
  // signal did not reach this handler.
  follow(d.enabled);
  connect(night_check, &QCheckBox::toggled, this, follow);
  column->addWidget(group);
}

// The row must already exist, so callers insert it first. The table takes ownership of the items.
void ScheduleDialog::_set_row(int row, const LimitWindow& window) {
  windows->setItem(row, col_start, new QTableWidgetItem(clock_text(window.start)));
  windows->setItem(row, col_end, new QTableWidgetItem(clock_text(window.end)));
  windows->setItem(row, col_limit, new QTableWidgetItem(QString::number(window.limit_kb)));
}

void ScheduleDialog::_add_window() {
  const int row = windows->rowCount();
  windows->insertRow(row);
  // A new row starts with valid sample values, 09:00 to 18:00 (540 and 1080 minutes) at 2048 KB/s,
  // so it passes the checks even if left unedited.
  _set_row(row, {9 * 60, 18 * 60, 2048});
  windows->setCurrentCell(row, col_start);
}

void ScheduleDialog::_remove_window() {
  const int row = windows->currentRow();
  // currentRow is -1 when no cell is current, for instance in an empty table.
  if (row >= 0) windows->removeRow(row);
}

// Returns the first fault as a message for the user, or an empty string on success. Windows are
// appended to out, so it must start empty, and after a fault it may be half filled and has to be
// thrown away.
QString ScheduleDialog::_read(Schedule& out) const {
  // One to nine digits and nothing else, which rejects a sign, a fraction or an empty cell. The
  // largest value, 999999999, converts without overflow.
  static const QRegularExpression digits(QStringLiteral("\\A[0-9]{1,9}\\z"));
  const auto cell = [this](int row, int col) {
    const QTableWidgetItem* item = windows->item(row, col);
    // A cell without an item has a null pointer; it reads as empty text, and the checks below
    // report it.
    return item ? item->text().trimmed() : QString();
  };
  for (int row = 0; row < windows->rowCount(); ++row) {
    const QString which = QStringLiteral("第 %1 个时段: ").arg(row + 1);
    LimitWindow w;
    if (!read_clock(cell(row, col_start), w.start) || !read_clock(cell(row, col_end), w.end)) {
      return which + QStringLiteral("时间请按 时:分 填写，例如 09:00");
    }
    // Only equal times are refused. A start later than the end is valid and crosses midnight:
    // 22:00 to 06:00 reads as 1320 and 360.
    if (w.start == w.end) return which + QStringLiteral("开始和结束时间不能相同");
    const QString limit = cell(row, col_limit);
    if (!digits.match(limit).hasMatch()) return which + QStringLiteral("限速请输入大于等于0的整数");
    w.limit_kb = limit.toLongLong();
    out.limits.push_back(w);
  }
  DownloadWindow& d = out.downloads;
  d.enabled = night_check->isChecked();
  // Both times are read before either result is tested, so neither is skipped when the other
  // fails. Faults count only while the night window is on; readable times are kept when it is off.
  const bool start_ok = read_clock(night_start_edit->text(), d.start);
  const bool stop_ok = read_clock(night_stop_edit->text(), d.stop);
  if (d.enabled && (!start_ok || !stop_ok)) return QStringLiteral("夜间下载: 时间请按 时:分 填写，例如 23:00");
  if (d.enabled && d.start == d.stop) return QStringLiteral("夜间下载: 开始和结束时间不能相同");
  // Switched off with times that cannot be read: nothing worth keeping.
  if (!d.enabled && (!start_ok || !stop_ok)) d = {};
  return {};
}

// Reads into a local Schedule, so a fault leaves result_ and the widgets as they were and the user
// can correct the entry.
void ScheduleDialog::_on_confirm() {
  Schedule read;
  if (const QString fault = _read(read); !fault.isEmpty()) {
    services_.warning(this, QStringLiteral("提示"), fault);
    return;
  }
  result_ = read;
  accept();
}

void ScheduleDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  center_window(this, parentWidget());
}

}  // namespace quorvel::ui
