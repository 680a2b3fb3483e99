#pragma once
// quorvel-cli -i FILE: lists of links, one a line or in aria2's input file
// (a link line, then indented " dir=" and " out=" lines), added with each
// entry's own folder and file name where they may be used.

#include <optional>
#include <string>
#include <vector>

#include "engine/download_manager.h"
#include "engine/link_lists.h"

namespace quorvel::cli {

// The entries of the list in `name` ("-": standard input). False when it
// cannot be read.
// `text` as a terminal may show it: control characters as \xNN.
std::string printable(const std::string& text);

bool read_link_list(const std::string& name, std::vector<lists::ListEntry>& entries);

// Adds one entry: in its dir= folder when that is an absolute one the user may
// write in, else in `save_dir` (said on standard error), under its out= name.
// An entry whose out= is refused is said on standard error and not added:
// nothing is returned.
std::optional<AddOutcome> add_list_entry(DownloadManager& manager, const lists::ListEntry& entry,
                                         const std::string& save_dir);

}  // namespace quorvel::cli
