/*
 * Turns task snapshots into terminal or plain output, with seen_ holding the last status handled
 * for each task so that only changes are printed. On a terminal, update() erases the old live
 * area, prints permanent lines for ended tasks, then draws the area anew; report_changes() prints
 * changes and never draws. The area is erased by moving up live_lines_ rows, so each line drawn
 * must be counted and must take exactly one row. Text is therefore measured in terminal cells, not
 * bytes, and cut to the width.
 */
#include "cli/display.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "cli/console.h"
#include "engine/format.h"

namespace quorvel::cli {
namespace {

// Cells a code point takes on a terminal: East Asian scripts take two. Close
// enough for file names; a line that is a cell too long only wraps.
int cell_width(char32_t cp) {
  if (cp < 0x1100) return 1;
  if (cp <= 0x115F || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
      (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// The code point at `i`, advancing `i` past it; a byte of invalid UTF-8 is
// one cell.
char32_t next_code_point(const std::string& s, std::size_t& i) {
  const CodePoint cp = decode_utf8(s, i);
  // The loops in text_width() and fit() have no increment of their own; this advance is what moves
  // them on.
  i += cp.length;
  return cp.valid ? cp.value : U'?';
}

int text_width(const std::string& s) {
  int width = 0;
  for (std::size_t i = 0; i < s.size();) width += cell_width(next_code_point(s, i));
  return width;
}

// At most `cells` cells of `s`, ending in "…" when cut.
std::string fit(const std::string& s, int cells) {
  // Text that fits is returned whole; otherwise one cell is kept back for the "…". With 4 cells
  // "abcdef" becomes "abc…", while three two-cell characters become one plus "…": a second would
  // reach 4, over the 3 left. The result can thus be a cell short, which pad() makes up for in
  // columns.
  if (text_width(s) <= cells) return s;
  std::string out;
  int width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const int w = cell_width(next_code_point(s, i));
    if (width + w > cells - 1) break;
    out.append(s, start, i - start);
    width += w;
  }
  return out + "…";
}

std::string pad(std::string s, int cells) {
  const int width = text_width(s);
  // Only fills up, never cuts: longer text passes through unchanged.
  if (width < cells) s.append(static_cast<std::size_t>(cells - width), ' ');
  return s;
}

std::string bar(double progress, int cells) {
  // Rounds down, so 59% of 10 cells fills 5. The clamp keeps both repeat counts below from going
  // negative when progress is outside 0 to 100.
  const int filled = std::clamp(static_cast<int>(progress / 100.0 * cells), 0, cells);
  return "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(cells - filled), '-') + "]";
}

std::string percent(double progress) {
  char buf[16];
  // Six characters from "  0.0%" to "100.0%", so the columns after it don't shift.
  std::snprintf(buf, sizeof buf, "%5.1f%%", progress);
  return buf;
}

}  // namespace

Display::Display(std::FILE* out, bool live) : out_(out), live_(live) {
  if (live_) std::fputs("\x1b[?25l", out_);  // hide the cursor while redrawing
}

void Display::update(const std::vector<TaskSnapshot>& rows, const Totals& totals) {
  // The old area goes first, so that permanent lines take its place and the new area lands below
  // them.
  if (live_) clear_live();
  print_changes(rows);
  if (live_) draw_live(rows, totals);
  std::fflush(out_);
}

void Display::finish() {
  if (!live_) return;
  clear_live();
  std::fputs("\x1b[?25h", out_);
  std::fflush(out_);
  live_ = false;
}

void Display::print_changes(const std::vector<TaskSnapshot>& rows) {
  for (const auto& row : rows) {
    auto [it, added] = seen_.try_emplace(row.task_id, row.status);
    if (!added && it->second == row.status) continue;
    // Recorded before the live filter below, so a status that prints nothing still counts as seen.
    it->second = row.status;
    // The live area shows running tasks; only the ends get a line of their own.
    if (live_ && row.status != TaskStatus::completed && row.status != TaskStatus::failed) continue;
    print_status(row.task_id, row.status, row.filename, row.total_size, format_error(row.error));
  }
}

void Display::report_changes(const DownloadManager& manager, const std::vector<TaskStatusEntry>& statuses) {
  for (const auto& [task_id, status] : statuses) {
    auto [it, added] = seen_.try_emplace(task_id, status);
    if (!added && it->second == status) continue;
    it->second = status;
    // The full snapshot is fetched only for a changed task; one the manager no longer has is
    // skipped.
    const auto row = manager.snapshot(task_id);
    if (!row) continue;
    print_status(task_id, status, row->filename, row->total_size,
                 status == TaskStatus::failed ? format_error(row->error) : std::string());
  }
  std::fflush(out_);
}

void Display::print_status(std::int64_t task_id, TaskStatus status, const std::string& filename,
                           std::int64_t total_size, const std::string& error) {
  std::string line = "#" + std::to_string(task_id) + " " + status_word(status) + " " + filename;
  if (status == TaskStatus::completed && total_size > 0) line += " (" + format_size(total_size) + ")";
  if (status == TaskStatus::failed) line += ": " + error;
  std::fprintf(out_, "%s\n", line.c_str());
}

void Display::clear_live() {
  // Terminals take a count of 0 in the cursor-up sequence as 1, which would erase the permanent
  // line above.
  if (live_lines_ == 0) return;
  // Back to the first line of the live area, then erase to the end of the screen.
  std::fprintf(out_, "\r\x1b[%dA\x1b[J", live_lines_);
  live_lines_ = 0;
}

void Display::draw_live(const std::vector<TaskSnapshot>& rows, const Totals& totals) {
  const auto [cols, rows_h] = terminal_size(out_);
  // Leaves room for the "more" line, the summary and the cursor's own row: 24 rows give 21 task
  // lines, 23 lines in all, so drawing doesn't scroll.
  const int max_task_lines = std::max(1, rows_h - 3);

  int downloading = 0, waiting = 0, completed = 0, failed = 0, shown = 0;
  // Fixed part of a task line: "[" bar "]" percent speed eta and spaces.
  const int bar_cells = std::clamp(cols / 5, 10, 30);
  // At 80 columns the bar gets 16 cells and the name 80 - 16 - 38 = 26. On a narrow terminal the
  // minimum of 8 can make the line too long; fit() cuts it below.
  const int name_cells = std::max(8, cols - bar_cells - 2 - 7 - 12 - 12 - 5);
  for (const auto& row : rows) {
    switch (row.status) {
      case TaskStatus::downloading: ++downloading; break;
      case TaskStatus::waiting: case TaskStatus::paused: ++waiting; break;
      case TaskStatus::completed: ++completed; break;
      case TaskStatus::failed: ++failed; break;
      case TaskStatus::cancelled: break;
    }
    if (row.status != TaskStatus::downloading) continue;
    // Goes on instead of breaking off, as the counts for the summary need every row.
    if (shown >= max_task_lines) continue;
    ++shown;
    std::string line = pad(fit(row.filename, name_cells), name_cells) + " ";
    if (row.total_size > 0) {
      line += bar(row.progress, bar_cells) + " " + percent(row.progress);
    } else {
      // Without a known size there is no percentage; the bytes so far fill the same width as
      // brackets, bar, space and percentage (16 + 2 + 7 = 25 at 80 columns).
      line += pad(format_size(row.downloaded_size), bar_cells + 2 + 7);
    }
    line += " " + pad(row.speed > 0 ? format_speed(row.speed) : "-", 11);
    line += " " + (row.note.kind != TaskNote::Kind::none ? format_note(row.note) : format_eta(row.remaining_seconds));
    // A line that wrapped would take two rows but count as one, and clear_live() would leave part
    // of it behind.
    std::fprintf(out_, "%s\n", fit(line, cols - 1).c_str());
    ++live_lines_;
  }
  if (downloading > shown) {
    std::fprintf(out_, "  ... %d more\n", downloading - shown);
    ++live_lines_;
  }
  std::string summary = std::string(STATUS_DOWNLOADING) + " " + std::to_string(downloading) + "  " + STATUS_WAITING + " " +
                        std::to_string(waiting) + "  " + STATUS_COMPLETED + " " + std::to_string(completed) + "  " +
                        STATUS_FAILED + " " + std::to_string(failed) + "  " + format_speed(totals.speed);
  if (totals.remaining_seconds > 0) summary += "  " + format_eta(totals.remaining_seconds);
  std::fprintf(out_, "%s\n", fit(summary, cols - 1).c_str());
  ++live_lines_;
}

}  // namespace quorvel::cli
