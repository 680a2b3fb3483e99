// quorvel-cli as users run it: a child process, files served by nginx on loopback.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "hub_stand_in.h"
#include "nginx_server.h"
#include "proxy_server.h"
#include "child_run.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using quorvel::test::ChildRun;
using quorvel::test::NginxServer;
using quorvel::test::random_bytes;
using quorvel::test::read_all;
using quorvel::test::size_of;
using quorvel::test::TempDir;
using quorvel::test::write_all;
using json = nlohmann::json;

// One run of the program. Output goes to files in `dir`, which is also its
// working folder, so that nothing lands anywhere else.
// quorvel-cli run in `dir` (see ChildRun).
struct CliRun : ChildRun {
  CliRun(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = {})
      : ChildRun(dir, with_program(args), {input, {}, 0}) {}
  static std::vector<std::string> with_program(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUORVEL_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// Waits up to 20 s for `cond`: a child process on a busy machine can be slow.
bool eventually(const std::function<bool()>& cond) { return quorvel::test::eventually(cond, 20.0); }

// --- usage ---------------------------------------------------------------

struct UsageCase {
  std::vector<std::string> args;
  int status;
  std::string stderr_has;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
  *os << "quorvel-cli";
  for (const auto& a : c.args) *os << ' ' << a;
}

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, ExitsWithStatusAndMessage) {
  TempDir dir;
  CliRun run(dir.path(), GetParam().args);
  EXPECT_EQ(run.wait(), GetParam().status);
  EXPECT_NE(run.err().find(GetParam().stderr_has), std::string::npos) << run.err();
  if (GetParam().status == 2) {
    EXPECT_NE(run.err().find("Usage: quorvel-cli"), std::string::npos);
  }
  // Nothing was downloaded or saved beside the three redirected streams.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Usage,
    testing::Values(UsageCase{{}, 2, "no links given"},
                    UsageCase{{"--bogus", "http://127.0.0.1:9/x"}, 2, "unknown option --bogus"},
                    UsageCase{{"http://127.0.0.1:9/x", "-d"}, 2, "-d needs a value"},
                    UsageCase{{"-j", "two", "http://127.0.0.1:9/x"}, 2, "-j needs a whole number"},
                    UsageCase{{"-j2x", "http://127.0.0.1:9/x"}, 2, "-j needs a whole number"},
                    UsageCase{{"-x", "http://127.0.0.1:9/x"}, 2, "unknown option -x"},
                    UsageCase{{"--limit=-5", "http://127.0.0.1:9/x"}, 2, "--limit needs a whole number"},
                    UsageCase{{"--limit-per-task", "fast", "http://127.0.0.1:9/x"}, 2,
                              "--limit-per-task needs a whole number of KB/s"},
                    UsageCase{{"--limit-per-task=99999999999", "http://127.0.0.1:9/x"}, 2,
                              "--limit-per-task needs a whole number of KB/s"},
                    UsageCase{{"--connections", "0", "http://127.0.0.1:9/x"}, 2,
                              "--connections needs a whole number from 1 to 16, not 0"},
                    UsageCase{{"--connections=17", "http://127.0.0.1:9/x"}, 2, "from 1 to 16, not 17"},
                    UsageCase{{"--connections=-4", "http://127.0.0.1:9/x"}, 2, "from 1 to 16, not -4"},
                    UsageCase{{"--connections", "4x", "http://127.0.0.1:9/x"}, 2, "from 1 to 16, not 4x"},
                    UsageCase{{"--connections", "99999999999999999999", "http://127.0.0.1:9/x"}, 2, "from 1 to 16"},
                    UsageCase{{"--connections=", "http://127.0.0.1:9/x"}, 2, "--connections needs a value"},
                    UsageCase{{"http://127.0.0.1:9/x", "--connections"}, 2, "--connections needs a value"},
                    UsageCase{{"-i", "no-such-list.txt"}, 2, "cannot read no-such-list.txt"},
                    UsageCase{{"--dry-run", "http://127.0.0.1:9/x"}, 2, "go with --repo"},
                    UsageCase{{"--include", "*.json"}, 2, "go with --repo"},
                    UsageCase{{"--repo", "a/b", "--repo", "c/d"}, 2, "one --repo at a time"},
                    UsageCase{{"--repo", "a/b", "--dry-run", "http://127.0.0.1:9/x"}, 2, "no links"},
                    UsageCase{{"--repo", "https://example.com/a/b"}, 1, "not a repository of the hub"},
                    UsageCase{{"--layout", "hub-cache", "http://127.0.0.1:9/x"}, 2, "go with --repo"},
                    UsageCase{{"--repo", "a/b", "--layout", "tree"}, 2, "--layout takes folder or hub-cache"},
                    UsageCase{{"--proxy", "ftp://h:21", "http://127.0.0.1:9/x"}, 2, "--proxy: 不支持的代理协议"},
                    UsageCase{{"--storage-proxy=http://u:pw@h:1", "http://127.0.0.1:9/x"}, 2, "不要写用户名和密码"},
                    UsageCase{{"--proxy-user", "u", "http://127.0.0.1:9/x"}, 2, "--proxy-user goes with --proxy URL"},
                    UsageCase{{"--export", "l.txt", "http://127.0.0.1:9/x"}, 2, "it takes no links or --repo"},
                    UsageCase{{"--export", "l.txt", "--format", "csv"}, 2, "--format takes plain or aria2"},
                    UsageCase{{"--tasks", "t.json", "--format", "aria2"}, 2, "--format goes with --export"},
                    UsageCase{{"--export", "l.txt", "--tasks", "none.json"}, 1, "there is no task list none.json"},
                    UsageCase{{"-h"}, 0, ""}));

TEST(Cli, HelpPrintsUsageOnStandardOutput) {
  TempDir dir;
  CliRun run(dir.path(), {"--help"});
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.out().rfind("Usage: quorvel-cli", 0), 0u) << run.out();
  EXPECT_NE(run.out().find("--tasks FILE"), std::string::npos);
  EXPECT_NE(run.out().find("--connections N"), std::string::npos);
}

