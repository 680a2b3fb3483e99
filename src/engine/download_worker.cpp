// The download worker, the shared speed limit and the display formatters.
//
// Files of a download (see part_file.h): the bytes grow in "<name>.part" and
// move to "<name>" only when complete and verified. Every answer is checked
// against what the partial bytes came with before one byte of it is kept:
// a range must start where we asked and carry exactly the bytes it names, and
// an answer for another version of the file never extends the partial file.
// A fresh copy that replaces a partial file goes to "<name>.part.new" and takes
// the partial's place only after it has grown past it, so a short error page
// can never destroy good bytes.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <ctime>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/download/answer.h"
#include "engine/download_manager.h"
#include "engine/format.h"
#include "engine/git_blob.h"
#include "engine/hash_pipe.h"
#include "engine/part_file.h"
#include "engine/sha256.h"
#include "engine/worker_support.h"
#include "platform/platform.h"

namespace quorvel {

namespace {
// Files up to this size are flushed in the finisher's batch, larger ones by
// their worker while the last of their hash runs.
constexpr std::int64_t FLUSH_IN_BATCH_UP_TO = 4 << 20;
}  // namespace

// One HTTP attempt of a worker: checks the head, receives the body, writes the file.
struct DownloadManager::Attempt : net::HttpReceiver {
  enum class Stop {
    none,
    cancelled,
    http_status,    // an error status: the task fails
    failed,         // the task fails with `error`
    bad_answer,     // the answer does not describe its bytes: a failed attempt
    server_busy,    // 429 or 5xx: wait and ask again
    changed,        // a range of another version: start over
    already_whole,  // 416 for a partial file that is already whole
    existing_file,  // the final name holds a file that may be the one published
    several,        // the server does ranges and much is left: go on over several connections
    asked_end,      // the answer ran past the end asked for and was closed there: ask on
  };

  DownloadManager& manager;
  DownloadTask& task;
  Session& session;
  Integrity& integrity;
  std::int64_t offset = 0;  // size of the partial file when asked
  bool restart = false;     // the body is a fresh copy from byte 0
  platform::OutputFile file;
  Stop stop = Stop::none;
  int http_status = 0;
  TaskError failure;
  // The transport's wake, on the task's pause and cancel.
  std::optional<WakeList::Entry> woken;
  std::optional<double> wait;  // what a busy server asked for
  bool held = false;  // the user's pause held this attempt at least once
  bool ranged = false;          // a 206 was accepted
  bool total_unknown = false;   // a 206 whose total was "*"
  std::int64_t expect = -1;     // body bytes this answer must carry; -1 unknown
  std::int64_t skip = 0;        // leading body bytes the partial file already holds
  std::int64_t received = 0;    // body bytes taken so far
  std::int64_t asked_end = -1;  // where the request's range ends (exclusive); -1: open
  std::int64_t take = -1;       // body bytes to take, when the answer runs past asked_end
  bool pending_swap = false;    // the fresh copy has not yet passed the partial
  PartState answer;             // what this answer said of the file
  double last_update_time = 0.0;
  SpeedWindow speed;

  Attempt(DownloadManager& m, DownloadTask& t, Session& s, Integrity& i)
      : manager(m), task(t), session(s), integrity(i) {}

  bool end(Stop why, TaskError why_failed = {}) {
    stop = why;
    failure = std::move(why_failed);
    return false;
  }
  // A file operation's failure on this thread.
  bool end(Stop why, std::string local_error) { return end(why, local_failure(std::move(local_error))); }
  bool end(Stop why, ErrorKind kind, std::string detail) { return end(why, described(kind, std::move(detail))); }

  bool on_head(const net::HttpResponseHead& head) override {
    using Kind = download::Verdict::Kind;
    const std::int64_t asked_from = restart ? 0 : offset;
    // A fresh copy is compared to nothing: it is the new version.
    const PartState nothing_known;
    const download::Verdict v = download::judge_head(head, {asked_from, asked_end},
                                                     restart ? nothing_known : session.state, !restart && offset > 0);
    if (v.kind == Kind::busy) {
      http_status = v.status;
      wait = v.wait;
      return end(Stop::server_busy);
    }
    // Few requests left in the hub's window: later starts spread out (a busy
    // answer above is waited out by itself).
    manager._hosts.observe(task.url, head, manager._now());
    integrity.read(head);
    switch (v.kind) {
      case Kind::unsatisfiable: return on_unsatisfiable(v);
      case Kind::status:
        http_status = v.status;
        return end(Stop::http_status);
      case Kind::refused: return end(Stop::failed, v.why);
      default: break;
    }
    if (session.foreign_final) {
      if (integrity.expected_size && integrity.checks_hash()) return end(Stop::existing_file);
      return end(Stop::failed, ErrorKind::foreign_file, "目标位置已有同名文件，不是本任务下载的: " + platform::path_to_utf8(session.final_path) +
                                   "。如需替换，请使用“重新下载”");
    }
    if (v.kind == Kind::bad) return end(Stop::bad_answer, v.why);
    if (v.kind == Kind::changed) return end(Stop::changed);
    answer = v.answer;
    const bool taken = v.kind == Kind::range ? on_range(v) : on_whole(v);
    if (!taken) return false;
    if (restart && v.length >= 0 && v.length <= offset) {
      return end(Stop::failed, ErrorKind::bad_answer, short_answer_text(v.length));
    }
    integrity.remember(answer);
    return open_output();
  }

