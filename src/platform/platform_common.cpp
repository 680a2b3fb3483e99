#include "platform/platform.h"

#include <random>

namespace quorvel::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) {
  std::u8string text(utf8.size(), u8'\0');
  for (std::size_t i = 0; i < utf8.size(); ++i) text[i] = static_cast<char8_t>(utf8[i]);
  return std::filesystem::path(text);
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string unpredictable_suffix() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string out(16, 'x');
  for (char& c : out) c = letters[device() % (sizeof letters - 1)];
  return out;
}

}  // namespace quorvel::platform