// --- downloads -----------------------------------------------------------

class CliDownload : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(served / "repo" / "resolve" / "main");
    big = random_bytes(3 * 1024 * 1024 + 17, 1);
    write_all(served / "repo" / "resolve" / "main" / "weights.bin", big);
    write_all(served / "repo" / "resolve" / "main" / "config.json", "{\"layers\": 12}\n");
    write_all(served / "tokenizer.json", random_bytes(70000, 2));
    fs::create_directories(served / "other");
    write_all(served / "other" / "config.json", "{\"layers\": 24}\n");
    nginx = std::make_unique<NginxServer>(served.path());
  }

  TempDir served;
  TempDir work;
  std::string big;
  std::unique_ptr<NginxServer> nginx;
};

// Links from arguments and from standard input, rewritten by the settings'
// rules, saved byte for byte; a repeated link is refused with a message only.
// The overrides on the command line leave the settings file as it was.
TEST_F(CliDownload, CompletesEveryLinkAndExitsZero) {
  const std::string mirror = nginx->url("/");
  const std::string settings = "{\"url_replacements\": [{\"from\": \" https://hub.example/\", \"to\": \"" + mirror +
                               "\"}], \"max_concurrent_tasks\": 1, \"connections_per_file\": 2}";
  write_all(work / "settings.json", settings);
  const std::string list = "\n" + nginx->url("/repo/resolve/main/config.json") + "\r\n   \n" +
                           "https://hub.example/tokenizer.json\n" + nginx->url("/repo/resolve/main/weights.bin") + "\n";
  CliRun run(work.path(),
          {"--settings", "settings.json", "-d", "out", "-j", "2", "--connections", "16",
           "https://hub.example/repo/blob/main/weights.bin", "-i", "-"},
          list);
  ASSERT_EQ(run.wait(), 0) << run.err();

  EXPECT_EQ(read_all(work / "out" / "weights.bin"), big);
  EXPECT_EQ(read_all(work / "out" / "config.json"), read_all(served / "repo" / "resolve" / "main" / "config.json"));
  EXPECT_EQ(read_all(work / "out" / "tokenizer.json"), read_all(served / "tokenizer.json"));
  // The rewritten first link and the last line of the list are the same link.
  EXPECT_NE(run.err().find("already in the task list"), std::string::npos) << run.err();
  EXPECT_NE(run.out().find("已完成 weights.bin"), std::string::npos) << run.out();
  // Without --tasks no task file is written, and the settings stay as they were.
  EXPECT_FALSE(fs::exists(work / "tasks.json"));
  EXPECT_EQ(read_all(work / "settings.json"), settings);
}

// A failing link exits 1 with its error; the other link still completes. The
// failed task is kept in the task file and started again by the next run.
TEST_F(CliDownload, FailedLinkExitsOneAndIsRetriedFromTheTaskFile) {
  const std::string missing = nginx->url("/later/model.safetensors");
  CliRun first(work.path(), {"--tasks", "tasks.json", "-d", "out", missing, nginx->url("/tokenizer.json")});
  ASSERT_EQ(first.wait(), 1);
  EXPECT_NE(first.err().find(missing + ": HTTP 404"), std::string::npos) << first.err();
  EXPECT_EQ(read_all(work / "out" / "tokenizer.json"), read_all(served / "tokenizer.json"));
  EXPECT_NE(read_all(work / "tasks.json").find("\"error_msg\": \"HTTP 404"), std::string::npos);

  fs::create_directories(served / "later");
  write_all(served / "later" / "model.safetensors", big);
  // A task the window paused stays paused: the run neither starts it nor waits for it.
  {
    auto list = json::parse(read_all(work / "tasks.json"));
    list["tasks"].push_back({{"task_id", 9}, {"url", nginx->url("/repo/resolve/main/weights.bin")},
                             {"save_dir", (work / "out").string()}, {"status", "已暂停"}});
    write_all(work / "tasks.json", list.dump(2));
  }
  CliRun second(work.path(), {"--tasks", "tasks.json"});
  ASSERT_EQ(second.wait(), 0) << second.err();
  EXPECT_EQ(read_all(work / "out" / "model.safetensors"), big);
  EXPECT_NE(second.err().find("1 paused tasks in the list stay paused"), std::string::npos) << second.err();
  EXPECT_FALSE(fs::exists(work / "out" / "weights.bin"));
  EXPECT_EQ(read_all(work / "tasks.json").find("失败"), std::string::npos);
  EXPECT_NE(read_all(work / "tasks.json").find("已暂停"), std::string::npos);
}