  // A 206 of the bytes asked. Over one connection a range not shown to be of
  // the kept bytes' version starts the file over.
  bool on_range(const download::Verdict& v) {
    const ContentRange& r = v.range.range;
    if (!restart && offset > 0 && v.version != Version::same) return end(Stop::changed);
    expect = v.range.expect;
    // A server that ignores the range's end: taken up to it, then closed.
    take = v.range.take;
    if (restart) {
      // A fresh copy asked as a range gets a range of the new version, which
      // no error page is: it starts the file over in place, span by span.
      restart = false;
      offset = 0;
      session.state = {};
      session.state.url = task.url;
      // The partial file's bytes are the old version's: none of them counts,
      // here or in pieces, should the rest go over several connections.
      session.untrusted_part = true;
    }
    ranged = true;
    total_unknown = r.total < 0;
    if (total_unknown) session.open_ended = true;
    if (!total_unknown && r.total - offset >= SEVERAL_CONNECTIONS_FROM && !session.one_connection &&
        manager._hosts.connections(task.url) > 1) {
      integrity.remember(answer);
      // After a start over the partial file still holds the old version's
      // bytes: the record vouches for none of them before it names the new one.
      if (session.untrusted_part) {
        session.state.ranged = true;
        session.state.ranges.clear();
      }
      if (!record_answer()) return false;
      return end(Stop::several);
    }
    return true;
  }

  // A 200: the whole file, of the known version or another.
  bool on_whole(const download::Verdict& v) {
    expect = v.length;
    // A whole answer that cannot be shown to be the version this file is
    // known as (its size or validators, from this run or the record) is not
    // taken for it: a mirror refusing a connection, a login or error page.
    const PartState& known = session.state;
    if (!restart && offset == 0 && (known.total_size > 0 || known.has_validator()) && v.version != Version::same) {
      return end(Stop::bad_answer, ErrorKind::bad_answer,
                 "服务器的应答 (" + (v.length >= 0 ? std::to_string(v.length) : std::string("未知")) +
                     " 字节) 与此文件已知的大小或版本 (" + std::to_string(known.total_size) + " 字节) 不符，可能是错误页面，已忽略");
    }
    if (!restart && offset > 0) {
      // The server ignored the range. The same version is received again from
      // the start, its first `offset` bytes dropped; anything else is a fresh
      // copy that must first prove itself longer than what we have.
      if (v.version == Version::same) {
        skip = offset;
      } else {
        restart = true;
      }
    }
    return true;
  }

  std::string short_answer_text(std::int64_t length) const {
    return "服务器的应答 (" + std::to_string(length) + " 字节) 与已下载的部分 (" + std::to_string(offset) +
           " 字节) 不符，已保留已下载的部分。如需从头下载，请使用“重新下载”";
  }

  bool on_unsatisfiable(const download::Verdict& v) {
    const std::int64_t size = v.unsatisfied_size;
    if (!restart && offset > 0 && size >= 0) {
      // The partial file already holds the whole file (a run ended before its
      // last step), as the server's own "bytes */SIZE" says.
      if (size == offset) return end(Stop::already_whole);
      if (size < offset) {
        return end(Stop::failed, TaskError{.kind = ErrorKind::local_larger, .size = offset, .total = size});
      }
    }
    // An empty file has no range at all: it is whole once its partial file exists.
    if (!restart && offset == 0 && size == 0) {
      using Mode = platform::OutputFile::Mode;
      const bool exists = platform::file_info(session.part).kind != platform::FileKind::missing;
      std::string open_error;
      if (!file.open(session.part, exists ? Mode::existing : Mode::create_new, open_error)) {
        return end(Stop::failed, open_error);
      }
      return end(Stop::already_whole);
    }
    // After a range whose total was "*", a refusal without a size means the end.
    if (!restart && offset > 0 && session.open_ended && v.unsized) return end(Stop::already_whole);
    http_status = 416;
    return end(Stop::http_status);
  }

  // Records what this answer says of the file before its bytes join the
  // partial file, so a later run asks for the same version only.
  bool record_answer() {
    const PartState before = session.state;
    PartState& s = session.state;
    s.url = task.url;
    if (offset == 0 || compare_versions(s, answer) != Version::same) {
      s.etag = answer.etag;
      s.last_modified = answer.last_modified;
    }
    // A known size is replaced only by another known size (an answer of
    // unknown length must then end exactly there).
    if (answer.total_size > 0) s.total_size = answer.total_size;
    s.expected_sha256 = answer.expected_sha256.empty() ? s.expected_sha256 : answer.expected_sha256;
    if (answer.expected_size >= 0) s.expected_size = answer.expected_size;
    const bool unrecorded = platform::file_info(session.state_file).kind == platform::FileKind::missing;
    if (unrecorded && s.total_size > 0 && s.total_size <= RECORD_SMALL_FILES_AT_END) {
      session.record_deferred = true;
      return true;
    }
    std::string state_error;
    if ((s.etag != before.etag || s.last_modified != before.last_modified || s.total_size != before.total_size ||
         s.expected_sha256 != before.expected_sha256 || s.expected_size != before.expected_size ||
         s.url != before.url || unrecorded) &&
        !session.save_state(state_error)) {
      return end(Stop::failed, state_error);
    }
    return true;
  }

