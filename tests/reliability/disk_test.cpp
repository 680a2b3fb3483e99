// Disk trouble: the folder cannot be made, the output name is taken, or the
// folder is read-only. The task fails with the system's reason, the other task
// in the list completes, and the task file keeps both. (The file-size limit is
// in file_size_limit_test.cpp: it needs a process of its own.)
//
// Root ignores folder permissions, so the read-only row only runs for other
// users; the file-in-the-way rows work for everyone, as does the size limit.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "reliability_support.h"
#include "test_http_server.h"
#include "engine_access.h"

using quorvel::test::EngineAccess;

namespace quorvel::test {
namespace {

// Loading a task file must not reach the network.
class NoNetwork : public net::HttpTransport {
 public:
  net::TransferResult get(const net::HttpRequest&, net::HttpReceiver&) override {
    return {net::TransferResult::Kind::failed, "unexpected request"};
  }
};

std::vector<TaskSnapshot> reload(const fs::path& tasks_file, const fs::path& settings_file) {
  AppSettings settings(settings_file);
  DownloadManager::Options options;
  options.transport = std::make_shared<NoNetwork>();
  options.tasks_file = tasks_file;
  DownloadManager manager(settings, options);
  manager.load_tasks();
  return manager.snapshot();
}

struct DiskCase {
  const char* name;
  // Prepares the trouble under `root`; returns the folder to download into.
  std::function<fs::path(const fs::path& root)> prepare;
  std::string expected_reason;  // part of the error text
  ErrorKind kind;               // what the window words it from, before and after a restart
  bool needs_permissions = false;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class DiskTrouble : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskTrouble, FailsThatTaskClearlyAndLeavesTheRestAlone) {
  const DiskCase& c = GetParam();
  if (c.needs_permissions && ::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";

  const std::string content = make_content(48 * 1024, 7);
  const std::string other_content = make_content(20 * 1024, 8);
  TestHttpServer server;
  server.route("/model.bin", file_handler(content));
  server.route("/other.bin", file_handler(other_content));

  ScratchDir root("disk");
  const fs::path troubled = c.prepare(root.path());
  const fs::path good = root / "good";
  // Whatever stood in the way must come through untouched.
  std::map<fs::path, std::string> bystanders;
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (entry.is_regular_file()) bystanders[entry.path()] = slurp(entry.path());
  }

  AppSettings settings(root / "settings.json");
  DownloadManager::Options options;
  options.tasks_file = root / "tasks.json";
  options.backoff_sleep = [](double, const std::atomic<bool>&) {};
  {
    DownloadManager manager(settings, options);
    auto bad = EngineAccess::task(manager, manager.add_task(server.url("/model.bin"), troubled.string()));
    auto ok = EngineAccess::task(manager, manager.add_task(server.url("/other.bin"), good.string()));
    ASSERT_TRUE(bad && ok);
    ASSERT_TRUE(wait_settled(manager, 60));
    const auto rows = manager.snapshot();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, TaskStatus::failed);
    EXPECT_NE(rows[0].error_msg.find(c.expected_reason), std::string::npos) << rows[0].error_msg;
    EXPECT_EQ(rows[0].error.kind, c.kind) << error_kind_name(rows[0].error.kind);
    EXPECT_EQ(rows[1].status, TaskStatus::completed) << rows[1].error_msg;
    EXPECT_EQ(slurp(rows[1].save_path), other_content);
    manager.save_tasks();
  }
  for (const auto& [path, before] : bystanders) EXPECT_EQ(slurp(path), before) << path;
  EXPECT_FALSE(fs::exists(root / "elsewhere.bin"));

  const auto loaded = reload(root / "tasks.json", root / "settings.json");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].status, TaskStatus::failed);
  EXPECT_NE(loaded[0].error_msg.find(c.expected_reason), std::string::npos) << loaded[0].error_msg;
  EXPECT_EQ(loaded[0].error.kind, c.kind) << error_kind_name(loaded[0].error.kind);
  EXPECT_EQ(loaded[1].status, TaskStatus::completed);
}

std::string reason(int err) { return std::system_category().message(err); }

INSTANTIATE_TEST_SUITE_P(
    Folders, DiskTrouble,
    ::testing::Values(
        DiskCase{"FileWhereTheFolderShouldBe",
                 [](const fs::path& root) {
                   spit(root / "blocker", "not a folder");
                   return root / "blocker";
                 },
                 reason(ENOTDIR), ErrorKind::file_error},
        DiskCase{"FileWhereAParentFolderShouldBe",
                 [](const fs::path& root) {
                   spit(root / "blocker", "not a folder");
                   return root / "blocker" / "models";
                 },
                 reason(ENOTDIR), ErrorKind::file_error},
        DiskCase{"FolderWhereTheFileShouldBe",
                 [](const fs::path& root) {
                   fs::create_directories(root / "out" / "model.bin");
                   return root / "out";
                 },
                 "不是普通文件", ErrorKind::not_a_file},
        // Links and pipes planted at the names a download writes: never followed,
        // never waited on.
        DiskCase{"SymlinkAtTheName",
                 [](const fs::path& root) {
                   fs::create_directories(root / "out");
                   std::ofstream(root / "outside.bin") << "not yours";
                   fs::create_symlink(root / "outside.bin", root / "out" / "model.bin");
                   return root / "out";
                 },
                 "不是普通文件", ErrorKind::not_a_file},
        DiskCase{"SymlinkAtThePartialName",
                 [](const fs::path& root) {
                   fs::create_directories(root / "out");
                   fs::create_symlink(root / "elsewhere.bin", root / "out" / "model.bin.part");
                   return root / "out";
                 },
                 "不是普通文件", ErrorKind::not_a_file},
        DiskCase{"PipeAtTheName",
                 [](const fs::path& root) {
                   fs::create_directories(root / "out");
                   ::mkfifo((root / "out" / "model.bin").c_str(), 0644);
                   return root / "out";
                 },
                 "不是普通文件", ErrorKind::not_a_file},
        DiskCase{"ReadOnlyFolder",
                 [](const fs::path& root) {
                   fs::create_directories(root / "ro");
                   fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exec);
                   return root / "ro";
                 },
                 reason(EACCES), ErrorKind::permission_denied, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::test