// A failure the window answers with 重新下载 (here: a file of the user's in
// the way) names --redownload, which starts the failed task over and replaces
// the file; --redownload alone is a usage error.
TEST_F(CliDownload, RedownloadStartsFailedTasksOver) {
  fs::create_directories(work / "out");
  write_all(work / "out" / "tokenizer.json", "the user's own file");
  CliRun first(work.path(), {"--tasks", "tasks.json", "-d", "out", nginx->url("/tokenizer.json")});
  ASSERT_EQ(first.wait(), 1);
  EXPECT_NE(first.err().find("--redownload"), std::string::npos) << first.err();
  EXPECT_EQ(read_all(work / "out" / "tokenizer.json"), "the user's own file");

  CliRun alone(work.path(), {"--redownload", nginx->url("/tokenizer.json")});
  EXPECT_EQ(alone.wait(), 2);

  CliRun second(work.path(), {"--tasks", "tasks.json", "--redownload"});
  ASSERT_EQ(second.wait(), 0) << second.err();
  EXPECT_EQ(read_all(work / "out" / "tokenizer.json"), read_all(served / "tokenizer.json"));
}

// --limit-per-task gives each task the run adds a limit of its own, which the
// task file keeps.
TEST_F(CliDownload, LimitPerTaskIsKeptWithTheTasksItAdds) {
  CliRun first(work.path(), {"--tasks", "tasks.json", "-d", "out", "--limit-per-task", "4096",
                             nginx->url("/tokenizer.json")});
  ASSERT_EQ(first.wait(), 0) << first.err();
  EXPECT_EQ(read_all(work / "out" / "tokenizer.json"), read_all(served / "tokenizer.json"));
  EXPECT_NE(read_all(work / "tasks.json").find("\"speed_limit_bytes_per_second\": 4194304"), std::string::npos)
      << read_all(work / "tasks.json");
}

// SIGTERM saves the task file and exits 130; SIGKILL saves nothing more. Either
// way the same command run again finishes the job with an identical file.
TEST_F(CliDownload, InterruptedRunsFinishWhenRunAgain) {
  const std::string link = nginx->url("/repo/resolve/main/weights.bin");
  const fs::path done = work / "out" / "weights.bin";
  const fs::path part = work / "out" / "weights.bin.part";
  const std::int64_t total = static_cast<std::int64_t>(big.size());
  const std::vector<std::string> slow{"--tasks", "tasks.json", "-d", "out", "--limit", "200", link};

  {
    CliRun run(work.path(), slow);
    ASSERT_TRUE(eventually([&] { return size_of(part) >= 300 * 1024; }));
    run.kill(SIGTERM);
    EXPECT_EQ(run.wait(), 130);
  }
  const std::int64_t after_term = size_of(part);
  ASSERT_GT(after_term, 0);
  ASSERT_LT(after_term, total);
  const std::string saved = read_all(work / "tasks.json");
  EXPECT_NE(saved.find("\"status\": \"等待中\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"total_size\": " + std::to_string(total)), std::string::npos) << saved;

  {
    CliRun run(work.path(), slow);
    ASSERT_TRUE(eventually([&] { return size_of(part) >= after_term + 300 * 1024; }));
    run.kill(SIGKILL);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
  }
  ASSERT_LT(size_of(part), total);

  CliRun last(work.path(), {"--tasks", "tasks.json", "-d", "out", link});
  ASSERT_EQ(last.wait(), 0) << last.err();
  EXPECT_TRUE(read_all(done) == big);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_NE(read_all(work / "tasks.json").find("\"status\": \"已完成\""), std::string::npos);
}

// Two different links that would write one file: the second is refused with
// the task that writes it, and the run fails, since that file will not be
// downloaded. (The same link twice is only skipped; see above.)
TEST_F(CliDownload, TwoLinksForOneFileExitOne) {
  const std::string first = nginx->url("/repo/resolve/main/config.json");
  const std::string second = nginx->url("/other/config.json");
  CliRun run(work.path(), {"-d", "out", first, second});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_NE(run.err().find("task #1 already writes " + (work / "out" / "config.json").string() + "; not added: " + second),
            std::string::npos)
      << run.err();
  EXPECT_EQ(run.err().find("already in the task list"), std::string::npos) << run.err();
  EXPECT_EQ(read_all(work / "out" / "config.json"), read_all(served / "repo" / "resolve" / "main" / "config.json"));
}

