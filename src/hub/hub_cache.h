#pragma once
// The hub's own cache layout, so that its library, transformers, vLLM and the
// like find what we fetched instead of downloading it again:
//   <root>/models--org--name/blobs/<hash>                 the bytes, once complete
//   <root>/models--org--name/snapshots/<commit>/<path>    relative link to the blob
//   <root>/models--org--name/refs/<branch or tag>         the commit, no newline
// A repository task downloads the blob (its partial files are "<hash>.part"
// and the like, never the library's "<hash>.incomplete"); once it completes
// verified, the manager links it at each snapshot path the task names
// (DownloadTask::snapshot_paths, DownloadManager::add_cache_task).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/snapshot_layout.h"
#include "hub/hub_client.h"

namespace quorvel::hub {

// Where a repository's files go: DIR/<name>/<path>, or the hub's cache.
enum class Layout { folder, hub_cache };

// HF_HUB_CACHE, else HUGGINGFACE_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub (the user's
// profile folder on Windows). Empty when there is no home either.
std::filesystem::path cache_root();

// "models--org--name" ("datasets--", "spaces--"); nothing for an id that
// would not make one plain folder name as it is (the other tools would look
// for it under its own spelling).
std::optional<std::string> cache_repo_folder(const RepoRef& ref);

// The blob's name: the SHA-256 of a large-file entry, else the git blob id;
// empty when the listing gave neither as lower-case hex.
std::string blob_name(const RepoFile& file);

// 40 lower-case hex digits: a revision that is a commit gets no ref.
bool is_commit(std::string_view revision);

// `repo_dir`/snapshots/<commit>/<path>, UTF-8, or nothing with the reason
// when the path cannot be kept as it is (".", "..", empty segments, names this
// system refuses, too deep or too long): renamed, no other tool would find it.
std::optional<std::string> snapshot_path(const std::filesystem::path& repo_dir, const std::string& commit,
                                         const std::string& path, std::string& why);

// Whether `snapshot` (UTF-8) lies below the snapshots folder beside `blobs_dir`,
// with no ".." on the way: a task file names no other place to link.
bool is_snapshot_of(const std::string& blobs_dir, const std::string& snapshot);

// Whether every folder from `root` down to `dir` that exists stays inside
// `root`: none is a link (or the like) leading elsewhere, so nothing made,
// moved or deleted below `dir` lands outside the cache. `root` itself may be a
// link; it is resolved first. False with `error` for the user naming the first
// folder that leads out, or when `dir` does not lie below `root` at all.
bool stays_inside(const std::filesystem::path& root, const std::filesystem::path& dir, std::string& error);

// Whether `file` is a regular file holding the blob named `hash` (a SHA-256,
// or a git blob id for 40 hex digits), read whole. `size` (when not negative)
// is checked first, without reading. False when no hash is built in.
bool holds_blob(const std::filesystem::path& file, const std::string& hash, std::int64_t size = -1);

// The sentence for a file of other bytes found where a snapshot path goes,
// left as it is.
std::string not_replaced(const std::string& snapshot);

// Makes `repo_dir`/snapshots/<commit>/ and writes refs/<revision> holding the
// commit with no newline, replaced atomically. A commit revision writes no
// ref. False with `error` for a revision name that is no plain relative path
// (".." and the like), for a folder on the way that leads out of the cache
// (stays_inside, the cache being `repo_dir`'s folder) or when the files cannot
// be written.
bool write_ref(const std::filesystem::path& repo_dir, const std::string& revision, const std::string& commit,
               std::string& error);

// Makes `link` a symbolic link to `target` (engine/snapshot_layout.h).
using SymlinkMaker = quorvel::SymlinkMaker;
// How place_snapshots() placed the file: `without_links` when some path got
// the file itself (a hard link or a copy, or the blob moved there) because no
// link could be made; `why` is the system's reason.
using Placement = SnapshotPlacement;

// Puts the complete `blob` at each of `snapshots` (UTF-8 paths): a relative
// link each ("../../blobs/<hash>", one more "../" per folder), checked after it
// is made (some systems report a link made that is not there). Where no link
// can be made, the file itself goes there, as the hub's library does: hard
// links (else copies) first, and the blob moved to the last, so blobs/ is left
// without it unless another path links to it. When the blob was moved earlier,
// a copy in one of `snapshots`, proven to hold the blob's bytes, serves the
// others. Links are replaced; a regular file already there is kept when it
// holds the blob's bytes, and otherwise left alone and named in `error`: a file
// this program did not write is never replaced. Nothing is done in a folder
// that leads out of the cache (stays_inside, the cache being the folder above
// the repository's). False with `error` for the user.
bool place_snapshots(const std::filesystem::path& blob, const std::vector<std::string>& snapshots,
                     const SymlinkMaker& make_link, std::string& error, Placement* placement = nullptr);

// The cache layout as the manager takes it (register_snapshot_layout): a
// task's blobs folder is <root>/<repository>/blobs, its snapshot paths lie in
// the snapshots folder beside it (is_snapshot_of), nothing is written where a
// folder leads out of <root> (stays_inside), and place_snapshots puts the file.
// Every program that links the hub registers it before main() runs
// (register_cache_layout.cpp).
SnapshotLayout cache_layout();

}  // namespace quorvel::hub