  bool open_output() {
    using Mode = platform::OutputFile::Mode;
    std::string open_error;
    if (restart) {
      // A fresh copy; the partial file stays until the copy has passed it.
      platform::remove_file(session.restart_file);
      if (!file.open(session.restart_file, Mode::create_new, open_error)) return end(Stop::failed, open_error);
      pending_swap = offset > 0;
      integrity.forget();
      integrity.prepare(session.restart_file, 0);
    } else {
      if (!record_answer()) return false;
      const bool exists = platform::file_info(session.part).kind != platform::FileKind::missing;
      // The partial file went away while the server was asked: its bytes are
      // gone, and the file starts over.
      if (!exists && offset > 0) return end(Stop::changed);
      if (!file.open(session.part, exists ? Mode::existing : Mode::create_new, open_error)) {
        return end(Stop::failed, open_error);
      }
      // A new file is empty already.
      if (exists && !file.truncate(offset, open_error)) return end(Stop::failed, open_error);
      if (offset == 0) session.untrusted_part = false;
      integrity.prepare(session.part, offset);
      if (session.state.total_size > 0) task.total_size = session.state.total_size;
    }
    last_update_time = manager._now();
    speed.restart(last_update_time, 0);
    return true;
  }

  // Waits while the task may not transfer. False when the task was cancelled.
  bool gate() {
    for (;;) {
      if (task._cancel_flag) return end(Stop::cancelled);
      if (task._pause_event.is_set()) return true;
      held = true;
      task._pause_event.wait();
      // Do not count the held time as slow transfer.
      last_update_time = manager._now();
      speed.restart(last_update_time, received);
    }
  }

  // The fresh copy has passed the partial file: it takes the partial's place.
  bool swap_in_fresh_copy() {
    std::string rename_error;
    if (!platform::rename_file(session.restart_file, session.part, true, rename_error)) {
      return end(Stop::failed, rename_error);
    }
    pending_swap = false;
    // The bytes are in place before the record says which version they are: a
    // crash in between leaves a record that makes the next answer start over.
    PartState& s = session.state;
    s.url = task.url;
    s.etag = answer.etag;
    s.last_modified = answer.last_modified;
    s.total_size = answer.total_size;
    integrity.remember(s);
    std::string state_error;
    if (!session.save_state(state_error)) return end(Stop::failed, state_error);
    task.total_size = answer.total_size;
    return true;
  }

  bool on_body(const char* data, std::size_t size) override {
    while (size > 0) {
      // Under a speed limit the bytes pass in small turns; without one the
      // buffer is written at once.
      std::size_t n = manager._limited(task) ? std::min(size, CHUNK_SIZE) : size;
      if (take >= 0) {
        if (received >= take) return end(Stop::asked_end);
        n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), take - received));
      }
      if (!gate()) return false;
      if (expect >= 0 && received + static_cast<std::int64_t>(n) > expect) {
        // More bytes than the answer announced: none of it can be trusted.
        std::string ignored;
        if (!restart) file.truncate(offset, ignored);
        integrity.forget();
        return end(Stop::bad_answer, more_than_declared());
      }
      if (received < skip) {
        const auto dropped = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), skip - received));
        received += static_cast<std::int64_t>(dropped);
        data += dropped;
        size -= dropped;
        continue;
      }
      std::string write_error;
      if (!file.write(data, n, write_error)) return end(Stop::failed, write_error);
      if (integrity.hashing()) integrity.feed(data, n);
      received += static_cast<std::int64_t>(n);
      if (pending_swap && received > offset && !swap_in_fresh_copy()) return false;
      if (!pending_swap) {
        const std::int64_t done = restart ? received : offset + (received - skip);
        task.downloaded_size = done;
        const std::int64_t total = task.total_size;
        if (total > 0) task.progress = std::min(100.0, static_cast<double>(done) / static_cast<double>(total) * 100.0);
      }
      manager._limiter.take(n, &task);
      const double now = manager._now();
      if (now - last_update_time >= UPDATE_INTERVAL) {
        task.speed = speed.update(now, received, manager._speed_cap(task));
        manager._clear_note(task);
        last_update_time = now;
        manager.notify_observers();
      }
      data += n;
      size -= n;
    }
    return true;
  }

  bool keep_going() override { return !task._cancel_flag; }
  bool on_wake(std::function<void()> wake) override {
    woken.reset();
    woken.emplace(task._wakers, std::move(wake));
    return true;
  }
};

void DownloadManager::_download_worker(std::shared_ptr<DownloadTask> task) {
  try {
    _run_worker(task);
  } catch (const std::exception& e) {
    _end(*task, TaskStatus::failed, ErrorKind::unknown, e.what());
  } catch (...) {
    _end(*task, TaskStatus::failed, TaskError{.kind = ErrorKind::unknown});
  }
  Sha256::release_thread_state();
}

