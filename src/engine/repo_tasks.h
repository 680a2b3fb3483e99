#pragma once
// From a repository's listing to download tasks: which files, their links
// pinned to the commit, and where each one goes:
// <folder>/<repository name>/<path in the repository>.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/download_manager.h"
#include "engine/glob.h"
#include "engine/hub_client.h"

namespace quorvel::hub {

// Paths deeper or longer than this are not downloaded: no real repository has
// them, and few file systems could hold them below a folder.
inline constexpr std::size_t MOST_PATH_LEVELS = 64;
inline constexpr std::size_t MOST_PATH_BYTES = 1024;

// The files `filter` takes, in the listing's order.
std::vector<RepoFile> select_files(const std::vector<RepoFile>& files, const FileFilter& filter);
std::int64_t total_size(const std::vector<RepoFile>& files);

// "{endpoint}[datasets/|spaces/]org/name/resolve/{commit}/{path}", each segment
// of the path percent-encoded.
std::string file_link(const std::string& endpoint, const RepoRef& ref, const std::string& commit,
                      const std::string& path);

// The folder a file of the repository goes into, UTF-8: `folder`, the
// repository's name, then the folders of `path`, each made a safe name (no
// "..", no drive or root, nothing Windows forbids), so nothing lands outside
// `folder`. Empty segments and "." are dropped. Nothing for a path that is too
// deep or too long. Windows builds always follow Windows' rules.
std::optional<std::string> file_save_dir(const std::string& folder, const RepoRef& ref, const std::string& path,
                                         PathStyle style = PathStyle::native);

struct RepoAddResult {
  std::size_t added = 0;
  std::size_t already = 0;  // already in the list (the same link, or a task writing that file)
  // Files that were not added, with the reason, for the user.
  std::vector<std::pair<std::string, std::string>> refused;
  bool interrupted = false;
};

// Adds one task per file, pinned to `commit`, with the listing's size and
// hashes to check. Files already in the list are counted, not added again, so
// adding a repository a second time adds only what is missing. `cancelled`
// (optional) is polled between files; `on_step` (optional) after each.
RepoAddResult add_repository_files(DownloadManager& manager, const std::string& folder, const RepoRef& ref,
                                   const std::string& endpoint, const std::string& commit,
                                   const std::vector<RepoFile>& files, const std::function<bool()>& cancelled = {},
                                   const std::function<void(std::size_t done)>& on_step = {});

}  // namespace quorvel::hub
