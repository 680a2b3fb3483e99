/*
 * Edits the shared settings record in one modal dialog and writes it back only after the numbers
 * and a manual proxy pass their checks. The constructor fills the widgets from the record; the
 * token and proxy login come from outside through set_access_token() and set_proxy_login(). While
 * the dialog is open, edits live in the widgets, and the schedule in a private copy that the
 * nested schedule dialog replaces. _on_save() checks first, then changes and saves the record and
 * updates the token and login that the accessors return.
 */
#include "ui/settings_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QVBoxLayout>
#include <cstdint>
#include <optional>

#include "hub/hub_client.h"
#include "net/proxy.h"
#include "settings/app_settings.h"
#include "ui/center_window.h"
#include "ui/desktop_services.h"
#include "ui/dialog_layout.h"
#include "ui/schedule_dialog.h"

namespace quorvel::ui {

namespace {

// Must equal the length of from_edits and to_edits in the header: both loops over the rules index
// those arrays up to this count.
constexpr int RULES_SHOWN = 3;
constexpr int DIALOG_HEIGHT = 710;
// Between two groups; the room the fixed height leaves over is shared among these gaps.
constexpr int GROUP_GAP = 8;

// A whole number as typed: optional sign, ASCII decimal digits, within 64 bits,
// not negative ("-0" is zero). Anything else yields nothing.
std::optional<std::int64_t> parse_non_negative(const QString& typed) {
  // Limits the digits to ASCII 0-9 before the conversion and refuses empty text and fractions such
  // as "1.5". \A and \z tie the pattern to the whole text, so "12 KB" fails too.
  static const QRegularExpression integer(QStringLiteral("\\A[+-]?[0-9]+\\z"));
  const QString text = typed.trimmed();
  if (!integer.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  // ok turns false when the digits exceed 64 bits: 9223372036854775807 is taken,
  // 9223372036854775808 is not. A sign may come this far, so "+5" gives 5, "-0" gives 0, and "-3"
  // falls to the check below.
  const qlonglong value = text.toLongLong(&ok, 10);
  if (!ok || value < 0) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// The label has no parent yet; the layout it is added to places it in the dialog's widget tree,
// which then owns it.
QLabel* label(const char* utf8) { return new QLabel(QString::fromUtf8(utf8)); }

}  // namespace

// The build order matters: _build_buttons() sets up browse_button and schedule_button, which
// _build_place() and _build_speed() create. schedule_ starts as a copy, so changes to it stay out
// of the record until _on_save().
SettingsDialog::SettingsDialog(QWidget* parent, AppSettings& settings, DesktopServices& services)
    : QDialog(parent), settings_(settings), services_(services), schedule_(settings.schedule) {
  setWindowTitle(QStringLiteral("设置"));
  setModal(true);
  setFixedSize(620, DIALOG_HEIGHT);

  // Four groups, in the order the settings always had: where files go, how
  // links are rewritten, how fast and how many at once, and the hub's token.
  // The texts and field widths are the ones the dialog always had; the three
  // numbers stand beside their labels, in one grid, rather than under them.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(15, 15, 15, 15);
  column->setSpacing(0);
  _build_place(column);
  _build_rules(column);
  _build_speed(column);
  _build_token(column);
  _build_proxy(column);
  _build_buttons(column);
}

void SettingsDialog::_build_place(QVBoxLayout* column) {
  auto* place = new QGroupBox(QStringLiteral("保存位置"));
  auto* place_layout = new QVBoxLayout(place);
  place_layout->setSpacing(3);
  place_layout->addWidget(label("主下载目录:"));
  auto* dir_row = new QHBoxLayout;
  dir_row->setSpacing(0);
  dir_edit = make_stretch_line_edit(58);
  dir_edit->setText(QString::fromStdString(settings_.default_save_dir));
  browse_button = new QPushButton(QStringLiteral("浏览..."));
  dir_row->addWidget(dir_edit, 1);
  dir_row->addSpacing(5);
  dir_row->addWidget(browse_button);
  place_layout->addLayout(dir_row);
  column->addWidget(place);
  column->addSpacing(GROUP_GAP);
  column->addStretch(1);

}

void SettingsDialog::_build_rules(QVBoxLayout* column) {
  auto* rules = new QGroupBox(QStringLiteral("链接替换"));
  auto* rules_layout = new QVBoxLayout(rules);
  rules_layout->setSpacing(5);
  // 监视剪贴板 shares the heading's line: the dialog must still fit a 768-pixel screen.
  auto* rules_heading = new QHBoxLayout;
  rules_heading->setSpacing(0);
  rules_heading->addWidget(label("URL 替换规则 (源链接 → 目标链接):"));
  rules_heading->addStretch(1);
  watch_clipboard_check = new QCheckBox(QStringLiteral("监视剪贴板"));
  watch_clipboard_check->setToolTip(
      QStringLiteral("在任何程序中复制模型仓库或镜像站上的文件或仓库链接时，在列表上方提示添加。\n"
                     "每个链接在一次运行中只提示一次。"));
  watch_clipboard_check->setChecked(settings_.watch_clipboard);
  rules_heading->addWidget(watch_clipboard_check);
  rules_layout->addLayout(rules_heading);
  for (int i = 0; i < RULES_SHOWN; ++i) {
    // A record with fewer rules (never after load()) shows empty fields.
    const bool stored = static_cast<std::size_t>(i) < settings_.url_replacements.size();
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    from_edits[i] = new QLineEdit;
    to_edits[i] = new QLineEdit;
    if (stored) {
      from_edits[i]->setText(QString::fromStdString(settings_.url_replacements[i].from));
      to_edits[i]->setText(QString::fromStdString(settings_.url_replacements[i].to));
    }
    set_line_edit_chars(from_edits[i], 28);
    set_line_edit_chars(to_edits[i], 28);
    row->addWidget(from_edits[i]);
    row->addSpacing(3);
    row->addWidget(label(" → "));
    row->addSpacing(3);
    row->addWidget(to_edits[i]);
    row->addStretch(1);
    rules_layout->addLayout(row);
  }
  column->addWidget(rules);
  column->addSpacing(GROUP_GAP);
  column->addStretch(1);

}

void SettingsDialog::_build_speed(QVBoxLayout* column) {
  auto* speed = new QGroupBox(QStringLiteral("速度与并发"));
  auto* grid = new QGridLayout(speed);
  grid->setHorizontalSpacing(3);
  grid->setVerticalSpacing(6);
  // Only the unit column stretches, so labels and fields stay packed to the left, and the schedule
  // button, placed in that column, can sit at the right edge.
  grid->setColumnStretch(3, 1);
  // What the setting is for is not obvious from its name: said where the user
  // hovers, on the label and on the field alike.
  const QString connections_tip = QStringLiteral(
      "一个文件同时使用的下载连接数。\n"
      "镜像或 CDN 限制每个连接的速度时，多个连接可以更快；\n"
      "小文件和不支持分段下载的服务器只用一个连接。");
  speed_edit = new QLineEdit(QString::number(settings_.speed_limit.load()));
  limit_edit = new QLineEdit(QString::number(settings_.max_concurrent_tasks.load()));
  connections_edit = new QLineEdit(QString::number(settings_.connections_per_file.load()));
  // The three edits must exist before this table, which copies their pointers. Each entry fills
  // the grid row of its own index, 0 to 2, which leaves row 3 to the check box and the schedule
  // button.
  const struct {
    const char* text;
    QLineEdit* edit;
    const char* unit;
  } numbers[] = {{"下载限速 (0 = 不限速):", speed_edit, " KB/s"},
                 {"最大并发下载任务数 (0 = 不限制):", limit_edit, " 个"},
                 {"每个文件的连接数 (1 - 16):", connections_edit, " 个"}};
  for (int row = 0; row < 3; ++row) {
    QLabel* text = label(numbers[row].text);
    set_line_edit_chars(numbers[row].edit, 10);
    grid->addWidget(text, row, 0);
    grid->addItem(new QSpacerItem(8, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), row, 1);
    grid->addWidget(numbers[row].edit, row, 2);
    grid->addWidget(label(numbers[row].unit), row, 3);
    if (numbers[row].edit == connections_edit) {
      text->setToolTip(connections_tip);
      connections_edit->setToolTip(connections_tip);
    }
  }
  resume_check = new QCheckBox(QStringLiteral("启动后自动继续未完成的任务"));
  resume_check->setChecked(settings_.resume_unfinished_on_start);
  resume_check->setToolTip(QStringLiteral("程序启动时开始等待中的任务；已暂停的任务保持暂停。"));
  grid->addWidget(resume_check, 3, 0, 1, 3);
  // 计划 opens its own dialog: the times of day at which the limit changes,
  // and the hours in which downloads run at all.
  schedule_button = new QPushButton(QStringLiteral("计划..."));
  schedule_button->setToolTip(QStringLiteral("按时段改变下载限速，或只在夜间等时段下载"));
  set_button_chars(schedule_button, 8);
  // No taller than the check box beside it: the dialog's height is fixed, and
  // has no pixel to spare under wide fonts either.
  schedule_button->setFixedHeight(resume_check->sizeHint().height());
  grid->addWidget(schedule_button, 3, 3, Qt::AlignRight);
  connect(schedule_button, &QPushButton::clicked, this, [this] { _on_schedule(); });
  column->addWidget(speed);
  column->addSpacing(GROUP_GAP);
  column->addStretch(1);

}

void SettingsDialog::_build_token(QVBoxLayout* column) {
  auto* token = new QGroupBox(QStringLiteral("授权"));
  auto* token_layout = new QVBoxLayout(token);
  token_layout->setSpacing(3);
  token_layout->addWidget(label("访问令牌 (用于需要授权的仓库):"));
  token_edit = make_stretch_line_edit(58);
  token_edit->setEchoMode(QLineEdit::Password);
  token_edit->setPlaceholderText(QStringLiteral("hf_..."));
  token_layout->addWidget(token_edit);
  token_note = new QLabel;
  token_note->setWordWrap(true);
  token_layout->addWidget(token_note);
  // Has to follow the creation of token_edit and token_note, which it writes to. It gives the
  // dialog a starting state, an empty token and the endpoint derived from the record, until
  // set_access_token() is called from outside.
  set_access_token({}, TokenPlace::secret_store, QString::fromStdString(hub::endpoint_for(settings_)));
  column->addWidget(token);
  column->addSpacing(GROUP_GAP);
  column->addStretch(1);

}

void SettingsDialog::_build_proxy(QVBoxLayout* column) {
  auto* proxy = new QGroupBox(QStringLiteral("代理"));
  auto* proxy_grid = new QGridLayout(proxy);
  proxy_grid->setHorizontalSpacing(6);
  proxy_grid->setVerticalSpacing(5);
  proxy_grid->setColumnStretch(1, 1);
  proxy_grid->setColumnStretch(3, 1);
  proxy_system = new QRadioButton(QStringLiteral("系统代理"));
  proxy_none = new QRadioButton(QStringLiteral("不使用代理"));
  proxy_manual = new QRadioButton(QStringLiteral("手动"));
#ifdef _WIN32
  const char* system_tip = "使用 Windows 的 Internet 选项中的代理设置，包括自动配置脚本 (PAC) 和自动检测。";
#else
  const char* system_tip = "使用环境变量 https_proxy、http_proxy、all_proxy 和 no_proxy 中的代理。";
#endif
  proxy_system->setToolTip(QString::fromUtf8(system_tip));
  // One row for the choice and the address, one for the login, one for the
  // storage proxy: the dialog must still fit a 768-pixel screen.
  auto* modes = new QHBoxLayout;
  modes->setSpacing(10);
  for (QRadioButton* b : {proxy_system, proxy_none, proxy_manual}) modes->addWidget(b);
  proxy_edit = new QLineEdit(QString::fromStdString(settings_.proxy.url));
  proxy_edit->setPlaceholderText(QStringLiteral("http://主机:端口 或 socks5h://主机:端口"));
  proxy_user_edit = new QLineEdit;
  proxy_password_edit = new QLineEdit;
  proxy_password_edit->setEchoMode(QLineEdit::Password);
  storage_proxy_edit = new QLineEdit(QString::fromStdString(settings_.proxy.storage_url));
  storage_proxy_edit->setPlaceholderText(QStringLiteral("可选，例如 P2P 缓存 http://127.0.0.1:4001"));
  const QString storage_tip = QStringLiteral(
      "只用于存储主机 (文件下载被重定向到的 CDN) 的代理，例如团队的 P2P 缓存。\n"
      "访问令牌和 API 请求不经过它。留空则与其他请求相同。");
  QLabel* storage_label = label("存储主机代理:");
  storage_label->setToolTip(storage_tip);
  storage_proxy_edit->setToolTip(storage_tip);
  modes->addSpacing(8);
  modes->addWidget(label("地址:"));
  modes->addWidget(proxy_edit, 1);
  proxy_grid->addLayout(modes, 0, 0, 1, 4);
  proxy_grid->addWidget(label("用户名:"), 1, 0);
  proxy_grid->addWidget(proxy_user_edit, 1, 1);
  proxy_grid->addWidget(label("密码:"), 1, 2);
  proxy_grid->addWidget(proxy_password_edit, 1, 3);
  proxy_grid->addWidget(storage_label, 2, 0);
  proxy_grid->addWidget(storage_proxy_edit, 2, 1, 1, 3);
  // The radio buttons got the group box as their common parent when their row joined proxy_grid,
  // so Qt keeps them exclusive: checking one unchecks the others.
  switch (settings_.proxy.mode) {
    case ProxySetting::Mode::system: proxy_system->setChecked(true); break;
    case ProxySetting::Mode::none: proxy_none->setChecked(true); break;
    case ProxySetting::Mode::manual: proxy_manual->setChecked(true); break;
  }
  // The signals are connected only below, so the setChecked() calls above do not reach this method
  // and the initial enabled state has to be set by hand.
  _update_proxy_fields();
  for (QRadioButton* b : {proxy_system, proxy_none, proxy_manual}) {
    connect(b, &QRadioButton::toggled, this, [this] { _update_proxy_fields(); });
  }
  column->addWidget(proxy);
  column->addSpacing(15);
  column->addStretch(1);

}

void SettingsDialog::_build_buttons(QVBoxLayout* column) {
  auto* button_row = new QHBoxLayout;
  button_row->setSpacing(0);
  save_button = new QPushButton(QStringLiteral("保存"));
  cancel_button = new QPushButton(QStringLiteral("取消"));
  add_right_buttons(button_row, save_button, 8, cancel_button);
  column->addLayout(button_row);

  // Only the buttons save: Return in a field does nothing.
  for (QPushButton* b : {browse_button, schedule_button, save_button, cancel_button}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  set_button_chars(browse_button, 8);
  set_button_chars(save_button, 10);
  set_button_chars(cancel_button, 10);

  connect(browse_button, &QPushButton::clicked, this, [this] { _browse_dir(); });
  connect(save_button, &QPushButton::clicked, this, [this] { _on_save(); });
  // Closing this way skips _on_save(), so neither the field texts nor a schedule confirmed in the
  // nested dialog reach the record.
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
}

void SettingsDialog::_on_schedule() {
  // Opens on the dialog's own copy rather than settings_.schedule, so a second visit before saving
  // shows what the first one confirmed. If the nested dialog is not accepted, schedule_ stays as
  // it was.
  ScheduleDialog dialog(this, schedule_, services_);
  if (dialog.exec() == QDialog::Accepted) schedule_ = dialog.result();
}

// endpoint_ is set before set_token_place(), which builds the note from it. Typing later changes
// only the field, not token_, so access_token() still returns the value given here until a save.
void SettingsDialog::set_access_token(const QString& token, TokenPlace place, const QString& endpoint) {
  token_ = token;
  token_edit->setText(token);
  endpoint_ = endpoint;
  set_token_place(place);
}

void SettingsDialog::set_proxy_login(const QString& user, const QString& password) {
  proxy_user_ = user;
  proxy_password_ = password;
  proxy_user_edit->setText(user);
  proxy_password_edit->setText(password);
}

// The address, login and storage proxy mean something only under 手动.
void SettingsDialog::_update_proxy_fields() {
  // Disabled fields keep their text, so switching away from manual and back loses nothing that was
  // typed.
  const bool manual = proxy_manual->isChecked();
  for (QLineEdit* e : {proxy_edit, proxy_user_edit, proxy_password_edit, storage_proxy_edit}) e->setEnabled(manual);
}

void SettingsDialog::set_token_place(TokenPlace place) {
  QString note;
  switch (place) {
    case TokenPlace::unknown:
      note = QStringLiteral("正在读取系统的密钥存储…");
      break;
    case TokenPlace::secret_store:
      note = QStringLiteral("令牌保存在系统的密钥存储中，不写入设置文件。");
      break;
    case TokenPlace::no_store:
      note = QStringLiteral("未找到系统的密钥存储，令牌只在本次运行中有效，下次启动需重新填写。");
      break;
    case TokenPlace::store_failed:
      note = QStringLiteral("系统的密钥存储无法使用，令牌只在本次运行中有效，下次启动需重新填写。");
      break;
  }
  // Added to whichever text was chosen above. This is why a change of endpoint_ needs the note to
  // be rebuilt.
  if (endpoint_ != QString::fromUtf8(AppSettings::DEFAULT_HUB)) {
    note += QStringLiteral("当前经由 %1 访问，令牌会经过该镜像发送。").arg(endpoint_);
  }
  token_note->setText(note);
}

void SettingsDialog::_browse_dir() { browse_for_folder(services_, this, dir_edit, QStringLiteral("选择主下载目录")); }

// Works in two phases: a failed check warns and returns with the dialog open and the fields as
// typed, and only after the last check is the record touched. A new check belongs before the first
// assignment to settings_, or a refused save would leave the record half changed.
void SettingsDialog::_on_save() {
  const auto speed = parse_non_negative(speed_edit->text());
  if (!speed) {
    services_.warning(this, QStringLiteral("提示"), QStringLiteral("下载限速请输入大于等于0的整数"));
    return;
  }
  const auto limit = parse_non_negative(limit_edit->text());
  if (!limit) {
    services_.warning(this, QStringLiteral("提示"), QStringLiteral("最大并发任务数请输入大于等于0的整数"));
    return;
  }
  const auto connections = parse_non_negative(connections_edit->text());
  // The missing value is tested first because the two comparisons dereference it. Zero means "no
  // limit" in the other two fields but is refused here.
  if (!connections || *connections < 1 || *connections > AppSettings::MAX_CONNECTIONS) {
    services_.warning(this, QStringLiteral("提示"),
                      QStringLiteral("每个文件的连接数请输入1到%1之间的整数").arg(AppSettings::MAX_CONNECTIONS));
    return;
  }

  // Starts from the stored setting so that the addresses survive a change of mode: going from
  // manual to none changes only proxy.mode, and url and storage_url fill the fields again when the
  // dialog is next built.
  ProxySetting proxy = settings_.proxy;
  proxy.mode = proxy_manual->isChecked() ? ProxySetting::Mode::manual
               : proxy_none->isChecked() ? ProxySetting::Mode::none
                                         : ProxySetting::Mode::system;
  if (proxy.mode == ProxySetting::Mode::manual) {
    proxy.url = proxy_edit->text().trimmed().toStdString();
    proxy.storage_url = storage_proxy_edit->text().trimmed().toStdString();
    if (proxy.url.empty() && proxy.storage_url.empty()) {
      services_.warning(this, QStringLiteral("提示"), QStringLiteral("手动代理请填写代理地址或存储主机代理"));
      return;
    }
    // One of the two may be empty and is skipped, since the check above made sure that the other
    // is filled. The first problem found stops the save, and the warning puts the field's name
    // before the problem text.
    for (const auto& [text, what] : {std::pair{proxy.url, "代理地址"}, std::pair{proxy.storage_url, "存储主机代理"}}) {
      if (text.empty()) continue;
      if (const std::string problem = net::proxy_url_problem(text); !problem.empty()) {
        services_.warning(this, QStringLiteral("提示"),
                          QString::fromUtf8(what) + QStringLiteral(": ") + QString::fromStdString(problem));
        return;
      }
    }
  }

  // UI thread: the texts and rules are ours alone; workers read only the
  // atomics: the limits take effect at their next chunk or start decision, the
  // connection count when a download next starts.
  settings_.default_save_dir = dir_edit->text().trimmed().toStdString();
  settings_.speed_limit.store(*speed);
  settings_.max_concurrent_tasks.store(*limit);
  settings_.connections_per_file.store(*connections);
  settings_.resume_unfinished_on_start = resume_check->isChecked();
  // Only ever grows the list. With five stored rules, the loop overwrites the first three, and the
  // fourth and fifth stay as they are.
  if (settings_.url_replacements.size() < RULES_SHOWN) settings_.url_replacements.resize(RULES_SHOWN);
  for (int i = 0; i < RULES_SHOWN; ++i) {
    // A cleared row is stored as a pair of empty strings rather than removed, so the rules after
    // it keep their positions.
    settings_.url_replacements[i].from = from_edits[i]->text().trimmed().toStdString();
    settings_.url_replacements[i].to = to_edits[i]->text().trimmed().toStdString();
  }
  // A failed write is not reported: the values already act in memory.
  settings_.proxy = proxy;
  settings_.watch_clipboard = watch_clipboard_check->isChecked();
  settings_.schedule = schedule_;
  // Comes after the last assignment to the record, so that the save covers all the changes. The
  // token and login below are not part of it.
  settings_.save();
  // Updated only now, so a save refused by a check leaves access_token() returning the earlier
  // token.
  token_ = token_edit->text().trimmed();
  // In the other modes the login fields are disabled and their text is ignored, so the accessors
  // keep returning the login given earlier.
  if (proxy.mode == ProxySetting::Mode::manual) {
    // A password may begin or end with a space: kept as typed.
    proxy_user_ = proxy_user_edit->text().trimmed();
    proxy_password_ = proxy_password_edit->text();
  }

  services_.information(this, QStringLiteral("提示"), QStringLiteral("设置已保存"));
  accept();
}

void SettingsDialog::showEvent(QShowEvent* event) {
  // Centring waits for the show because the parent window may have moved or changed size since
  // this dialog was constructed.
  QDialog::showEvent(event);
  center_window(this, parentWidget());
}

}  // namespace quorvel::ui
