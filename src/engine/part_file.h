#pragma once
// The files of an unfinished download. Its bytes grow in "<name>.part", a name
// of our own, and move to the final name only once they are complete and
// verified, so the final name never shows a file that is not finished and a
// file the user already had there is never appended to or overwritten.
//
// Beside the bytes, "<name>.part.json" records what the first answer said of
// the remote file (total size, validators, published hash), so a resume in a
// later run asks only for the same version. After the move it stays as the
// proof that the finished file is ours, until the task file has recorded the
// task as completed.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {

// Byte ranges [first, second) in ascending order, apart and not empty.
using ByteRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Adds [from, to) to `ranges`, merging what touches it. Returns how many of
// its bytes were not covered before.
std::int64_t add_range(ByteRanges& ranges, std::int64_t from, std::int64_t to);
// Bytes the ranges cover.
std::int64_t range_bytes(const ByteRanges& ranges);
// Where the ranges' first gap begins: the end of a range from 0, else 0.
std::int64_t range_prefix(const ByteRanges& ranges);

struct PartState {
  std::string url;
  std::int64_t total_size = 0;  // of the remote file; 0 while unknown
  std::string etag;             // strong ETag of the answer the bytes came from
  std::string last_modified;
  std::string expected_sha256;  // lower-case hex, published by the hub
  std::int64_t expected_size = -1;
  // Set while the file is fetched in pieces out of order: then exactly these
  // bytes of the partial file are good, whatever its size says. Without it
  // the partial file's bytes from its start are good, up to its size.
  bool ranged = false;
  ByteRanges ranges;
  bool complete = false;  // verified and moved to the final name
  std::int64_t complete_size = 0;

  bool has_validator() const { return !etag.empty() || !last_modified.empty(); }
};

std::filesystem::path part_path_for(const std::filesystem::path& output);
std::filesystem::path state_path_for(const std::filesystem::path& output);
// A name beside the partial file for a fresh copy that must not replace the
// partial before it has passed it.
std::filesystem::path restart_path_for(const std::filesystem::path& output);

// False when the file is missing, unreadable or not a state record.
bool read_part_state(const std::filesystem::path& path, PartState& state);
// Written atomically: a crash leaves the old record or the new one. Unflushed,
// it is durable only after a platform::flush_files() naming it and its folder.
bool write_part_state(const std::filesystem::path& path, const PartState& state, bool flushed = true);

// Gives finished files their final names in batches, on a thread of its own
// (one per manager): the files handed over while a batch is flushed make the
// next batch. Per batch: each record is rewritten as complete (when records
// are kept), one platform::flush_files() makes every file's bytes and record
// durable, the files take their final names, and the next flush (of the next
// batch, or of these folders alone when nothing else came) makes the names
// durable; only then is each file's `done` called. A crash at any moment
// leaves each file either under its partial name with its record, or under
// its final name with its bytes on disk, never a final name with unflushed
// bytes.
class Finisher {
 public:
  struct Item {
    std::filesystem::path part;
    std::filesystem::path final_path;
    std::filesystem::path record;
    PartState state;       // complete, with complete_size
    bool replace = false;  // the final name may be replaced
    bool flushed = false;  // the bytes are on disk already (flushed by the worker)
    // On the finisher's thread, once the final name is durable (error empty)
    // or the file could not get it (the record then says not complete).
    std::function<void(const std::string& error)> done;
  };

  // Without `keep_records` nothing will read a record later (no task file), so
  // none is written.
  explicit Finisher(bool keep_records) : keep_records_(keep_records) {}
  // Finishes everything handed over, then ends the thread.
  ~Finisher();
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

  // While downloads still run, a batch waits this long at most for more files,
  // so that files finishing close together share one flush.
  static constexpr double GATHER_SECONDS = 0.02;

  void add(Item item);
  // Whether more files may be handed over soon (downloads still run). Called
  // on the finisher's thread and in add(), without the finisher's lock.
  // Unset: nothing is waited for. Set before the first add().
  std::function<bool()> more_coming;
  // Tests: runs on the finisher's thread after a batch is flushed, before its
  // renames. Set before the first add().
  std::function<void()> before_renames;

 private:
  void _run();
  void _gather(std::unique_lock<std::mutex>& lock);
  void _finish(std::vector<Item>& batch, std::vector<Item>& renamed);
  void _fail(Item& item, const std::string& error);

  const bool keep_records_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Item> queue_;  // guarded by mutex_
  bool stop_ = false;        // guarded by mutex_
  bool gathering_ = false;   // guarded by mutex_: a batch waits for more files
  bool last_came_ = false;   // guarded by mutex_: add() saw nothing more to come
  std::thread thread_;       // started by the first add()
};

}  // namespace quorvel
