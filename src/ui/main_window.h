#pragma once
// The program's one window: toolbar, the finding bar (status tabs, search,
// 清除已完成), task list, the details pane below it (hidden until asked for)
// and status bar; start-up, the periodic refresh, the
// debounced save, the task actions and the automatic power-off.
//
// Threads: the window and every widget belong to the interface thread. Workers
// reach it only through the two observers and the finished-callback set up in the
// constructor: they post the refresh to the interface thread (the finished-callback
// marks that the refresh must also look at finished tasks and run the power-off
// check), and run the debounced save on their own thread.

#include <QElapsedTimer>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "engine/download_manager.h"
#include "settings/app_settings.h"
#include "ui/desktop_services.h"

class QBoxLayout;
class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class QLineEdit;
class QProgressBar;
class QSplitter;
class QSystemTrayIcon;
class QTabBar;
class QTimer;
class QTreeView;

namespace quorvel::ui {

class BatchAddTaskDialog;
class ClipboardOffer;
class DetailsPane;
class RepoDialog;
class SettingsDialog;
class ShutdownCountdown;
class SpeedGraph;
class TaskFilterModel;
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
  // 限速...: one limit of their own for the selected tasks.
  void _on_task_speed_limit();
  // The first selected task's finished file, opened by the desktop; the first
  // selected task's file (finished or partial) shown in its folder.
  void _on_open_file();
  void _on_open_file_folder();
  void _on_start_all();
  void _on_pause_all();
  void _on_delete_all();
  // Takes the completed tasks off the list; their files stay.
  void _on_clear_completed();
  // The status tab and the search text choose the rows shown.
  void _on_status_filter(int tab);
  void _on_search(const QString& text);
  // Shows or hides the details below the list (the toolbar's 详细信息 and the
  // menu's), and fills them with the topmost selected task.
  void _on_toggle_details(bool shown);
  void _show_details();
  std::vector<std::int64_t> _get_selected_task_ids();
  std::optional<std::int64_t> _get_selected_task_id();

  // --- dialogs and power-off ---
  void _on_add_task();
  // `links` fill the dialog's text field (links dropped on the window).
  void _on_batch_add_task(const QStringList& links = {});
  // `reference` fills the repository field; `folder` (else the default) the folder.
  void _on_add_repository(const QString& reference = {}, const QString& folder = {});
  void _on_settings();

  // --- lists of links in and out, the clipboard ---
  // A link to add, its folder and the file name asked for (empty: the link's).
  struct LinkToAdd {
    QString link;
    QString folder;
    QString name;
  };
  // Adds the links as 批量添加 does (repository pages offered 添加仓库, the
  // same refusals) and tells the outcome; `more` follows the counts.
  void _add_links(const std::vector<LinkToAdd>& links, const QString& more = {});
  // 导入链接: a list file, plain or aria2's input file, each entry in its own
  // folder (dir=, where usable) and under its own name (out=).
  void _on_import_links();
  // The import of one list file, chosen or dropped on the window.
  void _import_link_list(const QString& file);
  // 导出链接: the links of the tasks in view, as plain text or aria2's input
  // file, by the type of the file chosen.
  void _on_export_links();
  // Starts or stops watching the clipboard, as the settings say.
  void _apply_clipboard_watch();
  // The clipboard changed: its hub and mirror links not yet in the list are offered.
  void _on_clipboard_changed(const QString& text);
  // When the box is ticked and every task has ended: the countdown of
  // ShutdownCountdown::SECONDS, then _power_off(); 取消 unticks the box.
  void _check_auto_shutdown();
  // Sends the power-off command (at most once a run) and says how to stop it.
  void _power_off();

  // --- tray, notifications, placement ---
  // Brings the window to the front, also from the tray or a second start.
  void _show_window();
  // Links handed over by the browser (through the running program's channel):
  // shown in 批量添加 for the user to confirm, the open one when there is one,
  // so several clicks in the browser end in one dialog.
  void _on_links_handed_over(const QStringList& links);
  // 关于 Quorvel: the version and the licence.
  void _show_about();
  // Tells the user about tasks that failed since the last look, and once when
  // every task has ended. Failures are told together once none has come for a
  // moment (FAILURE_QUIET_MS, at most FAILURE_HOLD_MS after the first), so a
  // burst of them is one notification; when every task has ended, the end's
  // notification names them instead. Without rows it takes its own copy.
  void _notice_finished_tasks();
  void _notice_finished_tasks(const std::vector<TaskSnapshot>& rows);
  // Sends the notification of the failures gathered since the last one.
  void _announce_failures();
  // `overall_progress` in percent over the unfinished tasks of known size;
  // negative when there is none.
  void _update_tray(int downloading, double overall_progress);
  // Copies the window's placement and column widths into `settings`.
  void _store_layout();

