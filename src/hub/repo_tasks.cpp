/*
 * Turns a repository's file listing into download tasks, either in a plain folder tree or in the
 * hub's cache layout. Both entry points walk the listing in order, build each file's link and
 * expected size and hash, claim its output name in a map that lasts for that one call, and hand
 * the task to the manager. A file that can't be taken is recorded in the result with a reason and
 * the walk goes on. In the folder tree a clashing name gets a number; in the cache it is refused,
 * because the snapshot path must stay as listed.
 */
#include "hub/repo_tasks.h"

#include <algorithm>
#include <unordered_map>

#include "engine/task_table.h"
#include "hub/hub_cache.h"
#include "platform/platform.h"

namespace quorvel::hub {

std::vector<RepoFile> select_files(const std::vector<RepoFile>& files, const FileFilter& filter) {
  std::vector<RepoFile> chosen;
  for (const auto& file : files) {
    if (filter.accepts(file.path)) chosen.push_back(file);
  }
  return chosen;
}

// Saturates instead of overflowing: a negative size, or a sum past the 64-bit range, gives
// INT64_MAX for the whole list. The total never goes below zero, so INT64_MAX - total can't
// overflow either.
std::int64_t total_size(const std::vector<RepoFile>& files) {
  std::int64_t total = 0;
  for (const auto& file : files) {
    if (file.size < 0 || file.size > INT64_MAX - total) return INT64_MAX;
    total += file.size;
  }
  return total;
}

// The number goes before the last dot, so "a.tar.gz" with 2 becomes "a.tar (2).gz". A name with no
// dot, or with its last dot in front as in ".gitattributes", gets it at the end.
std::string numbered_name(const std::string& name, int number) {
  const auto dot = name.rfind('.');
  const std::string tag = " (" + std::to_string(number) + ")";
  if (dot == std::string::npos || dot == 0) return name + tag;
  return name.substr(0, dot) + tag + name.substr(dot);
}

std::string file_link(const std::string& endpoint, const RepoRef& ref, const std::string& commit,
                      const std::string& path) {
  std::string link = endpoint;
  if (link.empty() || link.back() != '/') link += '/';
  if (ref.kind == RepoKind::dataset) link += "datasets/";
  if (ref.kind == RepoKind::space) link += "spaces/";
  // The commit is encoded as one component, so a "/" in it becomes "%2F" and can't shift the
  // segments after it; the id and the path keep their slashes.
  return link + encode_path(ref.id) + "/resolve/" + encode_component(commit) + "/" + encode_path(path);
}

std::optional<std::string> file_save_dir(const std::string& folder, const RepoRef& ref, const std::string& path,
                                         PathStyle style) {
  // Windows reads a name like "C:" as a drive whatever a caller asks for.
  if (platform::windows_paths) style = PathStyle::windows;
  // Checked before the split, so the work and memory below are bounded by this length.
  if (path.size() > MOST_PATH_BYTES) return std::nullopt;
  std::vector<std::string> levels;
  std::size_t at = 0;
  // The last segment is the file's own name, which the task takes from its link.
  const auto last = path.rfind('/');
  if (last == std::string::npos) {
    levels.clear();
  } else {
    // For "a/b/c.bin", last is 3: the loop takes "a" (0 to 1) and "b" (2 to 3), then at is 4 and
    // it stops. A path whose one slash is in front yields no level.
    while (at < last) {
      auto slash = path.find('/', at);
      if (slash == std::string::npos || slash > last) slash = last;
      const std::string piece = path.substr(at, slash - at);
      if (!piece.empty() && piece != ".") levels.push_back(safe_file_name(make_valid_utf8(piece), style));
      at = slash + 1;
    }
  }
  // Counts the repository's own folders; the folder named after the repository, put in front next,
  // comes on top of this limit.
  if (levels.size() > MOST_PATH_LEVELS) return std::nullopt;
  levels.insert(levels.begin(), safe_file_name(ref.name(), style));
  auto dir = platform::path_from_utf8(folder);
  for (const auto& level : levels) {
    // Each level is one plain name below the last; never a root, a drive or "..".
    const auto piece = platform::path_from_utf8(level);
    // Appending a path with a root would replace dir instead of extending it, and ".." would climb
    // out, so either refuses the file.
    if (piece.has_root_path() || piece.has_parent_path() || piece == "..") return std::nullopt;
    dir /= piece;
  }
  return platform::path_to_utf8(dir);
}

namespace {

// Looks at the whole path, the file's own name included, which file_save_dir leaves aside; that
// function also drops "." levels silently. "a/" ends with an empty piece and gives false.
bool has_dot_segment(const std::string& path) {
  std::size_t at = 0;
  for (;;) {
    const auto slash = path.find('/', at);
    const std::string_view piece =
        std::string_view(path).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (piece == "." || piece == "..") return true;
    if (slash == std::string::npos) return false;
    at = slash + 1;
  }
}

// The output names of this listing's files so far, with the path that took
// each, to find a later file that would write one of them or beside one of
// them (a task also writes its partial files, see TaskTable::find_shared_name).
class NameClaims {
 public:
  // Checks three ways to collide: the same key, a claimed name equal to one of this key's partial
  // files, and a key that is itself a partial file of a claimed name. The returned path belongs to
  // the map.
  const std::string* holder(const std::string& key) const {
    if (const auto* path = find(key)) return path;
    for (const std::string_view suffix : PARTIAL_SUFFIXES) {
      if (const auto* path = find(key + std::string(suffix))) return path;
      if (key.ends_with(suffix)) {
        if (const auto* path = find(key.substr(0, key.size() - suffix.size()))) return path;
      }
    }
    return nullptr;
  }
  // An existing claim would be kept, so callers ask holder() first.
  void claim(std::string key, const std::string& path) { claims_.emplace(std::move(key), path); }

