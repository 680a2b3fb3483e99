/*
 * Lets the user pick files from a hub repository and turns the outcome into a Choice. A listing
 * started in the dialog runs on its own thread, and its outcome is posted back and lands in the
 * file model, which keeps every listed file but exposes only those the patterns accept. Ticks,
 * patterns and the folder text all feed one summary refresh, which recomputes counts, total size
 * and free space from current state. Confirming needs a listing that has finished and is still
 * current, because editing the repository or revision discards it. The result is filled only just
 * before the dialog accepts.
 */
#include "ui/repo_dialog.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QButtonGroup>
#include <QDir>
#include <QProgressBar>
#include <QRadioButton>
#include <QPushButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QStorageInfo>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "hub/repo_tasks.h"
#include "platform/platform.h"
#include "ui/center_window.h"
#include "ui/desktop_services.h"
#include "ui/dialog_layout.h"
#include "ui/task_list_model.h"

namespace quorvel::ui {

namespace {

// Passes the length explicitly, so the conversion does not stop at an embedded null byte.
QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Patterns are parted by spaces, commas or semicolons ("?" stands for a space
// inside one).
std::vector<std::string> patterns_of(const QString& text) {
  // Full-width commas and semicolons separate patterns too, so text typed with a Chinese input
  // method splits the same way.
  static const QRegularExpression separators(QStringLiteral("[\\s,;，；]+"));
  std::vector<std::string> patterns;
  // A run of separators counts as one, and empty parts at the ends are skipped: " *.json, *.bin "
  // gives exactly "*.json" and "*.bin", and blank text gives an empty list.
  for (const QString& p : text.split(separators, Qt::SkipEmptyParts)) patterns.push_back(p.toStdString());
  return patterns;
}

QString size_text(std::int64_t bytes) { return TaskListModel::format_size(bytes); }

}  // namespace

// --- the file list ---

RepoFileModel::RepoFileModel(QObject* parent) : QAbstractTableModel(parent) {}

// Replaces the whole listing but keeps the current filter, so patterns typed before the listing
// arrives apply to it at once. An empty vector clears the model, which is how the dialog forgets a
// listing.
void RepoFileModel::set_files(std::vector<hub::RepoFile> files) {
  beginResetModel();
  files_ = std::move(files);
  // One tick per file, hidden ones included. checked_ must stay the same length as files_, since
  // it is indexed by file and not by row.
  checked_.assign(files_.size(), 1);
  shown_.clear();
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (filter_.accepts(files_[i].path)) shown_.push_back(i);
  }
  endResetModel();
  // Emitted only after the reset has ended, because the dialog's handler reads the row count and
  // the selection straight away.
  emit selection_changed();
}

void RepoFileModel::set_filter(FileFilter filter) {
  filter_ = std::move(filter);
  _refilter();
}

// Rebuilds the row-to-file map from scratch and leaves checked_ alone, which is why a file that
// was unticked, then hidden, comes back unticked. Walking files_ in order keeps shown_ ascending,
// so rows follow the order of the listing.
void RepoFileModel::_refilter() {
  beginResetModel();
  shown_.clear();
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (filter_.accepts(files_[i].path)) shown_.push_back(i);
  }
  endResetModel();
  emit selection_changed();
}

// Touches only the rows now shown; files hidden by a pattern keep the tick they had.
void RepoFileModel::set_all_checked(bool checked) {
  for (const std::size_t i : shown_) checked_[i] = checked ? 1 : 0;
  // With no rows the last row would be -1 and the range handed to the view would be invalid, so
  // dataChanged is skipped.
  if (!shown_.empty()) {
    emit dataChanged(index(0, col_path), index(static_cast<int>(shown_.size()) - 1, col_path), {Qt::CheckStateRole});
  }
  emit selection_changed();
}

// Copies the files out, so the caller's list stays valid when the model is later refilled. A
// ticked file that a pattern hides is left out, and so does not get added.
std::vector<hub::RepoFile> RepoFileModel::selected() const {
  std::vector<hub::RepoFile> chosen;
  for (const std::size_t i : shown_) {
    if (checked_[i]) chosen.push_back(files_[i]);
  }
  return chosen;
}

