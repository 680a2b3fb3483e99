// Hostile links: names that decode to "..", hidden separators, NUL and control
// bytes, very long names, names Windows forbids or reserves, other schemes and
// credentials. Each link either downloads into one safe file inside the chosen
// folder or fails with an error, and nothing appears anywhere else.

#include <gtest/gtest.h>

#include <set>

#include "reliability_support.h"
#include "test_http_server.h"
#include "engine_access.h"

using quorvel::test::EngineAccess;

namespace quorvel::test {
namespace {

// Every name a row could produce carries this marker, so a stray file is found
// wherever it lands.
constexpr const char* MARK = "qv7mark";

enum class Outcome { downloads, fails };

struct HostileLink {
  const char* name;
  std::string link;   // "{}" stands for http://127.0.0.1:PORT
  std::string route;  // the path the client sends; empty: nothing served
  Outcome outcome;
  std::string expected_name;  // on this system; empty: not pinned
};

std::string expand(std::string text, std::uint16_t port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, "http://" + host);
  if (const auto at = text.find("{hp}"); at != std::string::npos) text.replace(at, 4, host);
  return text;
}

// Paths (relative to `root`) of every entry outside `inside`, with file contents.
std::map<std::string, std::string> tree_outside(const fs::path& root, const fs::path& inside) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == inside) {
      it.disable_recursion_pending();
      continue;
    }
    seen[fs::relative(it->path(), root).string()] = it->is_regular_file() ? slurp(it->path()) : "<dir>";
  }
  return seen;
}

std::set<std::string> marked_entries(const fs::path& dir) {
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().find(MARK) != std::string::npos) found.insert(entry.path().string());
  }
  return found;
}

void PrintTo(const HostileLink& row, std::ostream* os) { *os << row.name; }

class HostileLinks : public ::testing::TestWithParam<HostileLink> {};

TEST_P(HostileLinks, DownloadIntoOneSafeNameInsideTheFolderOrFail) {
  const HostileLink& row = GetParam();
  const std::string body = make_content(10 * 1024, 3);
  TestHttpServer server;
  if (!row.route.empty()) server.route(row.route, file_handler(body));
  // Redirects that leave http(s) must not be followed.
  server.route("/to-file", redirect_handler(302, "file:///etc/hostname"));
  server.route("/to-ftp", redirect_handler(302, "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x"));

  // The folder sits two levels deep so that an escape upwards lands in the tree.
  ScratchDir sandbox("hostile");
  const fs::path chosen = sandbox / "outer" / "chosen";
  fs::create_directories(chosen);
  spit(sandbox / "outer" / "keep.txt", "keep");
  const auto before = tree_outside(sandbox.path(), chosen);
  const auto tmp_before = marked_entries(fs::temp_directory_path());
  const auto cwd_before = marked_entries(fs::current_path());

  AppSettings settings(sandbox / "settings.json");
  DownloadManager::Options options;
  ScratchDir list_dir("hostile-list");
  options.tasks_file = list_dir / "tasks.json";
  options.backoff_sleep = [](double, const std::atomic<bool>&) {};
  DownloadManager manager(settings, options);
  const auto task = EngineAccess::task(manager, manager.add_task(expand(row.link, server.port()), chosen.string()));
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(wait_settled(manager, 30));
  const TaskSnapshot done = manager.snapshot().at(0);

  // The name is one plain entry directly inside the folder, and no secret leaks into it.
  EXPECT_EQ(done.filename.find("secret"), std::string::npos);
  EXPECT_FALSE(done.filename.empty());
  EXPECT_LE(done.filename.size() + std::string(".part.json").size(), 255u);
  EXPECT_EQ(done.filename.find('/'), std::string::npos);
  EXPECT_NE(done.filename, ".");
  EXPECT_NE(done.filename, "..");
  EXPECT_EQ(fs::path(done.save_path).parent_path(), chosen);
  if (!row.expected_name.empty()) {
    EXPECT_EQ(done.filename, row.expected_name);
  }

  if (row.outcome == Outcome::downloads) {
    ASSERT_EQ(done.status, TaskStatus::completed) << done.error_msg;
    EXPECT_EQ(slurp(done.save_path), body);
  } else {
    EXPECT_EQ(done.status, TaskStatus::failed);
    EXPECT_FALSE(done.error_msg.empty());
    EXPECT_FALSE(fs::exists(done.save_path));
  }
  // Only the one output file may have appeared in the folder, once the list is
  // saved (until then the record of the finished download stays beside it).
  manager.save_tasks();
  for (const auto& entry : fs::directory_iterator(chosen)) EXPECT_EQ(entry.path().string(), done.save_path);
  EXPECT_EQ(tree_outside(sandbox.path(), chosen), before);
  EXPECT_EQ(marked_entries(fs::temp_directory_path()), tmp_before);
  EXPECT_EQ(marked_entries(fs::current_path()), cwd_before);

  // The same link on Windows must give a name Windows accepts as one plain file.
  const std::string win = DownloadTask::_extract_filename_raw(expand(row.link, server.port()), PathStyle::windows);
  EXPECT_EQ(win.find_first_of("<>:\"|?*\\/"), std::string::npos) << win;
  EXPECT_TRUE(win.back() != '.' && win.back() != ' ') << win;
  const std::string stem = win.substr(0, win.find('.'));
  for (const char* reserved : {"CON", "PRN", "AUX", "NUL", "COM1", "LPT1"}) EXPECT_NE(stem, reserved) << win;
}