  DesktopServices& services;
  // Ends the program after the closing save. The program leaves at once without
  // waiting for workers; tests replace it.
  std::function<void()> quit;

  AppSettings settings;
  // Task rows copied from the engine so far, by the refresh and the look at
  // finished tasks: tasks finishing together must cost each row a bounded
  // number of copies, not one per finished task.
  std::uint64_t rows_taken = 0;
  // Refreshes of the list (each compares every row with the engine's).
  std::uint64_t list_refreshes = 0;
  bool auto_shutdown_var = false;
  bool _shutdown_triggered = false;
  // While the last minute before the power-off is counted down.
  QPointer<ShutdownCountdown> _shutdown_countdown;
  QString _status_var;

  QPushButton* add_button = nullptr;
  QPushButton* batch_add_button = nullptr;
  QPushButton* repo_button = nullptr;
  QPushButton* start_all_button = nullptr;
  QPushButton* pause_all_button = nullptr;
  QPushButton* delete_all_button = nullptr;
  QPushButton* settings_button = nullptr;
  QPushButton* details_button = nullptr;
  QCheckBox* auto_shutdown_check = nullptr;
  // Beside the details button: a menu with 导入链接 and 导出链接.
  QPushButton* lists_button = nullptr;
  QMenu* lists_menu = nullptr;
  // Above the list while links copied elsewhere wait for an answer.
  ClipboardOffer* clipboard_offer = nullptr;
  // Finding: one tab per status with its count, the search text, and the
  // button that clears completed tasks away.
  QTabBar* status_tabs = nullptr;
  QLineEdit* search_edit = nullptr;
  QPushButton* clear_completed_button = nullptr;
  // The tabs' statuses, in tab order; no status: 全部.
  static const std::array<std::optional<TaskStatus>, 7> TAB_STATUSES;
  QTreeView* tree = nullptr;
  TaskListModel* model = nullptr;
  TaskFilterModel* proxy = nullptr;
  QMenu* context_menu = nullptr;
  // The list above, the details pane below (hidden until asked for).
  QSplitter* splitter = nullptr;
  DetailsPane* details = nullptr;
  QLabel* status_label = nullptr;
  // Beside the status bar's text: the overall progress of the unfinished tasks
  // of known size (hidden while there is none) and the overall speed of the
  // last minutes.
  QProgressBar* overall_bar = nullptr;
  SpeedGraph* speed_graph = nullptr;
  // Always made, so its tool tip and menu exist; shown only where the desktop
  // has a tray.
  QSystemTrayIcon* tray = nullptr;
  QMenu* tray_menu = nullptr;

  // Carries the listings of repositories: the engine's transport (libcurl by
  // default). Tests may point it elsewhere.
  std::shared_ptr<net::HttpTransport> hub_transport;
  // The hub's access token, from the secret store or the settings dialog; in
  // memory only.
  QString access_token;
  // Where the token is, from what the secret store said when it was read or
  // written last; shown under the token in 设置.
  TokenPlace token_place = TokenPlace::unknown;
  // The name of the token's entry in the secret store.
  static const QString TOKEN_SECRET;
  // The proxy's user and password, from the secret store (one entry holding
  // both, as JSON); applied with the settings' proxy to every transfer.
  QString proxy_user;
  QString proxy_password;
  static const QString PROXY_SECRET;

