// Link rewriting and the settings file.

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "engine_fixture.h"
#include "platform/platform.h"

namespace quorvel::test {
namespace {

// Exercises AppSettings (rewriting a link by text rules, loading a JSON file that may be damaged,
// saving it again) and the choice of the folder those files live in. The table-driven suites pair
// a struct of inputs and expected results with a parameterized fixture, while the single tests
// work on a settings.json of their own in a TempDir. Where a round trip matters, a second
// AppSettings object loads what the first one saved, so no result can come from the first one's
// memory. Tests that need a file size limit or lost write access run that part in a forked child,
// which leaves the test process as it was.
struct RewriteCase {
  // Used as the suffix of the generated test's name, so it must be unique in its table and hold
  // only letters, digits and underscores.
  const char* name;
  std::vector<UrlReplacement> rules;
  const char* link;
  const char* expected;
};

class Rewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrite, AppliesBlobFixThenRulesInOrder) {
  AppSettings s("/nonexistent/settings.json");
  // load() is not called here, so exactly these rules apply, without the padding that loading
  // does.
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
  // A null pointer differs from "{}": without a file the fields keep their earlier values, while
  // an empty object resets them to the defaults.
  const char* content;  // nullptr: no file
  const char* dir;
  // Only the number of rules. It is 3 for a kept list, a default list and a padded one alike.
  std::size_t rules;
  std::int64_t speed;
  std::int64_t limit;
  std::int64_t connections;
};

class Load : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Load, FillsWhatItCanAndNeverCrashes) {
  TempDir dir;
  const auto file = dir / "settings.json";
  if (GetParam().content) write_all(file, GetParam().content);
  AppSettings s(file);
  // These starting values differ from the defaults ("", 0, 3 and 4), so each expectation shows
  // whether load() kept the field, reset it or read it. For speed_limit, 7 means kept, 0 means
  // default, and another number came from the file.
  s.default_save_dir = "/before";
  s.speed_limit = 7;
  s.max_concurrent_tasks = 9;
  s.connections_per_file = 5;
  s.load();
  EXPECT_EQ(s.default_save_dir, GetParam().dir);
  EXPECT_EQ(s.url_replacements.size(), GetParam().rules);
  EXPECT_EQ(s.speed_limit, GetParam().speed);
  EXPECT_EQ(s.max_concurrent_tasks, GetParam().limit);
  EXPECT_EQ(s.connections_per_file, GetParam().connections);
}

// A member that is absent gets its default, but one that is present with an unusable number or
// type keeps the earlier value: {} gives 4 connections, 2.5 leaves 5. Whole numbers in range of
// the integer type are clamped to 1..16, so 0 and -7 give 1 and 99 gives 16. 18446744073709551615
// is 2^64 - 1, too large for std::int64_t, so it leaves 5 instead of being clamped to 16. A
// max_concurrent_tasks of 0 is taken as it stands. Fewer than three rules are padded to three;
// five stay five.
INSTANTIATE_TEST_SUITE_P(
    Cases, Load,
    ::testing::Values(
        LoadCase{"Missing", nullptr, "/before", 3, 7, 9, 5},
        // A damaged file (see DamagedFile in task_file_test.cpp) gives what can
        // be read of it, and the rest its defaults; one not of this shape, nothing.
        LoadCase{"CutShortGivesWhatIsWhole", "{\"speed_limit\": 5", "", 3, 5, 3, 4},
        LoadCase{"NotAnObject", "[1, 2]", "/before", 3, 7, 9, 5},
        LoadCase{"InvalidUtf8SkipsThatMember", "{\"default_save_dir\": \"\xff\", \"speed_limit\": 6}", "", 3, 6, 3, 4},
        LoadCase{"EmptyObjectGivesDefaults", "{}", "", 3, 0, 3, AppSettings::DEFAULT_CONNECTIONS},
        LoadCase{"OneRulePadded", R"({"url_replacements": [{"from": "a", "to": "b"}]})", "", 3, 0, 3, 4},
        LoadCase{"FiveRulesKept", R"({"url_replacements": [{},{},{},{},{}]})", "", 5, 0, 3, 4},
        LoadCase{"WrongTypesKeepFields",
                 R"({"default_save_dir": 5, "url_replacements": "x", "speed_limit": "100", "max_concurrent_tasks": 2.5,
                     "connections_per_file": "8"})",
                 "/before", 3, 7, 9, 5},
        LoadCase{"FractionalConnectionsKept", R"({"connections_per_file": 2.5})", "", 3, 0, 3, 5},
        LoadCase{"HugeNumbersKeepFields",
                 R"({"speed_limit": 1.5e300, "max_concurrent_tasks": 18446744073709551615,
                     "connections_per_file": 18446744073709551615})",
                 "", 3, 7, 9, 5},
        LoadCase{"NoConnectionsClampedToOne", R"({"connections_per_file": 0})", "", 3, 0, 3, 1},
        LoadCase{"NegativeConnectionsClampedToOne", R"({"connections_per_file": -7})", "", 3, 0, 3, 1},
        LoadCase{"TooManyConnectionsClampedToSixteen", R"({"connections_per_file": 99})", "", 3, 0, 3, 16},
        LoadCase{"Values",
                 R"({"default_save_dir": "D:\\模型", "speed_limit": 512, "max_concurrent_tasks": 0,
                     "connections_per_file": 16})",
                 "D:\\模型", 3, 512, 0, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// A broken entry keeps its place in the list, and only its unusable text becomes empty: {"from":
