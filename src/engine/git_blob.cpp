#include "engine/git_blob.h"

#include <fstream>
#include <vector>

#include "platform/platform.h"

namespace quorvel {

std::string git_blob_sha1(const std::filesystem::path& path) {
  if (!Sha1::available()) return {};
  const auto info = platform::file_info(path);
  if (info.kind != platform::FileKind::regular) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  Sha1 hash;
  const std::string header = "blob " + std::to_string(info.size) + std::string(1, '\0');
  hash.update(header.data(), header.size());
  std::vector<char> block(std::size_t{1} << 20);
  std::int64_t total = 0;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = in.gcount();
    if (got <= 0) break;
    hash.update(block.data(), static_cast<std::size_t>(got));
    total += got;
  }
  // A file that changed size meanwhile does not match the header it was hashed under.
  if (in.bad() || total != info.size) return {};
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
