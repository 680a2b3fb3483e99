// A file that does not match what the hub published never shows as completed.
// The fault server imitates the hub: "/resolve/main/" answers 302 to a storage path
// with the file's SHA-256 and size on the redirect.

#include "engine/sha256.h"
#include "engine/part_file.h"
#include "engine_fixture.h"
#include "net/curl_transport.h"
#include "test_http_server.h"

namespace quorvel::test {
namespace {

std::string sha256_of(const std::string& data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex();
}

struct Integrity : ::testing::Test {
  TempDir dir;
  AppSettings settings{dir / "settings.json"};
  TestHttpServer server;
  std::unique_ptr<DownloadManager> manager;
  const std::string content = make_content(200000, 11);

  void SetUp() override {
    DownloadManager::Options options;
    options.transport = std::make_shared<net::CurlTransport>();
    options.tasks_file = dir / "tasks.json";
    options.backoff_sleep = [](double, const std::atomic<bool>&) {};
    manager = std::make_unique<DownloadManager>(settings, options);
  }

  // The hub's redirect for `name`, announcing `sha` and `size`, to a storage
  // path served with `behaviour`.
  std::string publish(const std::string& name, const std::string& sha, std::int64_t size,
                      std::vector<FileBehaviour> storage = {{}}) {
    server.route("/storage/" + name, scripted_file_handler(content, std::move(storage)));
    server.route("/org/model/resolve/main/" + name,
                 redirect_handler(302, server.url("/storage/" + name),
                                  {{"X-Linked-Etag", "\"" + sha + "\""}, {"x-linked-size", std::to_string(size)}}));
    return server.url("/org/model/resolve/main/" + name);
  }
  fs::path file(const std::string& name) const { return dir / "out" / name; }
  std::shared_ptr<DownloadTask> run(const std::string& link, TaskStatus expected) {
    auto task = EngineAccess::task(*manager, manager->add_task(link, (dir / "out").string()));
    EXPECT_TRUE(eventually([&] { return task->status == expected; }, 20.0))
        << status_word(task->status) << " " << task->error_msg;
    return task;
  }
};

TEST_F(Integrity, MatchingFileCompletesWithItsHash) {
  if (!Sha256::available()) GTEST_SKIP() << "built without SHA-256";
  auto task = run(publish("w.bin", sha256_of(content), content.size()), TaskStatus::completed);
  EXPECT_EQ(manager->snapshot().at(0).verified_sha256, sha256_of(content));
}

TEST_F(Integrity, WrongHashFailsKeepsTheFileAndVouchesForNoByte) {
  if (!Sha256::available()) GTEST_SKIP() << "built without SHA-256";
  auto task = run(publish("w.bin", std::string(64, 'a'), content.size()), TaskStatus::failed);
  EXPECT_TRUE(task->error_msg.starts_with("校验失败: SHA-256 不符")) << task->error_msg;
  EXPECT_NE(task->error_msg.find("重新下载"), std::string::npos) << task->error_msg;
  // Kept for inspection under the partial name; the final name never shows it.
  EXPECT_EQ(read_all(file("w.bin.part")), content);
  EXPECT_FALSE(fs::exists(file("w.bin")));

  // A restart with the same list never takes the checked bytes for good ones:
  // it asks for the whole file again, and fails again while the server still
  // publishes another hash ...
  manager->save_tasks();
  SetUp();
  ASSERT_EQ(manager->load_tasks(), 1);
  EXPECT_EQ(EngineAccess::task(*manager, task->task_id)->status, TaskStatus::failed);
  const auto asked = server.requests_for("/storage/w.bin").size();
  EXPECT_TRUE(manager->start_or_queue_task(task->task_id));
  EXPECT_TRUE(eventually([&] { return EngineAccess::task(*manager, task->task_id)->status == TaskStatus::failed; }, 20.0));
  EXPECT_TRUE(EngineAccess::task(*manager, task->task_id)->error_msg.starts_with("校验失败: SHA-256 不符"));
  EXPECT_GT(server.requests_for("/storage/w.bin").size(), asked);
  EXPECT_FALSE(fs::exists(file("w.bin")));

  // ... and completes once the server is mended.
  publish("w.bin", sha256_of(content), content.size());
  EXPECT_TRUE(manager->start_or_queue_task(task->task_id));
  EXPECT_TRUE(eventually([&] { return EngineAccess::task(*manager, task->task_id)->status == TaskStatus::completed; }, 20.0));
  EXPECT_EQ(read_all(file("w.bin")), content);
}

TEST_F(Integrity, WrongSizeFails) {
  auto task = run(publish("w.bin", sha256_of(content), content.size() + 1), TaskStatus::failed);
  EXPECT_TRUE(task->error_msg.starts_with("校验失败: 文件大小不符")) << task->error_msg;
  EXPECT_TRUE(fs::exists(file("w.bin.part")));
  EXPECT_FALSE(fs::exists(file("w.bin")));
}

// However the file was put together, the hash covers all of it.
struct Assembly {
  const char* name;
  std::size_t partial;  // bytes on disk before the start
  std::vector<FileBehaviour> storage;
};

class Assemblies : public Integrity, public ::testing::WithParamInterface<Assembly> {};

TEST_P(Assemblies, VerifyCorrectly) {
  if (!Sha256::available()) GTEST_SKIP() << "built without SHA-256";
  const std::string link = publish("w.bin", sha256_of(content), content.size(), GetParam().storage);
  if (GetParam().partial > 0) {
    // Left by an earlier run, with the record it keeps beside the bytes.
    fs::create_directories(dir / "out");
    write_all(file("w.bin.part"), content.substr(0, GetParam().partial));
    PartState state;
    state.url = link;
    state.total_size = static_cast<std::int64_t>(content.size());
    ASSERT_TRUE(write_part_state(file("w.bin.part.json"), state));
  }
  auto task = run(link, TaskStatus::completed);
  EXPECT_EQ(read_all(file("w.bin")), content);
  EXPECT_EQ(manager->snapshot().at(0).verified_sha256, sha256_of(content));
}

FileBehaviour cut(std::int64_t after) {
  FileBehaviour b;
  b.cut_after = after;
  return b;
}
FileBehaviour whole_only() {
  FileBehaviour b;
  b.honor_range = false;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Assemblies,
    ::testing::Values(Assembly{"ResumedFromAPartialFile", 70000, {{}}},
                      Assembly{"RestartedByA200", 70000, {whole_only()}},
                      Assembly{"CutAndRetried", 0, {cut(50000), cut(60000), {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file the user already has under the output name is never appended to or
// overwritten. When the hub publishes its size and hash and they match, it is
// the download; otherwise the task fails naming it, until "download again".
TEST_F(Integrity, AFileAlreadyAtTheNameIsCheckedNeverOverwritten) {
  if (!Sha256::available()) GTEST_SKIP() << "built without SHA-256";
  fs::create_directories(dir / "out");
  write_all(file("same.bin"), content);
  write_all(file("older.bin"), content.substr(0, 1000) + "older version");
  write_all(file("plain.bin"), "someone else's file");
  server.route("/plain.bin", file_handler(content));

  auto same = run(publish("same.bin", sha256_of(content), content.size()), TaskStatus::completed);
  EXPECT_EQ(same->verified_sha256, sha256_of(content));
  EXPECT_EQ(server.requests_for("/storage/same.bin").size(), 1u);
  auto older = run(publish("older.bin", sha256_of(content), content.size()), TaskStatus::failed);
  auto plain = run(server.url("/plain.bin"), TaskStatus::failed);
  for (const auto& t : {older, plain}) {
    EXPECT_NE(t->error_msg.find("同名文件"), std::string::npos) << t->error_msg;
    EXPECT_FALSE(fs::exists(t->part_path()));
  }
  EXPECT_EQ(read_all(file("older.bin")), content.substr(0, 1000) + "older version");
  EXPECT_EQ(read_all(file("plain.bin")), "someone else's file");

  manager->redownload_task(plain->task_id);
  EXPECT_TRUE(eventually([&] { return plain->status == TaskStatus::completed; }, 20.0)) << plain->error_msg;
  EXPECT_EQ(read_all(file("plain.bin")), content);
}

TEST_F(Integrity, GitObjectIdIsNotTakenForAHash) {
  FileBehaviour b;
  b.extra_headers = {{"ETag", "\"" + std::string(40, 'e') + "\""}};
  server.route("/org/model/resolve/main/config.json", file_handler(content, b));
  auto task = run(server.url("/org/model/resolve/main/config.json"), TaskStatus::completed);
  EXPECT_EQ(manager->snapshot().at(0).verified_sha256, "");
}

}  // namespace
}  // namespace quorvel::test
