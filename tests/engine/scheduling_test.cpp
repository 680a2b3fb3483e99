// Task table, numbering, duplicates and the concurrency limit.

#include "engine/part_file.h"
#include "engine/task_table.h"
#include "engine_fixture.h"

namespace quorvel::test {
namespace {

using Scheduling = EngineFixture;

// A limit of 0 means no limit. The held replies keep all five downloads open, so none can finish
// and lower the count before it is read.
TEST_F(Scheduling, LimitZeroStartsEveryTaskAtOnce) {
  settings.max_concurrent_tasks = 0;
  for (int i = 0; i < 5; ++i) transport->script(url("f" + std::to_string(i)), {ScriptedTransport::ok("x", true)});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(manager->add_task(url("f" + std::to_string(i)), save_dir()));
  // The count is right as soon as add_task returns, because a task takes its slot there. The
  // transport sees the requests only once the workers reach it, so that side has to be waited for.
  EXPECT_EQ(manager->get_downloading_count(), 5);
  EXPECT_TRUE(eventually([&] { return transport->active() == 5; }));
}

// With limit 1, whatever ends the running task lets the waiting one start.
class FreeingEvent : public EngineFixture, public ::testing::WithParamInterface<const char*> {};

// Each way of ending is checked against the same setup: task 1 holds the only slot halfway through
// its body, at 50000 of 100000 bytes, and task 2 waits behind it.
TEST_P(FreeingEvent, StartsTheWaitingTask) {
  const std::string how = GetParam();
  settings.max_concurrent_tasks = 1;
  Reply first = ScriptedTransport::ok(pattern(100000), true);
  first.hold_after = 50000;
  if (how == "fails") {
    // Held before its head, so that it cannot fail before the second task is added.
    first.status = 500;
    first.hold_after = 0;
  }
  transport->script(url("a"), {first});
  transport->script(url("b"), {ScriptedTransport::ok("b", true)});
  auto a = EngineAccess::task(*manager, manager->add_task(url("a"), save_dir()));
  auto b = EngineAccess::task(*manager, manager->add_task(url("b"), save_dir()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(status(2), TaskStatus::waiting);

  // Both of these endings come from the server, so the reply only has to be let go: the remaining
  // 50000 bytes complete the task, or the 500 status fails it. The three below act on a transfer
  // that is still held.
  if (how == "completes" || how == "fails") transport->release(url("a"));
  if (how == "pauses") manager->pause_task(1);
  if (how == "is cancelled") manager->cancel_task(1);
  if (how == "is removed") manager->remove_task(1);
  EXPECT_TRUE(reaches(2, TaskStatus::downloading)) << how;
  // Exactly 1 shows both halves of the handover: task 2 took the slot and task 1 gave it up.
  EXPECT_EQ(manager->get_downloading_count(), 1);
}

// The strings choose the branches in the test body. A new one without a matching branch would
// leave task 1 holding its slot, and the wait for task 2 would fail.
INSTANTIATE_TEST_SUITE_P(Limit1, FreeingEvent,
                         ::testing::Values("completes", "fails", "pauses", "is cancelled", "is removed"));

// Cancelling and restoring task 2 would put it behind 3 and 4 in a queue kept by arrival. Starting
// it first shows that the number decides.
TEST_F(Scheduling, SmallestWaitingNumberStartsFirstWhateverTheTableOrder) {
  settings.max_concurrent_tasks = 1;
  for (auto n : {"a", "b", "c", "d"}) transport->script(url(n), {ScriptedTransport::ok(n, true)});
  manager->add_task(url("a"), save_dir());  // 1, downloading
  manager->add_task(url("b"), save_dir());  // 2
  manager->add_task(url("c"), save_dir());  // 3
  manager->add_task(url("d"), save_dir());  // 4
  // Task 2 is cancelled and restored later, so it sits behind in no way but number.
  manager->cancel_task(2);
  // False means queued and not started: task 1 still has the only slot, so the restored task goes
  // from cancelled to waiting.
  ASSERT_FALSE(manager->start_or_queue_task(2));
  EXPECT_EQ(status(2), TaskStatus::waiting);
  transport->release(url("a"));
  EXPECT_TRUE(reaches(2, TaskStatus::downloading));
  EXPECT_EQ(status(3), TaskStatus::waiting);
  EXPECT_EQ(status(4), TaskStatus::waiting);
}

// The window's refresh of a long list: only the rows that changed are copied,
// and a list that gained or lost tasks is left for a full snapshot.
TEST_F(Scheduling, RefreshRowsRewritesOnlyChangedRowsAndRefusesAChangedList) {
  // With one slot, task 1 is the only row that could change by itself, and its reply stops at 8192
  // bytes. The list then stands still between the snapshot and each refresh.
  settings.max_concurrent_tasks = 1;
  Reply a = ScriptedTransport::ok(pattern(100000), true);
  a.hold_after = 8192;
  transport->script(url("a"), {a});
  for (auto n : {"a", "b", "c"}) ASSERT_TRUE(manager->add_task(url(n), save_dir()));
  // Without this wait, bytes arriving after the snapshot would make row 0 a changed row and break
  // the check for an empty list.
  ASSERT_TRUE(eventually([&] { return EngineAccess::task(*manager, 1)->downloaded_size == 8192; }));
  std::vector<TaskSnapshot> rows = manager->snapshot();
  std::vector<std::size_t> changed;
  ASSERT_TRUE(manager->refresh_rows(rows, changed));
  EXPECT_TRUE(changed.empty());

  manager->cancel_task(3);
  ASSERT_TRUE(manager->refresh_rows(rows, changed));
  // The values are positions in rows, not task numbers: task 3 is the third row, so its index is
  // 2.
  EXPECT_EQ(changed, std::vector<std::size_t>{2});
  EXPECT_EQ(rows[2].status, TaskStatus::cancelled);
  EXPECT_EQ(rows[2].url, url("c"));
  EXPECT_EQ(rows[0].downloaded_size, 8192);

  // Two tasks now stand against three rows, so the positions no longer match. The refusal has to
  // leave the caller's rows as they were.
  manager->remove_task(2);
  // Drops the index 2 from the call before, so that the last check speaks only about the refused
  // refresh.
  changed.clear();
  EXPECT_FALSE(manager->refresh_rows(rows, changed));
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_TRUE(changed.empty());
}

// Resuming is a request for a slot, not a right to one. The task keeps its worker and its bytes
// while it waits, then goes on over the same transfer once task 2 is done.
TEST_F(Scheduling, ResumeWithoutAFreeSlotWaitsAndTransfersNothing) {
  settings.max_concurrent_tasks = 1;
  const std::string body = pattern(200000);
  Reply a = ScriptedTransport::ok(body, true);
  a.hold_after = 8192 * 3;
  transport->script(url("a"), {a});
  transport->script(url("b"), {ScriptedTransport::ok("b", true)});
  manager->add_task(url("a"), save_dir());
  manager->add_task(url("b"), save_dir());
  // Pausing only after all 24576 bytes have been counted gives an exact figure to compare with
  // after the release.
  ASSERT_TRUE(eventually([&] { return EngineAccess::task(*manager, 1)->downloaded_size == 8192 * 3; }));
  manager->pause_task(1);
  ASSERT_TRUE(reaches(2, TaskStatus::downloading));
  manager->resume_task(1);
  EXPECT_EQ(status(1), TaskStatus::waiting);
  transport->release(url("a"));  // the server goes on sending; the task must not take it
  // That nothing happens cannot be waited for as an event, so the test gives a wrong transfer time
  // to show itself before it reads the size.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(EngineAccess::task(*manager, 1)->downloaded_size, 8192 * 3);
  EXPECT_EQ(status(1), TaskStatus::waiting);

  transport->release(url("b"));  // frees the slot: task 1 is started again and finishes
  EXPECT_TRUE(reaches(1, TaskStatus::completed));
  EXPECT_EQ(read_all(EngineAccess::task(*manager, 1)->output_path()), body);
  // One request belongs to each link. A third would mean that task 1 was fetched anew instead of
  // carried on.
  EXPECT_EQ(transport->requests().size(), 2u) << "the held worker was reused, not doubled";
}

// The limit is a plain setting that the engine reads when it looks for a task to start. Storing a
// new value triggers no such look: at 1 both running tasks stay, and at 5 task 3 still waits until
// the explicit call.
TEST_F(Scheduling, ChangingTheLimitStartsAndStopsNothingByItself) {
  settings.max_concurrent_tasks = 2;
  for (auto n : {"a", "b", "c"}) transport->script(url(n), {ScriptedTransport::ok(n, true)});
  for (auto n : {"a", "b", "c"}) manager->add_task(url(n), save_dir());
  settings.max_concurrent_tasks = 1;
  EXPECT_EQ(manager->get_downloading_count(), 2);
  settings.max_concurrent_tasks = 5;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status(3), TaskStatus::waiting);
  EngineAccess::start_next_pending_task(*manager);
  EXPECT_EQ(status(3), TaskStatus::downloading);
}

// What the settings dialog does after storing a new limit.
TEST_F(Scheduling, ARaisedLimitStartsWaitingTasksUpToItAndALowerOneStopsNothing) {
  settings.max_concurrent_tasks = 1;
  for (auto n : {"a", "b", "c", "d"}) transport->script(url(n), {ScriptedTransport::ok(n, true)});
  for (auto n : {"a", "b", "c", "d"}) manager->add_task(url(n), save_dir());
  std::atomic<int> notified{0};
  manager->add_observer([&] { ++notified; });

  settings.max_concurrent_tasks = 3;
  // Goes on starting tasks until the limit is reached: with 1 running and a limit of 3 it starts
  // tasks 2 and 3 and leaves 4.
  manager->start_waiting_tasks();
  EXPECT_EQ(status(2), TaskStatus::downloading);
  EXPECT_EQ(status(3), TaskStatus::downloading);
  EXPECT_EQ(status(4), TaskStatus::waiting) << "three hold the three slots";
  // At least one, because the check leaves open whether the two starts are told together or one by
  // one.
  EXPECT_GE(notified.load(), 1);
  EXPECT_TRUE(eventually([&] { return transport->active() == 3; }));

  settings.max_concurrent_tasks = 1;
  manager->start_waiting_tasks();
  // Three running tasks against a limit of 1 are allowed to stay; the lower limit only keeps task
  // 4 from starting.
  EXPECT_EQ(manager->get_downloading_count(), 3);
  EXPECT_EQ(status(4), TaskStatus::waiting);

  // No limit: every waiting task starts.
  settings.max_concurrent_tasks = 0;
  manager->start_waiting_tasks();
  EXPECT_EQ(status(4), TaskStatus::downloading);
}

// The three tasks are brought to completed, failed and cancelled before their links are added
// again. A task counts as a duplicate for as long as it is in the table, even when it no longer
// runs.
TEST_F(Scheduling, DuplicatesAreRefusedWhateverTheirStatus) {
  settings.max_concurrent_tasks = 0;
  transport->script(url("done.bin"), {ScriptedTransport::ok("1")});
  Reply broken;
  broken.status = 404;
  transport->script(url("gone.bin"), {broken});
  transport->script(url("held.bin"), {ScriptedTransport::ok("3", true)});
  ASSERT_TRUE(manager->add_task(url("done.bin"), save_dir()));
  ASSERT_TRUE(manager->add_task(url("gone.bin"), save_dir()));
  ASSERT_TRUE(manager->add_task(url("held.bin"), save_dir()));
  ASSERT_TRUE(reaches(1, TaskStatus::completed));
  ASSERT_TRUE(reaches(2, TaskStatus::failed));
  manager->cancel_task(3);
  for (auto n : {"done.bin", "gone.bin", "held.bin"}) EXPECT_FALSE(manager->add_task(url(n), save_dir())) << n;
  // Rewritten links are compared: a hub link becomes the mirror link.
  settings.url_replacements[0] = {"https://hub.example/", "http://127.0.0.1:9/"};
  // The rule replaces the hub prefix, which leaves the link of the first task. Comparing the links
  // as typed would let this one through.
  EXPECT_FALSE(manager->add_task("https://hub.example/done.bin", save_dir()));
  // The same link in another folder is another task.
  EXPECT_TRUE(manager->add_task(url("done.bin"), save_dir() + "/other"));
  EXPECT_EQ(manager->task_count(), 4u);
}

// The file name comes from the last part of the link, so both repositories lead to config.json in
// one folder. The folder is compared in normal form, which is why adding "/./" makes no difference
// while "/b" does.
TEST_F(Scheduling, TwoLinksThatWouldWriteOneFileAreRefused) {
  settings.max_concurrent_tasks = 0;
  ASSERT_TRUE(manager->add_task("http://127.0.0.1:9/repo-a/resolve/main/config.json", save_dir()));
  EXPECT_FALSE(manager->add_task("http://127.0.0.1:9/repo-b/resolve/main/config.json", save_dir()));
  EXPECT_FALSE(manager->add_task("http://127.0.0.1:9/repo-b/resolve/main/config.json", save_dir() + "/./"));
  EXPECT_TRUE(manager->add_task("http://127.0.0.1:9/repo-b/resolve/main/config.json", save_dir() + "/b"));
}

// After task 2 is removed the next number is 3, not 2 again, so an old number cannot come to mean
// a different task.
TEST_F(Scheduling, TaskNumbersGrowAndAreNeverReused) {
  settings.max_concurrent_tasks = 0;
  auto a = EngineAccess::task(*manager, manager->add_task(url("a"), save_dir()));
  // b is read after its task has left the table, which relies on this handle keeping the task
  // alive.
  auto b = EngineAccess::task(*manager, manager->add_task(url("b"), save_dir()));
  manager->remove_task(2);
  auto c = EngineAccess::task(*manager, manager->add_task(url("c"), save_dir()));
  EXPECT_EQ(a->task_id, 1);
  EXPECT_EQ(b->task_id, 2);
  EXPECT_EQ(c->task_id, 3);
}

TEST_F(Scheduling, RemovingKeepsACompletedFileAndDeletesPartialOnes) {
  settings.max_concurrent_tasks = 0;
  transport->script(url("done"), {ScriptedTransport::ok("whole")});
  Reply partial = ScriptedTransport::ok(pattern(50000), true);
  partial.hold_after = 8192;
  transport->script(url("part"), {partial});
  transport->script(url("paused"), {partial});
  // The whole body is sent and the transfer then ends as failed, so task 4 has bytes on disk but
  // no finished file.
  Reply failing = ScriptedTransport::ok(pattern(50000));
  failing.end = net::TransferResult::Kind::failed;
  failing.error = "boom";
  transport->script(url("failed"), {failing});
  for (auto n : {"done", "part", "paused", "failed"}) manager->add_task(url(n), save_dir());
  ASSERT_TRUE(reaches(1, TaskStatus::completed));
  ASSERT_TRUE(reaches(4, TaskStatus::failed));
  // A partial file exists only once bytes have been written, so both held tasks must have some
  // before their paths are checked.
  for (int id : {2, 3}) ASSERT_TRUE(eventually([&] { return EngineAccess::task(*manager, id)->downloaded_size > 0; }));
  manager->pause_task(3);
  // The paths are collected before the removal, since the tasks cannot be looked up by number
  // afterwards. Entry 0 is the finished file, and entries 1 to 3 are the partial files of tasks 2
  // to 4.
  std::vector<fs::path> files;
  files.push_back(EngineAccess::task(*manager, 1)->output_path());
  for (int id = 2; id <= 4; ++id) files.push_back(EngineAccess::task(*manager, id)->part_path());
  // Without this the later checks for absence would also pass for files that had not been written
  // at all.
  for (const auto& f : files) ASSERT_TRUE(fs::exists(f)) << f;
  for (int id = 1; id <= 4; ++id) manager->remove_task(id);
  EXPECT_TRUE(fs::exists(files[0]));
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_FALSE(fs::exists(files[i])) << files[i];
  EXPECT_EQ(manager->task_count(), 0u);
}

TEST_F(Scheduling, CancellingAPausedTaskEndsItsWorkerAndKeepsThePartialFile) {
  Reply held = ScriptedTransport::ok(pattern(50000), true);
  held.hold_after = 8192;
  transport->script(url("a"), {held});
  manager->add_task(url("a"), save_dir());
  ASSERT_TRUE(eventually([&] { return EngineAccess::task(*manager, 1)->downloaded_size > 0; }));
  manager->pause_task(1);
  transport->release(url("a"));
  manager->cancel_task(1);
  // The worker has to end before the file is measured, and before the task is restored below.
  ASSERT_TRUE(eventually([&] { return finished == 1; }));
  EXPECT_EQ(status(1), TaskStatus::cancelled);
  // The release came after the pause, so the bytes sent from then on must not be in the file: it
  // keeps the 8192 from before.
  EXPECT_EQ(fs::file_size(EngineAccess::task(*manager, 1)->part_path()), 8192u);

  // Restoring it resumes from the partial file.
  const std::string body = pattern(50000);
  // The answer to a resumed request: status 206, a range that begins where the partial file ends,
  // and only the remaining 41808 bytes of the same pattern. Joined to the 8192 on disk they give
  // the 50000 compared at the end.
  Reply rest;
  rest.status = 206;
  rest.headers = {{"Content-Range", "bytes 8192-49999/50000"}};
  rest.body = body.substr(8192);
  transport->script(url("a"), {rest});
  EXPECT_TRUE(manager->start_or_queue_task(1));
  ASSERT_TRUE(reaches(1, TaskStatus::completed));
  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The start of the range is the size of the partial file, so the restored task asks only for
  // what it lacks.
  EXPECT_EQ(requests.back().range.value_or(""), "bytes=8192-");
  EXPECT_EQ(read_all(EngineAccess::task(*manager, 1)->output_path()), body);
}

TEST_F(Scheduling, OperationsOnUnknownNumbersChangeNothing) {
  transport->script(url("a"), {ScriptedTransport::ok("a", true)});
  manager->add_task(url("a"), save_dir());
  // The braced list needs one type for all its entries, so it can only take methods with the same
  // signature. One with another return type or other parameters has to be called separately, as
  // start_or_queue_task is.
  for (auto op : {&DownloadManager::pause_task, &DownloadManager::resume_task, &DownloadManager::cancel_task,
                  &DownloadManager::remove_task, &DownloadManager::start_task}) {
    (manager.get()->*op)(42);
  }
  EXPECT_FALSE(manager->start_or_queue_task(42));
  manager->redownload_task(42);
  EXPECT_EQ(manager->task_count(), 1u);
  EXPECT_EQ(status(1), TaskStatus::downloading);
}

// Many workers finishing together never pass the limit and never start one task twice.
TEST_F(Scheduling, SimultaneousFinishesRespectTheLimit) {
  settings.max_concurrent_tasks = 3;
  constexpr int count = 40;
  for (int i = 0; i < count; ++i) transport->script(url("t" + std::to_string(i)), {ScriptedTransport::ok("x")});
  // Observers run on worker threads, possibly after the test has seen the last
  // status: they own what they touch.
  auto peak = std::make_shared<std::atomic<int>>(0);
  manager->add_observer([m = manager.get(), peak] {
    const int n = m->get_downloading_count();
    int prev = *peak;
    // Raises the peak without losing a higher value from another thread. A failed exchange loads
    // the current peak into prev: with n = 3 and a peak that has just gone from 1 to 2, the loop
    // tries again, and if it has gone to 3, the loop ends.
    while (n > prev && !peak->compare_exchange_weak(prev, n)) {
    }
  });
  for (int i = 0; i < count; ++i) manager->add_task(url("t" + std::to_string(i)), save_dir());
  ASSERT_TRUE(eventually([&] {
    for (int id = 1; id <= count; ++id) {
      if (status(id) != TaskStatus::completed) return false;
    }
    return true;
  }));
  // Two views of the same rule: the engine's own count at each notification, and the most
  // transfers the transport had open at one time.
  EXPECT_LE(peak->load(), 3);
  EXPECT_LE(transport->max_active(), 3);
  EXPECT_EQ(transport->requests().size(), static_cast<std::size_t>(count)) << "each task started exactly once";
}

// Restoring a task right after cancelling it can meet a worker that has not ended yet. The new
// transfer must not overlap the old one, as both would work on the same task and file.
TEST_F(Scheduling, CancelAndQuickRestoreNeverRunsTwoTransfers) {
  settings.max_concurrent_tasks = 0;
  for (int round = 0; round < 20; ++round) {
    Reply held = ScriptedTransport::ok(pattern(40000), true);
    held.hold_after = 8192;
    transport->script(url("a"), {held});
    // Only the first round adds the task; the later rounds cancel and restore the same number 1.
    if (round == 0) manager->add_task(url("a"), save_dir());
    manager->cancel_task(1);
    manager->start_or_queue_task(1);
    EXPECT_LE(transport->active(), 1);
  }
  transport->release(url("a"));
  EXPECT_TRUE(reaches(1, TaskStatus::completed));
  // The check inside the loop sees only single moments. This maximum also covers an overlap
  // between two of those checks.
  EXPECT_LE(transport->max_active(), 1);
}

// --- why a link is refused ---

struct RefusalCase {
  const char* name;
  std::string link;
  std::string folder;  // under save_dir(); "" is save_dir() itself
  AddRefusal refusal;
  std::int64_t other;  // the task in the way
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be printed as raw bytes, which says nothing about the case.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class AddRefusals : public EngineFixture, public ::testing::WithParamInterface<RefusalCase> {};

// The two tasks added first get the numbers 1 (config.json) and 2 (model.bin), which is what the
// last column of the table refers to. Changing their order would change the expected numbers.
TEST_P(AddRefusals, SaysWhyAndAddsNothing) {
  const RefusalCase& c = GetParam();
  settings.max_concurrent_tasks = 0;
  ASSERT_TRUE(manager->add_task("http://127.0.0.1:9/repo-a/resolve/main/config.json", save_dir()));
  ASSERT_TRUE(manager->add_task("http://127.0.0.1:9/repo-a/resolve/main/model.bin", save_dir()));
  const std::string folder = c.folder.empty() ? save_dir() : save_dir() + "/" + c.folder;
  const AddOutcome outcome = manager->add_task_checked(c.link, folder);
  EXPECT_EQ(outcome.refusal, c.refusal);
  EXPECT_EQ(outcome.other_task_id, c.other);
  // A task number and a refusal exclude each other: the number is 0 exactly when there is a
  // reason.
  EXPECT_EQ(outcome.task_id != 0, c.refusal == AddRefusal::none);
  EXPECT_EQ(manager->task_count(), c.refusal == AddRefusal::none ? 3u : 2u);
  // add_task answers every refusal with no task, as before.
  if (c.refusal != AddRefusal::none) {
    EXPECT_FALSE(manager->add_task(c.link, folder));
  }
}

// Put together from pieces because a single literal turned into a std::string would end at the NUL
// and lose "/innocent.bin".
const std::string NUL_LINK = std::string("http://127.0.0.1:9/evil.bin") + '\0' + "/innocent.bin";

INSTANTIATE_TEST_SUITE_P(
    Links, AddRefusals,
    ::testing::Values(
        RefusalCase{"SameLinkSameFolder", "http://127.0.0.1:9/repo-a/resolve/main/model.bin", "", AddRefusal::duplicate, 2},
        RefusalCase{"OtherRepoSameFile", "http://127.0.0.1:9/repo-b/resolve/main/config.json", "", AddRefusal::same_output, 1},
        RefusalCase{"SameFileWrittenOtherwise", "http://127.0.0.1:9/repo-b/resolve/main/config.json", ".",
                    AddRefusal::same_output, 1},
        RefusalCase{"SameLinkOtherFolder", "http://127.0.0.1:9/repo-a/resolve/main/model.bin", "b", AddRefusal::none, 0},
        // A task writes its partial file, record and fresh copy beside its file:
        // a link named like one of those would take or destroy them.
        RefusalCase{"OthersPartialFile", "http://127.0.0.1:9/repo-b/model.bin.part", "", AddRefusal::same_output, 2},
        RefusalCase{"OthersRecord", "http://127.0.0.1:9/model.bin.part.json", "", AddRefusal::same_output, 2},
        RefusalCase{"OthersFreshCopy", "http://127.0.0.1:9/model.bin.part.new", "", AddRefusal::same_output, 2},
        RefusalCase{"OthersPartialFileElsewhere", "http://127.0.0.1:9/model.bin.part", "b", AddRefusal::none, 0},
        RefusalCase{"OnlyLikeAPartialFile", "http://127.0.0.1:9/model.bin.partial", "", AddRefusal::none, 0},
        RefusalCase{"ThePartialFilesPartialFile", "http://127.0.0.1:9/model.bin.part.json.part", "", AddRefusal::none, 0},
        // Windows file names ignore letter case.
        RefusalCase{"OthersPartialFileInCapitals", "http://127.0.0.1:9/MODEL.BIN.PART", "",
                    platform::windows_paths ? AddRefusal::same_output : AddRefusal::none,
                    platform::windows_paths ? 2 : 0},
        RefusalCase{"Nul", NUL_LINK, "", AddRefusal::invalid_link, 0},
        RefusalCase{"Escape", "http://127.0.0.1:9/\x1b[2Jx.bin", "", AddRefusal::invalid_link, 0},
        RefusalCase{"Delete", "http://127.0.0.1:9/x\x7f.bin", "", AddRefusal::invalid_link, 0},
        RefusalCase{"InnerTab", "http://127.0.0.1:9/a\tb.bin", "", AddRefusal::invalid_link, 0},
        RefusalCase{"LineFeed", "http://127.0.0.1:9/a.bin\nhttp://127.0.0.1:9/b.bin", "", AddRefusal::invalid_link, 0},
        // Percent-encoded control characters are sent as written; the name gets "_".
        RefusalCase{"PercentEncodedNul", "http://127.0.0.1:9/a%00b.bin", "", AddRefusal::none, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The other way round: a task for "x.bin" would take "x.bin.part", another
// task's finished file, for its own partial file and rename it away.
TEST_F(Scheduling, ALinkWhosePartialFileIsAnotherTasksFileIsRefused) {
  settings.max_concurrent_tasks = 0;
  for (const char* other : {"x.bin.part", "x.bin.part.json", "x.bin.part.new"}) {
    // Each name gets a folder of its own, so a refusal can only come from the file added in this
    // round and not from one left by an earlier round.
    const std::string folder = save_dir() + "/" + other;
    ASSERT_TRUE(manager->add_task(std::string("http://127.0.0.1:9/a/") + other, folder));
    const AddOutcome outcome = manager->add_task_checked("http://127.0.0.1:9/b/x.bin", folder);
    EXPECT_EQ(outcome.refusal, AddRefusal::same_output) << other;
  }  // The names the check covers are the names the partial files get.
  const fs::path out = "d/x.bin";
  // The suffixes are used by position: 0 is the partial file, 1 its record, 2 the fresh copy.
  // Reordering the array would break these three lines. The path is only compared, so no folder
  // "d" is needed.
  EXPECT_EQ(part_path_for(out), "d/x.bin" + std::string(PARTIAL_SUFFIXES[0]));
  EXPECT_EQ(state_path_for(out), "d/x.bin" + std::string(PARTIAL_SUFFIXES[1]));
  EXPECT_EQ(restart_path_for(out), "d/x.bin" + std::string(PARTIAL_SUFFIXES[2]));
}

TEST_F(Scheduling, PercentEncodedControlCharactersStayOutOfTheFileName) {
  // Each decoded control character becomes one "_": %00 gives the first, and %1B and %7F give the
  // two before ".bin".
  auto task = EngineAccess::task(*manager, manager->add_task("http://127.0.0.1:9/a%00b%1B%7F.bin", save_dir()));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->filename, "a_b__.bin");
}

// A rewriting rule cannot bring a control character in either.
TEST_F(Scheduling, ARewrittenLinkIsCheckedToo) {
  // The link passes as typed; the NUL comes in only when "/x/" is replaced. The check therefore
  // has to look at the rewritten link.
  settings.url_replacements[0] = {"/x/", std::string("/") + '\0' + "/"};
  EXPECT_EQ(manager->add_task_checked("http://127.0.0.1:9/x/a.bin", save_dir()).refusal, AddRefusal::invalid_link);
}

// --- bulk actions ---

struct Bulk : EngineFixture {
  // Five tasks that each send 8192 bytes, then hold; limit 2, so 1 and 2 run.
  void five_tasks() {
    settings.max_concurrent_tasks = 2;
    for (int i = 1; i <= 5; ++i) {
      // The task number goes into the pattern, so the bodies can differ and a file filled with
      // another task's bytes can be noticed.
      Reply r = ScriptedTransport::ok(pattern(100000, i), true);
      r.hold_after = 8192;
      transport->script(url("t" + std::to_string(i)), {r});
      ASSERT_TRUE(manager->add_task(url("t" + std::to_string(i)), save_dir()));
    }
    // Once both running tasks stand at 8192 bytes, nothing moves until a reply is released, and
    // the tests can count exact bytes.
    for (int id : {1, 2}) ASSERT_TRUE(eventually([&] { return EngineAccess::task(*manager, id)->downloaded_size == 8192; }));
  }
  // Position 0 is task 1. The numbers 1 to 5 are fixed because five_tasks adds to an empty table.
  std::vector<TaskStatus> statuses() {
    std::vector<TaskStatus> out;
    for (int id = 1; id <= 5; ++id) out.push_back(status(id));
    return out;
  }
  std::int64_t bytes() {
    std::int64_t sum = 0;
    for (const auto& row : manager->snapshot()) sum += row.downloaded_size;
    return sum;
  }
};

using S = TaskStatus;

TEST_F(Bulk, PauseAllStartsNothingAndNothingTransfersAfterIt) {
  five_tasks();
  // Pausing the running tasks one by one would free slots and start task 3, as the next test shows
  // for a single pause. Pausing all must not fill the slots it frees.
  manager->pause_all();
  EXPECT_EQ(statuses(), (std::vector<S>{S::paused, S::paused, S::paused, S::paused, S::paused}));
  for (int i = 1; i <= 5; ++i) transport->release(url("t" + std::to_string(i)));  // the servers go on sending
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(transport->requests().size(), 2u) << "a waiting task was started by a pause";
  // 16384 bytes, the amount tasks 1 and 2 had before the pause; the other three have none.
  EXPECT_EQ(bytes(), 2 * 8192);
  EXPECT_EQ(manager->get_downloading_count(), 0);

  // Start all: every task ends with its whole file, one transfer each, never
  // more than two at once.
  manager->start_all();
  for (int id = 1; id <= 5; ++id) ASSERT_TRUE(reaches(id, TaskStatus::completed)) << id;
  for (int id = 1; id <= 5; ++id) EXPECT_EQ(read_all(EngineAccess::task(*manager, id)->output_path()), pattern(100000, id));
  // Tasks 1 and 2 go on with the requests they already had, and 3 to 5 make one each, which gives
  // five.
  EXPECT_EQ(transport->requests().size(), 5u);
  EXPECT_LE(transport->max_active(), 2);
}

TEST_F(Bulk, StartAllResumesPausedAndStartsWaitingUpToTheLimit) {
  five_tasks();
  manager->pause_task(1);  // starts task 3
  ASSERT_TRUE(reaches(3, TaskStatus::downloading));
  manager->cancel_task(5);
  manager->start_all();
  // 1 finds no free slot and waits, holding its worker; 4 and the cancelled 5 wait.
  EXPECT_EQ(statuses(), (std::vector<S>{S::waiting, S::downloading, S::downloading, S::waiting, S::waiting}));
  EXPECT_EQ(manager->get_downloading_count(), 2);
  // The removal takes both running tasks in one call and fills the slots before it returns, so the
  // statuses below are read without waiting. Of the waiting 1, 4 and 5, the two smallest go first.
  manager->remove_tasks({2, 3});
  // Both freed slots are filled at once, smallest waiting numbers first.
  EXPECT_EQ(status(1), TaskStatus::downloading);
  EXPECT_EQ(status(4), TaskStatus::downloading);
  EXPECT_EQ(status(5), TaskStatus::waiting);
}

TEST_F(Bulk, RemovingEverythingStartsNothing) {
  five_tasks();
  std::vector<std::int64_t> all = manager->task_ids();
  // One call for the whole list matters: removing the tasks singly would start a waiting one each
  // time a running one goes, only for it to be removed next.
  manager->remove_tasks(all);
  EXPECT_EQ(manager->task_count(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(transport->requests().size(), 2u) << "a task was started while its removal was under way";
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(fs::exists(fs::path(save_dir()) / ("t" + std::to_string(i))));
}

// The counts that scheduling reads are kept beside the table; whatever the
// operations, they agree with the statuses, and the next start is always the
// smallest waiting number.
TEST_F(Scheduling, CountsFollowEveryStatusChange) {
  settings.max_concurrent_tasks = 3;
  // The fixed seed repeats the same random draws in each run, though the timing of the worker
  // threads still varies.
  std::mt19937 rng(7);
  std::set<std::int64_t> removed;
  int next_link = 0;
  const auto check = [&](int step) {
    // Workers change statuses too. The lock keeps them out between the recount and the comparison,
    // otherwise a finish in between would look like a wrong count.
    std::lock_guard lock(EngineAccess::lock(*manager));
    int downloading = 0;
    std::set<std::int64_t> waiting;
    for (const auto& t : EngineAccess::tasks(*manager)) {
      downloading += t->status == TaskStatus::downloading;
      if (t->status == TaskStatus::waiting) waiting.insert(t->task_id);
    }
    ASSERT_EQ(EngineAccess::tasks(*manager).downloading_count(), downloading) << "step " << step;
    ASSERT_EQ(EngineAccess::tasks(*manager).waiting_ids(), waiting) << "step " << step;
  };
  for (int step = 0; step < 400; ++step) {
    const auto ids = manager->task_ids();
    // An empty table falls back to number 1, which then names no task. This also keeps ids.size()
    // - 1 from wrapping around at size 0.
    const std::int64_t id = ids.empty() ? 1 : ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)];
    // Both bounds are included, so 0 to 11 covers the twelve cases. Adding has two of them, to
    // keep the table filled against the removals.
    switch (std::uniform_int_distribution<int>(0, 11)(rng)) {
      case 0:
      case 1: {
        // Some finish at once, some fail, most hold.
        const std::string link = url("n" + std::to_string(next_link++));
        // next_link has already been raised here, so link n2 counts as 3 and is not held, n6
        // counts as 7 and gets the 500, and n20 counts as 21 and is both unheld and failing.
        Reply r = ScriptedTransport::ok("x", next_link % 3 != 0);
        if (next_link % 7 == 0) r.status = 500;
        transport->script(link, {r});
        manager->add_task(link, save_dir());
        break;
      }
      case 2: manager->pause_task(id); break;
      case 3: manager->resume_task(id); break;
      case 4: manager->cancel_task(id); break;
      case 5: manager->start_or_queue_task(id); break;
      case 6: manager->remove_task(id); break;
      case 7: manager->pause_all(); break;
      case 8: manager->start_all(); break;
      // id + 1 may name no task, so this also covers a list in which only some numbers exist.
      case 9: manager->remove_tasks({id, id + 1}); break;
      case 10: EngineAccess::start_next_pending_task(*manager); break;
      // The range includes 0, which lifts the limit, and can fall below the number already
      // running. The counts have to agree with the statuses in both cases.
      case 11: settings.max_concurrent_tasks = std::uniform_int_distribution<int>(0, 4)(rng); break;
    }
    check(step);
    // A failed ASSERT inside the lambda leaves only the lambda. Without this return the loop would
    // go on and repeat the failure at later steps.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quorvel::test