// Looks at the task's files before the first request. Returns false with
// `error` when the task cannot go on; sets `done` when it is already finished.
bool DownloadManager::_open_session(DownloadTask& task, Session& session, bool& done, TaskError& failure) {
  using platform::FileKind;
  session.final_path = task.output_path();
  session.part = task.part_path();
  session.state_file = task.state_path();
  session.restart_file = restart_path_for(session.final_path);
  platform::remove_file(session.restart_file);  // a fresh copy cut short last time

  const bool known = read_part_state(session.state_file, session.state);
  if (known && session.state.url != task.url) {
    // Left by another link that wrote this name: its bytes are not ours.
    platform::remove_file(session.part);
    session.state = {};
  }
  auto final_info = platform::file_info(session.final_path);
  if (session.state.complete) {
    // Finished, verified and moved by an earlier run that ended before the task
    // file recorded it.
    if (final_info.kind == FileKind::regular && final_info.size == session.state.complete_size) {
      done = true;
      return true;
    }
    session.state = {};
  }
  if (task._legacy_partial && final_info.kind == FileKind::regular && !known &&
      platform::file_info(session.part).kind == FileKind::missing) {
    // A partial file from before partial files had their own name: its bytes
    // are the file's beginning. It takes the partial name and goes on.
    if (std::string error; !platform::rename_file(session.final_path, session.part, false, error)) {
      failure = local_failure(std::move(error));
      return false;
    }
    final_info = {};
  }
  const bool legacy = task._legacy_partial && !known;
  task._legacy_partial = false;
  const auto part_info = platform::file_info(session.part);
  // Without a record of ours nothing says which version the partial file
  // holds, nor that it was written in order: it may be sparse, its holes
  // reading as zeros. Only a file from before partial files had their own
  // name (written front to back by one connection) keeps its beginning.
  session.untrusted_part = !known && !legacy && part_info.kind == FileKind::regular && part_info.size > 0;
  if (part_info.kind == FileKind::other) {
    failure = {.kind = ErrorKind::not_a_file, .detail = platform::path_to_utf8(session.part)};
    return false;
  }
  if (final_info.kind == FileKind::other && !task._replace_existing) {
    failure = {.kind = ErrorKind::not_a_file, .code = 1, .detail = platform::path_to_utf8(session.final_path)};
    return false;
  }
  session.foreign_final = final_info.kind != FileKind::missing && !task._replace_existing;
  session.state.url = task.url;
  return true;
}

// One worker run: the task's files are looked at, then the server is asked
// until the file is whole or the task ends. Every ask comes to a Next;
// _decide() is the one place where a busy server is waited out and a retry
// decided, and _end_run() the one place a run ends.
struct DownloadManager::WorkerRun {
  explicit WorkerRun(const std::shared_ptr<DownloadTask>& t) : owner(t), task(*t) {}

  std::shared_ptr<DownloadTask> owner;
  DownloadTask& task;
  Session session;
  Integrity integrity;
  // What the last ask came to.
  TaskError error;                    // failed, retry: why
  int http_status = 0;                // http_status, busy
  std::optional<double> asked_wait;   // busy: what the server asked for
  bool kept_bytes = false;            // retry: the attempt kept bytes
  bool held = false;                  // retry: the user's pause held the attempt
  // Across the run's asks.
  Retries retries;
  BusyBackoff backoff;
  ServerWaits server_waits;
  int uncounted = 0;  // asks cut short by the user, which use up no retry
  int restarts = 0;
  int empty_answers = 0;

  Next fail(TaskError why) {
    error = std::move(why);
    return Next::failed;
  }
};

void DownloadManager::_run_worker(const std::shared_ptr<DownloadTask>& task) {
  // start_task has already marked the task downloading.
  if (!_workers.closing()) notify_observers();
  WorkerRun run(task);
  Next next = _prepare_run(run);
  while (next == Next::ask) {
    if (task->_cancel_flag && _end_cancelled(*task)) return;
    // A failure that was ignored earlier must not name this ask's.
    platform::take_file_fault();
    next = _decide(run, run.session.in_pieces() ? _ask_in_pieces(run) : _ask_once(run));
  }
  _end_run(run, next);
}

// A request for bytes [from, end) of the task's file (end -1: to its end), as
// every connection asks: the time limits, little read-ahead under a speed
// limit (bytes then wait on the server, not in buffers), the host's
// credentials, and with `version` an If-Range, so that a file changed since
// answers whole rather than as a range of the new version.
net::HttpRequest DownloadManager::_file_request(const DownloadTask& task, std::int64_t from, std::int64_t end,
                                                const PartState* version) const {
  net::HttpRequest request;
  request.url = task.url;
  request.connect_timeout = _timeouts.connect;
  request.read_timeout = _timeouts.read;
  if (_limited(task)) request.read_ahead = 32 * 1024;
  request.range = range_header(from, end);
  if (version) {
    if (std::string validator = if_range_value(*version); !validator.empty()) {
      request.headers.emplace_back("If-Range", std::move(validator));
    }
  }
  _hosts.add_credentials(request);
  return request;
}