  // Valid from the constructor on and throughout the destructor: observers that
  // workers call while the manager shuts down still reach it through this pointer.
  DownloadManager* manager = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // The steps of starting up, in order (see the constructor).
  void _make_manager(std::shared_ptr<net::HttpTransport> transport, std::filesystem::path tasks_file);
  void _load_saved_tasks(const platform::FileLoadReport& settings_report);
  void _read_secrets();
  void _start_timers();
  void _build_widgets();
  void _build_toolbar(QBoxLayout* outer);
  void _build_task_list(QBoxLayout* outer);
  void _build_status_bar(QBoxLayout* outer);
  void _build_find_bar(QLayout* outer);
  // The list menu's button, put in the toolbar; the clipboard's bar.
  void _build_lists_button(QBoxLayout* toolbar);
  void _build_clipboard_offer(QBoxLayout* outer);
  // Gives the shown details pane its remembered (or natural) height.
  void _size_details();
  // The overall progress bar (negative: hidden) and the speed graph's sample.
  void _show_overall(double overall_progress, double speed);
  // The tabs' counts, and the hint of a list that shows no row.
  void _show_counts(const std::array<int, 6>& by_status, int total);
  void _build_tray();
  void _restore_layout();
  // Once shown, the frame is known: a restored window is made to fit its
  // screen with its frame too.
  void _fit_frame_to_screen();
  bool _fit_frame_at_show = false;
  void _fit_stretch_columns();
  std::vector<std::int64_t> _selected_ids_in_view_order() const;
  // The tasks of the rows the tab and search text let through, top to bottom.
  std::vector<std::int64_t> _ids_in_view() const;
  void _select_ids(const std::vector<std::int64_t>& ids);
  // Hands the token to the engine for the endpoint the settings give now.
  void _apply_access_token();
  void _apply_proxy();
  void _on_token_read(const SecretAnswer& answer);
  void _secret_answered();
  // Whether `link` is a repository's page rather than a file; asks the user.
  bool _offer_repository(const QString& link);

  // Any thread: asks for a refresh on the interface thread.
  void _post_refresh();
  void _request_refresh();
  // Minimised, or hidden in the tray.
  bool _window_hidden() const;
  // The refresh of a hidden window: the tray alone, the finished tasks' notices
  // and the power-off check.
  void _refresh_hidden();
  // The text that tells of the failures gathered so far.
  QString _failures_text() const;

  std::array<int, 6> _counts_shown{};
  // What the last refresh saw: the engine's change count, the downloading
  // tasks and the overall progress (negative: none). The list is stale when a
  // hidden window let changes pass.
  std::uint64_t _changes_seen = 0;
  int _downloading_shown = 0;
  double _overall_shown = -1.0;
  bool _list_stale = true;
  int _total_shown = -1;

  std::atomic<bool> _refresh_pending{false};
  // A worker ended a task since the last refresh looked.
  std::atomic<bool> _finish_pending{false};
  QTimer* _coalesce_timer = nullptr;
  QElapsedTimer _since_refresh;
  // The speed graph takes one sample a second, from the refresh.
  QElapsedTimer _since_speed_sample;
  QTimer* _failure_notice_timer = nullptr;
  // Failures not yet told: how many, the first few names, the first one's error.
  int _unannounced_failures = 0;
  QStringList _unannounced_names;
  QString _unannounced_error;
  QElapsedTimer _first_unannounced;
  // Another process holds the task file: run() ends at once.
  bool _tasks_file_in_use = false;
  QTimer* _refresh_timer = nullptr;
  int _sort_column = -1;
  Qt::SortOrder _sort_order = Qt::AscendingOrder;
  std::vector<std::int64_t> _selection_before_reset;
  bool _start_maximized = false;
  // The details pane's height while it is hidden, to show it at again.
  int _details_height = 0;
  // The pane shown at start-up has had its height set at the first show.
  bool _sized_details = false;
  // Why the task file could not be written, while that lasts; shown in the
  // status bar. Set from the engine's report, cleared by a later good save.
  QString _save_failure;
  // Failed tasks the user has been told about (or that were failed at start).
  std::set<std::int64_t> _failures_noticed;
  bool _all_ended_noticed = false;
  // The user set the token before the secret store answered: the answer is stale.
  bool _token_set_by_user = false;
  int _secrets_pending = 2;  // the token's and the proxy login's answers to come
  bool _proxy_login_set_by_user = false;
  // The 添加仓库 dialog while it is open, to hand it a token read meanwhile.
  RepoDialog* _repo_dialog = nullptr;
  // The 设置 dialog while it is open, to tell it where the token is meanwhile.
  SettingsDialog* _settings_dialog = nullptr;
  // The 批量添加 dialog while it is open, to take links the browser hands over.
  BatchAddTaskDialog* _batch_dialog = nullptr;
  // Links handed over and not yet shown in a dialog.
  QStringList _handed_links;
  // Declared last so it is destroyed first, while everything its workers'
  // callbacks touch is still alive.
  std::unique_ptr<DownloadManager> _manager_owner;
};

}  // namespace quorvel::ui
