// Lists of links in and out: plain text and aria2's input file, hostile file
// names in out=, the folder an entry may use, and a list written and read back.

#include "engine/link_lists.h"

#include "engine_fixture.h"

namespace quorvel::test {
namespace {

using lists::EntryProblem;
using lists::ListEntry;
using lists::ListFormat;

// What one parsed entry should look like. A case that expects no trouble can leave out `problem`,
// since it defaults to `none`.
struct Expected {
  std::string url;
  std::string dir;
  std::string out;
  // Counted from 1 and taken from the line the link stands on, not from its options. Blank,
  // comment and option lines all count towards it.
  std::size_t line;
  EntryProblem problem = EntryProblem::none;
};

struct ListCase {
  const char* name;
  std::string text;
  std::vector<Expected> entries;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `ListCase`. The case names hold spaces and punctuation that a test name may not, so they are
// shown here as the parameter's printed value instead.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ParseList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ParseList, TakesLinksAndTheirOptions) {
  const auto entries = lists::parse_link_list(GetParam().text);
  // Stops the test on a wrong count, because the loop below indexes both lists with the same `i`.
  ASSERT_EQ(entries.size(), GetParam().entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Expected& want = GetParam().entries[i];
    EXPECT_EQ(entries[i].url, want.url) << i;
    EXPECT_EQ(entries[i].dir, want.dir) << i;
    EXPECT_EQ(entries[i].out, want.out) << i;
    EXPECT_EQ(entries[i].line, want.line) << i;
    EXPECT_EQ(entries[i].problem, want.problem) << i;
  }
}

const std::string A = "https://h/org/m/resolve/main/a.bin";
const std::string B = "https://h/org/m/resolve/main/b.bin";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseList,
    ::testing::Values(
        ListCase{"plain", "\xEF\xBB\xBF" + A + "\r\n\r\n   \n  " + B + "  \n", {{A, "", "", 1}, {B, "", "", 4}}},
        ListCase{"aria2",
                 A + "\n dir=/data/models\n\tout=x.bin\n  checksum=sha-256=00\n" + B + "\n out=y.bin\n",
                 {{A, "/data/models", "x.bin", 1}, {B, "", "y.bin", 5}}},
        ListCase{"comments and blank lines",
                 "# made by a script\n\n" + A + "\n  # not an option\n\n out=late.bin\n#" + B + "\n",
                 {{A, "", "late.bin", 3}}},
        ListCase{"options before any link are ignored", " dir=/tmp\n out=x\n" + A + "\n", {{A, "", "", 3}}},
        ListCase{"tab-separated mirrors: the first", A + "\thttps://mirror/a.bin\thttps://m2/a.bin\n dir=/d\n",
                 {{A, "/d", "", 1}}},
        ListCase{"an indented link with = in its query is a link", "  " + A + "?x=1\n", {{A + "?x=1", "", "", 1}}},
        ListCase{"control characters in a link are kept for adding to refuse",
                 A + std::string(1, '\0') + "/evil\n" + B + "\x1b[2J\n",
                 {{A + std::string(1, '\0') + "/evil", "", "", 1}, {B + "\x1b[2J", "", "", 2}}},
        ListCase{"out= in a subfolder keeps its last part",
                 A + "\n out=sub/dir/a.bin\n" + B + "\n out=sub\\b.bin\n",
                 {{A, "", "a.bin", 1}, {B, "", "b.bin", 3}}},
        ListCase{"out= leaving the folder is refused",
                 A + "\n out=../x\n" + B + "\n out=a/../../b\n" + A + "2\n out=..\n",
                 {{A, "", "", 1, EntryProblem::out_leaves_folder},
                  {B, "", "", 3, EntryProblem::out_leaves_folder},
                  {A + "2", "", "", 5, EntryProblem::out_leaves_folder}}},
        ListCase{"out= naming no file is refused",
                 A + "\n out=a/\n" + B + "\n out=.\n",
                 {{A, "", "", 1, EntryProblem::out_not_a_name}, {B, "", "", 3, EntryProblem::out_not_a_name}}},
        ListCase{"out= with control characters is refused",
                 A + "\n out=a\x01" "b.bin\n" + B + "\n out=c\x7f.bin\n",
                 {{A, "", "", 1, EntryProblem::out_control_character},
                  {B, "", "", 3, EntryProblem::out_control_character}}}));

// What one writes the other reads back the same, in either format; plain text
// keeps the links alone, and a value with a line break is left out rather
// than breaking the list.
TEST(LinkListFile, WrittenListReadsBackTheSame) {
  // The values cover non-ASCII text, backslashes, inner spaces and a link that has no options at
  // all.
  std::vector<ListEntry> written = {{A, "/data/模型", "a.bin"}, {B, "C:\\Models\\x y", "b c.bin"}, {A + "?q=1", "", ""}};
  for (const ListFormat format : {ListFormat::plain, ListFormat::aria2}) {
    const auto read = lists::parse_link_list(lists::write_link_list(written, format));
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].url, written[i].url);
      EXPECT_EQ(read[i].dir, format == ListFormat::aria2 ? written[i].dir : "");
      EXPECT_EQ(read[i].out, format == ListFormat::aria2 ? written[i].out : "");
    }
  }
  // Written as it is, the folder would spill `b` onto a line of its own. Only that option is
  // dropped; the link and its `out=` stay.
  EXPECT_EQ(lists::write_link_list({{A, "/a\nb", "x.bin"}}, ListFormat::aria2), A + "\n out=x.bin\n");

  EXPECT_EQ(lists::format_for_file_name("links.txt"), ListFormat::plain);
  EXPECT_EQ(lists::format_for_file_name("models"), ListFormat::plain);
  // The match ignores case and holds when `.txt` follows or the extension is `aria2c`. A name with
  // no extension, as above, counts as plain.
  for (const char* name : {"links.aria2", "links.ARIA2.txt", "/x/links.aria2c"}) {
    EXPECT_EQ(lists::format_for_file_name(name), ListFormat::aria2) << name;
  }
}

