/*
 * Hashes a header with the content's length, then the content, so the length has to be known
 * before the first byte: file_info gives it for a file, which feed_file then reads. Without a
 * SHA-1 both functions return an empty string.
 */
#include "engine/git_blob.h"

#include "engine/feed_file.h"
#include "platform/platform.h"

namespace quorvel {

std::string git_blob_sha1(const std::filesystem::path& path) {
  if (!Sha1::available()) return {};
  const auto info = platform::file_info(path);
  if (info.kind != platform::FileKind::regular) return {};
  Sha1 hash;
  // The zero byte is added as a one-character string because a literal would end at it.
  const std::string header = "blob " + std::to_string(info.size) + std::string(1, '\0');
  hash.update(header.data(), header.size());
  // A file that changed size meanwhile does not match the header it was hashed under.
  if (feed_file(path, hash) != info.size) return {};
  return hash.hex();
}

std::string git_blob_sha1_of(const std::string& content) {
  if (!Sha1::available()) return {};
  Sha1 hash;
  const std::string header = "blob " + std::to_string(content.size()) + std::string(1, '\0');
  hash.update(header.data(), header.size());
  hash.update(content.data(), content.size());
  return hash.hex();
}

}  // namespace quorvel