std::size_t RepoFileModel::selected_count() const {
  return static_cast<std::size_t>(std::count_if(shown_.begin(), shown_.end(), [this](std::size_t i) { return checked_[i] != 0; }));
}

// Compares against the room left before adding. With total at INT64_MAX - 5 and a file of 10
// bytes, 10 > 5 sets the total to INT64_MAX; the room is then 0, so further positive sizes leave
// it there.
std::int64_t RepoFileModel::selected_size() const {
  std::int64_t total = 0;
  for (const std::size_t i : shown_) {
    // A listing may claim any sizes; their sum stops at the largest (never wraps).
    if (checked_[i]) total = files_[i].size > INT64_MAX - total ? INT64_MAX : total + files_[i].size;
  }
  return total;
}

// A table has no children, so a valid parent yields zero rows; without this the tree view could
// take each file for a folder.
int RepoFileModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int RepoFileModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : column_count; }

QVariant RepoFileModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(shown_.size())) return {};
  // Rows are positions in shown_, not in files_. With four files of which the second is hidden,
  // shown_ is {0, 2, 3} and row 1 reads file 2. Everything that takes a row from the view has to
  // go through this map.
  const std::size_t i = shown_[static_cast<std::size_t>(index.row())];
  const hub::RepoFile& file = files_[i];
  if (index.column() == col_path) {
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return qs(file.path);
    if (role == Qt::CheckStateRole) return checked_[i] ? Qt::Checked : Qt::Unchecked;
  } else if (index.column() == col_size) {
    if (role == Qt::DisplayRole) return size_text(file.size);
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  }
  return {};
}

// Accepts nothing but a tick in the path column. The tick is stored under the file's index and not
// its row, so it still belongs to the same file after the filter changes the rows.
bool RepoFileModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != col_path || role != Qt::CheckStateRole ||
      index.row() >= static_cast<int>(shown_.size())) {
    return false;
  }
  checked_[shown_[static_cast<std::size_t>(index.row())]] = value.toInt() == Qt::Checked ? 1 : 0;
  emit dataChanged(index, index, {Qt::CheckStateRole});
  // dataChanged repaints the cell, while this signal makes the dialog recount; both are needed for
  // a single tick.
  emit selection_changed();
  return true;
}

Qt::ItemFlags RepoFileModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() == col_path) f |= Qt::ItemIsUserCheckable;
  return f;
}

QVariant RepoFileModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return section == col_path ? QStringLiteral("文件") : QStringLiteral("大小");
}

// --- the dialog ---

RepoDialog::RepoDialog(QWidget* parent, const QString& default_save_dir, DesktopServices& services,
                       std::shared_ptr<net::HttpTransport> transport, std::string endpoint, std::string token)
    : QDialog(parent),
      services_(services),
      transport_(std::move(transport)),
      endpoint_(std::move(endpoint)),
      token_(std::move(token)) {
  // The build steps create the widgets that _connect_widgets dereferences, so connecting has to
  // come after all three. The default folder is filled in before its signal is connected, hence
  // the explicit _update_summary for the first texts.
  setWindowTitle(QStringLiteral("添加仓库"));
  setModal(true);
  resize(720, 600);
  setMinimumSize(600, 480);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(15, 15, 15, 15);
  column->setSpacing(0);
  _build_fields(column);
  _build_file_list(column);
  _build_save_rows(column, default_save_dir);
  _connect_widgets();
  _update_summary();
  repo_edit->setFocus();
}