// dir= is taken only as an absolute folder the user may write in (or make
// inside one); anything else falls back to the default folder.
TEST(LinkListFile, DirIsTakenOnlyWhereTheUserCanWrite) {
  TempDir tmp;
  const std::string root = tmp.path().string();
  // A regular file, for the two cases where the path is a file itself or lies beneath one.
  write_all(tmp.path() / "a-file", "x");
  struct Case {
    std::string dir;
    std::string folder;  // empty: the fallback
  };
  // Accepted folders come back normalised: the trailing slash goes, and `/x/../y` becomes `/y`
  // although `x` was never created.
  const std::vector<Case> cases = {
      {root, root},
      {root + "/new/deeper/", root + "/new/deeper"},
      {root + "/x/../y", root + "/y"},
      {"relative/folder", ""},
      {"", ""},
      {root + "/a-file", ""},
      {root + "/a-file/below", ""},
      {root + "/bad\x01name", ""},
  };
  for (const Case& c : cases) {
    ListEntry entry{A, c.dir, ""};
    // Starts as true, so the fallback cases pass only if the call really clears it.
    bool used_own = true;
    const std::string folder = lists::entry_folder(entry, "/fallback", used_own);
    EXPECT_EQ(folder, c.folder.empty() ? "/fallback" : c.folder) << c.dir;
    EXPECT_EQ(used_own, !c.folder.empty()) << c.dir;
  }
}

// The name out= asks for reaches the task through the file-name rules, and
// adding refuses a second entry that would write the same file.
TEST_F(EngineFixture, NamedTasksKeepTheNameAndTheClashCheck) {
  settings.url_replacements = {{"https://h/", "https://mirror/"}};
  settings.max_concurrent_tasks = 1;
  // Scripted under the mirror address, because the replacement rule above rewrites the start of
  // `A` before the task uses it.
  transport->script("https://mirror/org/m/resolve/main/a.bin", {ScriptedTransport::ok("bytes", true)});
  const std::string dir = save_dir();
  const AddOutcome first = manager->add_named_task(A, dir, "renamed.bin");
  ASSERT_EQ(first.refusal, AddRefusal::none);
  const auto task = manager->snapshot(first.task_id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->url, "https://mirror/org/m/resolve/main/a.bin");
  EXPECT_EQ(task->filename, "renamed.bin");
  // The links differ, so the clash is judged by folder and file name, not by address.
  EXPECT_EQ(manager->add_named_task(B, dir, "renamed.bin").refusal, AddRefusal::same_output);
  // The parser keeps control characters in a link, and this is the step that refuses them. The
  // unused name `z.bin` rules out a clash as the cause.
  EXPECT_EQ(manager->add_named_task(B + std::string(1, '\x01'), dir, "z.bin").refusal, AddRefusal::invalid_link);
  // With no name given, the last part of the link is used. `B` is accepted here even though it was
  // refused above, so a refused add does not block the same link later.
  const AddOutcome empty_name = manager->add_named_task(B, dir, "");
  ASSERT_EQ(empty_name.refusal, AddRefusal::none);
  EXPECT_EQ(manager->snapshot(empty_name.task_id)->filename, "b.bin");
}

}  // namespace
}  // namespace quorvel::test
