// The manager's side of files from a repository listing: adding them (in a
// folder or in a snapshot layout such as the hub's cache), putting a completed
// file at its snapshot paths, and taking a listed file that is already on disk
// without a request. What the paths mean is the registered layout's.

#include <mutex>

#include "engine/download_manager.h"
#include "engine/feed_file.h"
#include "engine/git_blob.h"
#include "engine/part_file.h"
#include "engine/sha256.h"
#include "platform/platform.h"

namespace quorvel {
namespace {

std::mutex layout_lock;

// A manager of a program that does not link the hub keeps no snapshot paths;
// these only guard against a task that has some anyway.
constexpr const char* NO_LAYOUT = "no snapshot layout is registered";

SnapshotLayout& layout_slot() {
  static SnapshotLayout layout;
  return layout;
}

}  // namespace

void register_snapshot_layout(SnapshotLayout layout) {
  std::lock_guard lock(layout_lock);
  layout_slot() = std::move(layout);
}

SnapshotLayout registered_snapshot_layout() {
  std::lock_guard lock(layout_lock);
  return layout_slot();
}

AddOutcome DownloadManager::add_listed_task(const std::string& url, const std::string& save_dir,
                                            const FileExpectation& expected, const std::string& filename) {
  AddOutcome outcome;
  _add_task(url, save_dir, outcome, &expected, filename);
  return outcome;
}

AddOutcome DownloadManager::add_cache_task(const std::string& url, const std::string& blobs_dir,
                                           const std::string& blob, const FileExpectation& expected,
                                           const std::string& snapshot_path, bool& shared, std::string& error) {
  shared = false;
  AddOutcome outcome;
  if (_layout.empty()) {
    error = NO_LAYOUT;
    outcome.refusal = AddRefusal::invalid_link;
    return outcome;
  }
  std::shared_ptr<DownloadTask> holder;
  std::vector<std::string> links;
  const std::string blob_path = join_save_path(blobs_dir, blob);
  {
    std::lock_guard lock(_lock);
    // The blob's name is its hash: a task writing it fetches the same bytes.
    const auto other = tasks.find_output(output_key(blob_path));
    if (other && !other->snapshot_paths.empty()) {
      outcome.refusal = AddRefusal::duplicate;
      outcome.other_task_id = other->task_id;
      auto& paths = other->snapshot_paths;
      if (std::find(paths.begin(), paths.end(), snapshot_path) != paths.end()) return outcome;
      paths.push_back(snapshot_path);
      shared = true;
      // A task still under way links the new path as it completes
      // (_place_and_complete sees it under this lock).
      if (other->status == TaskStatus::completed) {
        holder = other;
        links = paths;
      }
    }
  }
  if (shared) {
    _saver.mark_unsaved();
    notify_observers();
    SnapshotPlacement placement;
    if (holder) _layout.place(holder->output_path(), links, _make_symlink, error, placement);
    return outcome;
  }
  // A file moved into this snapshot earlier (no links could be made) is
  // found there by its task, checked, and only then moved back under its
  // blob's name (_prepare_cache_task).
  _add_task(url, blobs_dir, outcome, &expected, blob, {snapshot_path});
  return outcome;
}

bool DownloadManager::_place_and_complete(DownloadTask& task, const std::string& verified, std::string& error) {
  std::size_t placed = 0;
  bool said = false;
  for (;;) {
    std::vector<std::string> links;
    {
      std::lock_guard lock(_lock);
      if (task.snapshot_paths.size() == placed) {
        _set_completed_locked(task, verified);
        return true;
      }
      links = task.snapshot_paths;
    }
    if (_layout.empty()) {
      error = NO_LAYOUT;
      return false;
    }
    SnapshotPlacement placement;
    if (!_layout.place(task.output_path(), links, _make_symlink, error, placement)) return false;
    if (placement.without_links && !said) {
      _without_links_note(task, placement.why);
      said = true;
    }
    placed = links.size();
  }
}

bool DownloadManager::_prepare_cache_task(DownloadTask& task, bool& done, TaskError& error) {
  done = false;
  std::vector<std::string> snapshots;
  {
    std::lock_guard lock(_lock);
    snapshots = task.snapshot_paths;
  }
  if (snapshots.empty()) return true;
  if (_layout.empty()) {
    error = {.kind = ErrorKind::link_failed, .detail = NO_LAYOUT};
    return false;
  }
  // Nothing is written where a folder leads out of the layout.
  const auto blobs = platform::path_from_utf8(task.save_dir);
  std::string why;
  if (!_layout.stays_inside(task.save_dir, blobs, why)) {
    error = {.kind = ErrorKind::link_failed, .detail = why};
    return false;
  }
  if (platform::file_info(task.output_path()).kind != platform::FileKind::missing) return true;
  // Where no links could be made, an earlier run left the file itself in a
  // snapshot and no blob. It goes back under the blob's name only once its
  // bytes are proven; a file of other bytes there is not ours, and stays.
  for (const auto& snapshot : snapshots) {
    const auto file = platform::path_from_utf8(snapshot);
    if (platform::file_info(file).kind != platform::FileKind::regular) continue;
    if (!_layout.stays_inside(task.save_dir, file.parent_path(), why)) {
      error = {.kind = ErrorKind::link_failed, .detail = why};
      return false;
    }
    if (_adopt_listed(task, file)) {
      done = true;
      return true;
    }
    error = {.kind = ErrorKind::link_failed, .detail = _layout.not_replaced(snapshot)};
    return false;
  }
  return true;
}

namespace {

std::string sha256_of_file(const std::filesystem::path& path, std::int64_t size) {
  Sha256 hash;
  return feed_file(path, hash) == size ? hash.hex() : std::string();
}

}  // namespace

bool DownloadManager::_adopt_listed(DownloadTask& task, const std::filesystem::path& file) {
  const FileExpectation& expected = task.expected;
  if (expected.size < 0) return false;
  const bool by_sha256 = !expected.sha256.empty() && Sha256::available();
  const bool by_git = !by_sha256 && !expected.git_sha1.empty() && Sha1::available();
  if (!by_sha256 && !by_git) return false;
  const auto output = task.output_path();
  const auto path = file.empty() ? output : file;
  const auto info = platform::file_info(path);
  if (info.kind != platform::FileKind::regular || info.size != expected.size) return false;
  std::string verified;
  if (by_sha256) {
    verified = sha256_of_file(path, info.size);
    if (verified != expected.sha256) return false;
  } else if (git_blob_sha1(path) != expected.git_sha1) {
    return false;
  }
  if (path != output) {
    std::error_code ec;
    platform::make_folders(output.parent_path(), ec);
    if (std::string error; !platform::rename_file(path, output, false, error)) return false;
  }
  platform::remove_file(task.part_path());
  platform::remove_file(task.state_path());
  task.total_size = info.size;
  task.downloaded_size = info.size;
  _mark_completed(task, verified);
  return true;
}

}  // namespace quorvel
