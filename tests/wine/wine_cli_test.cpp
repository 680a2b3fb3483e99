// quorvel-cli.exe, the Windows build, as users run it, but under Wine: real
// transfers through libcurl with Schannel, files written through Windows' file
// API, SHA-256 through CNG. Files come from nginx (or the fault server, for
// HTTPS) on 127.0.0.1; everything is checked from the Linux side, on disk.
//
// Needs QUORVEL_WINDOWS_CLI and QUORVEL_WINDOWS_TRUST_ROOT (the .exe files) and a
// Wine prefix in WINEPREFIX, all set by scripts/test-windows.sh. Wine runs with a
// UTF-8 locale, so that Chinese arguments and file names cross between Linux and
// Windows intact.

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nginx_server.h"
#include "child_run.h"
#include "test_files.h"
#include "test_http_server.h"

namespace {

namespace fs = std::filesystem;
using quorvel::test::ChildRun;
using quorvel::test::NginxServer;
using quorvel::test::random_bytes;
using quorvel::test::read_all;
using quorvel::test::scaled;
using quorvel::test::size_of;
using quorvel::test::TempDir;
using quorvel::test::TestHttpServer;
using quorvel::test::write_all;

fs::path windows_cli() {
  const char* path = std::getenv("QUORVEL_WINDOWS_CLI");
  return path ? fs::path(path) : fs::path();
}

// trust_root.exe, built beside the Windows test programs.
fs::path trust_root_helper() {
  const char* path = std::getenv("QUORVEL_WINDOWS_TRUST_ROOT");
  return path ? fs::path(path) : fs::path();
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += {digits[digest[i] >> 4], digits[digest[i] & 15]};
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Waits up to `seconds` (stretched by test_time_scale()) for `cond`.
template <typename F>
bool eventually(F cond, double seconds = 60.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled(seconds));
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// One Windows program under Wine, with `dir` as its working folder (Wine shows
// it as a Z: path) and its output in files there.
// A Windows program run under Wine in `dir` (see ChildRun); a run that takes
// longer than TIME_LIMIT (stretched by test_time_scale()) is killed and fails
// the test.
struct WineRun : ChildRun {
  static constexpr int TIME_LIMIT = 120;  // seconds

  WineRun(const fs::path& dir, const fs::path& exe, const std::vector<std::string>& args)
      : ChildRun(dir, under_wine(exe, args), {{}, {{"LC_ALL", "C.UTF-8"}}, TIME_LIMIT}) {}
  int wait() {
    const int status = ChildRun::wait();
    if (timed_out()) ADD_FAILURE() << "still running after " << scaled(TIME_LIMIT) << " s; killed";
    return status;
  }
  static std::vector<std::string> under_wine(const fs::path& exe, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"wine", exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

class WineCli : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(exe)) << "QUORVEL_WINDOWS_CLI must name quorvel-cli.exe (scripts/test-windows.sh)";
    big = random_bytes(3 * 1024 * 1024 + 17, 1);
    write_all(served / "org" / "model" / "resolve" / "main" / "weights.bin", big);
    write_all(served / "config.json", "{\"层数\": 12}\n");
  }
  void start_nginx(std::string extra_config = {}) {
    NginxServer::Options options;
    options.extra_server_config = std::move(extra_config);
    nginx = std::make_unique<NginxServer>(served.path(), options);
  }
  std::unique_ptr<WineRun> run(const std::vector<std::string>& args) {
    return std::make_unique<WineRun>(work.path(), exe, args);
  }

  const fs::path exe = windows_cli();
  TempDir served;
  TempDir work;
  std::string big;
  std::unique_ptr<NginxServer> nginx;
};

// A folder named in Chinese with a space in it, given on the command line, and a
// task file named so too: the files land byte for byte under that very name on
// disk, and the task file holds the folder as UTF-8.
TEST_F(WineCli, DownloadsIntoAChineseFolderWithASpace) {
  start_nginx();
  const std::string weights = nginx->url("/org/model/resolve/main/weights.bin");
  auto cli = run({"-d", "模型 下载", "--tasks", "任务 列表.json", weights, nginx->url("/config.json")});
  ASSERT_EQ(cli->wait(), 0) << cli->err();

  EXPECT_TRUE(read_all(work / "模型 下载" / "weights.bin") == big);
  EXPECT_EQ(read_all(work / "模型 下载" / "config.json"), read_all(served / "config.json"));
  EXPECT_EQ(names_in(work / "模型 下载"), (std::vector<std::string>{"config.json", "weights.bin"}));
  EXPECT_EQ(names_in(work.path()),
            (std::vector<std::string>{".stderr", ".stdin", ".stdout", "任务 列表.json", "任务 列表.json.lock", "模型 下载"}));
  const std::string tasks = read_all(work / "任务 列表.json");
  EXPECT_NE(tasks.find("模型 下载"), std::string::npos) << tasks;
  EXPECT_NE(tasks.find("\"status\": \"已完成\""), std::string::npos) << tasks;
  EXPECT_EQ(tasks.find("失败"), std::string::npos) << tasks;
  EXPECT_NE(cli->out().find("已完成 weights.bin"), std::string::npos) << cli->out();
}

// Ctrl-C part-way (Wine turns SIGINT into the console's Ctrl-C event) saves the
// task file and exits 130; killed outright later, nothing more is saved. Run
// again with only --tasks, the file ends byte-identical. What was on disk at each
// stop is a true prefix of the file: the partial file is never corrupted.
TEST_F(WineCli, InterruptedAndKilledPartWayThenRunAgainEndsByteIdentical) {
  start_nginx();
  const std::string link = nginx->url("/org/model/resolve/main/weights.bin");
  const fs::path part = work / "下载" / "weights.bin.part";
  const auto total = static_cast<std::int64_t>(big.size());
  const std::vector<std::string> slow{"--tasks", "tasks.json", "-d", "下载", "--limit", "300", link};
  const auto is_prefix = [&](const std::string& partial) { return big.compare(0, partial.size(), partial) == 0; };
  {
    auto cli = run(slow);
    ASSERT_TRUE(eventually([&] { return size_of(part) >= 300 * 1024; })) << cli->err();
    cli->kill(SIGINT);
    EXPECT_EQ(cli->wait(), 130) << cli->err();
  }
  const std::string after_interrupt = read_all(part);
  ASSERT_LT(static_cast<std::int64_t>(after_interrupt.size()), total);
  EXPECT_TRUE(is_prefix(after_interrupt));
  const std::string saved = read_all(work / "tasks.json");
  EXPECT_NE(saved.find("\"status\": \"等待中\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"total_size\": " + std::to_string(total)), std::string::npos) << saved;
  {
    auto cli = run(slow);
    ASSERT_TRUE(eventually([&] { return size_of(part) >= static_cast<std::int64_t>(after_interrupt.size()) + 300 * 1024; }))
        << cli->err();
    cli->kill(SIGKILL);
    EXPECT_EQ(cli->wait(), 128 + SIGKILL);
  }
  const std::string after_kill = read_all(part);
  ASSERT_LT(static_cast<std::int64_t>(after_kill.size()), total);
  EXPECT_TRUE(is_prefix(after_kill));

  auto again = run({"--tasks", "tasks.json"});
  ASSERT_EQ(again->wait(), 0) << again->err();
  EXPECT_TRUE(read_all(work / "下载" / "weights.bin") == big);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_NE(read_all(work / "tasks.json").find("\"status\": \"已完成\""), std::string::npos);
}

// The hub's way: "/resolve/main/" answers 302 to storage with the file's SHA-256
// in X-Linked-Etag. The matching file is verified (through CNG) and reported;
// the same bytes announced with another hash fail "校验失败" and are kept.
TEST_F(WineCli, HubRedirectIsVerifiedAndAWrongHashFails) {
  const std::string content = random_bytes(700000, 7);
  write_all(served / "storage" / "blob", content);
  const std::string good = sha256_hex(content);
  const std::string wrong = sha256_hex(content + "x");
  const auto hub_file = [&](const std::string& name, const std::string& sha) {
    return "location = /org/model/resolve/main/" + name + " {\n" + "  add_header X-Linked-Etag '\"" + sha +
           "\"' always;\n" + "  add_header X-Linked-Size " + std::to_string(content.size()) + " always;\n" +
           "  return 302 /storage/blob;\n}\n";
  };
  start_nginx(hub_file("model.safetensors", good) + hub_file("tampered.safetensors", wrong));
  const std::string tampered = nginx->url("/org/model/resolve/main/tampered.safetensors");

  auto cli = run({"-d", "out", nginx->url("/org/model/resolve/main/model.safetensors"), tampered});
  ASSERT_EQ(cli->wait(), 1) << cli->err();
  EXPECT_TRUE(read_all(work / "out" / "model.safetensors") == content);
  EXPECT_NE(cli->out().find("sha256 OK  " + good), std::string::npos) << cli->out();
  EXPECT_NE(cli->err().find("failed: " + tampered + ": 校验失败: SHA-256 不符"), std::string::npos) << cli->err();
  EXPECT_EQ(cli->out().find(wrong), std::string::npos);
  EXPECT_TRUE(read_all(work / "out" / "tampered.safetensors.part") == content) << "a file that fails is kept";
  EXPECT_FALSE(fs::exists(work / "out" / "tampered.safetensors"));
}

// A target folder the user may not write to: the task fails at once, naming the
// folder, and nothing is written. Both a read-only folder itself and a new folder
// to be made inside one.
class ReadOnlyTarget : public WineCli, public testing::WithParamInterface<const char*> {};

TEST_P(ReadOnlyTarget, FailsNamingTheFolder) {
  const fs::path locked = work / "只读";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root may write anywhere; scripts/test-windows.sh runs Wine without that power.
  ASSERT_NE(::access(locked.c_str(), W_OK), 0) << "this process may write into a read-only folder";
  start_nginx();
  const std::string link = nginx->url("/config.json");
  const std::string target = GetParam();

  auto cli = run({"-d", target, link});
  ASSERT_EQ(cli->wait(), 1) << cli->err();
  const std::string err = cli->err();
  EXPECT_NE(err.find("failed: " + link + ": "), std::string::npos) << err;
  EXPECT_NE(err.find(target), std::string::npos) << "the error names the folder: " << err;
  EXPECT_NE(cli->out().find("失败 config.json"), std::string::npos) << cli->out();
  EXPECT_TRUE(fs::is_empty(locked));
}

INSTANTIATE_TEST_SUITE_P(Folders, ReadOnlyTarget, testing::Values("只读", "只读\\新文件夹"),
                         [](const auto& info) { return info.index == 0 ? "Itself" : "ANewFolderInside"; });

// HTTPS through Schannel: a partial file finished over TLS with a range request.
// The server's certificate is made at run time and put in the user's root store
// of this Wine prefix, as Windows needs. Wine's Schannel does not check server
// certificates at all (it accepted this one before it was trusted), so whether
// Windows refuses an untrusted server is not something a test here can show.
TEST_F(WineCli, HttpsResumesThroughSchannel) {
  const fs::path helper = trust_root_helper();
  ASSERT_TRUE(fs::is_regular_file(helper)) << "QUORVEL_WINDOWS_TRUST_ROOT must name trust_root.exe";
  TestHttpServer server(true);
  server.route("/org/model/resolve/main/weights.bin", quorvel::test::file_handler(big));
  const std::string link = server.url("/org/model/resolve/main/weights.bin");
  const std::size_t partial = 1000003;
  write_all(work / "out" / "weights.bin.part", big.substr(0, partial));
  // The record an earlier run keeps beside its partial file: without it none
  // of the partial file would count.
  write_all(work / "out" / "weights.bin.part.json",
            "{\"url\": \"" + link + "\", \"total_size\": " + std::to_string(big.size()) + "}");

  const std::string ca = server.ca_file().string();
  WineRun add(work.path(), helper, {"add", ca});
  ASSERT_EQ(add.wait(), 0) << add.err();
  auto cli = run({"-d", "out", link});
  const int status = cli->wait();
  WineRun remove(work.path(), helper, {"remove", ca});
  EXPECT_EQ(remove.wait(), 0) << remove.err();

  ASSERT_EQ(status, 0) << cli->err();
  EXPECT_TRUE(read_all(work / "out" / "weights.bin") == big);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range").value_or(""), "bytes=" + std::to_string(partial) + "-");
}

}  // namespace
