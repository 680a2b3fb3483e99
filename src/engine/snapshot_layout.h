#pragma once
// The places a completed file is put at besides its own name: a task's
// snapshot_paths (the hub's cache layout, where a blob is linked at each
// snapshot that holds it). The engine keeps, saves and completes such tasks;
// what the paths may be and how a file is put there is the layout's, which the
// hub registers (register_snapshot_layout, hub/cache_layout.h). Its functions
// are called without the manager's lock, from any thread.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvel {

// Makes `link` a symbolic link to `target` (platform::make_symlink by
// default); tests make it fail to see the fallback.
using SymlinkMaker =
    std::function<bool(const std::filesystem::path& target, const std::filesystem::path& link, std::string& error)>;

// How the layout put a file in place.
struct SnapshotPlacement {
  // Some path got the file itself (no link could be made); `why` is the
  // system's reason.
  bool without_links = false;
  std::string why;
};

struct SnapshotLayout {
  // Whether `snapshot`, read from the task file, is a place a task saving in
  // `save_dir` may put its file: a task file names no other.
  std::function<bool(const std::string& save_dir, const std::string& snapshot)> accepts;
  // Whether nothing made, moved or deleted below `dir` can land outside the
  // layout that `save_dir` belongs to; false with `why` for the user.
  std::function<bool(const std::string& save_dir, const std::filesystem::path& dir, std::string& why)> stays_inside;
  // The sentence for a file of other bytes found at `snapshot`, left as it is.
  std::function<std::string(const std::string& snapshot)> not_replaced;
  // Puts the complete `file` at each of `snapshots`; false with `error` for
  // the user.
  std::function<bool(const std::filesystem::path& file, const std::vector<std::string>& snapshots,
                     const SymlinkMaker& make_link, std::string& error, SnapshotPlacement& placement)>
      place;

  bool empty() const { return !accepts || !stays_inside || !not_replaced || !place; }
};

// The layout every manager made afterwards uses. A program that links the hub
// registers its cache layout before main() runs; without one, no task keeps
// snapshot paths.
void register_snapshot_layout(SnapshotLayout layout);
SnapshotLayout registered_snapshot_layout();

}  // namespace quorvel