// Every task writes its partial file, record and fresh copy beside its file: a
// link named like one of those of another task is refused the same way, in
// either order, and the other task's file is never touched.
TEST_F(CliDownload, ALinkNamedLikeAnotherTasksPartialFileIsRefused) {
  fs::create_directories(served / "p");
  for (const char* name : {"x.bin", "x.bin.part", "x.bin.part.json", "x.bin.part.new"}) {
    write_all(served / "p" / name, std::string("bytes of ") + name);
  }
  const std::pair<const char*, const char*> cases[] = {
      {"x.bin", "x.bin.part"}, {"x.bin", "x.bin.part.json"}, {"x.bin", "x.bin.part.new"}, {"x.bin.part", "x.bin"}};
  int n = 0;
  for (const auto& [first, second] : cases) {
    const std::string folder = "out" + std::to_string(n++);
    const std::string later = nginx->url(std::string("/p/") + second);
    CliRun run(work.path(), {"-d", folder, nginx->url(std::string("/p/") + first), later});
    EXPECT_EQ(run.wait(), 1) << first << " " << second;
    EXPECT_NE(run.err().find("task #1 already writes " + (work / folder / first).string() + "; not added: " + later),
              std::string::npos)
        << run.err();
    EXPECT_EQ(read_all(work / folder / first), std::string("bytes of ") + first);
    EXPECT_FALSE(fs::exists(work / folder / second)) << second;
  }
}

// A link with a raw control character is refused before anything is fetched:
// with a NUL the transfer would fetch what precedes it and save it under the
// name after it. The terminal sees the character escaped.
TEST_F(CliDownload, LinksWithControlCharactersAreRefused) {
  const std::string evil = nginx->url("/tokenizer.json") + std::string(1, '\0') + "/innocent.bin";
  const std::string escape = nginx->url("/tokenizer.json") + "\x1b[2J";
  CliRun run(work.path(), {"-d", "out", "-i", "-", nginx->url("/repo/resolve/main/config.json")}, evil + "\n" + escape + "\n");
  EXPECT_EQ(run.wait(), 1);
  EXPECT_NE(run.err().find("not a valid link (control characters); not added: " + nginx->url("/tokenizer.json") +
                           "\\x00/innocent.bin"),
            std::string::npos)
      << run.err();
  EXPECT_NE(run.err().find("\\x1B[2J"), std::string::npos) << run.err();
  EXPECT_EQ(run.err().find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
  EXPECT_FALSE(fs::exists(work / "out" / "innocent.bin"));
  EXPECT_FALSE(fs::exists(work / "out" / "tokenizer.json"));
  EXPECT_TRUE(fs::exists(work / "out" / "config.json"));
}

// aria2's input file on -i: a link in its dir= folder under its out= name; a
// dir= that is not absolute falls back to -d, said on standard error; an out=
// leading out of the folder is refused (status 1) while the rest completes;
// mirrors after a tab and comments are passed over.
TEST_F(CliDownload, Aria2InputFileGivesFoldersAndNames) {
  const fs::path models = work / "models" / "new";
  const std::string weights = nginx->url("/repo/resolve/main/weights.bin");
  const std::string list = "# made by another tool\n" + nginx->url("/tokenizer.json") + "\n  dir=" + models.string() +
                           "\n  out=tok.json\n" + nginx->url("/repo/resolve/main/config.json") + "\t" +
                           nginx->url("/other/config.json") + "\n dir=relative\n" + weights + "\n out=../escape.bin\n";
  write_all(work / "list.aria2", list);
  CliRun run(work.path(), {"-d", "out", "-i", "list.aria2"});
  EXPECT_EQ(run.wait(), 1) << run.err();
  EXPECT_EQ(read_all(models / "tok.json"), read_all(served / "tokenizer.json"));
  EXPECT_EQ(read_all(work / "out" / "config.json"), "{\"layers\": 12}\n");
  EXPECT_NE(run.err().find("line 5: dir=relative is not an absolute folder that can be written; saving in " +
                           (work / "out").string()),
            std::string::npos)
      << run.err();
  EXPECT_NE(run.err().find("line 7: out= leads out of the folder; not added: " + weights), std::string::npos)
      << run.err();
  EXPECT_FALSE(fs::exists(work / "escape.bin"));
  EXPECT_FALSE(fs::exists(work / "out" / "weights.bin"));
}

// --export writes the task list out as links, in the format the name or
// --format chooses, with each task's folder and file name and never the
// token; it downloads nothing and leaves the task list as it was.
TEST(Cli, ExportWritesTheTaskListAsLinks) {
  TempDir work;
  const std::string a = (work / "models a").string();
  const std::string b = (work / "b").string();
  const std::string tasks = R"({"next_id": 3, "tasks": [
    {"task_id": 1, "url": "http://127.0.0.1:9/repo/resolve/main/config.json", "save_dir": ")" + a + R"(", "status": "等待中"},
    {"task_id": 2, "url": "http://127.0.0.1:9/x/weights.bin", "save_dir": ")" + b +
                            R"(", "filename": "w-2.bin", "status": "失败", "error_msg": "连接失败"}]})";
  write_all(work / "tasks.json", tasks);
  const std::string plain = "http://127.0.0.1:9/repo/resolve/main/config.json\nhttp://127.0.0.1:9/x/weights.bin\n";
  const std::string aria2 = "http://127.0.0.1:9/repo/resolve/main/config.json\n dir=" + a +
                            "\n out=config.json\nhttp://127.0.0.1:9/x/weights.bin\n dir=" + b + "\n out=w-2.bin\n";
  const std::string token = "hf_exportSecret0123456789";
  struct Case {
    std::string file;
    std::vector<std::string> format;
    const std::string& expected;
  };
  const Case cases[] = {
      {"list.aria2", {}, aria2},
      {"list.txt", {}, plain},
      {"list.txt", {"--format", "aria2"}, aria2},
      {"LIST.ARIA2C", {"--format=plain"}, plain},
      {"-", {}, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args{"--tasks", "tasks.json", "--export", c.file};
    args.insert(args.end(), c.format.begin(), c.format.end());
    ChildRun run(work.path(), CliRun::with_program(args), {{}, {{"HF_TOKEN", token}}, 0});
    ASSERT_EQ(run.wait(), 0) << run.err();
    const std::string written = c.file == "-" ? run.out() : read_all(work / c.file);
    EXPECT_EQ(written, c.expected);
    EXPECT_NE(run.err().find("exported 2 links"), std::string::npos) << run.err();
    EXPECT_EQ((written + run.out() + run.err()).find(token), std::string::npos);
  }
  EXPECT_EQ(read_all(work / "tasks.json"), tasks);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));

  CliRun nowhere(work.path(), {"--tasks", "tasks.json", "--export", "no-such-folder/list.txt"});
  EXPECT_EQ(nowhere.wait(), 1);
  EXPECT_NE(nowhere.err().find("cannot write the list of links"), std::string::npos) << nowhere.err();
}