// The task's folder and files, before the first request.
DownloadManager::Next DownloadManager::_prepare_run(WorkerRun& run) {
  DownloadTask& task = run.task;
  // Loaded beside a task that writes the same file: never runs while it is there.
  std::int64_t holder = 0;
  {
    std::lock_guard lock(_lock);
    holder = _name_holder_locked(task);
  }
  if (holder != 0) return run.fail({.kind = ErrorKind::same_output, .size = holder, .detail = task.save_path});
  bool done = false;
  TaskError error;
  if (!_prepare_cache_task(task, done, error)) return run.fail(std::move(error));
  if (done) return Next::done;
  if (!task.save_dir.empty()) {
    std::error_code ec;
    platform::make_folders(platform::path_from_utf8(task.save_dir), ec);
    if (ec) return run.fail(local_failure(ec, task.save_dir));
  }
  if (!_open_session(task, run.session, done, error)) return run.fail(std::move(error));
  if (done) return Next::complete;
  run.integrity.recall(run.session.state);
  run.integrity.expect(task.expected);
  if (run.session.foreign_final && _adopt_listed(task)) return Next::done;
  return Next::ask;
}

// The rest of the file over several connections (range_download.cpp).
DownloadManager::Next DownloadManager::_ask_in_pieces(WorkerRun& run) {
  TaskError error;
  int code = 0;
  switch (_run_ranges(run.task, run.session, run.integrity, _hosts.connections(run.task.url), error, code)) {
    case RangesEnd::complete:
      return Next::complete;
    case RangesEnd::http_status:
      run.http_status = code;
      return Next::http_status;
    case RangesEnd::failed:
      return run.fail(std::move(error));
    case RangesEnd::cancelled:
      return Next::cancelled;
    case RangesEnd::changed:
      // The good bytes are of the old version: the file starts over from what
      // one connection may keep of them (its beginning, until a fresh copy
      // has passed it), as over one connection.
      if (++run.restarts > MOST_RESTARTS) return run.fail(changed_again());
      if (std::string why; !_drop_ranges(run.session, why)) return run.fail(local_failure(std::move(why)));
      run.session.several = false;
      run.session.restart_next = true;
      return Next::ask;
    case RangesEnd::one_connection:
      break;
  }
  // The server sent the whole file for a range: one connection from here on.
  run.session.one_connection = true;
  return Next::ask;
}

// One request over one connection, for the rest of the file from where the
// partial file ends.
DownloadManager::Next DownloadManager::_ask_once(WorkerRun& run) {
  DownloadTask& task = run.task;
  Session& session = run.session;
  Integrity& integrity = run.integrity;
  session.several = false;
  if (session.state.ranged) {
    if (std::string error; !_drop_ranges(session, error)) return run.fail(local_failure(std::move(error)));
  }

  Attempt a(*this, task, session, integrity);
  const auto part_info = platform::file_info(session.part);
  a.offset = part_info.kind == platform::FileKind::regular && !session.untrusted_part ? part_info.size : 0;
  a.restart = session.restart_next && a.offset > 0;
  if (session.restart_next && a.offset == 0) {
    session.state = {};
    session.state.url = task.url;
  }
  session.restart_next = false;
  if (!a.restart && session.state.total_size > 0 && a.offset > session.state.total_size) {
    return run.fail({.kind = ErrorKind::local_larger, .size = a.offset, .total = session.state.total_size});
  }
  task.downloaded_size = a.offset;
  if (session.state.total_size > 0) task.total_size = session.state.total_size;

  // Always a range: the hub's CDN refuses a range-less request for very large
  // files. A resumed request names the version its bytes are of.
  const std::int64_t from = a.restart ? 0 : a.offset;
  const std::int64_t known_total =
      a.restart || session.state.total_size <= 0 ? integrity.expected_size.value_or(0) : session.state.total_size;
  a.asked_end = request_end(from, known_total, _request_span);
  const net::HttpRequest request = _file_request(task, from, a.asked_end, from > 0 ? &session.state : nullptr);
  if (const double pause = _hosts.start_delay(task.url, _now()); pause > 0) _backoff_sleep(pause, task._cancel_flag);
  const net::TransferResult result = _transport->get(request, a);
  using Stop = Attempt::Stop;
  using Kind = net::TransferResult::Kind;
  const bool whole_body = a.stop == Stop::none && result.kind == Kind::ok;
  if (session.record_deferred && a.file.is_open() && !a.pending_swap && a.stop != Stop::already_whole && !whole_body) {
    // The run may end here (cancel, quit, failure): the small file's bytes go
    // to disk, then its record, so that a later run goes on from them.
    std::string ignored;
    if (a.file.sync(ignored)) session.save_state(ignored);
  }
  std::string close_error;
  const bool closed = a.file.close(close_error);
  if (a.pending_swap) {
    // The fresh copy never passed the partial file, which stays as it was.
    platform::remove_file(session.restart_file);
    integrity.forget();
    if (whole_body) return run.fail(described(ErrorKind::bad_answer, a.short_answer_text(a.received)));
  }

  switch (a.stop) {
    case Stop::http_status:
      run.http_status = a.http_status;
      return Next::http_status;
    case Stop::failed:
      return run.fail(a.failure);
    case Stop::cancelled:
      return Next::cancelled;
    case Stop::server_busy:
      run.http_status = a.http_status;
      run.asked_wait = a.wait;
      return Next::busy;
    case Stop::changed:
      if (++run.restarts > MOST_RESTARTS) return run.fail(changed_again());
      session.restart_next = true;
      return Next::ask;
    case Stop::several:
      session.several = true;
      return Next::ask;
    case Stop::asked_end:
      run.empty_answers = 0;
      return Next::ask;
    case Stop::existing_file:
      return Next::existing_file;
    case Stop::already_whole:
      return Next::complete;
    case Stop::bad_answer:
      // Nothing of a bad answer is kept (a body longer than announced is cut off).
      run.error = a.failure;
      run.kept_bytes = false;
      run.held = a.held;
      return Next::retry;
    case Stop::none:
      break;
  }
  if (result.kind == Kind::aborted) return Next::cancelled;
  if (result.kind == Kind::ok) {
    if (!closed) return run.fail(local_failure(std::move(close_error)));
    const std::int64_t size = platform::file_info(session.part).size;
    const std::int64_t total = session.state.total_size;
    // A range shorter than the rest of the file, or a total the server did
    // not know: ask on from where the file now ends.
    if (a.ranged && (a.total_unknown || (total > 0 && size < total))) {
      if (size > a.offset) {
        run.empty_answers = 0;
        return Next::ask;
      }
      if (++run.empty_answers < MOST_EMPTY_ANSWERS) return Next::ask;
      return run.fail({.kind = ErrorKind::empty_range});
    }
    if (total > 0 && size != total) {
      // A whole answer of another length than the file's: its bytes are
      // not the file's, and are dropped.
      std::string ignored;
      platform::OutputFile cut;
      if (cut.open(session.part, platform::OutputFile::Mode::existing, ignored)) cut.truncate(a.offset, ignored);
      return run.fail({.kind = ErrorKind::size_mismatch});
    }
    return Next::complete;
  }
  run.error = transfer_failure(result);
  if (result.kind != Kind::transient) return Next::failed;
  run.kept_bytes = !a.pending_swap && a.received > a.skip;
  run.held = a.held;
  return Next::retry;
}

