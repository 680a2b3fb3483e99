// What the main window does beyond its list: the tray icon and its
// notifications, links dropped on the window, and the placement kept from one
// run to the next. Interface thread only.

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <utility>

#include "engine/format.h"
#include "ui/app_setup.h"
#include "ui/batch_add_task_dialog.h"
#include "ui/drop_links.h"
#include "ui/icons.h"
#include "ui/main_window.h"
#include "ui/task_list_model.h"

namespace quorvel::ui {

namespace {

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// How much of a saved window must lie on a screen for it to be put back there:
// enough to grab its title bar.
constexpr int VISIBLE_WIDTH = 120;
constexpr int VISIBLE_HEIGHT = 40;

// Failures are told together: once none has come for FAILURE_QUIET_MS, and
// at the latest FAILURE_HOLD_MS after the first of them; the first few by name.
constexpr qint64 FAILURE_QUIET_MS = 500;
constexpr qint64 FAILURE_HOLD_MS = 3000;
constexpr qsizetype FAILURES_NAMED = 3;

bool reachable_on_some_screen(const QRect& rect) {
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect on_screen = screen->availableGeometry().intersected(rect);
    if (on_screen.width() >= VISIBLE_WIDTH && on_screen.height() >= VISIBLE_HEIGHT) return true;
  }
  return false;
}

// The screen that shows the largest part of `rect`, else the primary one.
const QScreen* screen_showing(const QRect& rect) {
  const QScreen* best = QGuiApplication::primaryScreen();
  qint64 best_area = 0;
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect shown = screen->availableGeometry().intersected(rect);
    const qint64 area = qint64{shown.width()} * shown.height();
    if (area > best_area) {
      best = screen;
      best_area = area;
    }
  }
  return best;
}

// `rect` no larger than `area`, moved inside it where it sticks out.
QRect fitted(QRect rect, const QRect& area) {
  rect.setSize(rect.size().boundedTo(area.size()));
  if (rect.right() > area.right()) rect.moveRight(area.right());
  if (rect.bottom() > area.bottom()) rect.moveBottom(area.bottom());
  if (rect.left() < area.left()) rect.moveLeft(area.left());
  if (rect.top() < area.top()) rect.moveTop(area.top());
  return rect;
}

}  // namespace

// --- tray icon and notifications ---

void MainWindow::_show_about() {
  services.information(this, QStringLiteral("关于 Quorvel"),
                       QStringLiteral("Quorvel %1\n大型模型文件下载管理器\n\n"
                                      "以 Apache License 2.0 发布，许可证全文见程序附带的 LICENSE 文件。\n"
                                      "本程序使用 Qt、libcurl、QtKeychain 和 nlohmann/json，各自遵循其许可证。")
                           .arg(QStringLiteral(QUORVEL_VERSION)));
}

void MainWindow::_build_tray() {
  tray = new QSystemTrayIcon(windowIcon(), this);
  tray_menu = new QMenu(this);
  tray_menu->addAction(QStringLiteral("显示窗口"), this, &MainWindow::_show_window);
  tray_menu->addSeparator();
  // The tray shows no tab or search text: its entries reach every task.
  tray_menu->addAction(action_icon("media-playback-start"), QStringLiteral("全部开始"), this, [this] { manager->start_all(); });
  tray_menu->addAction(action_icon("media-playback-pause"), QStringLiteral("全部暂停"), this, [this] { manager->pause_all(); });
  tray_menu->addSeparator();
  tray_menu->addAction(QStringLiteral("关于 Quorvel"), this, &MainWindow::_show_about);
  // Quitting from the tray is closing the window: the list is saved first.
  tray_menu->addAction(QStringLiteral("退出"), this, &QWidget::close);
  tray->setContextMenu(tray_menu);
  tray->setToolTip(QStringLiteral("Quorvel\n就绪"));
  connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) _show_window();
  });
  // A desktop without a tray simply has no icon; everything else works alike.
  if (QSystemTrayIcon::isSystemTrayAvailable()) tray->show();
}