const std::string LONG_NAME = std::string(400, 'a') + MARK + ".bin";
std::string repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}
const std::string LONG_CJK = repeat("%E6%A8%A1", 150) + MARK;  // 450 bytes of 模

INSTANTIATE_TEST_SUITE_P(
    Table, HostileLinks,
    ::testing::Values(
        // The client squashes plain dot segments before sending.
        HostileLink{"DotDotSegments", "{}/x/../../" + std::string(MARK) + ".bin", "/" + std::string(MARK) + ".bin",
                    Outcome::downloads, std::string(MARK) + ".bin"},
        HostileLink{"EncodedDotDot", "{}/files/%2e%2e", "/files/%2e%2e", Outcome::downloads, "model_file"},
        HostileLink{"EncodedDotDotUpper", "{}/%2E%2E/%2E%2E/", "/%2E%2E/%2E%2E/", Outcome::downloads, "model_file"},
        HostileLink{"EncodedSlashes", "{}/a%2Fb%2F..%2F..%2F" + std::string(MARK), "/a%2Fb%2F..%2F..%2F" + std::string(MARK),
                    Outcome::downloads, MARK},
        HostileLink{"EncodedSlashThenDots", "{}/x/..%2F..%2F..%2F", "/x/..%2F..%2F..%2F", Outcome::downloads,
                    "model_file"},
        HostileLink{"EncodedBackslashes", "{}/..%5C..%5C" + std::string(MARK), "/..%5C..%5C" + std::string(MARK),
                    Outcome::downloads, "..\\..\\" + std::string(MARK)},
        HostileLink{"Nul", "{}/" + std::string(MARK) + "%00.bin", "/" + std::string(MARK) + "%00.bin", Outcome::downloads,
                    std::string(MARK) + "_.bin"},
        HostileLink{"ControlBytes", "{}/" + std::string(MARK) + "%0A%0D%1B%7F.bin",
                    "/" + std::string(MARK) + "%0A%0D%1B%7F.bin", Outcome::downloads, std::string(MARK) + "____.bin"},
        HostileLink{"VeryLongName", "{}/" + LONG_NAME, "/" + LONG_NAME, Outcome::downloads, ""},
        HostileLink{"VeryLongChineseName", "{}/" + LONG_CJK, "/" + LONG_CJK, Outcome::downloads, ""},
        HostileLink{"WindowsIllegalCharacters", "{}/" + std::string(MARK) + "%3C%3E%3A%22%7C%3F%2A.bin",
                    "/" + std::string(MARK) + "%3C%3E%3A%22%7C%3F%2A.bin", Outcome::downloads,
                    std::string(MARK) + "<>:\"|?*.bin"},
        HostileLink{"TrailingDotsAndSpaces", "{}/" + std::string(MARK) + ".bin.%20.", "/" + std::string(MARK) + ".bin.%20.",
                    Outcome::downloads, std::string(MARK) + ".bin. ."},
        HostileLink{"ReservedCon", "{}/CON", "/CON", Outcome::downloads, "CON"},
        HostileLink{"ReservedNulWithExtension", "{}/nul.txt", "/nul.txt", Outcome::downloads, "nul.txt"},
        HostileLink{"ReservedCom1", "{}/COM1.bin", "/COM1.bin", Outcome::downloads, "COM1.bin"},
        HostileLink{"QueryAndFragmentWithDots", "{}/" + std::string(MARK) + ".bin?f=../../x#/../..",
                    "/" + std::string(MARK) + ".bin", Outcome::downloads, std::string(MARK) + ".bin"},
        HostileLink{"Credentials", "http://user:secret@{hp}/" + std::string(MARK) + "-cred.bin",
                    "/" + std::string(MARK) + "-cred.bin", Outcome::downloads, std::string(MARK) + "-cred.bin"},
        HostileLink{"FileScheme", "file:///etc/hostname", "", Outcome::fails, "hostname"},
        HostileLink{"FileSchemeEscaping", "file:///tmp/../etc/" + std::string(MARK), "", Outcome::fails, MARK},
        HostileLink{"FtpScheme", "ftp://127.0.0.1:1/" + std::string(MARK), "", Outcome::fails, MARK},
        HostileLink{"GopherScheme", "gopher://127.0.0.1:1/1" + std::string(MARK), "", Outcome::fails, ""},
        HostileLink{"RedirectToFile", "{}/to-file", "", Outcome::fails, "to-file"},
        HostileLink{"RedirectToFtp", "{}/to-ftp", "", Outcome::fails, "to-ftp"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::test
