/*
 * Lays out downloads in the Hugging Face hub cache: it finds the root, names the repository folder
 * and the blob, builds snapshot paths, records which commit a revision stands for, and puts a
 * finished blob into its snapshots as links or copies. Repository ids, revision names and file
 * paths go through plain_segments before they become names on disk, and a name that cannot be kept
 * exactly is refused, not altered. place_snapshots runs after the download, since it needs the
 * blob, or a copy placed earlier, to be there.
 */
#include "engine/hub/hub_cache.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "engine/download_task.h"
#include "engine/hub/repo_tasks.h"
#include "platform/platform.h"

namespace quorvel::hub {
namespace {

bool is_lower_hex(std::string_view text, std::size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Splits a "/"-separated relative path into names that can be kept as they
// are; false for empty, "." or ".." segments and names this system refuses.
bool plain_segments(const std::string& path, std::vector<std::string>& segments) {
  segments.clear();
  std::size_t at = 0;
  for (;;) {
    const auto slash = path.find('/', at);
    std::string piece = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // An empty piece stands for an empty path, a leading or trailing slash, or a double one as in
    // "a//b". A backslash is refused because Windows would read it as another separator.
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\\') != std::string::npos) return false;
    if (safe_file_name(piece) != piece) return false;
    const auto name = platform::path_from_utf8(piece);
    // Joining with /= replaces everything before it when the right side is absolute, so a name
    // with a root would leave the cache folder.
    if (name.has_root_path() || name.has_parent_path()) return false;
    segments.push_back(std::move(piece));
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

std::filesystem::path join(std::filesystem::path dir, const std::vector<std::string>& segments) {
  for (const auto& segment : segments) dir /= platform::path_from_utf8(segment);
  return dir;
}

}  // namespace

// The first variable that is not empty wins. The first two name the cache folder itself, while the
// others name a parent: HF_HOME=/data/hf gives /data/hf/hub. Empty when there is no home folder
// either, which callers must check before they join anything to it.
std::filesystem::path cache_root() {
  if (auto dir = platform::environment_variable("HF_HUB_CACHE"); !dir.empty()) return platform::path_from_utf8(dir);
  if (auto dir = platform::environment_variable("HUGGINGFACE_HUB_CACHE"); !dir.empty()) {
    return platform::path_from_utf8(dir);
  }
  if (auto dir = platform::environment_variable("HF_HOME"); !dir.empty()) return platform::path_from_utf8(dir) / "hub";
  if (auto dir = platform::environment_variable("XDG_CACHE_HOME"); !dir.empty()) {
    return platform::path_from_utf8(dir) / "huggingface" / "hub";
  }
  const auto home = platform::home_dir();
  if (home.empty()) return {};
  return home / ".cache" / "huggingface" / "hub";
}

// A dataset "org/name" becomes "datasets--org--name". Kinds other than dataset and space count as
// models.
std::optional<std::string> cache_repo_folder(const RepoRef& ref) {
  std::vector<std::string> segments;
  if (!plain_segments(ref.id, segments)) return std::nullopt;
  std::string folder = ref.kind == RepoKind::dataset ? "datasets" : ref.kind == RepoKind::space ? "spaces" : "models";
  for (const auto& segment : segments) folder += "--" + segment;
  // The joined name is checked again as a whole, since passing piece by piece does not prove that
  // the longer name is accepted.
  if (safe_file_name(folder) != folder) return std::nullopt;
  return folder;
}

// SHA-256 comes first. A SHA-256 that is present but malformed gives an empty name and does not
// fall back to the git id.
std::string blob_name(const RepoFile& file) {
  if (is_lower_hex(file.sha256, 64)) return file.sha256;
  if (file.sha256.empty() && is_lower_hex(file.git_sha1, 40)) return file.git_sha1;
  return {};
}

// Takes full, lower-case ids only; a shortened commit id counts as a branch or tag name.
bool is_commit(std::string_view revision) { return is_lower_hex(revision, 40); }

std::optional<std::string> snapshot_path(const std::filesystem::path& repo_dir, const std::string& commit,
                                         const std::string& path, std::string& why) {
  std::vector<std::string> segments;
  if (!is_commit(commit)) {
    why = "提交号不是 40 位十六进制";
    return std::nullopt;
  }
  // The extra one is for the file name, as the limit counts the folders above it. The length is
  // tested first, so an overlong path is not split at all.
  if (path.size() > MOST_PATH_BYTES || !plain_segments(path, segments) || segments.size() > MOST_PATH_LEVELS + 1) {
    why = "路径无法在模型缓存中原样保存";
    return std::nullopt;
  }
  return platform::path_to_utf8(join(repo_dir / "snapshots" / commit, segments));
}

// Works on the text of the paths and does not look at the disk. For blobs in /c/r/blobs,
// /c/r/snapshots/<commit>/x leaves "<commit>/x", two parts, and passes; the commit folder alone
// leaves one part and fails.
bool is_snapshot_of(const std::string& blobs_dir, const std::string& snapshot) {
  const auto base = (platform::path_from_utf8(blobs_dir).lexically_normal().parent_path() / "snapshots");
  const auto path = platform::path_from_utf8(snapshot);
  for (const auto& part : path) {
    // Refused before normalising, which would fold the ".." away and hide it from the test below.
    if (part == "..") return false;
  }
  const auto rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  // <commit>/<at least one name>, nowhere above.
  return !rel.empty() && *rel.begin() != ".." && std::distance(rel.begin(), rel.end()) >= 2;
}

bool write_ref(const std::filesystem::path& repo_dir, const std::string& revision, const std::string& commit,
               std::string& error) {
  std::error_code ec;
  // The library's cache scan calls a ref without its snapshot folder corrupt.
  const auto snapshot_dir = repo_dir / "snapshots" / commit;
  platform::make_folders(snapshot_dir, ec);
  if (ec) {
    error = "无法建立文件夹 " + platform::path_to_utf8(snapshot_dir) + ": " + ec.message();
    return false;
  }
  // A commit id names its snapshot folder directly, so it needs no ref; the folder has been made
  // by now.
  if (is_commit(revision)) return true;
  std::vector<std::string> segments;
  if (!plain_segments(revision, segments)) {
    error = "版本名 " + revision + " 不能作为模型缓存中的文件名";
    return false;
  }
  const auto ref = join(repo_dir / "refs", segments);
  platform::make_folders(ref.parent_path(), ec);
  if (ec) {
    error = "无法建立文件夹 " + platform::path_to_utf8(ref.parent_path()) + ": " + ec.message();
    return false;
  }
  return platform::replace_file_atomically(ref, commit, error);
}

// With the blob in place, each snapshot gets a link, or a copy where linking fails. If no link
// exists at all, the last copy is a move, so the data is not kept once more than needed: with two
// snapshots, the first is copied and the second takes the blob itself. A later call then finds no
// blob and copies from a snapshot that has the file.
bool place_snapshots(const std::filesystem::path& blob, const std::vector<std::string>& snapshots,
                     const SymlinkMaker& make_link, std::string& error) {
  std::error_code ec;
  const bool have_blob = platform::file_info(blob).kind == platform::FileKind::regular;
  std::filesystem::path source = blob;
  if (!have_blob) {
    // Moved into a snapshot earlier, where links could not be made.
    const auto found = std::find_if(snapshots.begin(), snapshots.end(), [](const std::string& s) {
      return platform::file_info(platform::path_from_utf8(s)).kind == platform::FileKind::regular;
    });
    if (found == snapshots.end()) {
      error = "模型缓存中找不到已下载的文件: " + platform::path_to_utf8(blob);
      return false;
    }
    source = platform::path_from_utf8(*found);
  }
  std::vector<std::filesystem::path> copies;
  bool linked = false;
  for (const auto& snapshot : snapshots) {
    const auto link = platform::path_from_utf8(snapshot);
    if (link == source) continue;
    platform::make_folders(link.parent_path(), ec);
    if (ec) {
      error = "无法建立文件夹 " + platform::path_to_utf8(link.parent_path()) + ": " + ec.message();
      return false;
    }
    const auto kind = platform::file_info(link).kind;
    // Links would have nothing to point to, so missing snapshots get copies and regular files
    // already there are left alone.
    if (!have_blob) {
      if (kind != platform::FileKind::regular) copies.push_back(link);
      continue;
    }
    // Relative, so links survive a move of the whole cache: from /c/r/snapshots/<commit>/sub/x to
    // /c/r/blobs/ab it is "../../../blobs/ab".
    const auto target = blob.lexically_normal().lexically_relative(link.parent_path().lexically_normal());
    // symlink_status looks at the link itself, not at what it points to. A link that is already
    // right is kept, so repeating the call does no harm.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec)) &&
        std::filesystem::read_symlink(link, ec) == target) {
      linked = true;
      continue;
    }
    // Whatever holds the name, such as a link to another blob, has to go before a new link can be
    // made there.
    if (kind != platform::FileKind::missing) std::filesystem::remove(link, ec);
    std::string why;
    if (make_link(target, link, why)) {
      linked = true;
    } else {
      copies.push_back(link);
    }
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const auto& to = copies[i];
    // Moving is allowed only for the last copy, as earlier ones still read from `source`, and only
    // without links, which would be left pointing at nothing.
    if (have_blob && !linked && i + 1 == copies.size()) {
      if (!platform::rename_file(source, to, true, error)) return false;
    } else if (!std::filesystem::copy_file(source, to, std::filesystem::copy_options::overwrite_existing, ec)) {
      error = "无法复制到 " + platform::path_to_utf8(to) + ": " + ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace quorvel::hub
