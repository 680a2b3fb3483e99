/*
 * Writes the manager's tasks out as a list of links, either to standard output or to a file. The
 * format is settled first, by an explicit choice or else by the file name, and write_task_links()
 * then builds the whole text in memory before any output. Messages go to standard error, so that
 * they never mix with a list sent to standard output.
 */
#include "cli/export.h"

#include <cstdio>
#include <vector>

#include "cli/link_input.h"
#include "platform/platform.h"

namespace quorvel::cli {

std::optional<lists::ListFormat> list_format_named(const std::string& word) {
  if (word == "plain") return lists::ListFormat::plain;
  if (word == "aria2") return lists::ListFormat::aria2;
  return std::nullopt;
}

lists::ListFormat export_format(const std::string& file, std::optional<lists::ListFormat> chosen) {
  if (chosen) return *chosen;
  return file == "-" ? lists::ListFormat::plain : lists::format_for_file_name(file);
}

int write_task_links(const DownloadManager& manager, const std::string& file, lists::ListFormat format) {
  std::vector<lists::ListEntry> entries;
  for (const TaskSnapshot& task : manager.snapshot()) entries.push_back({task.url, task.save_dir, task.filename});
  const std::string text = lists::write_link_list(entries, format);
  const char* kind = format == lists::ListFormat::aria2 ? " (aria2's input file)" : "";
  if (file == "-") {
    // fwrite() may only fill the buffer; a full disk or closed pipe can show up as late as the
    // flush, so both results count.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "quorvel-cli: cannot write the list of links to standard output\n");
      return 1;
    }
    std::fprintf(stderr, "quorvel-cli: exported %zu links%s\n", entries.size(), kind);
    return 0;
  }
  std::string error;
  // On failure `error` holds the reason; it passes through printable() before it reaches the
  // terminal.
  if (!platform::replace_file_atomically(platform::path_from_utf8(file), text, error)) {
    std::fprintf(stderr, "quorvel-cli: cannot write the list of links: %s\n", printable(error).c_str());
    return 1;
  }
  std::fprintf(stderr, "quorvel-cli: exported %zu links to %s%s\n", entries.size(), printable(file).c_str(), kind);
  return 0;
}

}  // namespace quorvel::cli