void MainWindow::_update_tray(int downloading, double overall_progress) {
  QString tip = QStringLiteral("Quorvel\n");
  if (downloading > 0) {
    tip += QStringLiteral("下载中: %1 个任务").arg(downloading);
    if (overall_progress >= 0) tip += QStringLiteral(" | 总进度: %1%").arg(overall_progress, 0, 'f', 1);
  } else {
    tip += QStringLiteral("就绪");
  }
  if (const std::string plan = format_schedule(manager->schedule_rule()); !plan.empty()) {
    tip += QStringLiteral("\n") + QString::fromStdString(plan);
  }
  if (tray->toolTip() != tip) tray->setToolTip(tip);
}

void MainWindow::_show_window() {
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
  // Hidden, it let the list be; it catches up before it is seen.
  if (_list_stale) _refresh_task_list();
}

void MainWindow::_on_links_handed_over(const QStringList& links) {
  _show_window();
  const bool shown_later = !_handed_links.isEmpty();
  _handed_links += links;
  if (shown_later) return;
  // Not inside the channel's handler: the dialog waits for the user.
  QMetaObject::invokeMethod(
      this,
      [this] {
        const QStringList handed = std::exchange(_handed_links, {});
        if (handed.isEmpty()) return;
        if (_batch_dialog) {
          _batch_dialog->add_links(handed);
          _batch_dialog->raise();
          _batch_dialog->activateWindow();
        } else {
          _on_batch_add_task(handed);
        }
      },
      Qt::QueuedConnection);
}

void MainWindow::_notice_finished_tasks() {
  const std::vector<TaskSnapshot> rows = manager->snapshot();
  rows_taken += rows.size();
  _notice_finished_tasks(rows);
}

void MainWindow::_notice_finished_tasks(const std::vector<TaskSnapshot>& rows) {
  int completed = 0;
  int failed = 0;
  int cancelled = 0;
  for (const auto& t : rows) {
    switch (t.status) {
      case TaskStatus::completed: ++completed; break;
      case TaskStatus::cancelled: ++cancelled; break;
      case TaskStatus::failed:
        ++failed;
        if (_failures_noticed.insert(t.task_id).second) {
          if (_unannounced_failures++ == 0) {
            _first_unannounced.start();
            // The short reason: libcurl's English text stays in the pane and tool tip.
            _unannounced_error = qs(error_reason(t.error));
          }
          if (_unannounced_names.size() < FAILURES_NAMED) _unannounced_names << qs(t.filename);
        }
        break;
      default: break;
    }
    // A task started again may fail again, and that is news again.
    if (t.status != TaskStatus::failed) _failures_noticed.erase(t.task_id);
  }
  const bool all_ended = !rows.empty() && completed + failed + cancelled == static_cast<int>(rows.size());
  if (!all_ended) _all_ended_noticed = false;
  if (!all_ended || _all_ended_noticed) {
    if (_unannounced_failures > 0) {
      const qint64 held = _first_unannounced.elapsed();
      _failure_notice_timer->start(static_cast<int>(std::clamp<qint64>(FAILURE_HOLD_MS - held, 0, FAILURE_QUIET_MS)));
    }
    return;
  }
  _all_ended_noticed = true;
  QString text = QStringLiteral("已完成 %1 个").arg(completed);
  if (failed > 0) text += QStringLiteral("，失败 %1 个").arg(failed);
  if (cancelled > 0) text += QStringLiteral("，已取消 %1 个").arg(cancelled);
  if (_unannounced_failures > 0) text += "\n" + _failures_text();
  _failure_notice_timer->stop();
  _unannounced_failures = 0;
  _unannounced_names.clear();
  services.notify(tray, QStringLiteral("所有任务已结束"), text);
}

QString MainWindow::_failures_text() const {
  if (_unannounced_failures == 1) return _unannounced_names.value(0) + "\n" + _unannounced_error;
  QString text = QStringLiteral("%1 个任务下载失败：").arg(_unannounced_failures) + _unannounced_names.join(QStringLiteral("、"));
  if (_unannounced_failures > _unannounced_names.size()) text += QStringLiteral(" 等");
  return text;
}

