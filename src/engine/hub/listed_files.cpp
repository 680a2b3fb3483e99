// The manager's side of files from a repository listing: adding them (in a
// folder or in the hub's cache layout), linking a completed blob at its
// snapshots, and taking a listed file that is already on disk without a
// request.

#include "engine/download_manager.h"
#include "engine/feed_file.h"
#include "engine/git_blob.h"
#include "engine/hub/hub_cache.h"
#include "engine/part_file.h"
#include "engine/sha256.h"
#include "platform/platform.h"

namespace quorvel {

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
  std::shared_ptr<DownloadTask> holder;
  std::vector<std::string> links;
  const std::string blob_path = join_save_path(blobs_dir, blob);
  bool taken = false;
  {
    std::lock_guard lock(_lock);
    // The blob's name is its hash: a task writing it fetches the same bytes.
    const auto other = tasks.find_output(output_key(blob_path));
    taken = other != nullptr;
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
    if (holder) hub::place_snapshots(holder->output_path(), links, _make_symlink, error);
    return outcome;
  }
  // A file moved into this snapshot earlier (no links could be made) goes back
  // to its blob's name, so that its task checks it (and moves it back) instead
  // of fetching it again.
  const auto blob_file = platform::path_from_utf8(blob_path);
  const auto snapshot_file = platform::path_from_utf8(snapshot_path);
  const auto kept = platform::file_info(snapshot_file);
  if (!taken && kept.kind == platform::FileKind::regular && kept.size == expected.size &&
      platform::file_info(blob_file).kind == platform::FileKind::missing) {
    std::error_code ec;
    platform::make_folders(blob_file.parent_path(), ec);
    std::string ignored;
    platform::rename_file(snapshot_file, blob_file, false, ignored);
  }
  _add_task(url, blobs_dir, outcome, &expected, blob, {snapshot_path});
  return outcome;
}

bool DownloadManager::_place_and_complete(DownloadTask& task, const std::string& verified, std::string& error) {
  std::size_t placed = 0;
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
    if (!hub::place_snapshots(task.output_path(), links, _make_symlink, error)) return false;
    placed = links.size();
  }
}

namespace {

std::string sha256_of_file(const std::filesystem::path& path, std::int64_t size) {
  Sha256 hash;
  return feed_file(path, hash) == size ? hash.hex() : std::string();
}

}  // namespace

bool DownloadManager::_adopt_listed(DownloadTask& task) {
  const FileExpectation& expected = task.expected;
  if (expected.size < 0) return false;
  const bool by_sha256 = !expected.sha256.empty() && Sha256::available();
  const bool by_git = !by_sha256 && !expected.git_sha1.empty() && Sha1::available();
  if (!by_sha256 && !by_git) return false;
  const auto path = task.output_path();
  const auto info = platform::file_info(path);
  if (info.kind != platform::FileKind::regular || info.size != expected.size) return false;
  std::string verified;
  if (by_sha256) {
    verified = sha256_of_file(path, info.size);
    if (verified != expected.sha256) return false;
  } else if (git_blob_sha1(path) != expected.git_sha1) {
    return false;
  }
  platform::remove_file(task.part_path());
  platform::remove_file(task.state_path());
  task.total_size = info.size;
  task.downloaded_size = info.size;
  _mark_completed(task, verified);
  return true;
}

}  // namespace quorvel
