// File names derived from links: whatever the link, the name must be one safe
// file inside the chosen folder, on both path styles.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/download_task.h"
#include "fuzz_support.h"

using namespace quorvel;

namespace {

void check_name(const std::string& name, bool windows) {
  FUZZ_CHECK(!name.empty(), name);
  FUZZ_CHECK(name.size() <= 245, name);
  FUZZ_CHECK(name != "." && name != "..", name);
  FUZZ_CHECK(name.find('/') == std::string::npos, name);
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7F, name);
  }
  FUZZ_CHECK(fuzz::valid_utf8(name), name);
  if (windows) {
    FUZZ_CHECK(name.find_first_of("<>:\"|?*\\") == std::string::npos, name);
    FUZZ_CHECK(name.back() != '.' && name.back() != ' ', name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string link(reinterpret_cast<const char*>(data), size);
  check_name(DownloadTask::_extract_filename_raw(link, PathStyle::posix), false);
  check_name(DownloadTask::_extract_filename_raw(link, PathStyle::windows), true);
  // Links often arrive as "http://host/..."; reach the path parser either way.
  const std::string with_host = "http://127.0.0.1/" + link;
  check_name(DownloadTask::_extract_filename_raw(with_host, PathStyle::posix), false);
  check_name(DownloadTask::_extract_filename_raw(with_host, PathStyle::windows), true);
  return 0;
}
