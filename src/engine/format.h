#pragma once
// How sizes, speeds and times read on screen, the same in the window and in
// the terminal.

#include <cstdint>
#include <string>

#include "engine/task_error.h"
#include "settings/schedule.h"

namespace quorvel {

// "512 B", "1.5 KB", "3.2 MB", "1.25 GB" (1024 per step).
std::string format_size(std::int64_t bytes);
// "0.0 B/s", "1.5 KB/s", "3.0 MB/s".
std::string format_speed(double bytes_per_second);
// "59秒", "2分5秒", "1时3分"; empty when not a positive time.
std::string format_eta(double seconds);
// A speed limit as the user set it: "500 KB/s", "2 MB/s", "1.5 MB/s".
std::string format_limit(std::int64_t bytes_per_second);
// What 计划 does now, for a status line: "计划：限速 2 MB/s（09:00-18:00）",
// "计划：暂停下载至 23:00", "计划：下载至 07:00"; empty when it does nothing.
std::string format_schedule(const ScheduleRule& rule);
// The time left at `speed` for what remains of `total_size`; empty when the
// speed or the size is unknown, or nothing remains.
std::string format_remaining(double speed, std::int64_t total_size, std::int64_t downloaded_size);

// Why a task failed, in a few words ("无法连接到服务器", "HTTP 404: 服务器上
//没有这个文件 ..."): for a list's column and a terminal's line.
std::string error_reason(const TaskError& error);
// The reason followed by the technical detail (libcurl's text, the system's,
// a path): for tooltips, the details pane and the stored text.
std::string format_error(const TaskError& error);
// "重试中 (1/3)...", "服务器繁忙，等待 30 秒..."; empty for no note.
std::string format_note(const TaskNote& note);
// One line of a task's history, without its time.
std::string format_event(const TaskEvent& event);

}  // namespace quorvel
