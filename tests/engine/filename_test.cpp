// Output file names derived from links: the ordinary cases and hostile ones.

#include "engine_fixture.h"

namespace quorvel::test {
namespace {

// One link and the name expected from it under each path style. The test passes both styles
// explicitly, so the Windows rules are checked on any host.
struct NameCase {
  const char* link;
  const char* posix;
  const char* windows;
};

class FileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileName, IsOneSafeNameInsideTheFolder) {
  EXPECT_EQ(DownloadTask::_extract_filename_raw(GetParam().link, PathStyle::posix), GetParam().posix);
  EXPECT_EQ(DownloadTask::_extract_filename_raw(GetParam().link, PathStyle::windows), GetParam().windows);
}

// 300 + 12 = 312 bytes, so 67 of the letters have to go to reach 245.
const std::string long_name = std::string(300, 'a') + ".safetensors";
// Names stop at 245 bytes, leaving room for the partial file's ".part.json".
const std::string long_cut = std::string(245 - 12, 'a') + ".safetensors";
const std::string long_cjk = "https://h/" + [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "模";
  return s;
}() + ".bin";
const std::string long_cjk_cut = [] {
  std::string s;
  for (int i = 0; i < 80; ++i) s += "模";  // 240 bytes: the next one would pass 245 with ".bin"
  return s + ".bin";
}();

// Escapes are decoded before the last component is taken, so %2F separates under both styles and
// %5C only under Windows. An empty name, "." and ".." fall back to model_file. Windows device
// names are matched in any letter case on the part before the first dot: com1.tar.gz gains an
// underscore, CONFIG.json does not. Trailing dots and spaces are dropped for Windows only.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileName,
    ::testing::Values(
        NameCase{"https://h/org/m/resolve/main/model.safetensors?download=true#x", "model.safetensors",
                 "model.safetensors"},
        NameCase{"https://h/org/m/resolve/main/", "main", "main"},
        NameCase{"https://h", "model_file", "model_file"},
        NameCase{"https://h/", "model_file", "model_file"},
        NameCase{"https://h/%E6%A8%A1%E5%9E%8B.bin", "模型.bin", "模型.bin"},
        NameCase{"https://h/bad%ffname", "bad\xEF\xBF\xBDname", "bad\xEF\xBF\xBDname"},
        NameCase{"https://h/a/..", "model_file", "model_file"},
        NameCase{"https://h/a/%2e%2e", "model_file", "model_file"},
        NameCase{"https://h/a/.", "model_file", "model_file"},
        NameCase{"https://h/x/a%2Fb", "b", "b"},
        NameCase{"https://h/x/a%5Cb", "a\\b", "b"},
        NameCase{"https://h/x/..%5C..%5Cevil.dll", "..\\..\\evil.dll", "evil.dll"},
        NameCase{"https://h/x/%00%0a.bin", "__.bin", "__.bin"},
        NameCase{"https://h/x/a%3Cb%3E%3A%22%7C%3F%2A.bin", "a<b>:\"|?*.bin", "a_b______.bin"},
        NameCase{"https://h/x/CON", "CON", "_CON"},
        NameCase{"https://h/x/nul.txt", "nul.txt", "_nul.txt"},
        NameCase{"https://h/x/com1.tar.gz", "com1.tar.gz", "_com1.tar.gz"},
        NameCase{"https://h/x/CONFIG.json", "CONFIG.json", "CONFIG.json"},
        NameCase{"https://h/x/conout$.txt", "conout$.txt", "_conout$.txt"},
        NameCase{"https://h/x/CONIN$", "CONIN$", "_CONIN$"},
        NameCase{"https://h/x/Clock$.tar.gz", "Clock$.tar.gz", "_Clock$.tar.gz"},
        NameCase{"https://h/x/conout$x.txt", "conout$x.txt", "conout$x.txt"},
        NameCase{"https://h/x/name...%20%20", "name...  ", "name"},
        NameCase{"https://user:secret@h/x/w.bin", "w.bin", "w.bin"},
        NameCase{"not a link at all", "not a link at all", "not a link at all"}));

TEST(FileNameLimits, LongNamesAreShortenedKeepingTheExtension) {
  EXPECT_EQ(DownloadTask::_extract_filename_raw("https://h/" + long_name, PathStyle::posix), long_cut);
  // The cut falls between characters: 80 of three bytes plus ".bin" make 244, and an 81st would
  // make 247. The result therefore stays one byte under the limit instead of ending in a split
  // character.
  EXPECT_EQ(DownloadTask::_extract_filename_raw(long_cjk, PathStyle::posix), long_cjk_cut);
}

TEST(FileNameLimits, OutputPathStaysInsideTheFolder) {
  for (const char* link : {"https://h/..", "https://h/%2e%2e/", "https://h/a%2F..%2F..%2Fetc%2Fpasswd",
                           "https://h/x/..%5C..%5Cwin.ini"}) {
    DownloadTask task(1, link, "/downloads");
    const auto path = task.output_path();
    // The folder has to be the direct parent of the path as built, which catches a name that still
    // holds a separator.
    EXPECT_EQ(path.parent_path(), fs::path("/downloads")) << link;
    // parent_path() only drops the last component, so /downloads/.. would pass the check above.
    // Normalised it becomes /, whose parent is not /downloads, and fails here.
    EXPECT_EQ(path.lexically_normal().parent_path(), fs::path("/downloads")) << link;
  }
}

}  // namespace
}  // namespace quorvel::test
