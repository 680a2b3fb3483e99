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

#include <cstdint>
#include <filesystem>
#include <string>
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
// Written atomically: a crash leaves the old record or the new one.
bool write_part_state(const std::filesystem::path& path, const PartState& state);

}  // namespace quorvel