// One process per task file: a second run on it is refused at once and names
// the first, which goes on. A run killed outright leaves the file free.
TEST_F(CliDownload, SecondRunOnOneTaskFileIsRefusedAndNamesTheFirst) {
  const std::string link = nginx->url("/repo/resolve/main/weights.bin");
  const fs::path part = work / "out" / "weights.bin.part";
  CliRun first(work.path(), {"--tasks", "tasks.json", "-d", "out", "--limit", "200", link});
  ASSERT_TRUE(eventually([&] { return size_of(part) > 0; }));

  CliRun second(work.path(), {"--tasks", "tasks.json", "-d", "out", nginx->url("/tokenizer.json")});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find("the task list tasks.json is in use by quorvel-cli (pid " + std::to_string(first.pid()) +
                              ", host "),
            std::string::npos)
      << second.err();
  EXPECT_FALSE(fs::exists(work / "out" / "tokenizer.json"));
  const std::int64_t before = size_of(part);
  ASSERT_TRUE(eventually([&] { return size_of(part) > before; })) << "the first run stopped";

  first.kill(SIGKILL);
  first.wait();
  CliRun third(work.path(), {"--tasks", "tasks.json", "-d", "out", link});
  ASSERT_EQ(third.wait(), 0) << third.err();
  EXPECT_TRUE(read_all(work / "out" / "weights.bin") == big);
}

// A task file that cannot be written is said on standard error, and the run
// fails even though every download completed.
TEST_F(CliDownload, UnwritableTaskFileIsReportedAndExitsOne) {
  CliRun run(work.path(), {"--tasks", "no-such-folder/tasks.json", "-d", "out", nginx->url("/tokenizer.json")});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_NE(run.err().find("quorvel-cli: cannot save the task list: "), std::string::npos) << run.err();
  EXPECT_NE(run.err().find("no-such-folder/tasks.json"), std::string::npos) << run.err();
  EXPECT_EQ(read_all(work / "out" / "tokenizer.json"), read_all(served / "tokenizer.json"));
}

