#include "engine/hash_pipe.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace quorvel {

void HashPipe::begin(const std::filesystem::path& path, std::int64_t offset) {
  stop();
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    queued_ = 0;
    stopping_ = false;
    finishing_ = false;
    failed_ = false;
    covered_ = 0;
    from_file_ = offset;
  }
  hash_.reset();
  thread_ = std::thread([this, path] { run(path); });
}

void HashPipe::feed(const char* data, std::size_t size) {
  if (size == 0 || !running()) return;
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return queued_ < MAX_QUEUED || stopping_ || failed_; });
  if (stopping_ || failed_) return;
  // Pieces join the last block until it is full, and the thread is woken once
  // per block, not once per piece.
  if (!queue_.empty() && queue_.back().size() < BLOCK) {
    queue_.back().append(data, size);
  } else {
    queue_.emplace_back(data, size);
  }
  queued_ += size;
  if (queue_.back().size() >= BLOCK) cv_.notify_all();
}

void HashPipe::extend(std::int64_t size) {
  if (!running()) return;
  std::lock_guard lock(mutex_);
  if (size <= from_file_) return;
  // Woken per block here too, unless the hash has caught up and waits.
  const bool wake = size - from_file_ >= static_cast<std::int64_t>(BLOCK) || from_file_ <= covered_;
  from_file_ = size;
  if (wake) cv_.notify_all();
}

std::int64_t HashPipe::finish(std::string& hex) {
  if (!running()) return -1;
  {
    std::unique_lock lock(mutex_);
    finishing_ = true;
    cv_.notify_all();
  }
  thread_.join();
  std::lock_guard lock(mutex_);
  if (failed_) return -1;
  hex = hash_.hex();
  return covered_;
}

void HashPipe::stop() {
  if (!running()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

void HashPipe::run(std::filesystem::path path) {
  std::ifstream in;
  // Unbuffered: a read must never be served from bytes read earlier, before
  // another writer filled them in.
  in.rdbuf()->pubsetbuf(nullptr, 0);
  std::vector<char> buf;
  for (;;) {
    std::string piece;
    std::int64_t from = 0;
    std::int64_t until = 0;
    {
      std::unique_lock lock(mutex_);
      // File bytes go first: they come before anything fed.
      cv_.wait(lock, [this] { return stopping_ || finishing_ || block_ready() || file_ahead(); });
      if (stopping_) break;
      if (file_ahead()) {
        from = covered_;
        until = std::min<std::int64_t>(from_file_, covered_ + static_cast<std::int64_t>(BLOCK));
      } else if (queue_.empty()) {
        break;  // finishing with nothing left
      } else {
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (until > from) {
      if (!in.is_open()) {
        in.open(path, std::ios::binary);
        buf.resize(BLOCK);
      }
      in.clear();
      in.seekg(from);
      in.read(buf.data(), until - from);
      const auto got = in.gcount();
      if (got != until - from) {
        std::lock_guard lock(mutex_);
        failed_ = true;
        cv_.notify_all();
        break;
      }
      // Hashed without the lock: extend() is called from the thread that
      // writes every connection's bytes, which must not wait for a block's hash.
      hash_.update(buf.data(), static_cast<std::size_t>(got));
      std::lock_guard lock(mutex_);
      covered_ += got;
      continue;
    }
    hash_.update(piece.data(), piece.size());
    std::lock_guard lock(mutex_);
    queued_ -= piece.size();
    covered_ += static_cast<std::int64_t>(piece.size());
    cv_.notify_all();  // room for the transfer
  }
  Sha256::release_thread_state();
}

}  // namespace quorvel
