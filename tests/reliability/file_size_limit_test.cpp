// The file-size limit (`ulimit -f`) hit by quorvel-cli mid-download: that task
// fails with the system's reason and keeps a clean prefix, the other new task and
// a task completed in an earlier run are unharmed, and the task file says so.

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "reliability_support.h"
#include "test_http_server.h"

namespace quorvel::test {
namespace {

TEST(DiskTroubleLimit, FileSizeLimitFailsTheLargeFileOnly) {
  constexpr rlim_t LIMIT = 64 * 1024;
  const std::string earlier = make_content(24 * 1024, 10);
  const std::string large = make_content(256 * 1024, 11);
  const std::string small = make_content(16 * 1024, 12);
  TestHttpServer server;
  server.route("/earlier.bin", file_handler(earlier));
  server.route("/large.bin", file_handler(large));
  server.route("/small.bin", file_handler(small));

  ScratchDir root("fsize");
  const fs::path out = root / "out";
  const fs::path tasks = root / "tasks.json";
  const std::vector<std::string> common = {"quorvel-cli", "-d", out.string(), "--tasks", tasks.string(),
                                           "--settings", (root / "settings.json").string()};
  auto with = [&](std::initializer_list<std::string> links) {
    auto args = common;
    args.insert(args.end(), links);
    return args;
  };

  ASSERT_EQ(wait_exit(spawn_cli(with({server.url("/earlier.bin")}), root / "cli.log"), 60), 0) << slurp(root / "cli.log");
  const int code = wait_exit(
      spawn_cli(with({server.url("/large.bin"), server.url("/small.bin")}), root / "cli.log", LIMIT), 60);
  const std::string log = slurp(root / "cli.log");
  ASSERT_EQ(code, 1) << log;

  // Said in the program's language first, the system's text after it.
  const std::string too_large = "文件超过了文件系统允许的大小 (" + std::system_category().message(EFBIG) + ")";
  EXPECT_NE(log.find("failed: " + server.url("/large.bin") + ": " + too_large), std::string::npos) << log;
  const std::string partial = slurp(out / "large.bin.part");
  EXPECT_FALSE(fs::exists(out / "large.bin"));
  EXPECT_EQ(partial.size(), LIMIT);
  EXPECT_EQ(partial, large.substr(0, partial.size()));
  EXPECT_EQ(slurp(out / "small.bin"), small);
  EXPECT_EQ(slurp(out / "earlier.bin"), earlier);

  const auto doc = nlohmann::json::parse(slurp(tasks), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << slurp(tasks);
  std::map<std::string, std::pair<std::string, std::string>> by_url;  // url -> status, error
  for (const auto& t : doc["tasks"]) by_url[t["url"]] = {t["status"], t["error_msg"]};
  ASSERT_EQ(by_url.size(), 3u) << doc.dump(2);
  EXPECT_EQ(by_url[server.url("/earlier.bin")].first, "已完成");
  EXPECT_EQ(by_url[server.url("/small.bin")].first, "已完成");
  EXPECT_EQ(by_url[server.url("/large.bin")].first, "失败");
  EXPECT_EQ(by_url[server.url("/large.bin")].second, too_large);
}

}  // namespace
}  // namespace quorvel::test
