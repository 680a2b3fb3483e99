/*
 * Shows one task in full: its link, path, size, status, checksums, error, connections and retry
 * history. Two stacked pages take turns, a hint when no task is chosen and a form otherwise.
 * show_task is the one way in: it turns the snapshot into texts through the helpers above it and
 * hides the rows that do not apply. It is built to be called again and again for the same task, so
 * texts and the piece map are touched only when their content differs. The optional details feed
 * the piece map, the connection lines and the history; without them those rows are hidden.
 */
#include "ui/details_pane.h"

#include <QDateTime>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStackedLayout>
#include <QTextCursor>
#include <QTextOption>
#include <QVBoxLayout>
#include <algorithm>

#include "base/text.h"
#include "engine/download_task.h"
#include "engine/format.h"
#include "net/http_transport.h"
#include "ui/task_list_model.h"

namespace quorvel::ui {

namespace {

// The length is passed along, so a zero byte inside the text does not end it early.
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
    // setText leaves the cursor at the end, which would scroll a long link to its tail; this shows
    // its beginning.
    edit->setCursorPosition(0);
  }
}

void set_text(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

QString bytes(std::int64_t n) {
  // The rounded size is followed by the exact count with grouped digits, 1536 as "1,536".
  return QStringLiteral("%1 (%2 字节)").arg(TaskListModel::format_size(n), QLocale(QLocale::Chinese).toString(static_cast<qlonglong>(n)));
}

QString expected_text(const FileExpectation& e) {
  // SHA-256 wins when both are known; the Git hash is shown only in its absence.
  if (!e.sha256.empty()) return QStringLiteral("SHA-256 ") + qs(e.sha256);
  if (!e.git_sha1.empty()) return QStringLiteral("Git SHA-1 ") + qs(e.git_sha1);
  return QStringLiteral("未提供");
}

// A failed check: what was expected against what the file held, where known.
QString failed_check_text(const TaskSnapshot& t) {
  const TaskError& e = t.error;
  const auto versus = [](const QString& expected, const QString& actual) {
    // Half a comparison tells the user nothing, so with either side missing only the failure
    // itself is named.
    if (expected.isEmpty() || actual.isEmpty()) return QString();
    // Both texts go in with one arg() call, so a "%1" inside the first is not taken for a place to
    // fill.
    return QStringLiteral("（预期 %1，实际 %2）").arg(expected, actual);
  };
  switch (e.kind) {
    // For both hash checks the detail carries the hash the file really had.
    case ErrorKind::check_sha256:
      return QStringLiteral("校验失败：SHA-256 不符") + versus(qs(t.expected.sha256), qs(e.detail));
    case ErrorKind::check_sha1:
      return QStringLiteral("校验失败：Git SHA-1 不符") + versus(qs(t.expected.git_sha1), qs(e.detail));
    case ErrorKind::check_size:
      // A size of 0 is a real result, an empty file, and is shown; a total of 0 means the expected
      // size is unknown and drops the comparison.
      return QStringLiteral("校验失败：文件大小不符") +
             (e.total > 0 && e.size >= 0 ? versus(bytes(e.total), bytes(e.size)) : QString());
    // An empty text tells verified_text that the task failed for some reason other than a check.
    default: return {};
  }
}

QString verified_text(const TaskSnapshot& t) {
  // The order of the cases matters. A verified hash is shown whatever the status; then come
  // completed tasks without one, then failed checks. A task that failed otherwise, say on the
  // network, falls through and still reads as to be checked after download if a checksum is
  // expected.
  if (!t.verified_sha256.empty()) return QStringLiteral("SHA-256 ") + qs(t.verified_sha256) + QStringLiteral("（一致）");
  if (t.status == TaskStatus::completed) return QStringLiteral("未做 SHA-256 校验（服务器未提供校验值）");
  if (t.status == TaskStatus::failed) {
    if (QString failed = failed_check_text(t); !failed.isEmpty()) return failed;
  }
  if (!t.expected.empty()) return QStringLiteral("下载完成后校验");
  return QStringLiteral("-");
}

QString connection_line(int n, const ConnectionView& c) {
  // `next` is the first byte still to come, so next - start is what has arrived: a piece from 100
  // to 500 with next at 300 has received 200 bytes. A speed of 0 is shown as still being measured.
  return QStringLiteral("连接 %1: %2 – %3，已收 %4，%5")
      .arg(n)
      .arg(qs(format_size(c.start)), qs(format_size(c.end)), qs(format_size(c.next - c.start)),
           c.speed > 0 ? qs(format_speed(c.speed)) : QStringLiteral("测速中"));
}

QString history_lines(const std::vector<TaskEvent>& events) {
  QStringList lines;
  for (const auto& e : events) {
    // Events carry seconds with a fraction, Qt wants whole milliseconds: 12.5 becomes 12500. The
    // time is shown in the local zone, without the date.
    const auto when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(e.at * 1000.0));
    lines << when.toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + qs(format_event(e));
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

PieceMap::PieceMap(QWidget* parent) : QWidget(parent) { setMinimumHeight(14); }

QSize PieceMap::sizeHint() const { return {300, 16}; }

void PieceMap::set_pieces(std::int64_t total, std::vector<ConnectionView> pieces) {
  // Refreshes often bring the same numbers; skipping them saves a repaint.
  if (total == total_ && pieces == pieces_) return;
  total_ = total;
  pieces_ = std::move(pieces);
  update();
}

void PieceMap::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Half a pixel inwards on each side, so the one-pixel frame falls on whole pixels and is not cut
  // off at the edge.
  const QRectF bar = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const QPalette& pal = palette();
  p.fillRect(bar, pal.color(QPalette::Base));
  // Without a known total only the empty frame is drawn; the scale would divide by zero.
  if (total_ > 0) {
    // Bytes to pixels: a bar 300 wide for 600 bytes gives 0.5, so a piece with start 200, next 300
    // and end 400 is solid from 100 to 150 and pale from there to 200.
    const double scale = bar.width() / static_cast<double>(total_);
    const QColor done = pal.color(QPalette::Highlight);
    QColor left = done;
    left.setAlphaF(0.3);
    for (const auto& c : pieces_) {
      const double x0 = bar.left() + static_cast<double>(c.start) * scale;
      const double x1 = bar.left() + static_cast<double>(c.next) * scale;
      const double x2 = bar.left() + static_cast<double>(c.end) * scale;
      // At least one pixel wide, so a connection that has received nothing yet can still be seen.
      p.fillRect(QRectF(x0, bar.top(), std::max(x1 - x0, 1.0), bar.height()), done);
      if (x2 > x1) p.fillRect(QRectF(x1, bar.top(), x2 - x1, bar.height()), left);
      // Where one connection's piece meets the next.
      p.setPen(pal.color(QPalette::Mid));
      p.drawLine(QPointF(x0, bar.top()), QPointF(x0, bar.bottom()));
    }
  }
  // Set again because the loop may not have run, which would leave the painter's default pen. The
  // frame comes last so that the pieces do not cover it.
  p.setPen(pal.color(QPalette::Mid));
  p.setBrush(Qt::NoBrush);
  p.drawRect(bar);
}

DetailsPane::DetailsPane(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  // show_task picks the pages by number, so the order of adding counts: the hint is 0, the form 1.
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
  // Room for three lines and the margins, 60 pixels at a line height of 16; a longer error scrolls
  // inside the field instead of stretching the pane.
  error_text->setFixedHeight(error_text->fontMetrics().lineSpacing() * 3 + 12);
  form->addRow(QStringLiteral("下载链接:"), link_edit);
  form->addRow(QStringLiteral("保存为:"), path_edit);
  listed_heading = new QLabel(QStringLiteral("原文件名:"));
  listed_edit = make_value_field();
  form->addRow(listed_heading, listed_edit);
  form->addRow(QStringLiteral("大小:"), size_label);
  form->addRow(QStringLiteral("状态:"), status_label);
  form->addRow(QStringLiteral("预期校验值:"), expected_edit);
  form->addRow(QStringLiteral("校验结果:"), verified_edit);
  error_heading = new QLabel(QStringLiteral("错误信息:"));
  form->addRow(error_heading, error_text);
  connections_heading = new QLabel(QStringLiteral("各连接:"));
  // The map and the lines below it share one holder, which show_task reaches as the map's parent
  // to hide both together.
  auto* pieces = new QWidget;
  auto* pieces_layout = new QVBoxLayout(pieces);
  pieces_layout->setContentsMargins(2, 2, 0, 0);
  pieces_layout->setSpacing(2);
  piece_map = new PieceMap;
  connections_label = new QLabel;
  connections_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  pieces_layout->addWidget(piece_map);
  pieces_layout->addWidget(connections_label);
  form->addRow(connections_heading, pieces);
  history_heading = new QLabel(QStringLiteral("重试记录:"));
  history_text = new QPlainTextEdit;
  history_text->setReadOnly(true);
  // One event stays one line; a long one scrolls sideways.
  history_text->setWordWrapMode(QTextOption::NoWrap);
  history_text->setFixedHeight(history_text->fontMetrics().lineSpacing() * 4 + 12);
  form->addRow(history_heading, history_text);
  // Shown only for a task that has them (show_task), so the pane keeps its
  // height otherwise.
  for (QWidget* w : {static_cast<QWidget*>(connections_heading), pieces, static_cast<QWidget*>(history_heading),
                     static_cast<QWidget*>(history_text), static_cast<QWidget*>(listed_heading),
                     static_cast<QWidget*>(listed_edit)}) {
    // The error row is not in this list, but show_task sets its visibility with each task it
    // shows.
    w->setVisible(false);
  }
  pages_->addWidget(page);
}

void DetailsPane::show_task(const TaskSnapshot* task, const QString& note, const TaskDetails* details) {
  if (!task) {
    // 0 stands for no task. The form keeps its old texts, unseen behind the hint, until the next
    // task replaces them.
    task_id_ = 0;
    pages_->setCurrentIndex(0);
    return;
  }
  const TaskSnapshot& t = *task;
  task_id_ = t.task_id;
  pages_->setCurrentIndex(1);
  set_text(link_edit, qs(t.url));
  set_text(path_edit, qs(t.save_path));
  // Saved under another name than the server's (made safe, numbered apart
  // from another file's, or given by the user): the server's name, readable.
  const std::string listed = listed_file_name(t.url);
  // A link that yields no name counts as not renamed, so the row stays hidden rather than empty.
  const bool renamed = !listed.empty() && listed != t.filename;
  listed_heading->setVisible(renamed);
  listed_edit->setVisible(renamed);
  set_text(listed_edit, renamed ? qs(printable_text(listed)) : QString());
  QString size = t.total_size > 0 ? bytes(t.total_size) : QStringLiteral("未知");
  // A completed task has nothing left to compare, so the part already received is named only
  // before that.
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
  // A failed task always gets some text, even when no error was recorded with it.
  const QString error = failed ? (t.error.empty() ? QStringLiteral("未知错误") : qs(format_error(t.error))) : QString();
  error_heading->setVisible(failed);
  error_text->setVisible(failed);
  // Setting the text again would drop the user's selection and scroll back to the top, so an
  // unchanged error is left alone.
  if (error_text->toPlainText() != error) error_text->setPlainText(error);

  // True from a single connection on, not only for two or more.
  const bool several = details && !details->connections.empty();
  connections_heading->setVisible(several);
  piece_map->parentWidget()->setVisible(several);
  // Without connections the map gets 0 and an empty list, so the previous task's pieces do not
  // linger in it.
  piece_map->set_pieces(several ? details->total_size : 0, several ? details->connections : std::vector<ConnectionView>{});
  QStringList lines;
  if (several) {
    for (std::size_t i = 0; i < details->connections.size(); ++i) {
      // Counted from 1 for the reader, in the order the details list them.
      lines << connection_line(static_cast<int>(i) + 1, details->connections[i]);
    }
  }
  set_text(connections_label, lines.join(QLatin1Char('\n')));
  const bool history = details && !details->history.empty();
  history_heading->setVisible(history);
  history_text->setVisible(history);
  const QString events = history ? history_lines(details->history) : QString();
  // Compared first, so a user who has scrolled up to older events is not thrown to the end until
  // something changes.
  if (history_text->toPlainText() != events) {
    history_text->setPlainText(events);
    history_text->moveCursor(QTextCursor::End);  // the latest in view
  }
}

}  // namespace quorvel::ui
