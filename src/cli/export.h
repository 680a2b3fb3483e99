#pragma once
// quorvel-cli --export FILE: a task list written out as a list of links, one
// a line or aria2's input file (a link line, then indented " dir=" and " out="
// lines), for another tool or another copy of the program to take up.

#include <optional>
#include <string>

#include "engine/download_manager.h"
#include "engine/link_lists.h"

namespace quorvel::cli {

// The format --format names ("plain" or "aria2"); nothing for any other word.
std::optional<lists::ListFormat> list_format_named(const std::string& word);

// The format a list written to `file` takes: `chosen` when given, else aria2's
// for names of its type (".aria2", ".aria2.txt", ".aria2c"), else plain; plain
// on standard output ("-").
lists::ListFormat export_format(const std::string& file, std::optional<lists::ListFormat> chosen);

// Writes every task of the manager's table as a list of links to `file` ("-":
// standard output): its link, folder and file name, nothing else (no token or
// other header travels with it). A file is replaced as a whole or not at all.
// Says on standard error what was written, or why not; returns the exit status.
int write_task_links(const DownloadManager& manager, const std::string& file, lists::ListFormat format);

}  // namespace quorvel::cli
