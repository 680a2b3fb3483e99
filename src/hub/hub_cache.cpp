/*
 * Turns repository ids, revisions and file paths into places in the cache tree, and puts
 * downloaded blobs there. Names from outside go through plain_segments before they become folders,
 * so one that would have to be altered is refused. write_ref and place_snapshots ask stays_inside
 * about a folder before they create something in it, and that order has to hold. cache_layout
 * hands the same checks and the placement to the download engine as callbacks. Nothing is
 * remembered between calls: the state is what lies on disk, so a repeated call looks again and
 * keeps what is already right.
 */
#include "hub/hub_cache.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "engine/download_task.h"
#include "engine/feed_file.h"
#include "engine/git_blob.h"
#include "engine/sha256.h"
#include "hub/repo_tasks.h"
#include "platform/platform.h"

namespace quorvel::hub {
namespace {

// Upper-case digits fail on purpose: these strings become file names and are compared byte by
// byte, so a hash may have one spelling only.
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
  // Each round takes the text up to the next "/". "a//b", "/a" and "a/" all yield an empty piece
  // and fail, as does an empty path. On failure `segments` still holds the names before the bad
  // one, so callers must not use it.
  for (;;) {
    const auto slash = path.find('/', at);
    std::string piece = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\\') != std::string::npos) return false;
    // A name that safe_file_name would change is refused, not renamed, since other tools look for
    // the original spelling.
    if (safe_file_name(piece) != piece) return false;
    // On Windows a piece like "C:" has a root name, and join()'s "/=" would then throw away the
    // folder built so far.
    const auto name = platform::path_from_utf8(piece);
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

std::filesystem::path cache_root() {
  // A variable that reads as empty falls through to the next. The first two name the cache folder
  // itself; the later ones name a parent, which gets "hub" or "huggingface/hub" added.
  if (auto dir = platform::environment_variable("HF_HUB_CACHE"); !dir.empty()) return platform::path_from_utf8(dir);
  if (auto dir = platform::environment_variable("HUGGINGFACE_HUB_CACHE"); !dir.empty()) {
    return platform::path_from_utf8(dir);
  }
  if (auto dir = platform::environment_variable("HF_HOME"); !dir.empty()) return platform::path_from_utf8(dir) / "hub";
  if (auto dir = platform::environment_variable("XDG_CACHE_HOME"); !dir.empty()) {
    return platform::path_from_utf8(dir) / "huggingface" / "hub";
  }
  const auto home = platform::home_dir();
  // Without this the result would be a relative ".cache/...", placed in whatever folder the
  // program runs from.
  if (home.empty()) return {};
  return home / ".cache" / "huggingface" / "hub";
}

std::optional<std::string> cache_repo_folder(const RepoRef& ref) {
  std::vector<std::string> segments;
  if (!plain_segments(ref.id, segments)) return std::nullopt;
  std::string folder = ref.kind == RepoKind::dataset ? "datasets" : ref.kind == RepoKind::space ? "spaces" : "models";
  for (const auto& segment : segments) folder += "--" + segment;
  // The segments passed one by one, but the joined name is longer and is what goes on disk, so it
  // gets the same test.
  if (safe_file_name(folder) != folder) return std::nullopt;
  return folder;
}

std::string blob_name(const RepoFile& file) {
  // The length of the name later tells holds_blob which hash to compute. A SHA-256 that is present
  // but malformed gives no name at all instead of falling back to the git id, which may describe
  // other bytes.
  if (is_lower_hex(file.sha256, 64)) return file.sha256;
  if (file.sha256.empty() && is_lower_hex(file.git_sha1, 40)) return file.git_sha1;
  return {};
}

bool is_commit(std::string_view revision) { return is_lower_hex(revision, 40); }

std::optional<std::string> snapshot_path(const std::filesystem::path& repo_dir, const std::string& commit,
                                         const std::string& path, std::string& why) {
  std::vector<std::string> segments;
  if (!is_commit(commit)) {
    why = "提交号不是 40 位十六进制";
    return std::nullopt;
  }
  // The byte length is tested first, so an overlong path is not even split. The + 1 leaves room
  // for the file name after its folders.
  if (path.size() > MOST_PATH_BYTES || !plain_segments(path, segments) || segments.size() > MOST_PATH_LEVELS + 1) {
    why = "路径无法在模型缓存中原样保存";
    return std::nullopt;
  }
  return platform::path_to_utf8(join(repo_dir / "snapshots" / commit, segments));
}

// Compares path text without touching the disk; links are the business of stays_inside. With
// blobs_dir "/c/r/blobs", "/c/r/snapshots/<commit>/a" leaves "<commit>/a", two parts, and passes;
// "/c/r/snapshots/<commit>" leaves one and fails.
bool is_snapshot_of(const std::string& blobs_dir, const std::string& snapshot) {
  const auto base = (platform::path_from_utf8(blobs_dir).lexically_normal().parent_path() / "snapshots");
  const auto path = platform::path_from_utf8(snapshot);
  // Must come before lexically_normal, which folds "a/../b" into "b" and would hide the "..".
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  const auto rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  // <commit>/<at least one name>, nowhere above.
  return !rel.empty() && *rel.begin() != ".." && std::distance(rel.begin(), rel.end()) >= 2;
}

bool stays_inside(const std::filesystem::path& root, const std::filesystem::path& dir, std::string& error) {
  // First a test of the text alone. When `dir` is `root` itself the result is ".", which passes
  // here and is skipped in the walk below.
  const auto below = dir.lexically_normal().lexically_relative(root.lexically_normal());
  if (below.empty() || *below.begin() == "..") {
    error = platform::path_to_utf8(dir) + " 不在模型缓存文件夹 " + platform::path_to_utf8(root) + " 中，拒绝写入";
    return false;
  }
  // is_link is asked as well so that a link whose target is gone still counts as something that
  // exists.
  const auto exists = [](const std::filesystem::path& path) {
    return platform::file_info(path).kind != platform::FileKind::missing || platform::is_link(path);
  };
  if (!exists(root)) return true;  // nothing below it either
  // The root itself may be a link: what lies below is compared with where it leads.
  const auto real_root = platform::real_path(root);
  if (real_root.empty()) {
    error = "无法读取模型缓存文件夹 " + platform::path_to_utf8(root);
    return false;
  }
  // Walks down one folder at a time. A plain folder inside an accepted folder needs no further
  // test, so only links are resolved.
  auto at = root;
  for (const auto& part : below) {
    if (part.empty() || part == ".") continue;
    at /= part;
    if (!exists(at)) return true;  // made later, as a plain folder
    if (!platform::is_link(at)) continue;
    const auto real = platform::real_path(at);
    if (real.empty()) {
      error = "模型缓存中的 " + platform::path_to_utf8(at) + " 是指向不存在的位置的链接，拒绝写入";
      return false;
    }
    // Both sides are resolved paths. With the root leading to /data/c, a link to /data/c/x leaves
    // "x" and passes, while one to /data/y leaves "../y" and is refused.
    const auto inside = real.lexically_relative(real_root);
    if (inside.empty() || *inside.begin() == "..") {
      error = "模型缓存中的 " + platform::path_to_utf8(at) + " 是指向缓存文件夹以外 (" + platform::path_to_utf8(real) +
              ") 的链接，为免改动缓存以外的文件，拒绝写入";
      return false;
    }
  }
  return true;
}

bool holds_blob(const std::filesystem::path& file, const std::string& hash, std::int64_t size) {
  const auto info = platform::file_info(file);
  if (info.kind != platform::FileKind::regular || (size >= 0 && info.size != size)) return false;
  if (is_lower_hex(hash, 64)) {
    if (!Sha256::available()) return false;
    Sha256 sha256;
    // The count of bytes fed must equal the size seen earlier, so a read that stops short, or a
    // file that changed length meanwhile, does not pass.
    return feed_file(file, sha256) == info.size && sha256.hex() == hash;
  }
  return is_lower_hex(hash, 40) && git_blob_sha1(file) == hash;
}

std::string not_replaced(const std::string& snapshot) {
  return "模型缓存中的 " + snapshot + " 已有内容不同的文件，不是本程序写入的，未替换。如需下载，请先移走它";
}

bool write_ref(const std::filesystem::path& repo_dir, const std::string& revision, const std::string& commit,
               std::string& error) {
  std::error_code ec;
  const auto root = repo_dir.parent_path();
  // The library's cache scan calls a ref without its snapshot folder corrupt.
  const auto snapshot_dir = repo_dir / "snapshots" / commit;
  // Has to precede make_folders, which would otherwise create folders through a link that leads
  // out.
  if (!stays_inside(root, snapshot_dir, error)) return false;
  platform::make_folders(snapshot_dir, ec);
  if (ec) {
    error = "无法建立文件夹 " + platform::path_to_utf8(snapshot_dir) + ": " + ec.message();
    return false;
  }
  // Returns only after the snapshot folder exists, so a commit revision still gets its folder.
  if (is_commit(revision)) return true;
  std::vector<std::string> segments;
  if (!plain_segments(revision, segments)) {
    error = "版本名 " + revision + " 不能作为模型缓存中的文件名";
    return false;
  }
  // A revision with slashes becomes nested folders: "pr/1" is written to refs/pr/1. These lie
  // outside snapshots/, so they need their own stays_inside test.
  const auto ref = join(repo_dir / "refs", segments);
  if (!stays_inside(root, ref.parent_path(), error)) return false;
  platform::make_folders(ref.parent_path(), ec);
  if (ec) {
    error = "无法建立文件夹 " + platform::path_to_utf8(ref.parent_path()) + ": " + ec.message();
    return false;
  }
  return platform::replace_file_atomically(ref, commit, error);
}

namespace {

// Whether `link` is a symbolic link to `blob` (some systems report a link made
// and make nothing, as Wine does), relative as `target` says where the link
// can be read back.
bool links_to(const std::filesystem::path& link, const std::filesystem::path& target, const std::filesystem::path& blob) {
  if (!platform::links_to_file(link, blob)) return false;
  // On Windows it is enough that the link reaches the blob. Elsewhere its text must match too, so
  // an absolute link to the right blob fails and place_snapshots replaces it with a relative one.
  if (platform::windows_paths) return true;
  std::error_code ec;
  const auto read = std::filesystem::read_symlink(link, ec);
  return !ec && read.lexically_normal() == target.lexically_normal();
}

// Puts the file `source` at `to` (missing) as a hard link, else as a copy.
bool place_file(const std::filesystem::path& source, const std::filesystem::path& to, std::int64_t size,
                std::string& error) {
  std::error_code ec;
  std::filesystem::create_hard_link(source, to, ec);
  // The disk is looked at whatever the call reported; success needs both no error and a file of
  // the right size.
  const auto made = platform::file_info(to);
  if (!ec && made.kind == platform::FileKind::regular && made.size == size) return true;
  // Something is there that this call cannot vouch for, so it is neither removed nor overwritten.
  if (made.kind != platform::FileKind::missing) {
    error = "无法在 " + platform::path_to_utf8(to) + " 放置文件: 那里出现了别的文件";
    return false;
  }
  // With copy_options::none a file that appears at `to` in the meantime makes the copy fail
  // instead of being overwritten.
  if (!std::filesystem::copy_file(source, to, std::filesystem::copy_options::none, ec)) {
    error = "无法复制到 " + platform::path_to_utf8(to) + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

bool place_snapshots(const std::filesystem::path& blob, const std::vector<std::string>& snapshots,
                     const SymlinkMaker& make_link, std::string& error, Placement* placement) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // <root>/<repository>/blobs/<hash>: nothing is made or moved in a folder that leads out of <root>.
  const auto root = blob.parent_path().parent_path().parent_path();
  if (!stays_inside(root, blob.parent_path(), error)) return false;
  // All paths are checked before the first change, so one bad path stops the call with nothing
  // touched.
  for (const auto& snapshot : snapshots) {
    if (!stays_inside(root, platform::path_from_utf8(snapshot).parent_path(), error)) return false;
  }
  const std::string hash = platform::path_to_utf8(blob.filename());
  const bool have_blob = platform::file_info(blob).kind == platform::FileKind::regular;
  fs::path source = blob;
  if (!have_blob) {
    // Moved into a snapshot earlier, where links could not be made; a file
    // there serves only once its bytes are proven to be the blob's.
    const auto found = std::find_if(snapshots.begin(), snapshots.end(), [&](const std::string& s) {
      return holds_blob(platform::path_from_utf8(s), hash);
    });
    if (found == snapshots.end()) {
      error = "模型缓存中找不到已下载的文件: " + platform::path_to_utf8(blob);
      return false;
    }
    source = platform::path_from_utf8(*found);
  }
  const std::int64_t size = platform::file_info(source).size;
  std::vector<fs::path> copies;
  bool linked = false;
  Placement placed;
  for (const auto& snapshot : snapshots) {
    const auto link = platform::path_from_utf8(snapshot);
    // The snapshot that serves as the source already has its bytes.
    if (link == source) continue;
    platform::make_folders(link.parent_path(), ec);
    if (ec) {
      error = "无法建立文件夹 " + platform::path_to_utf8(link.parent_path()) + ": " + ec.message();
      return false;
    }
    const auto kind = platform::file_info(link).kind;
    const bool is_link = platform::is_link(link);
    if (kind == platform::FileKind::regular) {
      // A copy from a run that could make no links stays; any other file is
      // the user's, and stays too.
      if (holds_blob(link, hash, size)) continue;
      error = not_replaced(snapshot);
      return false;
    }
    if (kind != platform::FileKind::missing && !is_link) {
      error = "模型缓存中的 " + snapshot + " 不是文件，未替换";
      return false;
    }
    // With no blob to point at, an old link here would lead nowhere, so it is removed and the path
    // gets a copy.
    if (!have_blob) {
      if (is_link) platform::remove_file(link);
      copies.push_back(link);
      continue;
    }
    // For <repo>/snapshots/<commit>/data/a.json this gives "../../../blobs/<hash>": up past data,
    // <commit> and snapshots.
    const auto target = blob.lexically_normal().lexically_relative(link.parent_path().lexically_normal());
    if (is_link && links_to(link, target, blob)) {
      linked = true;
      continue;
    }
    if (is_link) platform::remove_file(link);
    std::string why;
    if (make_link(target, link, why) && links_to(link, target, blob)) {
      linked = true;
      continue;
    }
    // Refused, or reported made and not there (or not as asked): the file itself goes there.
    if (why.empty()) why = "系统报告链接已建立，实际却没有: " + snapshot;
    // A link that failed the check must go, because place_file needs a free path.
    if (platform::is_link(link)) platform::remove_file(link);
    if (placed.why.empty()) placed.why = why;
    copies.push_back(link);
  }
  // Runs after the loop above since `linked` is known only then. With two copies and no link, the
  // first path gets a hard link or copy and the second gets the blob itself; moving it earlier
  // would take the source from the others. Once some path links to the blob it stays, or that link
  // would dangle. A source found in a snapshot stays too.
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const auto& to = copies[i];
    if (have_blob && !linked && i + 1 == copies.size()) {
      if (!platform::rename_file(source, to, false, error)) return false;
    } else if (!place_file(source, to, size, error)) {
      return false;
    }
  }
  // Also true when the blob had been moved earlier; no link was tried then, so `why` is empty. The
  // caller's Placement is written on success only.
  placed.without_links = !copies.empty();
  if (placement) *placement = placed;
  return true;
}

// The callbacks capture nothing, so the layout can be kept for as long as the program runs.
SnapshotLayout cache_layout() {
  SnapshotLayout layout;
  layout.accepts = is_snapshot_of;
  // <root>/<repository>/blobs.
  layout.stays_inside = [](const std::string& blobs_dir, const std::filesystem::path& dir, std::string& why) {
    return stays_inside(platform::path_from_utf8(blobs_dir).parent_path().parent_path(), dir, why);
  };
  layout.not_replaced = not_replaced;
  layout.place = [](const std::filesystem::path& blob, const std::vector<std::string>& snapshots,
                    const SymlinkMaker& make_link, std::string& error, Placement& placement) {
    return place_snapshots(blob, snapshots, make_link, error, &placement);
  };
  return layout;
}

}  // namespace quorvel::hub