// A damaged task list or settings file stops the run before anything starts
// or is written, with a line naming it and the copy kept beside it; with
// --salvage the run goes on with what could be read, and the list is saved
// with that. The copies stay as the files were.
TEST_F(CliDownload, DamagedFilesStopTheRunUnlessSalvaged) {
  const std::string out = (work / "out").string();
  const std::string tasks = R"({"next_id": 3, "tasks": [{"task_id": 1, "url": ")" + nginx->url("/tokenizer.json") +
                            R"(", "save_dir": ")" + out + R"("}, {"task_id": 2, "url": ")" +
                            nginx->url("/repo/resolve/main/config.json") + R"(", "sav)";
  const std::string settings = R"({"max_concurrent_tasks": 2, "url_replacements": [{"from": "a", "to)";
  write_all(work / "tasks.json", tasks);
  const auto copy_of = [&](const std::string& name) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(work.path())) {
      if (e.path().filename().string().starts_with(name + ".damaged-")) found.push_back(e.path());
    }
    return found.size() == 1 ? read_all(found[0]) : "copies: " + std::to_string(found.size());
  };

  CliRun first(work.path(), {"--tasks", "tasks.json"});
  EXPECT_EQ(first.wait(), 1);
  EXPECT_NE(first.err().find("quorvel-cli: the task list tasks.json is cut short; a copy is kept as "),
            std::string::npos)
      << first.err();
  EXPECT_NE(first.err().find("1 entries could not be read; nothing was started (run again with --salvage"),
            std::string::npos)
      << first.err();
  EXPECT_EQ(read_all(work / "tasks.json"), tasks);
  EXPECT_EQ(copy_of("tasks.json"), tasks);
  EXPECT_FALSE(fs::exists(work / "out"));

  write_all(work / "settings.json", settings);
  CliRun second(work.path(), {"--settings", "settings.json", "--tasks", "tasks.json"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find("quorvel-cli: the settings file settings.json is cut short; a copy is kept as "),
            std::string::npos)
      << second.err();
  EXPECT_EQ(copy_of("settings.json"), settings);

  CliRun third(work.path(), {"--settings", "settings.json", "--tasks", "tasks.json", "--salvage"});
  ASSERT_EQ(third.wait(), 0) << third.err();
  EXPECT_NE(third.err().find("going on with what could be read"), std::string::npos) << third.err();
  EXPECT_EQ(read_all(work / "out" / "tokenizer.json"), read_all(served / "tokenizer.json"));
  EXPECT_FALSE(fs::exists(work / "out" / "config.json"));
  const std::string saved = read_all(work / "tasks.json");
  EXPECT_NE(saved.find("\"status\": \"已完成\""), std::string::npos) << saved;
  EXPECT_EQ(copy_of("tasks.json"), tasks);
  EXPECT_EQ(read_all(work / "settings.json"), settings);  // the command line never writes it
}

// A long list: progress is shown while it is added, and SIGTERM in the middle
// ends the run with the links added so far saved.
TEST(Cli, LongListShowsProgressAndStopsWhenTold) {
  TempDir dir;
  constexpr int count = 300000;
  std::string list;
  for (int i = 0; i < count; ++i) list += "http://127.0.0.1:9/org/m/resolve/main/shard-" + std::to_string(i) + ".bin\n";
  CliRun run(dir.path(), {"--tasks", "tasks.json", "-d", "out", "-i", "-"}, list);
  ASSERT_TRUE(eventually([&] { return run.err().find("adding links: ") != std::string::npos; })) << run.err();
  run.kill(SIGTERM);
  EXPECT_EQ(run.wait(), 130) << run.err();
  const std::string saved = read_all(dir / "tasks.json");
  std::size_t tasks = 0;
  for (std::size_t at = 0; (at = saved.find("\"task_id\"", at)) != std::string::npos; ++at) ++tasks;
  EXPECT_GT(tasks, 0u);
  EXPECT_LE(tasks, static_cast<std::size_t>(count));
}

}  // namespace

// --- whole repositories ----------------------------------------------------

namespace repo_tests {

using quorvel::test::HubFile;
using quorvel::test::HubStandIn;

const std::string TOKEN = "hf_cli_test_token";

class CliRepo : public testing::Test {
 protected:
  void SetUp() override {
    hub.set_token(TOKEN);
    commit = hub.add({"models", "org/model", "main", "", files, false});
    hub.add({"datasets", "org/gated", "main", "", {{"data/train.bin", random_bytes(50000, 7), true}}, true});
    // The hub's address leads to the stand-in, as the default rule leads to the mirror.
    write_all(dir / "settings.json", "{\"url_replacements\": [{\"from\": \"https://huggingface.co/\", \"to\": \"" +
                                         hub.endpoint() + "\"}]}");
    fs::create_directories(dir / "hf-home");
  }
  // quorvel-cli with the settings above; the hub's token comes only from `env`
  // (never from the account running the tests).
  int run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), {QUORVEL_CLI_PATH, "--settings", "settings.json"});
    env.insert(env.begin(), {{"HF_TOKEN", ""}, {"HF_HOME", (dir / "hf-home").string()}});
    ChildRun child(dir.path(), args, {"", env, 60});
    const int status = child.wait();
    out = child.out();
    err = child.err();
    return status;
  }
  std::size_t resolve_requests() {
    std::size_t n = 0;
    for (const auto& r : hub.api().requests()) n += r.path.find("/resolve/") != std::string::npos;
    return n;
  }

  TempDir dir;
  HubStandIn hub{2};
  const std::vector<HubFile> files = {{"config.json", "{\"layers\": 2}\n", false},
                                      {"weights/模型 #1 100%.safetensors", random_bytes(400000, 3), true},
                                      {"README.md", "# model\n", false}};
  std::string commit;
  std::string out, err;
};

