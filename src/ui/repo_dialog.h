#pragma once
// The dialog behind "添加仓库": a repository of the hub, its revision and
// patterns; "列出文件" reads its file list on a thread of its own (cancellable),
// the user ticks the files to fetch and picks the folder.
//
// Threads: every widget and the file model belong to the interface thread. The
// listing thread reaches the dialog only by posting to it; the dialog stops and
// joins that thread before it goes.

#include <QAbstractTableModel>
#include <QDialog>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "hub/glob.h"
#include "hub/hub_cache.h"
#include "hub/hub_client.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QRadioButton;
class QPushButton;
class QTreeView;
class QVBoxLayout;

namespace quorvel::ui {

class DesktopServices;

// The listed files that pass the patterns, each with a check box (all ticked
// when listed). A tick survives a pattern that hides its file for a while.
class RepoFileModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { col_path, col_size, column_count };

  explicit RepoFileModel(QObject* parent = nullptr);

  void set_files(std::vector<hub::RepoFile> files);
  void set_filter(FileFilter filter);
  void set_all_checked(bool checked);

  // Shown and ticked, in the listing's order.
  std::vector<hub::RepoFile> selected() const;
  std::size_t selected_count() const;
  std::int64_t selected_size() const;
  std::size_t listed_count() const { return files_.size(); }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 signals:
  // Ticks or the shown files changed.
  void selection_changed();

 private:
  void _refilter();

  std::vector<hub::RepoFile> files_;
  std::vector<char> checked_;  // by index into files_
  std::vector<std::size_t> shown_;
  FileFilter filter_;
};

class RepoDialog : public QDialog {
 public:
  // `endpoint` and `token` are those of the listing; `transport` carries it.
  RepoDialog(QWidget* parent, const QString& default_save_dir, DesktopServices& services,
             std::shared_ptr<net::HttpTransport> transport, std::string endpoint, std::string token);
  ~RepoDialog() override;

  // What the user confirmed: the files to add and where.
  struct Choice {
    hub::RepoRef ref;
    std::string endpoint;
    std::string commit;
    std::vector<hub::RepoFile> files;
    QString folder;  // the hub's cache: its root
    hub::Layout layout = hub::Layout::folder;
  };
  std::optional<Choice> result;

  // Fills the repository field (and the revision a link names).
  void set_reference(const QString& text);
  // The token for listings started from now on (the secret store may answer
  // while the dialog is open).
  void set_access_token(std::string token) { token_ = std::move(token); }
  // Starts the listing, or cancels the one under way.
  void _on_list();
  // The listing's outcome, on the interface thread.
  void _on_listed(const hub::RepoRef& ref, const hub::Listing& listing);
  void _on_confirm();
  void _browse();
  bool listing_running() const { return job_ != nullptr; }

  QLineEdit* repo_edit;
  QLineEdit* revision_edit;
  QLineEdit* include_edit;
  QLineEdit* exclude_edit;
  QPushButton* list_button;
  QProgressBar* busy_bar;
  QLabel* status_label;
  QTreeView* file_view;
  RepoFileModel* files;
  QCheckBox* all_check;
  QLabel* summary_label;
  // Where files go: 文件夹 (<folder>/<name>/<path>) or 模型缓存 (the hub's
  // cache layout, the folder field then naming its root).
  QRadioButton* folder_layout_radio;
  QRadioButton* cache_layout_radio;
  QLabel* cache_note_label;
  QLineEdit* dir_edit;
  QPushButton* browse_button;
  QLabel* space_label;
  QPushButton* ok_button;
  QPushButton* cancel_button;

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int code) override;

 private:
  struct Job {
    std::atomic<bool> cancel{false};
    std::thread thread;
  };
  // The parts of the dialog, top to bottom, and what their signals do.
  void _build_fields(QVBoxLayout* column);
  void _build_file_list(QVBoxLayout* column);
  void _build_save_rows(QVBoxLayout* column, const QString& default_save_dir);
  void _connect_widgets();
  void _stop_job();
  void _forget_listing();
  void _update_filter();
  void _update_summary();
  void _set_status(const QString& text, bool error);
  // Free bytes at the folder; nothing when it is not a folder.
  std::optional<std::int64_t> _free_space() const;

  DesktopServices& services_;
  std::shared_ptr<net::HttpTransport> transport_;
  std::string endpoint_;
  std::string token_;
  std::unique_ptr<Job> job_;
  // Tells the posts of an earlier listing from those of the current one.
  int generation_ = 0;
  // The last good listing, and the reference it was made for.
  std::optional<hub::RepoRef> listed_ref_;
  std::string commit_;
  // The folder field's text from before 模型缓存 was chosen, put back with 文件夹.
  QString folder_text_;
};

}  // namespace quorvel::ui