// After each ask: a busy server is waited out, a failed ask retried or the
// run ended; the same rules (Retries, BusyBackoff, ServerWaits) as each
// connection of a download in pieces follows.
DownloadManager::Next DownloadManager::_decide(WorkerRun& run, Next next) {
  DownloadTask& task = run.task;
  switch (next) {
    case Next::cancelled:
      if (task._cancel_flag && _end_cancelled(task)) return Next::done;
      // Started again while the cancel was on its way: go on from the file.
      if (++run.uncounted < 1000) return Next::ask;
      return run.fail({.kind = ErrorKind::interrupted});
    case Next::busy: {
      if (!run.server_waits.begin()) return run.fail(http_error(run.http_status));
      const double wait = run.backoff.next(run.asked_wait);
      _busy_wait_note(task, run.http_status, wait);
      _backoff_sleep(wait, task._cancel_flag);
      run.server_waits.end();
      return Next::ask;
    }
    case Next::retry: {
      // A connection the server dropped while the user held the task is not
      // the link's fault: reconnect at once and resume from the file.
      if (run.held && ++run.uncounted < 1000) return Next::ask;
      const std::optional<double> retry_in = run.retries.after_failure(run.kept_bytes);
      if (!retry_in) return Next::failed;
      if (!task._cancel_flag) {
        _retry_note(task, run.retries.failures(), run.error);
        _backoff_sleep(*retry_in, task._cancel_flag);
      }
      return Next::ask;
    }
    default:
      return next;
  }
}

void DownloadManager::_end_run(WorkerRun& run, Next how) {
  DownloadTask& task = run.task;
  switch (how) {
    case Next::done:
      return;
    case Next::complete:
      _complete(run.owner, run.session, run.integrity);
      return;
    case Next::existing_file:
      _adopt_existing(task, run.session, run.integrity);
      return;
    case Next::http_status:
      _end(task, TaskStatus::failed,
           http_error(run.http_status,
                      std::max(run.session.state.total_size, run.integrity.expected_size.value_or(0))));
      return;
    default:
      if (task._cancel_flag && _end_cancelled(task)) return;
      _end(task, TaskStatus::failed, run.error);
  }
}

