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
#include "hub/glob.h"
#include "hub/hub_client.h"

namespace quorvel::hub {

// Paths deeper or longer than this are not downloaded: no real repository has
// them, and few file systems could hold them below a folder.
inline constexpr std::size_t MOST_PATH_LEVELS = 64;
inline constexpr std::size_t MOST_PATH_BYTES = 1024;

// The files `filter` takes, in the listing's order.
std::vector<RepoFile> select_files(const std::vector<RepoFile>& files, const FileFilter& filter);
// The sum of the files' sizes; INT64_MAX when it would be larger (a listing
// may claim any size).
std::int64_t total_size(const std::vector<RepoFile>& files);

// "a_b.txt" numbered: "a_b (2).txt"; the number goes before the last extension.
std::string numbered_name(const std::string& name, int number);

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

// Two files of the listing whose names became one when made safe (or on
// Windows differ only in letter case), or one of which is the other's partial
// file ("x.bin" and "x.bin.part"): the later one is saved under another name.
struct RepoClash {
  std::string path;        // in the repository, the later file
  std::string other_path;  // in the repository, the earlier file it met
  std::string saved_as;    // the later file's name on disk, UTF-8
};

// A file of the listing saved under another path, with no other file involved:
// a name this system does not allow as it stands (a device name such as "CON",
// a character like ":" or "\" on Windows, a trailing dot, a control character,
// a name too long) was made safe.
struct RepoRename {
  std::string path;      // in the repository
  std::string saved_as;  // below the repository's folder, "/" between levels, UTF-8
};

struct RepoAddResult {
  std::size_t added = 0;
  std::size_t already = 0;  // already in the list: a task with the same link in the same folder
  // The hub's cache: files whose bytes a task of the list already fetches
  // (another revision, or another path of the same content), linked from it.
  std::size_t shared = 0;
  // Files that were not added, with the reason, for the user.
  std::vector<std::pair<std::string, std::string>> refused;
  // Files added under another name than their own, in the listing's order.
  std::vector<RepoClash> clashes;
  // Files saved under another path than the listing's, but not for a clash.
  std::vector<RepoRename> renamed;
  bool interrupted = false;
};

// Adds one task per file, pinned to `commit`, with the listing's size and
// hashes to check. Files already in the list are counted, not added again, so
// adding a repository a second time adds only what is missing. Files whose
// names meet an earlier file's (see RepoClash) get the first free number
// (numbered_name), chosen from the listing's order alone, so a second run
// names them alike. Paths with "." or ".." segments are refused: servers merge
// those (escaped too) and would send another file's bytes. `cancelled`
// (optional) is polled between files; `on_step` (optional) after each.
RepoAddResult add_repository_files(DownloadManager& manager, const std::string& folder, const RepoRef& ref,
                                   const std::string& endpoint, const std::string& commit,
                                   const std::vector<RepoFile>& files, const std::function<bool()>& cancelled = {},
                                   const std::function<void(std::size_t done)>& on_step = {});

// The same in the hub's cache layout below `root` (hub_cache.h): one task
// per blob, writing blobs/<hash> and linked at snapshots/<commit>/<path> once
// complete; refs/<revision> written now for a branch or tag. A blob already
// present is checked by its task without a request (and linked), so a new
// revision fetches only what changed. Paths that could not be kept as they
// are, files without a hash, and a repository id or revision that makes no
// plain name are refused (refused[i].first is the path, or the repository).
RepoAddResult add_repository_to_cache(DownloadManager& manager, const std::string& root, const RepoRef& ref,
                                      const std::string& endpoint, const std::string& commit,
                                      const std::vector<RepoFile>& files, const std::function<bool()>& cancelled = {},
                                      const std::function<void(std::size_t done)>& on_step = {});

}  // namespace quorvel::hub