// Repository, revision and patterns: labels in one column, fields in the next.
void RepoDialog::_build_fields(QVBoxLayout* column) {
  auto* fields = new QGridLayout;
  fields->setHorizontalSpacing(8);
  fields->setVerticalSpacing(6);
  fields->setColumnStretch(1, 1);
  // Widgets are made without a parent here; adding the layout to the dialog's column hands them to
  // the dialog, which then deletes them.
  repo_edit = make_stretch_line_edit(60);
  repo_edit->setPlaceholderText(QStringLiteral("org/name、datasets/org/name 或仓库页面的链接"));
  revision_edit = make_stretch_line_edit(20);
  revision_edit->setText(QStringLiteral("main"));
  revision_edit->setToolTip(QStringLiteral("分支、标签或提交"));
  include_edit = make_stretch_line_edit(40);
  include_edit->setPlaceholderText(QStringLiteral("全部文件；例如 *.safetensors *.json"));
  exclude_edit = make_stretch_line_edit(40);
  exclude_edit->setPlaceholderText(QStringLiteral("不排除；例如 *.bin onnx/"));
  const QString pattern_tip = QStringLiteral(
      "多个模式用空格或逗号分隔；模式匹配仓库中的完整路径，区分大小写。\n"
      "* 匹配任意字符（包括 /），? 匹配一个字符，以 / 结尾的模式选中整个文件夹。");
  include_edit->setToolTip(pattern_tip);
  exclude_edit->setToolTip(pattern_tip);
  fields->addWidget(new QLabel(QStringLiteral("仓库:")), 0, 0);
  fields->addWidget(repo_edit, 0, 1);
  fields->addWidget(new QLabel(QStringLiteral("版本:")), 1, 0);
  fields->addWidget(revision_edit, 1, 1);
  fields->addWidget(new QLabel(QStringLiteral("包含:")), 2, 0);
  fields->addWidget(include_edit, 2, 1);
  fields->addWidget(new QLabel(QStringLiteral("排除:")), 3, 0);
  fields->addWidget(exclude_edit, 3, 1);
  column->addLayout(fields);
  column->addSpacing(10);
}

// 列出文件 with its progress and status, the files listed and their total.
void RepoDialog::_build_file_list(QVBoxLayout* column) {
  auto* list_row = new QHBoxLayout;
  list_row->setSpacing(8);
  list_button = new QPushButton(QStringLiteral("列出文件"));
  set_button_chars(list_button, 10);
  busy_bar = new QProgressBar;
  busy_bar->setRange(0, 0);  // busy, no known end
  busy_bar->setTextVisible(false);
  busy_bar->setFixedWidth(100);
  busy_bar->setVisible(false);
  status_label = new QLabel;
  status_label->setWordWrap(true);
  status_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  list_row->addWidget(list_button);
  list_row->addWidget(busy_bar);
  list_row->addWidget(status_label, 1);
  column->addLayout(list_row);
  column->addSpacing(8);

  // Parented to the dialog because setModel does not take ownership of a model.
  files = new RepoFileModel(this);
  file_view = new QTreeView;
  file_view->setModel(files);
  file_view->setRootIsDecorated(false);
  file_view->setItemsExpandable(false);
  file_view->setUniformRowHeights(true);
  file_view->setAllColumnsShowFocus(true);
  // Rows cannot be selected, so the check boxes are the only notion of chosen files. Switching off
  // edit triggers does not stop the boxes from being clicked.
  file_view->setSelectionMode(QAbstractItemView::NoSelection);
  file_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  file_view->header()->setStretchLastSection(false);
  file_view->header()->setSectionResizeMode(RepoFileModel::col_path, QHeaderView::Stretch);
  file_view->header()->setSectionResizeMode(RepoFileModel::col_size, QHeaderView::Fixed);
  file_view->header()->resizeSection(RepoFileModel::col_size, 100);
  column->addWidget(file_view, 1);
  column->addSpacing(5);

  auto* summary_row = new QHBoxLayout;
  summary_row->setSpacing(12);
  all_check = new QCheckBox(QStringLiteral("全选"));
  all_check->setChecked(true);
  summary_label = new QLabel;
  summary_row->addWidget(all_check);
  summary_row->addWidget(summary_label, 1);
  column->addLayout(summary_row);
  column->addSpacing(10);
}