// The partial file holds the whole file: verify it, then hand it to the
// finisher, which gives it its name (Finisher in part_file.h).
void DownloadManager::_complete(const std::shared_ptr<DownloadTask>& owner, Session& session, Integrity& integrity) {
  DownloadTask& task = *owner;
  std::string verified;
  if (!session.state.complete) {
    const auto info = platform::file_info(session.part);
    if (info.kind != platform::FileKind::regular) {
      _end(task, TaskStatus::failed, {.kind = ErrorKind::part_missing, .detail = platform::path_to_utf8(session.part)});
      return;
    }
    if (integrity.expected_size && info.size != *integrity.expected_size) {
      _fail_check(task, session, {.kind = ErrorKind::check_size, .size = info.size, .total = *integrity.expected_size});
      return;
    }
    // A large file is flushed here, while the last of the hash runs; small
    // ones are flushed together in the finisher's batch.
    std::string error;
    if (info.size > FLUSH_IN_BATCH_UP_TO) {
      platform::OutputFile file;
      if (!file.open(session.part, platform::OutputFile::Mode::existing, error) || !file.sync(error) ||
          !file.close(error)) {
        _end(task, TaskStatus::failed, error);
        return;
      }
    }
    if (integrity.checks_hash()) {
      if (!integrity.digest(session.part, info.size, verified, error)) {
        _end(task, TaskStatus::failed, error);
        return;
      }
      // A file that is not what the server published never shows as completed;
      // it stays under its partial name for inspection.
      if (verified != *integrity.expected_sha256) {
        _fail_check(task, session, {.kind = ErrorKind::check_sha256, .detail = verified});
        return;
      }
    } else if (!task.expected.git_sha1.empty() && Sha1::available()) {
      if (std::string actual = git_blob_sha1(session.part); actual != task.expected.git_sha1) {
        _fail_check(task, session, {.kind = ErrorKind::check_sha1, .detail = std::move(actual)});
        return;
      }
    }
    session.state.ranged = false;
    session.state.ranges.clear();
    session.state.complete = true;
    session.state.complete_size = info.size;
    task.total_size = info.size;
    task.downloaded_size = info.size;
    task.progress = 100.0;
    _finish_in_batch(owner, session, verified);
    return;
  }
  task.total_size = session.state.complete_size;
  task.downloaded_size = session.state.complete_size;
  verified = session.state.expected_sha256;
  task._replace_existing = false;
  _keep_completion_proof(session.state_file);
  _mark_completed(task, verified);
}

void DownloadManager::_finish_in_batch(const std::shared_ptr<DownloadTask>& task, Session& session,
                                       const std::string& verified) {
  Finisher::Item item;
  item.part = session.part;
  item.final_path = session.final_path;
  item.record = session.state_file;
  item.state = session.state;
  item.replace = task->_replace_existing;
  item.flushed = session.state.complete_size > FLUSH_IN_BATCH_UP_TO;  // by _complete
  item.done = [this, task, verified, record = session.state_file](const std::string& error) {
    // The task leaves the finishing list only once its status has changed: a
    // downloading task off the list would count as holding a slot again.
    if (!error.empty()) {
      _end(*task, TaskStatus::failed, error);
    } else {
      task->_replace_existing = false;
      _keep_completion_proof(record);
      _mark_completed(*task, verified);
    }
    std::lock_guard lock(_lock);
    std::erase(_finishing, task);
  };
  {
    std::lock_guard lock(_lock);
    _finishing.push_back(task);
  }
  _finisher->add(std::move(item));
  // The worker ends here; its slot, and its thread, serve the next task while
  // the batch is flushed.
  _start_next(true);
}

int DownloadManager::_finishing_count_locked() const {
  int n = 0;
  for (const auto& task : _finishing) n += task->status == TaskStatus::downloading && tasks.find(task->task_id) == task;
  return n;
}

// The bytes failed their check: nothing says which of them are wrong, so the
// record vouches for none of them and the next run fetches the file again.
// The partial file stays as it is until then, for inspection.
void DownloadManager::_fail_check(DownloadTask& task, Session& session, TaskError why) {
  session.state.ranged = true;
  session.state.ranges.clear();
  std::string error;
  if (!session.save_state(error)) platform::remove_file(session.part);
  _end(task, TaskStatus::failed, std::move(why));
}

// The final name already holds a file the size the hub publishes: it is taken
// as the download when its SHA-256 matches too, and nothing is downloaded.
void DownloadManager::_adopt_existing(DownloadTask& task, Session& session, Integrity& integrity) {
  const auto info = platform::file_info(session.final_path);
  std::string error;
  std::string verified;
  integrity.forget();
  if (info.kind == platform::FileKind::regular && info.size == integrity.expected_size.value_or(-1) &&
      integrity.digest(session.final_path, info.size, verified, error) && verified == *integrity.expected_sha256) {
    platform::remove_file(session.part);
    platform::remove_file(session.state_file);
    task.total_size = info.size;
    task.downloaded_size = info.size;
    _mark_completed(task, verified);
    return;
  }
  _end(task, TaskStatus::failed, ErrorKind::foreign_file,
       "目标位置已有同名文件，与服务器发布的不同: " + platform::path_to_utf8(session.final_path) +
           "。如需替换，请使用“重新下载”");
}

void DownloadManager::_mark_completed(DownloadTask& task, const std::string& verified) {
  // A blob of the hub's cache completes once its links are made (listed_files.cpp).
  if (std::string error; !_place_and_complete(task, verified, error)) {
    _end(task, TaskStatus::failed, ErrorKind::link_failed, error);
    return;
  }
  _finished();
}

void DownloadManager::_set_completed_locked(DownloadTask& task, const std::string& verified) {
  task.progress = 100.0;
  task.speed = 0.0;
  task.error_msg.clear();
  task.error = {};
  task.note = {};
  task.connections.clear();
  task.verified_sha256 = verified;
  task._thread = false;
  _set_status_locked(task, TaskStatus::completed);
}

