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
  }
  hash_.reset();
  thread_ = std::thread([this, path, offset] { run(path, offset); });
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

void HashPipe::run(std::filesystem::path path, std::int64_t offset) {
  // What the file already holds.
  if (offset > 0) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    std::int64_t done = 0;
    while (done < offset && in) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      const auto want = static_cast<std::streamsize>(std::min<std::int64_t>(offset - done, buf.size()));
      in.read(buf.data(), want);
      const auto got = in.gcount();
      if (got <= 0) break;
      hash_.update(buf.data(), static_cast<std::size_t>(got));
      done += got;
    }
    std::lock_guard lock(mutex_);
    covered_ = done;
    if (done != offset) {
      failed_ = !stopping_;
      cv_.notify_all();
      Sha256::release_thread_state();
      return;
    }
  }
  // Then the pieces as they come.
  for (;;) {
    std::string piece;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || finishing_ || block_ready(); });
      if (stopping_ || queue_.empty()) break;  // finishing with nothing left
      piece = std::move(queue_.front());
      queue_.pop_front();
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