// How and where the files are saved, and the dialog's buttons.
void RepoDialog::_build_save_rows(QVBoxLayout* column, const QString& default_save_dir) {
  auto* layout_row = new QHBoxLayout;
  layout_row->setSpacing(16);
  layout_row->addWidget(new QLabel(QStringLiteral("保存方式:")));
  folder_layout_radio = new QRadioButton(QStringLiteral("文件夹"));
  cache_layout_radio = new QRadioButton(QStringLiteral("模型缓存"));
  // Set before the toggled signal is connected, so the start in folder mode does not run the
  // handler that swaps the folder text.
  folder_layout_radio->setChecked(true);
  auto* layout_group = new QButtonGroup(this);
  layout_group->addButton(folder_layout_radio);
  layout_group->addButton(cache_layout_radio);
  layout_row->addWidget(folder_layout_radio);
  layout_row->addWidget(cache_layout_radio);
  layout_row->addStretch(1);
  column->addLayout(layout_row);
  column->addSpacing(3);
  cache_note_label = new QLabel(QStringLiteral(
      "按模型库的缓存结构保存，transformers、vLLM 和模型库自带的工具会直接找到这些文件，无需再次下载；"
      "同一仓库的新版本只下载有变化的文件。"));
  cache_note_label->setWordWrap(true);
  cache_note_label->setVisible(false);
  column->addWidget(cache_note_label);
  column->addSpacing(10);

  // The folder row of 添加任务.
  column->addWidget(new QLabel(QStringLiteral("保存路径:")));
  column->addSpacing(5);
  auto* dir_row = make_folder_row(default_save_dir, dir_edit, browse_button);
  column->addLayout(dir_row);
  column->addSpacing(3);
  space_label = new QLabel;
  space_label->setWordWrap(true);
  column->addWidget(space_label);
  column->addSpacing(10);

  auto* button_row = new QHBoxLayout;
  button_row->setSpacing(0);
  ok_button = new QPushButton(QStringLiteral("确定"));
  cancel_button = new QPushButton(QStringLiteral("取消"));
  add_right_buttons(button_row, ok_button, 8, cancel_button);
  column->addLayout(button_row);

  // Return in a field lists the files (see below); no button is the default.
  for (QPushButton* b : {list_button, browse_button, ok_button, cancel_button}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  set_button_chars(browse_button, 8);
  set_button_chars(ok_button, 10);
  set_button_chars(cancel_button, 10);
}

// Signals are chosen by who makes the change. textEdited fires only for typing, so setting the
// revision from code does not discard a listing, while textChanged on the folder and pattern
// fields also catches text set by the program.
void RepoDialog::_connect_widgets() {
  connect(list_button, &QPushButton::clicked, this, [this] { _on_list(); });
  for (QLineEdit* edit : {repo_edit, revision_edit}) {
    connect(edit, &QLineEdit::returnPressed, this, [this] {
      // The list button doubles as cancel, so without this test Return in a field would stop a
      // running listing.
      if (!listing_running()) _on_list();
    });
    connect(edit, &QLineEdit::textEdited, this, [this] { _forget_listing(); });
  }
  connect(repo_edit, &QLineEdit::textEdited, this, [this](const QString& text) {
    // A link naming its revision ("/tree/v1.0") sets the revision field.
    const auto ref = hub::parse_repo_ref(text.trimmed().toStdString(), endpoint_);
    // Only a link that spells out its revision overwrites the field; typing a plain org/name
    // leaves a revision the user has already entered.
    if (ref && text.contains(QStringLiteral("/tree/"))) revision_edit->setText(qs(ref->revision));
  });
  for (QLineEdit* edit : {include_edit, exclude_edit}) {
    connect(edit, &QLineEdit::textChanged, this, [this] { _update_filter(); });
  }
  // clicked reports only the user's action. _update_summary also sets this box, and that must not
  // tick or untick files in turn.
  connect(all_check, &QCheckBox::clicked, this, [this](bool on) { files->set_all_checked(on); });
  connect(files, &RepoFileModel::selection_changed, this, [this] { _update_summary(); });
  connect(dir_edit, &QLineEdit::textChanged, this, [this] { _update_summary(); });
  connect(browse_button, &QPushButton::clicked, this, [this] { _browse(); });
  connect(cache_layout_radio, &QRadioButton::toggled, this, [this](bool cache) {
    cache_note_label->setVisible(cache);
    if (cache) {
      // The text must be saved before setText overwrites it. Switching back restores it, so an
      // edit made to the cache root in between is not kept. Either setText also refreshes the free
      // space through textChanged.
      folder_text_ = dir_edit->text();
      dir_edit->setText(QString::fromStdString(platform::path_to_utf8(hub::cache_root())));
    } else {
      dir_edit->setText(folder_text_);
    }
  });
  connect(ok_button, &QPushButton::clicked, this, [this] { _on_confirm(); });
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
}

// Joining here, while the members still exist, matters twice: the thread uses the job's cancel
// flag, and destroying a std::thread that is still joinable ends the program.
RepoDialog::~RepoDialog() { _stop_job(); }

// setText does not emit textEdited, so the steps a typed change would trigger are done by hand.
// Unlike typing, any reference that parses sets the revision here, with or without "/tree/" in it.
void RepoDialog::set_reference(const QString& text) {
  repo_edit->setText(text.trimmed());
  const auto ref = hub::parse_repo_ref(text.trimmed().toStdString(), endpoint_);
  if (ref) revision_edit->setText(qs(ref->revision));
  _forget_listing();
}

void RepoDialog::_browse() { browse_for_folder(services_, this, dir_edit, QStringLiteral("选择保存目录")); }

void RepoDialog::_on_list() {
  if (listing_running()) {
    // Only asks the thread to stop. The job stays in place, and listing_running() stays true,
    // until the outcome is posted and handled, so a second listing cannot start meanwhile.
    job_->cancel = true;
    list_button->setEnabled(false);  // until the listing has stopped
    _set_status(QStringLiteral("正在取消…"), false);
    return;
  }
  auto ref = hub::parse_repo_ref(repo_edit->text().trimmed().toStdString(), endpoint_);
  if (!ref) {
    _set_status(QStringLiteral("无法识别的仓库：请填写 org/name、datasets/org/name 或仓库页面的链接"), true);
    return;
  }
  const QString revision = revision_edit->text().trimmed();
  // The revision field has the last word over the one parsed from the reference, and a blank field
  // means "main".
  ref->revision = revision.isEmpty() ? std::string("main") : revision.toStdString();
  // Comes before the status set below, because forgetting a listing writes a status of its own.
  _forget_listing();

  job_ = std::make_unique<Job>();
  // Captured by value in both posts, so each can tell whether it still belongs to the current
  // listing when the event loop finally runs it.
  const int generation = ++generation_;
  list_button->setText(QStringLiteral("取消"));
  busy_bar->setVisible(true);
  _set_status(QStringLiteral("正在列出 %1 的文件…").arg(qs(ref->display())), false);

  hub::HubClient::Options options;
  options.transport = transport_;
  options.endpoint = endpoint_;
  options.token = token_;
  // A bare pointer is enough because _stop_job joins the thread before it frees the job; resetting
  // job_ without the join would leave this dangling.
  options.cancelled = [job = job_.get()] { return job->cancel.load(); };
  // The dialog outlives the thread (its destructor joins it), so posting to it
  // is always safe; posts of a listing that was replaced are dropped.
  options.on_progress = [this, generation, name = qs(ref->display())](const hub::ListProgress& progress) {
    QMetaObject::invokeMethod(
        this,
        [this, generation, name, found = progress.files] {
          // A progress post may already be queued when the user cancels; testing the flag keeps it
          // from overwriting the cancelling status.
          if (generation != generation_ || !listing_running() || job_->cancel) return;
          _set_status(QStringLiteral("正在列出 %1 的文件… 已找到 %2 个").arg(name).arg(found), false);
        },
        Qt::QueuedConnection);
  };
  // The thread works on its own copies of the reference and options, so later edits to the fields
  // or a new token do not reach a listing under way.
  job_->thread = std::thread([this, generation, ref = *ref, options = std::move(options)] {
    hub::Listing listing = hub::HubClient(options).list(ref);
    QMetaObject::invokeMethod(
        this,
        [this, generation, ref, listing = std::move(listing)] {
          // Cancelling is deliberately not tested here: a cancelled listing must still come
          // through, since _on_listed is what restores the button and hides the busy bar.
          if (generation != generation_) return;
          // Posting is the thread's last act, so this join is brief. It runs first so that
          // listing_running() is already false when the outcome is shown.
          _stop_job();
          _on_listed(ref, listing);
        },
        Qt::QueuedConnection);
  });
}

// Restores the controls first, for success, failure and cancelling alike. On the two early returns
// nothing is stored, and since _on_list forgot the previous listing, confirming stays refused
// until a listing succeeds.
void RepoDialog::_on_listed(const hub::RepoRef& ref, const hub::Listing& listing) {
  list_button->setText(QStringLiteral("列出文件"));
  list_button->setEnabled(true);
  busy_bar->setVisible(false);
  if (listing.error == hub::ListError::cancelled) {
    _set_status(QStringLiteral("已取消列出文件"), false);
    return;
  }
  if (!listing.ok()) {
    _set_status(qs(listing.message), true);
    return;
  }
  listed_ref_ = ref;
  commit_ = listing.commit;
  files->set_files(listing.files);
  QString where = qs(ref.display());
  if (!ref.folder.empty()) where += QStringLiteral(" 的文件夹 ") + qs(ref.folder);
  // Shows at most the first ten characters of the commit; a shorter one is shown whole. The full
  // value is kept in commit_ for the result.
  _set_status(QStringLiteral("%1，版本 %2（提交 %3）：共 %4 个文件")
                  .arg(where, qs(ref.revision), qs(listing.commit.substr(0, 10)))
                  .arg(listing.files.size()),
              false);
}

void RepoDialog::_forget_listing() {
  // Returns early when there is nothing to forget, so typing into an untouched dialog does not
  // claim that a listing went stale.
  if (!listed_ref_ && files->listed_count() == 0) return;
  listed_ref_.reset();
  commit_.clear();
  files->set_files({});
  _set_status(QStringLiteral("仓库或版本已更改，请重新列出文件"), false);
}

// Does nothing without a job, so it can be called at any time from the interface thread. The order
// is fixed: raise the flag so the thread can finish, join it, then free the flag it was reading.
void RepoDialog::_stop_job() {
  if (!job_) return;
  job_->cancel = true;
  if (job_->thread.joinable()) job_->thread.join();
  job_.reset();
}

// Runs on each change to either pattern field and rebuilds the filter from both, so the two lists
// are always applied together.
void RepoDialog::_update_filter() {
  FileFilter filter;
  filter.include = patterns_of(include_edit->text());
  filter.exclude = patterns_of(exclude_edit->text());
  files->set_filter(std::move(filter));
}

void RepoDialog::_set_status(const QString& text, bool error) {
  // An empty style sheet clears the red left by an earlier error.
  status_label->setStyleSheet(error ? QStringLiteral("color: #D32F2F;") : QString());
  status_label->setText(text);
}

// An empty result means unknown and not zero: the summary then shows no shortage, and confirming
// skips the space question.
std::optional<std::int64_t> RepoDialog::_free_space() const {
  const QString folder = dir_edit->text().trimmed();
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return std::nullopt;
  const QStorageInfo storage(folder);
  if (!storage.isValid()) return std::nullopt;
  return storage.bytesAvailable();
}

// Derives every text from the model and the folder field, so it can be called after any change and
// in any order.
void RepoDialog::_update_summary() {
  const std::size_t shown = static_cast<std::size_t>(files->rowCount());
  const std::size_t chosen = files->selected_count();
  const std::int64_t size = files->selected_size();
  QString text;
  if (files->listed_count() == 0) {
    text = QStringLiteral("尚未列出文件");
  } else {
    text = QStringLiteral("已选 %1 / %2 个文件，共 %3").arg(chosen).arg(shown).arg(size_text(size));
    // Cannot underflow, as the shown rows are a subset of the listed files: 12 listed and 9 shown
    // give 3 hidden by patterns.
    const std::size_t hidden = files->listed_count() - shown;
    if (hidden > 0) text += QStringLiteral("（%1 个文件被模式排除）").arg(hidden);
  }
  summary_label->setText(text);
  {
    const QSignalBlocker quiet(all_check);
    // The box mirrors the rows: 9 ticked of 9 sets it, 8 of 9 clears it, and no rows at all clear
    // it too. The blocker keeps this update from sending signals.
    all_check->setChecked(shown > 0 && chosen == shown);
  }

  const auto free = _free_space();
  if (!free) {
    space_label->setStyleSheet(QString());
    space_label->setText(dir_edit->text().trimmed().isEmpty() ? QString()
                         : cache_layout_radio->isChecked() ? QStringLiteral("模型缓存文件夹尚不存在，确定后新建")
                                                           : QStringLiteral("保存路径不存在"));
  } else if (size > *free) {
    space_label->setStyleSheet(QStringLiteral("color: #D32F2F;"));
    space_label->setText(QStringLiteral("可用空间 %1，不足以保存所选的 %2").arg(size_text(*free), size_text(size)));
  } else {
    space_label->setStyleSheet(QString());
    space_label->setText(QStringLiteral("可用空间 %1").arg(size_text(*free)));
  }
}

// Checks run from the listing to the folder, and each failure warns and leaves the dialog open
// with its state intact. The folder is touched only once there is something to save.
void RepoDialog::_on_confirm() {
  const QString title = QStringLiteral("提示");
  if (listing_running()) {
    services_.warning(this, title, QStringLiteral("正在列出文件，请稍候或取消"));
    return;
  }
  if (!listed_ref_) {
    services_.warning(this, title, QStringLiteral("请先点击“列出文件”"));
    return;
  }
  std::vector<hub::RepoFile> chosen = files->selected();
  if (chosen.empty()) {
    services_.warning(this, title, QStringLiteral("请至少选择一个文件"));
    return;
  }
  const QString folder = dir_edit->text().trimmed();
  if (folder.isEmpty()) {
    services_.warning(this, title, QStringLiteral("请选择保存路径"));
    return;
  }
  const bool cache = cache_layout_radio->isChecked();
  // The hub's cache root is made when missing, as its own tools make it.
  if (cache && !QFileInfo(folder).exists()) QDir().mkpath(folder);
  // Also catches a cache root that mkpath could not create, or a path that names a file.
  if (!QFileInfo(folder).isDir()) {
    services_.warning(this, title, QStringLiteral("保存路径无效，请重新选择"));
    return;
  }
  const std::int64_t size = hub::total_size(chosen);
  const auto free = _free_space();
  // Too little space is a question and not a refusal; declining returns to the dialog. With free
  // space unknown the question is skipped.
  if (free && size > *free &&
      !services_.question(this, title,
                          QStringLiteral("所选文件共 %1，保存路径只有 %2 可用空间。\n仍要添加吗？")
                              .arg(size_text(size), size_text(*free)))) {
    return;
  }
  result = Choice{*listed_ref_, endpoint_, commit_, std::move(chosen), folder,
                  cache ? hub::Layout::hub_cache : hub::Layout::folder};
  accept();
}

// Both accept and reject end up here, so each way of finishing the dialog raises the flag. The
// thread is not joined at this point, so closing does not wait for it.
void RepoDialog::done(int code) {
  // Closing stops a listing under way at once.
  if (job_) job_->cancel = true;
  QDialog::done(code);
}

void RepoDialog::showEvent(QShowEvent* event) {
  // The base class handles the event first, then the dialog is centred, on each show.
  QDialog::showEvent(event);
  center_window(this, parentWidget());
}

}  // namespace quorvel::ui
