// Link rewriting and the settings file.

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "engine_fixture.h"
#include "platform/platform.h"

namespace quorvel::test {
namespace {

struct RewriteCase {
  const char* name;
  std::vector<UrlReplacement> rules;
  const char* link;
  const char* expected;
};

class Rewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrite, AppliesBlobFixThenRulesInOrder) {
  AppSettings s("/nonexistent/settings.json");
  s.url_replacements = GetParam().rules;
  EXPECT_EQ(s.apply_replacements(GetParam().link), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rewrite,
    ::testing::Values(
        RewriteCase{"DefaultMirror",
                    {{"https://huggingface.co/", "https://hf-mirror.com/"}, {"", ""}, {"", ""}},
                    "https://huggingface.co/org/m/blob/main/a/blob/main/w.bin",
                    "https://hf-mirror.com/org/m/resolve/main/a/resolve/main/w.bin"},
        RewriteCase{"NoBlobUnchanged", {}, "https://x/org/m/raw/main/w.bin", "https://x/org/m/raw/main/w.bin"},
        RewriteCase{"RuleTextsTrimmed", {{"  old.host ", "\tnew.host  "}}, "http://old.host/f", "http://new.host/f"},
        RewriteCase{"EmptyToNeverDeletes", {{"host", ""}, {"", "x"}}, "http://host/f", "http://host/f"},
        RewriteCase{"ChainedRules", {{"A", "B"}, {"B", "C"}}, "http://A/f", "http://C/f"},
        RewriteCase{"InsertedTextNotRescanned", {{"a", "aa"}}, "aXa", "aaXaa"},
        RewriteCase{"CaseSensitive", {{"HOST", "x"}}, "http://host/f", "http://host/f"},
        RewriteCase{"FiveRulesAllApplied", {{"1", "2"}, {"2", "3"}, {"3", "4"}, {"4", "5"}, {"5", "6"}}, "1", "6"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LoadCase {
  const char* name;
  const char* content;  // nullptr: no file
  const char* dir;
  std::size_t rules;
  std::int64_t speed;
  std::int64_t limit;
};

class Load : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Load, FillsWhatItCanAndNeverCrashes) {
  TempDir dir;
  const auto file = dir / "settings.json";
  if (GetParam().content) write_all(file, GetParam().content);
  AppSettings s(file);
  s.default_save_dir = "/before";
  s.speed_limit = 7;
  s.max_concurrent_tasks = 9;
  s.load();
  EXPECT_EQ(s.default_save_dir, GetParam().dir);
  EXPECT_EQ(s.url_replacements.size(), GetParam().rules);
  EXPECT_EQ(s.speed_limit, GetParam().speed);
  EXPECT_EQ(s.max_concurrent_tasks, GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Load,
    ::testing::Values(
        LoadCase{"Missing", nullptr, "/before", 3, 7, 9},
        LoadCase{"Malformed", "{\"speed_limit\": 5", "/before", 3, 7, 9},
        LoadCase{"NotAnObject", "[1, 2]", "/before", 3, 7, 9},
        LoadCase{"InvalidUtf8", "{\"default_save_dir\": \"\xff\"}", "/before", 3, 7, 9},
        LoadCase{"EmptyObjectGivesDefaults", "{}", "", 3, 0, 3},
        LoadCase{"OneRulePadded", R"({"url_replacements": [{"from": "a", "to": "b"}]})", "", 3, 0, 3},
        LoadCase{"FiveRulesKept", R"({"url_replacements": [{},{},{},{},{}]})", "", 5, 0, 3},
        LoadCase{"WrongTypesKeepFields",
                 R"({"default_save_dir": 5, "url_replacements": "x", "speed_limit": "100", "max_concurrent_tasks": 2.5})",
                 "/before", 3, 7, 9},
        LoadCase{"HugeNumbersKeepFields", R"({"speed_limit": 1.5e300, "max_concurrent_tasks": 18446744073709551615})",
                 "", 3, 7, 9},
        LoadCase{"Values", R"({"default_save_dir": "D:\\模型", "speed_limit": 512, "max_concurrent_tasks": 0})",
                 "D:\\模型", 3, 512, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, BrokenRulesGetEmptyTextsWhereTheyAreBroken) {
  TempDir dir;
  write_all(dir / "settings.json",
            R"({"url_replacements": [5, {"from": "a"}, {"from": 1, "to": "b"}, {"from": "c", "to": "d"}]})");
  AppSettings s(dir / "settings.json");
  s.load();
  ASSERT_EQ(s.url_replacements.size(), 4u);
  EXPECT_EQ(s.url_replacements[0], (UrlReplacement{"", ""}));
  EXPECT_EQ(s.url_replacements[1], (UrlReplacement{"a", ""}));
  EXPECT_EQ(s.url_replacements[2], (UrlReplacement{"", "b"}));
  EXPECT_EQ(s.url_replacements[3], (UrlReplacement{"c", "d"}));
}

TEST(SettingsFile, SavesTheDocumentedFormatAndReadsItBack) {
  TempDir dir;
  AppSettings s(dir / "settings.json");
  s.default_save_dir = "/数据/模型";
  s.url_replacements = {{" a ", "b"}, {"", ""}, {"", ""}};
  s.speed_limit = 100;
  s.max_concurrent_tasks = 2;
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_all(dir / "settings.json"),
            "{\n"
            "  \"default_save_dir\": \"/数据/模型\",\n"
            "  \"url_replacements\": [\n"
            "    {\n      \"from\": \" a \",\n      \"to\": \"b\"\n    },\n"
            "    {\n      \"from\": \"\",\n      \"to\": \"\"\n    },\n"
            "    {\n      \"from\": \"\",\n      \"to\": \"\"\n    }\n"
            "  ],\n"
            "  \"speed_limit\": 100,\n"
            "  \"max_concurrent_tasks\": 2\n"
            "}\n");
  AppSettings back(dir / "settings.json");
  back.load();
  EXPECT_EQ(back.default_save_dir, s.default_save_dir);
  EXPECT_EQ(back.url_replacements, s.url_replacements);
  EXPECT_EQ(back.speed_limit, 100);
  EXPECT_EQ(back.max_concurrent_tasks, 2);
  // Nothing but the settings file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

#ifndef _WIN32  // fork() and RLIMIT_FSIZE are POSIX-only
// A write that fails half-way (here: the file size limit, as a full disk would)
// leaves the old file whole.
TEST(SettingsFile, AFailedSaveLeavesTheOldFileWhole) {
  TempDir dir;
  write_all(dir / "settings.json", "{\"speed_limit\": 1}");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::init_process();
    rlimit limit{20, 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    AppSettings s(dir / "settings.json");
    s.default_save_dir = std::string(1000, 'x');
    _exit(s.save() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save must report failure";
  EXPECT_EQ(read_all(dir / "settings.json"), "{\"speed_limit\": 1}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";
}
#endif

}  // namespace
}  // namespace quorvel::test
