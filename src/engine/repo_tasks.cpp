/*
 * Filters a repository listing, sums its sizes and turns each file into a download task.
 * add_repository_files drives the work per file: file_save_dir picks the folder first, and only if
 * that succeeds does file_link build the link that goes to the manager with the expected size and
 * hash. A file that cannot be placed or linked is recorded with its reason and the loop goes on,
 * so one bad path does not stop the rest.
 */
#include "engine/repo_tasks.h"

#include "platform/platform.h"

namespace quorvel::hub {

std::vector<RepoFile> select_files(const std::vector<RepoFile>& files, const FileFilter& filter) {
  std::vector<RepoFile> chosen;
  for (const auto& file : files) {
    if (filter.accepts(file.path)) chosen.push_back(file);
  }
  return chosen;
}

std::int64_t total_size(const std::vector<RepoFile>& files) {
  std::int64_t total = 0;
  for (const auto& file : files) total += file.size;
  return total;
}

std::string file_link(const std::string& endpoint, const RepoRef& ref, const std::string& commit,
                      const std::string& path) {
  std::string link = endpoint;
  // An endpoint gives the same link with or without its trailing slash.
  if (link.empty() || link.back() != '/') link += '/';
  if (ref.kind == RepoKind::dataset) link += "datasets/";
  if (ref.kind == RepoKind::space) link += "spaces/";
  return link + encode_path(ref.id) + "/resolve/" + encode_component(commit) + "/" + encode_path(path);
}

std::optional<std::string> file_save_dir(const std::string& folder, const RepoRef& ref, const std::string& path,
                                         PathStyle style) {
  // Windows reads a name like "C:" as a drive whatever a caller asks for.
  if (platform::windows_paths) style = PathStyle::windows;
  // Checked before any splitting, which bounds the work below; exactly 1024 bytes still passes.
  if (path.size() > MOST_PATH_BYTES) return std::nullopt;
  std::vector<std::string> levels;
  std::size_t at = 0;
  // The last segment is the file's own name, which the task takes from its link.
  const auto last = path.rfind('/');
  if (last == std::string::npos) {
    levels.clear();
  } else {
    // For "a//./b/f.bin", last is 6 and the pieces are "a", "", "." and "b", leaving the levels
    // "a" and "b".
    while (at < last) {
      auto slash = path.find('/', at);
      if (slash == std::string::npos || slash > last) slash = last;
      const std::string piece = path.substr(at, slash - at);
      if (!piece.empty() && piece != ".") levels.push_back(safe_file_name(make_valid_utf8(piece), style));
      at = slash + 1;
    }
  }
  // Counts only the folders kept, before the repository's name is added, so 64 pass and 65 are
  // refused.
  if (levels.size() > MOST_PATH_LEVELS) return std::nullopt;
  levels.insert(levels.begin(), safe_file_name(ref.name(), style));
  auto dir = platform::path_from_utf8(folder);
  for (const auto& level : levels) {
    // Each level is one plain name below the last; never a root, a drive or "..".
    const auto piece = platform::path_from_utf8(level);
    // Appending a rooted path with /= would replace what dir already holds instead of extending
    // it.
    if (piece.has_root_path() || piece.has_parent_path() || piece == "..") return std::nullopt;
    dir /= piece;
  }
  return platform::path_to_utf8(dir);
}

RepoAddResult add_repository_files(DownloadManager& manager, const std::string& folder, const RepoRef& ref,
                                   const std::string& endpoint, const std::string& commit,
                                   const std::vector<RepoFile>& files, const std::function<bool()>& cancelled,
                                   const std::function<void(std::size_t done)>& on_step) {
  RepoAddResult result;
  std::size_t done = 0;
  for (const auto& file : files) {
    // Tasks added before a cancel stay in the manager and in the counts.
    if (cancelled && cancelled()) {
      result.interrupted = true;
      break;
    }
    const auto dir = file_save_dir(folder, ref, file.path);
    if (!dir) {
      result.refused.emplace_back(file.path, "路径过深或过长");
    } else {
      FileExpectation expected;
      expected.size = file.size;
      expected.sha256 = file.sha256;
      // The git hash is only a fallback for files listed without a SHA-256.
      if (file.sha256.empty()) expected.git_sha1 = file.git_sha1;
      const AddOutcome outcome = manager.add_listed_task(file_link(endpoint, ref, commit, file.path), *dir, expected);
      switch (outcome.refusal) {
        case AddRefusal::none: ++result.added; break;
        case AddRefusal::duplicate:
        case AddRefusal::same_output: ++result.already; break;
        case AddRefusal::invalid_link: result.refused.emplace_back(file.path, "路径含有控制字符"); break;
      }
    }
    // Refused and already listed files count as done too, so the last call reports files.size()
    // unless interrupted.
    if (on_step) on_step(++done);
  }
  return result;
}

}  // namespace quorvel::hub
