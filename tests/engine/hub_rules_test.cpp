// The rules of whole repositories that need no server: references, patterns,
// links and folders of listed files, the pacing of starts, git's blob id.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/download_manager.h"
#include "engine/git_blob.h"
#include "hub/glob.h"
#include "hub/hub_cache.h"
#include "hub/hub_client.h"
#include "engine/rate_limit.h"
#include "engine/sha256.h"
#include "hub/repo_tasks.h"
#include "platform/platform.h"
#include "../support/test_files.h"
#include "engine_fixture.h"

namespace quorvel::hub {
namespace {

// --- references ----------------------------------------------------------

struct RefCase {
  const char* text;
  // An empty optional means the text has to be refused. Otherwise the whole RepoRef is compared,
  // so a wrong kind, revision or folder fails a case just as a wrong id does.
  std::optional<RepoRef> expected;
};

// The defaults are part of what is tested: a text that names no revision has to parse to "main",
// and one that names no folder to an empty folder.
RepoRef ref(RepoKind kind, const char* id, const char* revision = "main", const char* folder = "") {
  return RepoRef{kind, id, revision, folder};
}

TEST(RepoReference, ParsesWhatUsersPaste) {
  const RepoKind M = RepoKind::model, D = RepoKind::dataset, S = RepoKind::space;
  // The revision is one segment of the address and is decoded only after the split.
  // "refs%2Fpr%2F3" therefore becomes the revision "refs/pr/3" with no folder; decoding first
  // would give the revision "refs" and the folder "pr/3". The folder is decoded too, which is why
  // "a%00b" has to be refused although the raw text looks harmless.
  const RefCase cases[] = {
      {"org/name", ref(M, "org/name")},
      {"  Org-1/na_me.v2 \n", ref(M, "Org-1/na_me.v2")},
      {"datasets/org/data", ref(D, "org/data")},
      {"spaces/org/app", ref(S, "org/app")},
      {"https://huggingface.co/org/name", ref(M, "org/name")},
      {"https://huggingface.co/org/name/", ref(M, "org/name")},
      {"HTTPS://HuggingFace.co/org/name?x=1#top", ref(M, "org/name")},
      {"https://hf-mirror.com/datasets/org/data/tree/v1.0", ref(D, "org/data", "v1.0")},
      {"https://huggingface.co/org/name/tree/main/sub/dir", ref(M, "org/name", "main", "sub/dir")},
      {"https://huggingface.co/org/name/tree/refs%2Fpr%2F3", ref(M, "org/name", "refs/pr/3")},
      {"https://huggingface.co/org/name/tree/main/%E6%A8%A1%E5%9E%8B%20a", ref(M, "org/name", "main", "模型 a")},
      {"http://127.0.0.1:8080/org/name", ref(M, "org/name")},  // the endpoint's host
      // Not repositories: single files, other sites, other pages, bad names.
      {"https://huggingface.co/org/name/resolve/main/a.bin", std::nullopt},
      {"https://huggingface.co/org/name/blob/main/a.bin", std::nullopt},
      {"https://example.com/org/name", std::nullopt},
      {"ftp://huggingface.co/org/name", std::nullopt},
      {"https://huggingface.co/org", std::nullopt},
      {"https://huggingface.co/org/name/tree", std::nullopt},
      {"https://huggingface.co/org/name/tree/main/../x", std::nullopt},
      {"https://huggingface.co/org/name/tree/main/a%00b", std::nullopt},
      {"org", std::nullopt},
      {"datasets/org", std::nullopt},
      {"org/na me", std::nullopt},
      {"../name", std::nullopt},
      {"org/name/extra", std::nullopt},
      {"", std::nullopt},
      {"org/na\x01me", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_repo_ref(c.text, "http://127.0.0.1:8080/"), c.expected) << c.text;
  }
  // display() puts the kind's prefix back, so its text is again a valid input for parse_repo_ref.
  // name() is the id without its owner.
  EXPECT_EQ(parse_repo_ref("datasets/org/data")->display(), "datasets/org/data");
  EXPECT_EQ(parse_repo_ref("org/name")->name(), "name");
}

TEST(RepoReference, EndpointIsTheHubThroughTheUsersRules) {
  AppSettings settings{"unused-settings.json"};
  // Each pair is a text to find and its replacement. The empty pairs are unused slots and must
  // leave the address alone, although an empty text could be found in any address.
  settings.url_replacements = {{"https://huggingface.co/", "https://hf-mirror.com/"}, {"", ""}, {"", ""}};
  EXPECT_EQ(endpoint_for(settings), "https://hf-mirror.com/");
  // This rule has no slash at its end, so the slash of the hub's address survives the replacement.
  // The endpoint has to end in "/" either way, because file_link is given endpoints of that form.
  settings.url_replacements = {{"https://huggingface.co", "http://127.0.0.1:9"}, {"", ""}, {"", ""}};
  EXPECT_EQ(endpoint_for(settings), "http://127.0.0.1:9/");
  settings.url_replacements = {};
  EXPECT_EQ(endpoint_for(settings), "https://huggingface.co/");
}

// --- patterns ------------------------------------------------------------

struct GlobCase {
  const char* pattern;
  const char* path;
  bool match;
};

TEST(Glob, FollowsTheHubToolsRules) {
  // For the last row of the table: five "a" can be picked from sixty in about 5.5 million ways, so
  // a matcher that tries every split before it misses the "b" would stall here. The string has to
  // outlive the table, which keeps only its c_str().
  const std::string many_a(60, 'a');
  const GlobCase cases[] = {
      {"*.json", "config.json", true},
      {"*.json", "sub/config.json", true},  // "*" crosses "/"
      {"data/*.json", "data/a/b.json", true},
      {"data/*.json", "other/data/a.json", false},  // the whole path
      {"*.JSON", "config.json", false},             // case-sensitive
      {"config.json", "config.json", true},
      {"config.json", "sub/config.json", false},
      {"model-0000?-of-00002.safetensors", "model-00001-of-00002.safetensors", true},
      {"model-0000?-of-00002.safetensors", "model-000011-of-00002.safetensors", false},
      {"a?c", "a/c", true},  // "?" is any character, "/" too
      {"[abc].txt", "b.txt", true},
      {"[!abc].txt", "b.txt", false},
      {"[!abc].txt", "d.txt", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[]]x", "]x", true},
      {"[x", "[x", true},  // an open set is a plain "["
      {"onnx/", "onnx/model.onnx", true},  // everything below a folder
      {"onnx/", "onnx", false},
      {"onnx/", "x/onnx/model.onnx", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"*.bin", ".bin", true},
      {"**/*.md", "README.md", false},
      {"**/*.md", "docs/README.md", true},
      {"模型/*", "模型/权重 1.bin", true},
      {"模?/a", "模型/a", true},  // a character, not a byte
      {"a\\*b", "a\\xb", true},  // "\" is an ordinary character
      {"*a*a*a*a*a*b", many_a.c_str(), false},  // no blow-up on backtracking
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
  }
}

TEST(Glob, IncludeThenExclude) {
  struct Case {
    FileFilter filter;
    const char* path;
    bool taken;
  };
  // The first list includes, the second excludes. An empty include list lets every path through;
  // otherwise one of its patterns has to match. An exclude wins over an include: "tokenizer.json"
  // matches "*.json" and is still left out.
  const Case cases[] = {
      {{{}, {}}, "anything/at/all", true},
      {{{"*.safetensors", "*.json"}, {}}, "model.safetensors", true},
      {{{"*.safetensors", "*.json"}, {}}, "model.bin", false},
      {{{"*.json"}, {"tokenizer*"}}, "tokenizer.json", false},
      {{{}, {"*.bin", "onnx/"}}, "onnx/model.onnx", false},
      {{{}, {"*.bin", "onnx/"}}, "config.json", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filter.accepts(c.path), c.taken) << c.path;
}

// --- links and folders of listed files ------------------------------------

TEST(ListedFiles, LinksArePinnedAndEncodedSegmentBySegment) {
  // The link carries the commit and not a branch name, so every file of one listing comes from the
  // same state of the repository even if the branch moves during the download.
  const std::string commit = std::string(40, 'a');
  struct Case {
    RepoRef repo;
    const char* path;
    std::string link;
  };
  // The slashes between segments stay, everything special inside a segment is escaped. A raw "#"
  // or "?" would end the path and turn the rest of the name into a fragment or a query, and a raw
  // "%" would be read as the start of an escape.
  const Case cases[] = {
      {ref(RepoKind::model, "org/name"), "config.json", "https://e/org/name/resolve/" + commit + "/config.json"},
      {ref(RepoKind::dataset, "org/data"), "a b/c#d%e?.txt",
       "https://e/datasets/org/data/resolve/" + commit + "/a%20b/c%23d%25e%3F.txt"},
      {ref(RepoKind::model, "org/name"), "模型/权重.bin",
       "https://e/org/name/resolve/" + commit + "/%E6%A8%A1%E5%9E%8B/%E6%9D%83%E9%87%8D.bin"},
      {ref(RepoKind::space, "org/app"), "a+b=c&d.py", "https://e/spaces/org/app/resolve/" + commit + "/a%2Bb%3Dc%26d.py"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_link("https://e/", c.repo, commit, c.path), c.link) << c.path;
  // The task's file name is the last segment, decoded.
  DownloadTask task(1, file_link("https://e/", cases[1].repo, commit, cases[1].path), "/x");
  // The name is decoded exactly once: "c%23d%25e%3F.txt" gives "c#d%e?.txt", and the "%e" that
  // appears is not decoded again. Windows does not allow "?" in a file name, so it becomes "_"
  // there.
  EXPECT_EQ(task.filename, platform::windows_paths ? "c#d%e_.txt" : "c#d%e?.txt");
}

// One listed path and the folder it has to end up in under each set of naming rules. An empty
// optional means that file_save_dir refuses the path, which is different from "", the repository's
// own folder.
struct FolderCase {
  const char* path;
  std::optional<std::string> posix;    // below <folder>/<name>, "" for the top
  std::optional<std::string> windows;
};

TEST(ListedFiles, NothingLandsOutsideTheChosenFolder) {
  // A single folder name of 1100 characters. Both this string and the next have to live as long as
  // the table, which points into them.
  const std::string long_name = std::string(1100, 'n') + "/x";
  // Seventy nested folders of one letter each: every name is fine by itself, only the depth is too
  // much.
  const std::string deep = [] {
    std::string p;
    for (int i = 0; i < 70; ++i) p += "d/";
    return p + "f";
  }();
  // The last segment is the file's name and never shows in the result. Each ".." turns into a
  // folder called "model_file", so it cannot climb, while "." and empty segments vanish. Only "/"
  // separates, so a backslash is part of a name. The Windows rules also replace ":", put "_"
  // before a device name such as CON and drop a trailing dot. The literal with the control byte is
  // cut in two because "b" is a hex digit and would otherwise join the escape.
  const FolderCase cases[] = {
      {"config.json", "", ""},
      {"a/b/c.bin", "a/b", "a/b"},
      {"../../etc/passwd", "model_file/model_file/etc", "model_file/model_file/etc"},
      {"/abs/x", "abs", "abs"},
      {"./a//b/./c", "a/b", "a/b"},
      {"C:\\Windows\\x.dll", "", ""},  // no folder: the name holds it all
      {"C:/Windows/x.dll", "C:/Windows", "C_/Windows"},
      {"CON/aux.txt", "CON", "_CON"},
      {"dir./x", "dir.", "dir"},
      {"a\x01" "b/x", "a_b", "a_b"},
      {"模型 权重/x", "模型 权重", "模型 权重"},
      {"a\\..\\../x", "a\\..\\..", "a_.._"},  // Windows drops the trailing dots
      {deep.c_str(), std::nullopt, std::nullopt},                              // too deep
      {long_name.c_str(), std::nullopt, std::nullopt},  // too long
  };
  const RepoRef repo = ref(RepoKind::model, "org/name");
  for (const auto& c : cases) {
    // The style is an argument, not a build setting, so the Windows rules are tested on every
    // system.
    for (const auto style : {PathStyle::posix, PathStyle::windows}) {
      if (style == PathStyle::posix && platform::windows_paths) continue;  // Windows keeps its own rules
      const auto& expected = style == PathStyle::posix ? c.posix : c.windows;
      const auto dir = file_save_dir("/base", repo, c.path, style);
      // Both optionals are dereferenced below, so a mismatch has to end the test here. After this
      // line, checking one of them is enough.
      ASSERT_EQ(dir.has_value(), expected.has_value()) << c.path;
      if (!dir) continue;
      // An empty expectation gets no slash after the repository's name, so the path compared has
      // no empty last part.
      const std::string want = expected->empty() ? "/base/name" : "/base/name/" + *expected;
      // Compared as paths, so "/" and "\" separators read alike on Windows.
      EXPECT_EQ(platform::path_from_utf8(*dir), platform::path_from_utf8(want)) << c.path;
    }
  }
  // The repository's own name is made safe as well.
  EXPECT_EQ(platform::path_from_utf8(*file_save_dir("/base", ref(RepoKind::model, "org/.."), "x", PathStyle::posix)),
            platform::path_from_utf8("/base/model_file"));
}

TEST(ListedFiles, NumberedNamesAndTotalsThatNeverWrap) {
  // The number goes before the last extension, so "x.bin.part" keeps ".part" at its end. The dot
  // that starts ".env" does not begin an extension, and the number goes last there, as it does for
  // a name without a dot.
  const std::pair<const char*, const char*> names[] = {
      {"a_b.txt", "a_b (2).txt"}, {"x.bin.part", "x.bin (2).part"}, {"README", "README (2)"}, {".env", ".env (2)"}};
  for (const auto& [name, numbered] : names) EXPECT_EQ(numbered_name(name, 2), numbered);
  // This is 2 to the power of 62, so two of them make exactly one more than INT64_MAX: the
  // smallest equal pair that overflows.
  const std::int64_t huge = INT64_MAX / 2 + 1;
  struct Case {
    std::vector<std::int64_t> sizes;
    std::int64_t total;
  };
  // The total stops at INT64_MAX and stays there. The last row shows why testing the sign at the
  // end would not do: with wrapping, three times INT64_MAX plus 1 comes to INT64_MAX - 1, which is
  // positive and looks like a real size.
  const Case cases[] = {
      {{}, 0},
      {{1, 2, 3}, 6},
      {{INT64_MAX}, INT64_MAX},
      {{huge, huge}, INT64_MAX},  // would wrap to a negative number
      {{huge, huge, 5}, INT64_MAX},
      {{INT64_MAX, INT64_MAX, INT64_MAX, 1}, INT64_MAX},
  };
  for (const auto& c : cases) {
    std::vector<RepoFile> files;
    // The fields are path, size, git id and SHA-256; only the size matters to the sum, so repeated
    // paths do no harm.
    for (const auto size : c.sizes) files.push_back({"f", size, "", ""});
    EXPECT_EQ(total_size(files), c.total) << c.sizes.size();
  }
}

// --- pacing starts by the hub's RateLimit -----------------------------------

net::HttpHeaders rate_limit(const std::string& value) { return net::HttpHeaders{{{"RateLimit", value}}}; }

// An https address without a port, so the window it belongs to is that of hub.example on port 443.
const std::string HUB = "https://hub.example/org/name/resolve/c/a.bin";

TEST(StartPacing, SpreadsWhatIsLeftOverTheWindow) {
  // One start: first the header the hub is said to have sent, then the reservation. Times are in
  // seconds on a clock the test sets, so nothing here really waits.
  struct Step {
    const char* header;  // observed before the start; null: none
    double now;
    double wait;         // expected
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In a header, r is the number of requests left and t the seconds until the count starts again.
  // With r=3 and t=40 the starts go at 0, 10 and 20; later ones get 41, the reset plus one second,
  // and a second late start gets the same 41 instead of queueing behind the first. Inside a window
  // a higher count is taken for an old answer: after r=1 is used up, r=40 still gives 21. Once the
  // window is over, as at second 10 after t=5, a new count is believed.
  const Case cases[] = {
      {"NoWordFromTheHub", {{nullptr, 0, 0}, {nullptr, 0, 0}}},
      {"PlentyLeft", {{"\"resolve\";r=2000;t=100", 0, 0}, {nullptr, 0, 0}}},
      // 3 left over 40 s: starts 10 s apart, then wait for the window's end.
      {"FewLeft",
       {{"\"resolve\";r=3;t=40", 0, 0}, {nullptr, 0, 10}, {nullptr, 0, 20}, {nullptr, 0, 41}, {nullptr, 0, 41}}},
      {"NoneLeftWaitsForTheResetPlusOne", {{"\"resolve\";r=0;t=7", 0, 8}, {nullptr, 8.5, 0}}},
      {"ANewWindowStartsFresh", {{"\"resolve\";r=0;t=5", 0, 6}, {"\"resolve\";r=2999;t=300", 10, 0}}},
      {"AnOlderHigherCountDoesNotRaiseIt",
       {{"\"resolve\";r=1;t=20", 0, 0}, {"\"resolve\";r=40;t=20", 0, 21}}},
      {"MalformedIsIgnored", {{"\"resolve\";r=x;t=5", 0, 0}, {"r=0", 0, 0}}},
      // No window of the hub is longer than five minutes, whatever is claimed.
      {"AHugeResetIsBounded",
       {{"\"resolve\";r=0;t=100000", 0, StartPacer::LONGEST_WINDOW}, {nullptr, 0, StartPacer::LONGEST_WINDOW},
        {nullptr, 302, 0}}},
      {"AHugeResetWithFewLeft", {{"\"resolve\";r=1;t=9999999999", 0, 0}, {nullptr, 0, 300}}},
  };
  for (const auto& c : cases) {
    // A pacer remembers the count and the starts it has handed out, so each case needs its own.
    StartPacer pacer;
    int i = 0;
    for (const auto& step : c.steps) {
      // The header has to be observed before the reservation of the same step, since the expected
      // wait already takes it into account. A step without a header spends what earlier ones left.
      if (step.header) pacer.observe(HUB, net::HttpResponseHead{200, rate_limit(step.header), {}}, step.now);
      EXPECT_NEAR(pacer.reserve(HUB, step.now), step.wait, 1e-9) << c.name << " step " << i++;
    }
  }
}

// A header counts for the host that sent it: each redirect's for the host it
// came from, the final answer's for the host the last redirect led to.
TEST(StartPacing, EachHostKeepsItsOwnWindow) {
  // Takes the redirects in the order they were followed, then the headers of the final answer; the
  // response itself stores them the other way round.
  const auto head = [](std::vector<net::HttpHeaders> redirects, net::HttpHeaders last) {
    return net::HttpResponseHead{200, std::move(last), std::move(redirects)};
  };
  const auto header = [](std::vector<std::pair<std::string, std::string>> fields) {
    return net::HttpHeaders{std::move(fields)};
  };
  // Nothing left and ten seconds to go, so the host that owns this header has to wait 11. In the
  // table below 11 therefore marks the owner, and 0 a host the header must not touch.
  const std::string none = "\"resolve\";r=0;t=10";
  struct Case {
    const char* name;
    net::HttpResponseHead head;
    std::vector<std::pair<std::string, double>> waits;  // reserve(url) after observing
  };
  // A host here means scheme, name and port together: port 8443 or plain http is another window,
  // while "CDN.example:443" is the same as "cdn.example" over https. In the last case "/elsewhere"
  // stays on the hub, then "//cdn.example/b" keeps https and changes the host, so the final header
  // counts for the storage.
  const Case cases[] = {
      {"TheFinalAnswersHost",
       head({}, rate_limit(none)),
       {{HUB, 11}, {"https://hub.example:8443/x", 0}, {"http://hub.example/x", 0}, {"https://cdn.example/x", 0}}},
      {"ARedirectsHeaderBelongsToTheHubNotTheStorage",
       head({header({{"Location", "https://cdn.example/blob?sig=1"}, {"RateLimit", none}})}, net::HttpHeaders{}),
       {{HUB, 11}, {"https://cdn.example/blob", 0}}},
      {"TheStoragesHeaderBelongsToTheStorage",
       head({header({{"Location", "https://cdn.example/blob"}})}, rate_limit(none)),
       {{HUB, 0}, {"https://CDN.example:443/other", 11}}},
      {"ARelativeLocationStaysOnTheHost",
       head({header({{"Location", "/elsewhere"}}), header({{"Location", "//cdn.example/b"}})}, rate_limit(none)),
       {{HUB, 0}, {"https://cdn.example/b", 11}}},
  };
  for (const auto& c : cases) {
    StartPacer pacer;
    pacer.observe(HUB, c.head, 0);
    for (const auto& [url, wait] : c.waits) EXPECT_NEAR(pacer.reserve(url, 0), wait, 1e-9) << c.name << " " << url;
  }
}

TEST(ServerWait, ReadsRateLimitThenRetryAfter) {
  // One second is added to the reset, 12 + 1, as in the pacer's waits; a Retry-After in seconds is
  // taken as it stands.
  EXPECT_EQ(server_wait(rate_limit("\"api\";r=0;t=12")), 13.0);
  EXPECT_EQ(server_wait(net::HttpHeaders{{{"Retry-After", "30"}}}), 30.0);
  // A Retry-After given as a time is measured against the answer's own Date and not the local
  // clock: the two are one minute apart, so the wait is 60 however the machine's clock is set.
  EXPECT_EQ(server_wait(net::HttpHeaders{{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                          {"Date", "Wed, 21 Oct 2015 07:27:00 GMT"}}}),
            60.0);
  // No advice from the server is an empty optional, not a wait of zero, so a caller can tell the
  // two apart.
  EXPECT_EQ(server_wait(net::HttpHeaders{}), std::nullopt);
}

// --- git's blob id ----------------------------------------------------------

TEST(GitBlob, MatchesGitHashObject) {
  if (!Sha1::available()) GTEST_SKIP() << "built without SHA-1";
  // `git hash-object` of these contents.
  EXPECT_EQ(git_blob_sha1_of(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  // Git hashes a header in front of the contents: the word blob, a space, the length in decimal
  // and a zero byte, here for 6 bytes. The result is therefore not the plain SHA-1 of "hello" and
  // a newline.
  EXPECT_EQ(git_blob_sha1_of("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
}

// --- the hub's cache layout -------------------------------------------------

namespace fs = std::filesystem;
using test::eventually;
using test::read_all;
using test::TempDir;
using test::write_all;

// Forty lowercase hex digits, the form of a full commit id. write_ref has to recognise it as a
// commit when it is given as the revision.
const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());  // empty removes it
#else
  // An empty value removes the variable, as on Windows, so the tests can write "" for "not set".
  // The 1 lets setenv overwrite a value that is already there.
  value.empty() ? ::unsetenv(name) : ::setenv(name, value.c_str(), 1);
#endif
}

TEST(HubCache, RootFollowsTheEnvironmentChain) {
  const char* names[] = {"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME", "XDG_CACHE_HOME"};
  std::vector<std::string> saved;
  // The variables belong to the whole process and other tests may depend on them, so their values
  // are kept here and put back at the end.
  for (const char* name : names) saved.push_back(platform::environment_variable(name));
  struct Case {
    std::string hub_cache, old_hub_cache, hf_home, xdg;
    fs::path root;
  };
  const fs::path home = platform::home_dir();
  // The first variable that is set wins. The two cache variables name the cache itself, HF_HOME is
  // a folder above it and gets "hub", and XDG_CACHE_HOME is shared by many programs and gets
  // "huggingface" as well.
  const Case cases[] = {
      {"/a/cache", "/b/old", "/c/home", "/d/xdg", "/a/cache"},
      {"", "/b/old", "/c/home", "/d/xdg", "/b/old"},
      {"", "", "/c/home", "/d/xdg", fs::path("/c/home") / "hub"},
      {"", "", "", "/d/xdg", fs::path("/d/xdg") / "huggingface" / "hub"},
      {"", "", "", "", home / ".cache" / "huggingface" / "hub"},
  };
  for (const auto& c : cases) {
    // All four are set in each round, the empty ones too; otherwise a value of the row before
    // would still win.
    set_env("HF_HUB_CACHE", c.hub_cache);
    set_env("HUGGINGFACE_HUB_CACHE", c.old_hub_cache);
    set_env("HF_HOME", c.hf_home);
    set_env("XDG_CACHE_HOME", c.xdg);
    EXPECT_EQ(cache_root(), c.root);
  }
  // The checks above are EXPECT and not ASSERT, so a failed row does not return before the
  // environment is restored.
  for (std::size_t i = 0; i < saved.size(); ++i) set_env(names[i], saved[i]);
}

TEST(HubCache, NamesOfRepositoriesBlobsAndSnapshots) {
  EXPECT_EQ(cache_repo_folder(ref(RepoKind::model, "Org/Name.v2")), "models--Org--Name.v2");
  EXPECT_EQ(cache_repo_folder(ref(RepoKind::dataset, "org/data")), "datasets--org--data");
  EXPECT_EQ(cache_repo_folder(ref(RepoKind::space, "org/app")), "spaces--org--app");
  // A name that cannot be used is refused here, whereas file_save_dir would change it to
  // "model_file". The layout is shared with other tools, which look for a folder by its exact
  // name.
  EXPECT_EQ(cache_repo_folder(ref(RepoKind::model, "org/..")), std::nullopt);

  const std::string sha256(64, 'a'), sha1(40, 'b');
  EXPECT_EQ(blob_name({"x", 1, sha1, sha256}), sha256);  // a large-file entry: its SHA-256
  EXPECT_EQ(blob_name({"x", 1, sha1, ""}), sha1);
  // Only lowercase hex of the right length counts as a hash. The hash becomes a file name below
  // blobs/, so anything else, above all a text with "../" in it, has to give the empty name that
  // means no blob.
  EXPECT_EQ(blob_name({"x", 1, std::string(40, 'B'), ""}), "");
  EXPECT_EQ(blob_name({"x", 1, "../../etc/passwd", ""}), "");
  EXPECT_EQ(blob_name({"x", 1, sha1, "zz"}), "");  // a broken SHA-256 is not silently the git id

  const fs::path repo = "/cache/models--org--m";
  struct Case {
    std::string path;
    std::optional<fs::path> expected;
  };
  // Unlike file_save_dir, snapshot_path repairs nothing: "..", ".", empty segments, a leading
  // slash and backslashes are all refused, the backslash on every system. A changed name would be
  // a file that nobody looks for.
  const Case cases[] = {
      {"config.json", repo / "snapshots" / COMMIT / "config.json"},
      {"a/b/模型 #1.bin", repo / "snapshots" / COMMIT / "a" / "b" / platform::path_from_utf8("模型 #1.bin")},
      {"../escape", std::nullopt},
      {"a/../../escape", std::nullopt},
      {"a/./b", std::nullopt},
      {"a//b", std::nullopt},
      {"/abs", std::nullopt},
      {"a\\..\\b", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto got = snapshot_path(repo, COMMIT, c.path, why);
    EXPECT_EQ(got ? std::optional<fs::path>(platform::path_from_utf8(*got)) : std::nullopt, c.expected) << c.path;
    if (!got) {
      EXPECT_FALSE(why.empty());
    }
  }
  std::string why;
  // The commit becomes a folder name as well, so it is checked like the path.
  EXPECT_EQ(snapshot_path(repo, "../../x", "a", why), std::nullopt);

  // What a task file may name as its links: only below the snapshots beside its blobs.
  const std::string blobs = platform::path_to_utf8(repo / "blobs");
  EXPECT_TRUE(is_snapshot_of(blobs, platform::path_to_utf8(repo / "snapshots" / COMMIT / "a.bin")));
  // This text does begin with the snapshots folder, and a comparison of prefixes alone would
  // accept it, but the ".." leads to refs/main.
  EXPECT_FALSE(is_snapshot_of(blobs, platform::path_to_utf8(repo / "snapshots" / ".." / "refs" / "main")));
  // The commit's folder is not a link: at least one name has to follow it.
  EXPECT_FALSE(is_snapshot_of(blobs, platform::path_to_utf8(repo / "snapshots" / COMMIT)));
  EXPECT_FALSE(is_snapshot_of(blobs, "/home/user/.bashrc"));
}

TEST(HubCache, RefsHoldTheCommitWithoutNewlineForBranchesAndTagsOnly) {
  struct Case {
    std::string revision;
    std::optional<fs::path> ref;  // nothing: no ref written
    bool ok;
  };
  // A revision with slashes becomes nested folders, so "refs/pr/3" ends up at refs/refs/pr/3. A
  // full commit needs no ref, since it names its snapshot folder directly, and still counts as
  // success. The two bad names fail without leaving a ref.
  const Case cases[] = {
      {"main", fs::path("refs") / "main", true},
      {"v1.0", fs::path("refs") / "v1.0", true},
      {"refs/pr/3", fs::path("refs") / "refs" / "pr" / "3", true},
      {COMMIT, std::nullopt, true},
      {"../../outside", std::nullopt, false},
      {"a/./b", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path repo = dir / "models--org--m";
    std::string error;
    EXPECT_EQ(write_ref(repo, c.revision, COMMIT, error), c.ok) << c.revision << ": " << error;
    // Every ref has its snapshot folder, or the library's scan calls it corrupt.
    EXPECT_TRUE(fs::is_directory(repo / "snapshots" / COMMIT)) << c.revision;
    if (c.ref) {
      // The comparison is exact, so a newline after the commit would fail it.
      EXPECT_EQ(read_all(repo / *c.ref), COMMIT) << c.revision;
    } else {
      EXPECT_FALSE(fs::exists(repo / "refs")) << c.revision;
      // From refs/ the revision "../../outside" leads one level above the repository, to this
      // place in the temporary folder.
      EXPECT_FALSE(fs::exists(dir / "outside")) << c.revision;
    }
  }
}

// Links are relative, one more "../" per folder, and read as the blob.
TEST(HubCache, SnapshotsLinkToTheBlobRelatively) {
#ifdef _WIN32
  GTEST_SKIP() << "links need developer mode on Windows; the fallback is tested below";
#endif
  TempDir dir;
  const fs::path repo = dir / "models--org--m";
  const std::string hash(40, 'c');
  write_all(repo / "blobs" / hash, "bytes");
  const fs::path snap = repo / "snapshots" / COMMIT;
  // A file at the top of a snapshot lies two folders below the repository, so it needs two "../".
  // "a/b/c" adds three, which makes five for deep.bin.
  const std::pair<fs::path, std::string> cases[] = {
      {snap / "top.bin", "../../blobs/" + hash},
      {snap / "a" / "nested.bin", "../../../blobs/" + hash},
      {snap / "a" / "b" / "c" / "deep.bin", "../../../../../blobs/" + hash},
  };
  std::vector<std::string> paths;
  for (const auto& [path, target] : cases) paths.push_back(platform::path_to_utf8(path));
#ifndef _WIN32
  fs::create_directories(snap);
  // The link's target does not exist, so a check that follows links would find the path free, yet
  // making a new link there would fail until the old one is removed.
  fs::create_symlink("../../blobs/" + std::string(40, 'f'), snap / "top.bin");  // a stale link, replaced
#endif
  std::string error;
  ASSERT_TRUE(place_snapshots(repo / "blobs" / hash, paths, platform::make_symlink, error)) << error;
  for (const auto& [path, target] : cases) {
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(path))) << path;
    // read_symlink returns the text stored in the link. Reading through it, as the next line does,
    // would succeed with an absolute link too and so could not show that it is relative.
    EXPECT_EQ(fs::read_symlink(path).generic_string(), target);
    EXPECT_EQ(read_all(path), "bytes");
  }
  // Placing again changes nothing.
  ASSERT_TRUE(place_snapshots(repo / "blobs" / hash, paths, platform::make_symlink, error)) << error;
  EXPECT_EQ(read_all(snap / "a" / "nested.bin"), "bytes");
}

// Where no link can be made the file itself goes into the snapshot, and blobs/
// is left without it; a later snapshot of the same blob copies it from there.
TEST(HubCache, WithoutLinksTheFileMovesIntoTheSnapshot) {
  TempDir dir;
  const fs::path repo = dir / "models--org--m";
  // A file in a snapshot serves the others only once its bytes are proven.
  if (!Sha256::available()) GTEST_SKIP() << "built without SHA-256";
  // The blob is named by the real digest of its bytes. Once it has left blobs/, this name is the
  // only thing a file in a snapshot can be checked against.
  Sha256 sha256;
  sha256.update("weights", 7);
  const std::string hash = sha256.hex();
  const fs::path blob = repo / "blobs" / hash;
  write_all(blob, "weights");
  int attempts = 0;
  // A maker that always fails, as on a system where the user may not make links, and counts how
  // often it was asked.
  const SymlinkMaker refuse = [&](const fs::path&, const fs::path&, std::string& error) {
    ++attempts;
    error = "no privilege";
    return false;
  };
  const fs::path snap = repo / "snapshots" / COMMIT;
  const std::vector<std::string> both = {platform::path_to_utf8(snap / "a.bin"),
                                         platform::path_to_utf8(snap / "sub" / "same.bin")};
  std::string error;
  ASSERT_TRUE(place_snapshots(blob, both, refuse, error)) << error;
  EXPECT_EQ(attempts, 2);  // tried first
  EXPECT_FALSE(fs::exists(blob));
  for (const auto& path : both) {
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(platform::path_from_utf8(path))));
    EXPECT_EQ(read_all(platform::path_from_utf8(path)), "weights");
  }
  const fs::path later = repo / "snapshots" / std::string(40, 'e') / "a.bin";
  // The blob is gone by now, so the bytes for the new snapshot have to come from the first path in
  // the list, which already holds them and passes the check against the blob's name.
  ASSERT_TRUE(place_snapshots(blob, {both[0], platform::path_to_utf8(later)}, refuse, error)) << error;
  EXPECT_EQ(read_all(later), "weights");
  EXPECT_EQ(read_all(platform::path_from_utf8(both[0])), "weights");
  // Neither the blob nor the listed path exists, so there is nothing to copy from and the
  // placement has to fail.
  EXPECT_FALSE(place_snapshots(blob, {platform::path_to_utf8(snap / "missing.bin")}, refuse, error));
  // A file of other bytes in a snapshot is neither the source nor replaced.
  const fs::path mine = repo / "snapshots" / std::string(40, 'f') / "a.bin";
  // The same seven bytes in length as the blob, so only the digest tells them apart. The file is
  // listed first below, where it would be the first candidate to copy from.
  write_all(mine, "WEIGHTS");
  EXPECT_FALSE(place_snapshots(blob, {platform::path_to_utf8(mine), both[0]}, refuse, error));
  EXPECT_NE(error.find(platform::path_to_utf8(mine)), std::string::npos) << error;
  EXPECT_EQ(read_all(mine), "WEIGHTS");
  EXPECT_EQ(read_all(platform::path_from_utf8(both[0])), "weights");
}

// A link the system reports made is checked: where it is missing (Wine says
// yes and makes nothing) or leads elsewhere, the file itself takes its place,
// as where the system refuses, and the placement says why once.
TEST(HubCache, ALinkReportedMadeIsCheckedAndTheFileTakesItsPlace) {
  struct Case {
    const char* name;
    bool made;       // what the maker reports
    bool elsewhere;  // makes a link to another blob instead
  };
  std::vector<Case> cases = {{"made nothing", true, false}, {"refused", false, false}};
  // This case makes a real link, which Windows may not permit, so it runs elsewhere only.
  if (!platform::windows_paths) cases.push_back({"made elsewhere", true, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path repo = dir / "models--org--m";
    const std::string hash(64, 'd');
    const fs::path blob = repo / "blobs" / hash;
    write_all(blob, "weights");
    const SymlinkMaker maker = [&](const fs::path& target, const fs::path& link, std::string& error) {
      if (c.elsewhere) {
        std::string ignored;
        // The link points to a neighbour of the blob that does not exist, while the maker still
        // reports success. Only looking at where the link leads can show that it is wrong.
        platform::make_symlink(target.parent_path() / std::string(64, 'e'), link, ignored);
      }
      if (!c.made) error = "no privilege";
      return c.made;
    };
    const fs::path snap = repo / "snapshots" / COMMIT;
    const std::vector<std::string> paths = {platform::path_to_utf8(snap / "a.bin"),
                                            platform::path_to_utf8(snap / "sub" / "b.bin")};
    std::string error;
    Placement placement;
    ASSERT_TRUE(place_snapshots(blob, paths, maker, error, &placement)) << error;
    EXPECT_TRUE(placement.without_links);
    // In the cases that report success the maker sets no error text, so the reason has to come
    // from place_snapshots itself.
    EXPECT_FALSE(placement.why.empty());
    for (const auto& path : paths) {
      EXPECT_EQ(platform::file_info(platform::path_from_utf8(path)).kind, platform::FileKind::regular) << path;
      EXPECT_EQ(read_all(platform::path_from_utf8(path)), "weights") << path;
    }
    EXPECT_FALSE(fs::exists(blob));  // moved to the last path, as where links are refused
  }
}

// A link at a snapshot path is replaced; a regular file there is kept when it
// holds the blob's bytes and otherwise left alone, named in the error: this
// program never replaces a file it did not write.
TEST(HubCache, OnlyLinksAtASnapshotPathAreReplaced) {
  if (!Sha1::available()) GTEST_SKIP() << "built without SHA-1";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // a regular file there first; nothing: a stale link (or nothing on Windows)
    bool ok;
  };
  // "WEIGHTS" has the size of the blob and only its hash gives it away, while "w" already differs
  // in size. Both have to be kept, so the placement fails.
  const Case cases[] = {
      {"stale link", std::nullopt, true},
      {"a copy of the blob", "weights", true},
      {"other bytes of the same size", "WEIGHTS", false},
      {"another size", "w", false},
  };
  const SymlinkMaker refuse = [](const fs::path&, const fs::path&, std::string& error) {
    error = "no privilege";
    return false;
  };
  for (const auto& c : cases) {
    // What becomes of a file that is already there must not depend on whether the system can make
    // links, so every case runs both ways.
    for (const bool links : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (links ? ", links" : ", no links"));
      TempDir dir;
      const fs::path repo = dir / "models--org--m";
      // The real git id of the bytes, so that a file already at the snapshot path can be compared
      // with the blob by its hash.
      const std::string hash = git_blob_sha1_of("weights");
      const fs::path blob = repo / "blobs" / hash;
      write_all(blob, "weights");
      const fs::path at = repo / "snapshots" / COMMIT / "w.bin";
      if (c.file) {
        write_all(at, *c.file);
      } else if (!platform::windows_paths) {
        fs::create_directories(at.parent_path());
        fs::create_symlink("../../blobs/" + std::string(40, 'f'), at);
      }
      std::string error;
      const bool ok = place_snapshots(blob, {platform::path_to_utf8(at)}, links ? platform::make_symlink : refuse, error);
      EXPECT_EQ(ok, c.ok) << error;
      if (c.ok) {
        EXPECT_EQ(read_all(at), "weights");
      } else {
        EXPECT_NE(error.find(platform::path_to_utf8(at)), std::string::npos) << error;
        // Only the rows with a file are expected to fail, so the optional holds a value here.
        EXPECT_EQ(read_all(at), *c.file);
        // A failed placement leaves the blob where it was, so the download is not lost and can be
        // placed again.
        EXPECT_EQ(read_all(blob), "weights");
      }
    }
  }
}

// Names that are one file on this system are kept apart as the folder layout
// keeps them: on Windows, where letter case makes no difference, the later
// one is refused naming the earlier (a renamed snapshot path no other tool
// would find); elsewhere both are kept, each with its bytes.
struct CacheNames : test::EngineFixture {};

TEST_F(CacheNames, NamesDifferingOnlyInCaseFollowTheFolderLayoutsRule) {
  if (!Sha1::available()) GTEST_SKIP() << "built without SHA-1";
  const std::string endpoint = "http://127.0.0.1:9/";
  const auto repo_ref = ref(RepoKind::model, "org/m");
  // Within each pair the contents differ, in length too, so bytes written under the wrong name
  // show up.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"A.bin", "upper"}, {"a.bin", "lower!"}, {"Sub/x.bin", "first"}, {"sub/x.bin", "second"}};
  std::vector<RepoFile> listing;
  for (const auto& [path, content] : files) {
    listing.push_back({path, static_cast<std::int64_t>(content.size()), git_blob_sha1_of(content), ""});
    // The scripted answers are found by address, so endpoint, repository and commit have to be the
    // same here as in the call below.
    transport->script(file_link(endpoint, repo_ref, COMMIT, path), {test::ScriptedTransport::ok(content)});
  }
  const fs::path root = dir / "cache";
  const auto result = add_repository_to_cache(*manager, platform::path_to_utf8(root), repo_ref, endpoint, COMMIT,
                                              listing);
  // The downloads run in the background, so the files may be read only after every task has ended.
  // Ended does not mean succeeded; the statuses are checked at the end of the test.
  ASSERT_TRUE(eventually([&] { return manager->all_tasks_ended(); }, 30.0));
  const auto& refused = result.refused;
  const fs::path snap = root / "models--org--m" / "snapshots" / COMMIT;
  if (platform::windows_paths) {
    // The entries are read by index below, so a wrong count has to stop the test here.
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].first, "a.bin");
    EXPECT_NE(refused[0].second.find("A.bin"), std::string::npos) << refused[0].second;
    EXPECT_EQ(refused[1].first, "sub/x.bin");
    EXPECT_NE(refused[1].second.find("Sub/x.bin"), std::string::npos) << refused[1].second;
    // A refused file gets no task: four are listed, two are refused and two are downloaded. The
    // one listed first keeps the name.
    EXPECT_EQ(manager->task_count(), 2u);
    EXPECT_EQ(read_all(snap / "A.bin"), "upper");
    EXPECT_EQ(read_all(snap / "Sub" / "x.bin"), "first");
  } else {
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(manager->task_count(), files.size());
    for (const auto& [path, content] : files) EXPECT_EQ(read_all(snap / platform::path_from_utf8(path)), content);
  }
  for (const auto& row : manager->snapshot()) EXPECT_EQ(row.status, TaskStatus::completed) << row.error_msg;
}

}  // namespace
}  // namespace quorvel::hub