 private:
  const std::string* find(const std::string& key) const {
    const auto it = claims_.find(key);
    return it == claims_.end() ? nullptr : &it->second;
  }
  std::unordered_map<std::string, std::string> claims_;
};

// Where a file in `dir` named `name` lies below `root`, "/" between levels.
std::string saved_below(const std::string& root, const std::string& dir, const std::string& name) {
  // Compares the paths as text without touching the disk. The same folder gives ".", which leaves
  // the bare name; a folder "a" below the root gives "a/" and the name.
  const auto relative = platform::path_from_utf8(dir).lexically_relative(platform::path_from_utf8(root));
  std::string below = platform::path_to_utf8(relative);
  if (platform::windows_paths) std::replace(below.begin(), below.end(), '\\', '/');
  return below.empty() || below == "." ? name : below + "/" + name;
}

// Numbers tried for a clashing name before the file is refused.
constexpr int MOST_NUMBERS = 1000;

// What the listing published of a file: its size and SHA-256, or its git blob
// id when it has no SHA-256.
FileExpectation expectation_of(const RepoFile& file) {
  FileExpectation expected;
  expected.size = file.size;
  expected.sha256 = file.sha256;
  if (file.sha256.empty()) expected.git_sha1 = file.git_sha1;
  return expected;
}

// Counts one file's task as added or already listed, or says why it was refused.
void count_outcome(RepoAddResult& result, const std::string& path, const AddOutcome& outcome) {
  switch (outcome.refusal) {
    case AddRefusal::none: ++result.added; break;
    case AddRefusal::duplicate: ++result.already; break;
    case AddRefusal::same_output:
      // Another task, not this file's, writes that name or beside it.
      result.refused.emplace_back(path, "与列表中的任务 #" + std::to_string(outcome.other_task_id) + " 写入同一文件");
      break;
    case AddRefusal::invalid_link: result.refused.emplace_back(path, "路径含有控制字符"); break;
  }
}

}  // namespace

RepoAddResult add_repository_files(DownloadManager& manager, const std::string& folder, const RepoRef& ref,
                                   const std::string& endpoint, const std::string& commit,
                                   const std::vector<RepoFile>& files, const std::function<bool()>& cancelled,
                                   const std::function<void(std::size_t done)>& on_step) {
  RepoAddResult result;
  NameClaims claims;
  // An empty path has no levels, so this is the repository's own folder, the base for the names
  // reported as renamed.
  const std::string repo_root = file_save_dir(folder, ref, "").value_or(folder);
  std::size_t done = 0;
  for (const auto& file : files) {
    // Asked between files, so a file is handled completely or not at all; tasks added before the
    // stop stay in the result's counts.
    if (cancelled && cancelled()) {
      result.interrupted = true;
      break;
    }
    const auto dir = file_save_dir(folder, ref, file.path);
    if (!dir) {
      result.refused.emplace_back(file.path, "路径过深或过长");
    } else if (has_dot_segment(file.path)) {
      result.refused.emplace_back(file.path, "路径含有 . 或 .. 段，服务器会按另一个文件的地址应答");
    } else {
      const std::string link = file_link(endpoint, ref, commit, file.path);
      // The name comes from the link, as the task would take it, so the key claimed here matches
      // the file written.
      const std::string own = DownloadTask::_extract_filename_raw(link);
      std::string name = own;
      std::string key = output_key(join_save_path(*dir, name));
      const std::string* other = claims.holder(key);
      // Copied before the loop reassigns other, which ends null once a free name is found; the
      // result still names the file that held the original name.
      const std::string other_path = other ? *other : std::string();
      for (int n = 2; other && n <= MOST_NUMBERS; ++n) {
        // Numbers the original name each time, giving "a (3).txt" after "a (2).txt" is taken, not
        // "a (2) (3).txt".
        name = safe_file_name(numbered_name(own, n));
        key = output_key(join_save_path(*dir, name));
        other = claims.holder(key);
      }
      if (other) {
        result.refused.emplace_back(file.path, "与 " + other_path + " 的文件名相同，且找不到可用的编号");
      } else {
        // Claimed before the manager answers, so the name stays taken for later files even if this
        // task is refused.
        claims.claim(key, file.path);
        const FileExpectation expected = expectation_of(file);
        const AddOutcome outcome =
            manager.add_listed_task(link, *dir, expected, name == own ? std::string() : name);
        const bool listed = outcome.refusal == AddRefusal::none || outcome.refusal == AddRefusal::duplicate;
        // A numbered file is reported as a clash and not also as renamed; the other branch covers
        // names or folders that changed on the way to disk.
        if (!other_path.empty() && listed) {
          result.clashes.push_back({file.path, other_path, name});
        } else if (listed) {
          std::string saved_as = saved_below(repo_root, *dir, name);
          if (saved_as != file.path) result.renamed.push_back({file.path, std::move(saved_as)});
        }
        count_outcome(result, file.path, outcome);
      }
    }
    if (on_step) on_step(++done);
  }
  return result;
}

RepoAddResult add_repository_to_cache(DownloadManager& manager, const std::string& root, const RepoRef& ref,
                                      const std::string& endpoint, const std::string& commit,
                                      const std::vector<RepoFile>& files, const std::function<bool()>& cancelled,
                                      const std::function<void(std::size_t done)>& on_step) {
  RepoAddResult result;
  const auto folder = cache_repo_folder(ref);
  if (!folder) {
    result.refused.emplace_back(ref.display(), "仓库名不能作为模型缓存中的文件夹名");
    return result;
  }
  const auto root_dir = platform::path_from_utf8(root);
  const auto repo_dir = root_dir / platform::path_from_utf8(*folder);
  const std::string blobs_dir = platform::path_to_utf8(repo_dir / "blobs");
  std::string why;
  // The commit becomes a folder name under snapshots, so its form is checked before write_ref uses
  // it.
  if (!is_commit(commit)) {
    result.refused.emplace_back(ref.display(), "提交号不是 40 位十六进制");
    return result;
  }
  // The repository's folders are checked before anything is made in them
  // (write_ref checks snapshots/<commit> and refs/).
  if (!stays_inside(root_dir, repo_dir / "blobs", why) || !write_ref(repo_dir, ref.revision, commit, why)) {
    result.refused.emplace_back(ref.display(), why);
    return result;
  }
  // Snapshot paths that are one file on this system (on Windows: letter case
  // aside), as in add_repository_files; a renamed one no other tool would find.
  std::unordered_map<std::string, std::string> claims;
  std::size_t done = 0;
  for (const auto& file : files) {
    if (cancelled && cancelled()) {
      result.interrupted = true;
      break;
    }
    const std::string blob = blob_name(file);
    const auto snapshot = snapshot_path(repo_dir, commit, file.path, why);
    const std::string* clash = nullptr;
    if (snapshot) {
      // One emplace both claims the path and finds an earlier holder. The same listed path
      // appearing twice is no clash and goes on to the manager.
      const auto [claimed, fresh] = claims.emplace(output_key(*snapshot), file.path);
      if (!fresh && claimed->second != file.path) clash = &claimed->second;
    }
    if (!snapshot) {
      result.refused.emplace_back(file.path, why);
    } else if (clash) {
      result.refused.emplace_back(file.path, "与 " + *clash +
                                                 " 在本系统上是同一个文件名 (仅大小写不同)，模型缓存中无法分别保存");
    } else if (!stays_inside(root_dir, platform::path_from_utf8(*snapshot).parent_path(), why)) {
      result.refused.emplace_back(file.path, why);
    } else if (blob.empty()) {
      result.refused.emplace_back(file.path, "列表未给出文件的哈希，无法放入模型缓存");
    } else {
      const FileExpectation expected = expectation_of(file);
      bool shared = false;
      std::string error;
      // The download goes to the blobs folder under the blob's name; the snapshot path travels
      // with the task for when it completes.
      const AddOutcome outcome = manager.add_cache_task(file_link(endpoint, ref, commit, file.path), blobs_dir, blob,
                                                        expected, *snapshot, shared, error);
      // The outcome is read last: an error or a shared blob settles the file first, so each file
      // is counted once.
      if (!error.empty()) {
        result.refused.emplace_back(file.path, error);
      } else if (shared) {
        ++result.shared;
      } else {
        count_outcome(result, file.path, outcome);
      }
    }
    // Refused files count as steps too, so progress reaches the listing's length unless
    // interrupted.
    if (on_step) on_step(++done);
  }
  return result;
}

}  // namespace quorvel::hub
