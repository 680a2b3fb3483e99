#pragma once
// Internal to the engine, not for front ends; no header is installed.
// Feeding a whole file to a hash, block by block.

#ifndef QUORVEL_INTERNAL
#error "Internal to the engine: front ends include its public headers (engine/download_manager.h and the like)"
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quorvel {

// Gives `hash` (anything with update(data, size)) every byte of the file at
// `path`. Returns how many bytes it read, or -1 when the file cannot be opened
// or a read fails.
template <class Hash>
std::int64_t feed_file(const std::filesystem::path& path, Hash& hash) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  std::vector<char> block(std::size_t{1} << 20);
  std::int64_t total = 0;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = in.gcount();
    if (got <= 0) break;
    hash.update(block.data(), static_cast<std::size_t>(got));
    total += got;
  }
  return in.bad() ? -1 : total;
}

}  // namespace quorvel