// 1, "to": "b"} loads as "" -> "b". Dropping such entries would shift the later rules.
TEST(SettingsFile, BrokenRulesGetEmptyTextsWhereTheyAreBroken) {
  TempDir dir;
  write_all(dir / "settings.json",
            R"({"url_replacements": [5, {"from": "a"}, {"from": 1, "to": "b"}, {"from": "c", "to": "d"}]})");
  AppSettings s(dir / "settings.json");
  s.load();
  // Has to stop the test on failure, since the lines below index up to element 3.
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
  // Three rules, because load() pads a shorter list and the comparison with the reloaded object
  // would then fail. The blanks around "a" must reach the file unchanged: trimming belongs to
  // applying a rule, not to storing it.
  s.url_replacements = {{" a ", "b"}, {"", ""}, {"", ""}};
  s.speed_limit = 100;
  s.max_concurrent_tasks = 2;
  s.connections_per_file = 7;
  ASSERT_TRUE(s.save());
  // Compared as exact text, which fixes the member order, the two-space indent, the unescaped
  // non-ASCII characters and the final newline. It also shows that layout, proxy and resume
  // members are not written while they are unset, so adding a member that is always saved breaks
  // this test.
  EXPECT_EQ(read_all(dir / "settings.json"),
            "{\n"
            "  \"default_save_dir\": \"/数据/模型\",\n"
            "  \"url_replacements\": [\n"
            "    {\n      \"from\": \" a \",\n      \"to\": \"b\"\n    },\n"
            "    {\n      \"from\": \"\",\n      \"to\": \"\"\n    },\n"
            "    {\n      \"from\": \"\",\n      \"to\": \"\"\n    }\n"
            "  ],\n"
            "  \"speed_limit\": 100,\n"
            "  \"max_concurrent_tasks\": 2,\n"
            "  \"connections_per_file\": 7\n"
            "}\n");
  AppSettings back(dir / "settings.json");
  back.load();
  EXPECT_EQ(back.default_save_dir, s.default_save_dir);
  EXPECT_EQ(back.url_replacements, s.url_replacements);
  EXPECT_EQ(back.speed_limit, 100);
  EXPECT_EQ(back.max_concurrent_tasks, 2);
  EXPECT_EQ(back.connections_per_file, 7);
  // Nothing but the settings file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The window's placement and column widths: optional members that old files
// lack; a broken member is dropped whole, never half-applied.
struct LayoutCase {
  const char* name;
  // Pasted straight after "speed_limit": 7, so a non-empty text must begin with a comma to keep
  // the object valid JSON.
  const char* members;  // JSON members after the four settings
  // An empty {} stands for a default layout, meaning the member was absent or dropped.
  WindowLayout expected;
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, LoadsWholeMembersOnly) {
  TempDir dir;
  write_all(dir / "settings.json", std::string("{\"speed_limit\": 7") + GetParam().members + "}");
  AppSettings s(dir / "settings.json");
  s.window_layout = {1, 2, 3, 4, true, {5}};  // whatever was there before is replaced
  s.load();
  // A broken layout member must not stop the members beside it from loading.
  EXPECT_EQ(s.speed_limit, 7);
  EXPECT_EQ(s.window_layout, GetParam().expected);
}

// Expected layouts are filled by position: x, y, width, height, maximized, column widths, then
// whether the details are shown and their height; trailing ones left out take their defaults.
// Negative coordinates are valid (x is -8 in one case), but a zero width drops the whole window.
// One bad column drops the full list: [40, -1, 70] gives no widths, not 40 and 70. Only
// "maximized" may be missing, and it then counts as false.
INSTANTIATE_TEST_SUITE_P(
    Cases, Layout,
    ::testing::Values(
        LayoutCase{"OldFileHasNone", "", {}},
        LayoutCase{"Whole",
                   R"(, "window": {"x": -8, "y": 30, "width": 1000, "height": 600, "maximized": true},
                      "column_widths": [40, 200, 70, 100, 90, 100, 80, 260])",
                   {-8, 30, 1000, 600, true, {40, 200, 70, 100, 90, 100, 80, 260}}},
        LayoutCase{"NoMaximizedMeansNormal", R"(, "window": {"x": 1, "y": 2, "width": 800, "height": 500})",
                   {1, 2, 800, 500, false, {}}},
        LayoutCase{"MissingHeight", R"(, "window": {"x": 1, "y": 2, "width": 800})", {}},
        LayoutCase{"ZeroWidth", R"(, "window": {"x": 1, "y": 2, "width": 0, "height": 500})", {}},
        LayoutCase{"TextCoordinate", R"(, "window": {"x": "1", "y": 2, "width": 800, "height": 500})", {}},
        LayoutCase{"HugeCoordinate", R"(, "window": {"x": 99999999999, "y": 2, "width": 800, "height": 500})", {}},
        LayoutCase{"WindowNotObject", R"(, "window": [1, 2, 800, 500])", {}},
        LayoutCase{"NegativeColumn", R"(, "column_widths": [40, -1, 70])", {}},
        LayoutCase{"FractionalColumn", R"(, "column_widths": [40, 1.5])", {}},
        LayoutCase{"ColumnsNotArray", R"(, "column_widths": 40)", {}},
        LayoutCase{"Details", R"(, "details": {"shown": true, "height": 180})", {0, 0, 0, 0, false, {}, true, 180}},
        LayoutCase{"DetailsWithoutHeight", R"(, "details": {"shown": true})", {}},
        LayoutCase{"DetailsShownNotBool", R"(, "details": {"shown": 1, "height": 180})", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, SavedLayoutReadsBackAndKeepsTheOtherMembers) {
  TempDir dir;
  AppSettings s(dir / "settings.json");
  s.speed_limit = 12;
  // Sets the details fields as well as the window and columns, so the single comparison below
  // covers all three layout members.
  s.window_layout = {-20, 15, 1024, 640, false, {40, 180, 70, 100, 90, 100, 80, 280}, true, 210};
  ASSERT_TRUE(s.save());
  AppSettings back(dir / "settings.json");
  back.load();
  EXPECT_EQ(back.window_layout, s.window_layout);
  EXPECT_EQ(back.speed_limit, 12);
  // The rules were never touched on s, so this shows that the list a new object starts with comes
  // back from the file unchanged.
  EXPECT_EQ(back.url_replacements, s.url_replacements);
}

// Going on with the list at start: off unless saved on; only a true value turns
// it on, and a file that never set it keeps its members as they were.
TEST(SettingsFile, ResumingAtStartIsSavedOnlyOnceSet) {
  TempDir dir;
  AppSettings s(dir / "settings.json");
  ASSERT_TRUE(s.save());
  // Saving an object whose flag was never set must not write the member, not even as false.
  EXPECT_EQ(read_all(dir / "settings.json").find("resume_unfinished_on_start"), std::string::npos);
  s.resume_unfinished_on_start = true;
  ASSERT_TRUE(s.save());
  AppSettings back(dir / "settings.json");
  back.load();
  EXPECT_TRUE(back.resume_unfinished_on_start);
  // One proper false and two values of the wrong type; 1 and "yes" must not be converted to true.
  for (const char* value : {"false", "1", "\"yes\""}) {
    write_all(dir / "settings.json", std::string("{\"resume_unfinished_on_start\": ") + value + "}");
    // A new object for each value, so the true loaded above cannot carry over.
    AppSettings loaded(dir / "settings.json");
    loaded.load();
    EXPECT_FALSE(loaded.resume_unfinished_on_start) << value;
  }
}

// The proxy setting: saved only once set, read back whole, unknown modes taken as
// the default, and what the transfers get: credentials (which come from the
// secret store, never the file) only with a usable manual address.
TEST(SettingsFile, ProxySettingAndWhatTheTransfersFollow) {
  using Mode = net::ProxyConfig::Mode;
  TempDir dir;
  AppSettings s(dir / "settings.json");
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_all(dir / "settings.json").find("proxy"), std::string::npos);

  // In order: the mode, the general proxy address and the separate storage address.
  s.proxy = {ProxySetting::Mode::manual, "socks5h://127.0.0.1:1080", "http://127.0.0.1:4001"};
  ASSERT_TRUE(s.save());
  AppSettings back(dir / "settings.json");
  back.load();
  EXPECT_EQ(back.proxy, s.proxy);
  EXPECT_EQ(read_all(dir / "settings.json").find("qpass"), std::string::npos);

  struct Row {
    const char* members;
    Mode mode;
    const char* url;
    // Also decides the expected password: an empty user here means that the password must be empty
    // too.
    const char* user;
    const char* storage;
  } rows[] = {
      {R"("proxy": {"mode": "none"})", Mode::none, "", "", ""},
      {R"("proxy": {"mode": "bogus", "url": "http://h:1"})", Mode::system, "", "", ""},
      {R"("proxy": 7)", Mode::system, "", "", ""},
      {R"("proxy": {"mode": "manual", "url": "http://h:1", "storage_url": "http://s:2"})", Mode::manual, "http://h:1",
       "u", "http://s:2"},
      {R"("proxy": {"mode": "manual", "url": "http://u:p@h:1", "storage_url": "ftp://s:2"})", Mode::manual, "", "", ""},
      {R"("proxy": {"mode": "manual", "url": "", "storage_url": "http://s:2"})", Mode::manual, "", "", "http://s:2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.members);
    write_all(dir / "settings.json", std::string("{") + row.members + "}");
    AppSettings loaded(dir / "settings.json");
    loaded.load();
    // The same credentials are offered for each row, so whether they appear in the result depends
    // on the loaded setting alone.
    const net::ProxyConfig config = loaded.proxy_config("u", "qpass");
    EXPECT_EQ(config.mode, row.mode);
    EXPECT_EQ(config.url, row.url);
    EXPECT_EQ(config.user, row.user);
    EXPECT_EQ(config.password, *row.user ? "qpass" : "");
    EXPECT_EQ(config.storage_url, row.storage);
  }
}

TEST(DataFolder, AWritableProgramFolderKeepsTheFilesBesideTheProgram) {
  TempDir dir;
  // The folder is writable and holds no marker file, the two conditions for keeping the data
  // beside the program.
  EXPECT_EQ(platform::data_dir_for(dir.path()), dir.path());
}

// An installed copy sits in a folder its user can write, yet keeps its lists in
// the user's data folder, which the uninstaller leaves unless asked.
TEST(DataFolder, AnInstalledCopyKeepsTheFilesInTheUserFolderThoughItsFolderIsWritable) {
  TempDir dir;
  const fs::path program = dir / "Programs";
  // Deliberately not created here: data_dir_for() has to make this folder and the one below it,
  // which the last expectation checks.
  const fs::path user_root = dir / "AppData";
  fs::create_directories(program);
  // The presence of this file is what counts, as it is written empty. It is also what sets this
  // case apart from the test above, where a writable folder is used directly.
  write_all(program / platform::INSTALLED_MARKER, "");
#ifdef _WIN32
  const char* variable = "APPDATA";
  const fs::path expected = user_root / "Quorvel";
#else
  const char* variable = "XDG_CONFIG_HOME";
  const fs::path expected = user_root / "quorvel";
#endif
  // The environment belongs to the whole process, so the old value is read before it is
  // overwritten and put back before the results are checked; otherwise later tests would see the
  // temporary folder.
  const std::string previous = platform::environment_variable(variable);
  const std::string root_text = platform::path_to_utf8(user_root);
#ifdef _WIN32
  _putenv_s(variable, root_text.c_str());
#else
  setenv(variable, root_text.c_str(), 1);
#endif
  const fs::path got = platform::data_dir_for(program);
#ifdef _WIN32
  // On Windows, setting an empty value removes the variable, so no separate branch is needed for
  // one that was not set before.
  _putenv_s(variable, previous.c_str());
#else
  // setenv() with an empty text would leave the variable defined but empty, so an empty earlier
  // value is restored by removing the variable.
  if (previous.empty()) unsetenv(variable); else setenv(variable, previous.c_str(), 1);
#endif
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(fs::is_directory(expected));
}

#ifndef _WIN32  // fork() and RLIMIT_FSIZE are POSIX-only
// A write that fails half-way (here: the file size limit, as a full disk would)
// leaves the old file whole.
TEST(SettingsFile, AFailedSaveLeavesTheOldFileWhole) {
  TempDir dir;
  write_all(dir / "settings.json", "{\"speed_limit\": 1}");
  // The limit set below applies to a whole process, and an unprivileged one cannot raise its hard
  // limit again, so a child takes it on.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::init_process();
    // 20 bytes, as both soft and hard limit. The 1000-character folder name below makes the new
    // file far longer, so the write is bound to run into it.
    rlimit limit{20, 20};
    // Writing past this limit raises SIGXFSZ, whose default action kills the process. A child
    // killed that way would fail the WIFEXITED check instead of reporting what save() returned.
    setrlimit(RLIMIT_FSIZE, &limit);
    AppSettings s(dir / "settings.json");
    s.default_save_dir = std::string(1000, 'x');
    // The sense is reversed: 0 means that save() failed, as it should here. _exit() also keeps the
    // child from destroying its copy of dir and from going on with the remaining tests.
    _exit(s.save() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save must report failure";
  EXPECT_EQ(read_all(dir / "settings.json"), "{\"speed_limit\": 1}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";
}

// Runs `check` in a child process that cannot write to `program_folder`: as
// root (which writes anywhere) the child drops to "nobody", otherwise the
// folder is made read-only. The child's environment is set from `env` (a null
// value removes a variable). Returns the child's exit status.
int in_read_only_program_folder(const fs::path& program_folder, std::vector<std::pair<const char*, const char*>> env,
                                const std::function<int()>& check) {
  // Permission bits do not hold root back, so making the folder read-only is enough only for an
  // ordinary user.
  const bool root = ::geteuid() == 0;
  if (!root) ::chmod(program_folder.c_str(), 0555);
  const pid_t child = fork();
  if (child == 0) {
    for (const auto& [name, value] : env) value ? ::setenv(name, value, 1) : ::unsetenv(name);
    // The group has to change first, because after setuid() the process no longer has the right to
    // change it.
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(90);
    // Confirms that the folder really is closed to the child. Otherwise a wrong setup would look
    // like a wrong folder choice; 91 tells the two apart.
    if (platform::is_writable_dir(program_folder)) _exit(91);
    _exit(check());
  }
  int status = 0;
  // Waits before the write permission is given back, since the check depends on the folder staying
  // read-only.
  waitpid(child, &status, 0);
  ::chmod(program_folder.c_str(), 0755);
  // 90 and 91 mean that the setup failed and 100 that the child did not exit normally; check
  // should return other values to stay distinguishable.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// The folder the user's data goes to must be creatable by the unprivileged child.
fs::path open_folder(const fs::path& path) {
  // The mode of a new folder is reduced by the umask, so full access is granted by a separate
  // chmod, which the umask does not affect.
  fs::create_directories(path);
  ::chmod(path.c_str(), 0777);
  return path;
}

TEST(DataFolder, AReadOnlyProgramFolderSendsTheFilesToTheUsersConfigFolder) {
  TempDir dir;
  const fs::path program = dir / "bin";
  fs::create_directories(program);
  const fs::path config = open_folder(dir / "配置");
  const fs::path home = open_folder(dir / "home");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    fs::path expected;
  };
  // Named strings, because the cases store bare c_str() pointers that are still read in the child;
  // a temporary would leave them dangling.
  const std::string config_text = config.string();
  const std::string home_text = home.string();
  // An absolute XDG_CONFIG_HOME wins; a relative or missing one falls back to .config under HOME.
  // The last two cases share that folder, so the second creates it and the third finds it already
  // there.
  const std::vector<Case> cases = {
      {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", config_text.c_str()}, {"HOME", home_text.c_str()}}, config / "quorvel"},
      {"relative XDG_CONFIG_HOME is ignored",
       {{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", home_text.c_str()}},
       home / ".config" / "quorvel"},
      {"no XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", nullptr}, {"HOME", home_text.c_str()}}, home / ".config" / "quorvel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path expected = c.expected;
    // Runs in the child, where a failed EXPECT would not reach the parent's test result, so each
    // step has its own exit status: 1 for a wrong folder, 2 for one not created, 3 for a failed
    // save.
    const int status = in_read_only_program_folder(program, c.env, [&] {
      if (platform::data_dir_for(program) != expected) return 1;
      if (!fs::is_directory(expected)) return 2;
      // The settings file and the task file of a default start land there.
      AppSettings s(platform::data_dir_for(program) / "settings.json");
      s.speed_limit = 5;
      return s.save() ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    // Files outlive the child, so the parent can confirm for itself where the settings went.
    EXPECT_TRUE(fs::exists(expected / "settings.json"));
    EXPECT_FALSE(fs::exists(program / "settings.json"));
  }
}
#endif

}  // namespace
}  // namespace quorvel::test
