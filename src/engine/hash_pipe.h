#pragma once
// Internal to the engine, not for front ends; no header is installed.
// SHA-256 of a download, computed on a thread of its own while the download
// goes on: first what the file already holds (read back from disk), then each
// piece the transfer hands over, or, for a file written in pieces out of
// order, its good beginning read back as it grows. The transfer never waits for the hash unless
// the hash falls far behind, and resuming a large partial file does not read it
// all through before the first new byte is taken.

#ifndef QUORVEL_INTERNAL
#error "Internal to the engine: front ends include its public headers (engine/download_manager.h and the like)"
#endif

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "engine/sha256.h"

namespace quorvel {

class HashPipe {
 public:
  // Pieces handed over but not yet hashed, at most; feed() waits beyond it.
  static constexpr std::size_t MAX_QUEUED = 32u << 20;
  // Pieces are gathered into blocks of this size before the thread is woken.
  static constexpr std::size_t BLOCK = 1u << 20;

  HashPipe() = default;
  ~HashPipe() { stop(); }
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;

  // Starts over: the hash covers the first `offset` bytes of `path`, then
  // whatever feed() brings.
  void begin(const std::filesystem::path& path, std::int64_t offset);
  // The next bytes of the file, in order. Copies them.
  void feed(const char* data, std::size_t size);
  // Instead of feed(): the file's first `size` bytes are written and final;
  // the thread reads them back from the file. Smaller sizes than before are
  // ignored.
  void extend(std::int64_t size);
  // Waits until everything is hashed. Returns the bytes the hash covers, or -1
  // when the file's first part could not be read; `hex` gets the digest.
  std::int64_t finish(std::string& hex);
  // Drops whatever is under way.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  void run(std::filesystem::path path);
  bool block_ready() const { return queue_.size() > 1 || (!queue_.empty() && queue_.front().size() >= BLOCK); }
  bool file_ahead() const { return from_file_ > covered_; }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mutex_
  std::size_t queued_ = 0;         // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  bool finishing_ = false;         // guarded by mutex_
  bool failed_ = false;            // guarded by mutex_
  std::int64_t covered_ = 0;       // guarded by mutex_
  std::int64_t from_file_ = 0;     // guarded by mutex_: hash up to here from the file
  Sha256 hash_;                    // the pipe's thread only, until it is joined
};

}  // namespace quorvel
