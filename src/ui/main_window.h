#pragma once
// The program's one window: toolbar, task list and status bar; start-up, the
// periodic refresh, the debounced save, the task actions and the automatic
// power-off.
//
// Threads: the window and every widget belong to the interface thread. Workers
// reach it only through the two observers and the finished-callback set up in the
// constructor: they post the refresh and the power-off check to the interface
// thread, and run the debounced save on their own thread.

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/download_manager.h"
#include "settings/app_settings.h"
#include "ui/desktop_services.h"

class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class QSortFilterProxyModel;
class QTimer;
class QTreeView;

namespace quorvel::ui {

class TaskListModel;

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  // Empty paths mean the files beside the program; no transport means libcurl.
  explicit MainWindow(DesktopServices& services, std::filesystem::path settings_file = {},
                      std::filesystem::path tasks_file = {}, std::shared_ptr<net::HttpTransport> transport = {});
  ~MainWindow() override;

  int run();

  // --- window and list ---
  void _refresh_task_list();
  void _auto_refresh();
  void _auto_save_tasks();
  void _on_close();
  void _on_sort(int column);
  void _set_row_colours();
  static QString _format_size(std::int64_t size_bytes);
  static void _center_window(QWidget* window, QWidget* parent);

  // --- task actions ---
  void _on_right_click(const QPoint& viewport_pos);
  void _on_double_click();
  void _on_pause_task();
  void _on_resume_task();
  void _on_restart_task();
  void _on_redownload_task();
  void _on_cancel_task();
  void _on_delete_task();
  void _on_copy_url();
  void _on_copy_filename();
  void _on_copy_save_dir();
  void _on_start_all();
  void _on_pause_all();
  void _on_delete_all();
  std::vector<std::int64_t> _get_selected_task_ids();
  std::optional<std::int64_t> _get_selected_task_id();

  // --- dialogs and power-off ---
  void _on_add_task();
  void _on_batch_add_task();
  void _on_settings();
  void _check_auto_shutdown();

  DesktopServices& services;
  // Ends the program after the closing save. The program leaves at once without
  // waiting for workers; tests replace it.
  std::function<void()> quit;

  AppSettings settings;
  bool auto_shutdown_var = false;
  bool _shutdown_triggered = false;
  // Wall-clock seconds of the last debounced save, 0 before the first. Workers
  // test and update it, so it is atomic.
  std::atomic<double> _last_save_time{0.0};
  QString _status_var;

  QPushButton* add_button = nullptr;
  QPushButton* batch_add_button = nullptr;
  QPushButton* start_all_button = nullptr;
  QPushButton* pause_all_button = nullptr;
  QPushButton* delete_all_button = nullptr;
  QPushButton* settings_button = nullptr;
  QCheckBox* auto_shutdown_check = nullptr;
  QTreeView* tree = nullptr;
  TaskListModel* model = nullptr;
  QSortFilterProxyModel* proxy = nullptr;
  QMenu* context_menu = nullptr;
  QLabel* status_label = nullptr;

  // Valid from the constructor on and throughout the destructor: observers that
  // workers call while the manager shuts down still reach it through this pointer.
  DownloadManager* manager = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _build_widgets();
  void _fit_stretch_columns();
  std::vector<std::int64_t> _selected_ids_in_view_order() const;
  void _select_ids(const std::vector<std::int64_t>& ids);

  std::atomic<bool> _refresh_pending{false};
  // Another process holds the task file: run() ends at once.
  bool _tasks_file_in_use = false;
  QTimer* _refresh_timer = nullptr;
  int _sort_column = -1;
  Qt::SortOrder _sort_order = Qt::AscendingOrder;
  std::vector<std::int64_t> _selection_before_reset;
  // Declared last so it is destroyed first, while everything its workers'
  // callbacks touch is still alive.
  std::unique_ptr<DownloadManager> _manager_owner;
};

}  // namespace quorvel::ui