void MainWindow::_announce_failures() {
  if (_unannounced_failures == 0) return;
  const QString text = _failures_text();
  _unannounced_failures = 0;
  _unannounced_names.clear();
  services.notify(tray, QStringLiteral("下载失败"), text);
}

// --- links dropped on the window ---

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (may_carry_links(event->mimeData())) event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (may_carry_links(event->mimeData())) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  const DroppedLinks dropped = links_from_drop(event->mimeData());
  event->acceptProposedAction();
  // The dialogs open after the drop has finished, so the program the links came
  // from is not kept waiting while the user looks at them. Lists of links are
  // imported as 导入链接 imports them; other links open 批量添加.
  QMetaObject::invokeMethod(
      this,
      [this, dropped] {
        for (const QString& file : dropped.list_files) _import_link_list(file);
        if (!dropped.links.isEmpty()) {
          _on_batch_add_task(dropped.links);
        } else if (dropped.list_files.isEmpty()) {
          services.information(this, QStringLiteral("提示"), QStringLiteral("拖入的内容中没有下载链接"));
        }
      },
      Qt::QueuedConnection);
}

// --- placement kept between runs ---

void MainWindow::_fit_frame_to_screen() {
  const QScreen* shown_on = screen();
  if (!shown_on || isMaximized()) return;
  const QRect area = shown_on->availableGeometry();
  const QRect frame = frameGeometry();
  const int wider = std::max(0, frame.width() - area.width());
  const int taller = std::max(0, frame.height() - area.height());
  if (wider > 0 || taller > 0) resize(width() - wider, height() - taller);
  const QSize size = frame.size() - QSize(wider, taller);
  const QPoint at(std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() - size.width() + 1)),
                  std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() - size.height() + 1)));
  if (at != frame.topLeft()) move(at);
}

void MainWindow::_restore_layout() {
  const WindowLayout& saved = settings.window_layout;
  if (saved.width > 0 && saved.height > 0) {
    const QSize size = QSize(saved.width, saved.height).expandedTo(minimumSize());
    const QRect rect(QPoint(saved.x, saved.y), size);
    // Saved on another screen, or at another scale, it may not fit any more:
    // it is made to fit the screen that shows it (never larger than that).
    const QScreen* screen = screen_showing(rect);
    const QRect area = screen ? screen->availableGeometry() : QRect();
    if (reachable_on_some_screen(rect)) {
      setGeometry(area.isEmpty() ? rect : fitted(rect, area));
      _fit_frame_at_show = true;
    } else {
      // The screen it was on is gone: keep the size, let the desktop place it.
      resize(area.isEmpty() ? size : size.boundedTo(area.size()));
    }
    _start_maximized = saved.maximized;
  }
  _details_height = saved.details_height;
  if (saved.details_shown) _on_toggle_details(true);
  if (saved.column_widths.size() == static_cast<std::size_t>(TaskListModel::column_count)) {
    QHeaderView* header = tree->header();
    for (int c = 0; c < TaskListModel::column_count; ++c) {
      header->resizeSection(c, std::max(header->minimumSectionSize(), saved.column_widths[static_cast<std::size_t>(c)]));
    }
  }
}

void MainWindow::_store_layout() {
  WindowLayout& layout = settings.window_layout;
  // The size and place the window returns to when it is not maximized.
  const QRect normal = isMaximized() || isFullScreen() ? normalGeometry() : geometry();
  if (normal.isValid()) {
    layout.x = normal.x();
    layout.y = normal.y();
    layout.width = normal.width();
    layout.height = normal.height();
  }
  layout.maximized = isMaximized();
  const QWidget* pane = splitter->widget(1);
  layout.details_shown = !pane->isHidden();
  layout.details_height = pane->isHidden() ? _details_height : pane->height();
  layout.column_widths.clear();
  QHeaderView* header = tree->header();
  for (int c = 0; c < TaskListModel::column_count; ++c) layout.column_widths.push_back(header->sectionSize(c));
}

}  // namespace quorvel::ui