void DownloadManager::_keep_completion_proof(const std::filesystem::path& state_file) {
  if (!_remember_tasks) {
    platform::remove_file(state_file);
    return;
  }
  std::lock_guard lock(_lock);
  _completion_proofs.push_back(state_file);
}

bool DownloadManager::_end_cancelled(DownloadTask& task) {
  {
    std::lock_guard lock(_lock);
    if (!task._cancel_flag) return false;  // started again meanwhile: go on
    task.speed = 0.0;
    task.note = {};
    task.connections.clear();
    task._thread = false;
    _set_status_locked(task, TaskStatus::cancelled);
  }
  if (!_workers.closing()) {
    notify_observers();
    if (on_task_finished) on_task_finished();
  }
  return true;
}

namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Under the manager lock.
void remember(DownloadTask& task, TaskEvent event) {
  task.history.push_back(std::move(event));
  while (task.history.size() > DownloadTask::HISTORY_LENGTH) task.history.pop_front();
}

}  // namespace

void DownloadManager::_end(DownloadTask& task, TaskStatus status, TaskError error) {
  if (error.empty()) error.kind = ErrorKind::unknown;
  error.detail = cut_detail(error.detail);
  // Worded here, before the lock, for the task file and callers that show it.
  std::string text = cut_error(format_error(error));
  TaskEvent event{.kind = TaskEvent::Kind::failed, .at = wall_seconds(), .error = error};
  {
    std::lock_guard lock(_lock);
    // The status goes last: a reader that sees the final status through the
    // atomic also sees the fields written before it.
    task.speed = 0.0;
    task.error = std::move(error);
    task.error_msg = std::move(text);
    task.note = {};
    task.connections.clear();
    remember(task, std::move(event));
    task._thread = false;
    _set_status_locked(task, status);
  }
  _finished();
}

void DownloadManager::_end(DownloadTask& task, TaskStatus status, const std::string& local_error) {
  _end(task, status, local_failure(local_error));
}

void DownloadManager::_end(DownloadTask& task, TaskStatus status, ErrorKind kind, std::string detail) {
  _end(task, status, described(kind, std::move(detail)));
}

void DownloadManager::_retry_note(DownloadTask& task, int attempt, const TaskError& why) {
  TaskEvent event{.kind = TaskEvent::Kind::retry, .at = wall_seconds(), .n = attempt, .of = MAX_RETRIES, .error = why};
  event.error.detail = cut_detail(event.error.detail);
  {
    std::lock_guard lock(_lock);
    task.note = {.kind = TaskNote::Kind::retrying, .n = attempt, .of = MAX_RETRIES};
    remember(task, std::move(event));
  }
  notify_observers();
}

void DownloadManager::_busy_wait_note(DownloadTask& task, int http_status, double seconds) {
  TaskEvent event{.kind = TaskEvent::Kind::busy_wait, .at = wall_seconds(), .seconds = seconds,
                  .error = http_error(http_status)};
  {
    std::lock_guard lock(_lock);
    task.note = {.kind = TaskNote::Kind::busy_wait, .seconds = seconds};
    remember(task, std::move(event));
  }
  notify_observers();
}

void DownloadManager::_without_links_note(DownloadTask& task, const std::string& why) {
  TaskEvent event{.kind = TaskEvent::Kind::without_links, .at = wall_seconds(), .error = {.detail = cut_detail(why)}};
  {
    std::lock_guard lock(_lock);
    remember(task, std::move(event));
  }
  notify_observers();
}

void DownloadManager::_clear_note(DownloadTask& task) {
  std::lock_guard lock(_lock);
  task.note = {};
}

void DownloadManager::_finished() {
  if (_workers.closing()) return;
  notify_observers();
  if (on_task_finished) on_task_finished();
  start_next_pending_task();
}





Totals DownloadManager::totals() const {
  Totals t;
  double known_speed = 0.0;  // of the tasks whose size is known
  double remaining_sum = 0.0;
  {
    std::lock_guard lock(_lock);
    for (const auto& task : tasks) {
      const TaskStatus status = task->status;
      if (status == TaskStatus::paused || status == TaskStatus::waiting || status == TaskStatus::downloading) {
        if (const std::int64_t total = task->total_size; total > 0) {
          t.open_total += total;
          t.open_done += std::clamp<std::int64_t>(task->downloaded_size, 0, total);
        }
      }
      if (status != TaskStatus::downloading) continue;
      ++t.downloading;
      const double speed = task->speed;
      t.speed += speed;
      const std::int64_t total = task->total_size;
      if (total <= 0) continue;
      known_speed += speed;
      const std::int64_t remaining = total - task->downloaded_size;
      if (remaining > 0) remaining_sum += static_cast<double>(remaining);
    }
  }
  // Each task's speed is measured over its own window; together they cannot
  // pass the limit, whatever the windows' edges say.
  const std::int64_t limit = shared_speed_limit();
  if (limit > 0) {
    const double cap = static_cast<double>(limit) * 1024.0;
    t.speed = std::min(t.speed, cap);
    known_speed = std::min(known_speed, cap);
  }
  if (known_speed > 0 && remaining_sum > 0) t.remaining_seconds = remaining_sum / known_speed;
  t.eta_text = format_eta(t.remaining_seconds);
  return t;
}

}  // namespace quorvel