TEST_F(CliRepo, DryRunListsTheChosenFilesAndTheirTotalAndWritesNothing) {
  EXPECT_EQ(run({"--repo", "org/model", "--exclude", "*.md", "--dry-run", "-d", "out"}), 0) << err;
  EXPECT_NE(out.find("config.json\n"), std::string::npos) << out;
  EXPECT_NE(out.find("390.6 KB  weights/模型 #1 100%.safetensors\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("README.md"), std::string::npos) << out;
  EXPECT_NE(out.find("2 files, 390.6 KB (org/model at " + commit + ")"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_EQ(resolve_requests(), 0u);
}

// Sizes the listing claims are summed without wrapping: the total says "at
// least" the largest size it can show.
TEST_F(CliRepo, DryRunTotalOfHugeListedSizesNeverWraps) {
  const std::uint64_t huge = (std::uint64_t{1} << 62) + 1;
  hub.add({"models", "org/huge", "main", "",
           {{"a.bin", "a", true, huge}, {"b.bin", "b", true, huge}, {"c.bin", "c", true, huge}}, false});
  EXPECT_EQ(run({"--repo", "org/huge", "--dry-run"}), 0) << err;
  EXPECT_NE(out.find("3 files, at least 8589934592.00 GB (org/huge at "), std::string::npos) << out;
  EXPECT_EQ(out.find('-'), std::string::npos) << out;  // no negative figure
}

// Files whose names become one on disk: both are downloaded, the later one
// under a numbered name, with a line naming both, and one naming the earlier
// one saved under its safe name; a second run finds both in the list.
TEST_F(CliRepo, ClashingNamesAreBothDownloadedAndNamed) {
  hub.add({"models", "org/clash", "main", "",
           {{"a\tb.txt", "tab", false}, {"a_b.txt", "underscore", false}, {"s/./c.txt", "dot", false}}, false});
  const std::vector<std::string> args = {"--repo", "org/clash", "--tasks", "tasks.json", "-d", "out"};
  EXPECT_EQ(run(args), 1) << err;  // the dot segment is refused
  EXPECT_EQ(read_all(dir / "out" / "clash" / "a_b.txt"), "tab");
  EXPECT_EQ(read_all(dir / "out" / "clash" / "a_b (2).txt"), "underscore");
  EXPECT_NE(err.find("org/clash: a\xEF\xBF\xBD" "b.txt and a_b.txt would write the same file; a_b.txt is saved as "
                     "a_b (2).txt"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("org/clash: a\xEF\xBF\xBD" "b.txt is saved as a_b.txt"), std::string::npos) << err;
  EXPECT_NE(err.find("not added (路径含有 . 或 .. 段"), std::string::npos) << err;
  EXPECT_NE(err.find("2 files added, 0 already in the task list"), std::string::npos) << err;
  EXPECT_EQ(run(args), 1) << err;
  EXPECT_NE(err.find("0 files added, 2 already in the task list"), std::string::npos) << err;
}

TEST_F(CliRepo, DownloadsIntoTheRepositorysFolderAndASecondRunAddsNothing) {
  const std::vector<std::string> args = {"--repo", "https://hf-mirror.com/org/model/tree/main", "--tasks",
                                         "tasks.json", "-d", "out"};
  ASSERT_EQ(run(args), 0) << err;
  for (const auto& file : files) {
    EXPECT_EQ(read_all(dir / "out" / "model" / fs::path(file.path)), file.content) << file.path;
  }
  EXPECT_NE(out.find("sha256 OK  " + HubStandIn::sha256_hex(files[1].content)), std::string::npos) << out;
  EXPECT_NE(read_all(dir / "tasks.json").find("\"expected_git_sha1\": \"" + HubStandIn::git_blob_hex(files[0].content)),
            std::string::npos);
  const std::size_t asked = resolve_requests();
  EXPECT_EQ(asked, files.size());

  ASSERT_EQ(run(args), 0) << err;
  EXPECT_NE(err.find("0 files added, 3 already in the task list"), std::string::npos) << err;
  EXPECT_EQ(resolve_requests(), asked);
}

// A gated repository: refused with a message without a token, downloaded with
// one from either place the hub's tools keep it, and the token never goes to
// the storage host the files are redirected to.
TEST_F(CliRepo, GatedRepositoryNeedsTheTokenWhichStaysWithTheHub) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string token_file;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"NoToken", {}, "", 1, "仓库 datasets/org/gated 需要访问权限"},
      {"FromTheEnvironment", {{"HF_TOKEN", TOKEN}}, "", 0, ""},
      {"FromTheTokenFile", {}, TOKEN + "\n", 0, ""},
      {"TheEnvironmentFirst", {{"HF_TOKEN", "hf_wrong"}}, TOKEN, 1, "访问令牌"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "out");
    fs::remove(dir / "hf-home" / "token");
    if (!c.token_file.empty()) write_all(dir / "hf-home" / "token", c.token_file);
    EXPECT_EQ(run({"--repo", "datasets/org/gated", "-d", "out"}, c.env), c.status) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(fs::exists(dir / "out" / "gated" / "data" / "train.bin"), c.status == 0);
    EXPECT_EQ((out + err).find(TOKEN), std::string::npos);
  }
  EXPECT_EQ(hub.cdn().requests().size(), 2u);
  for (const auto& r : hub.cdn().requests()) EXPECT_FALSE(r.header("authorization")) << r.target;
}

// Without --proxy the environment's proxy carries everything, as in curl;
// --proxy none goes direct whatever it says, and --storage-proxy carries the
// redirected file downloads alone, without the token (tinyproxy marks what it
// forwards with Via).
TEST_F(CliRepo, ProxyOptionsAndTheEnvironment) {
  quorvel::test::ProxyServer env_proxy(quorvel::test::ProxyServer::Kind::tinyproxy);
  quorvel::test::ProxyServer storage(quorvel::test::ProxyServer::Kind::tinyproxy);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HF_TOKEN", TOKEN}, {"http_proxy", env_proxy.url("http")}, {"no_proxy", ""}, {"NO_PROXY", ""}};
  auto via = [](const quorvel::test::RecordedRequest& r) { return r.header("Via").value_or(""); };

  ASSERT_EQ(run({"--repo", "datasets/org/gated", "-d", "a"}, env), 0) << err;
  for (const auto& r : hub.api().requests()) EXPECT_NE(via(r), "") << r.target;
  for (const auto& r : hub.cdn().requests()) EXPECT_NE(via(r), "") << r.target;

  const std::size_t api_before = hub.api().requests().size();
  const std::size_t cdn_before = hub.cdn().requests().size();
  ASSERT_EQ(run({"--repo", "datasets/org/gated", "-d", "b", "--proxy", "none", "--storage-proxy", storage.url("http")},
                env),
            0)
      << err;
  EXPECT_TRUE(fs::exists(dir / "b" / "gated" / "data" / "train.bin"));
  const auto api = hub.api().requests();
  const auto cdn = hub.cdn().requests();
  ASSERT_GT(api.size(), api_before);
  ASSERT_GT(cdn.size(), cdn_before);
  for (std::size_t i = api_before; i < api.size(); ++i) EXPECT_EQ(via(api[i]), "") << api[i].target;
  for (std::size_t i = cdn_before; i < cdn.size(); ++i) {
    EXPECT_NE(via(cdn[i]), "") << cdn[i].target;
    EXPECT_FALSE(cdn[i].header("Authorization")) << cdn[i].target;
  }
}

// --layout hub-cache: the hub's own layout under HF_HUB_CACHE (or -d), where
// a second revision fetches only the file it changed.
TEST_F(CliRepo, HubCacheLayoutIsFilledAndASecondRevisionFetchesOnlyTheChange) {
  auto v2 = files;
  v2[1].content = random_bytes(400000, 4);
  const std::string commit2 = hub.add({"models", "org/model", "v2", std::string(40, 'a'), v2, false});
  const fs::path root = dir / "hub cache";
  const std::vector<std::pair<std::string, std::string>> env = {{"HF_HUB_CACHE", root.string()},
                                                                {"HUGGINGFACE_HUB_CACHE", ""}};
  const fs::path repo = root / "models--org--model";
  ASSERT_EQ(run({"--repo", "org/model", "--layout", "hub-cache"}, env), 0) << err;
  for (const auto& file : files) {
    const fs::path path = repo / "snapshots" / commit / fs::path(file.path);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path))) << file.path;
    EXPECT_EQ(read_all(path), file.content) << file.path;
  }
  EXPECT_EQ(read_all(repo / "refs" / "main"), commit);
  // The task shows the path a user opens.
  EXPECT_NE(out.find((repo / "snapshots" / commit / "weights" / "模型 #1 100%.safetensors").string()),
            std::string::npos)
      << out;
  const std::size_t asked = resolve_requests();
  EXPECT_EQ(asked, files.size());

  ASSERT_EQ(run({"--repo", "org/model", "--revision", "v2", "--layout", "hub-cache"}, env), 0) << err;
  EXPECT_EQ(resolve_requests(), asked + 1);
  for (const auto& file : v2) {
    EXPECT_EQ(read_all(repo / "snapshots" / commit2 / fs::path(file.path)), file.content) << file.path;
  }
  EXPECT_EQ(read_all(repo / "refs" / "v2"), commit2);
  EXPECT_EQ(read_all(repo / "refs" / "main"), commit);

  // -d names the root instead.
  ASSERT_EQ(run({"--repo", "org/model", "--layout=hub-cache", "-d", "other", "--include", "*.md"}, env), 0) << err;
  EXPECT_EQ(read_all(dir / "other" / "models--org--model" / "snapshots" / commit / "README.md"), files[2].content);
}

}  // namespace repo_tests
