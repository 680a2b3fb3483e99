// A download over several connections at once.
//
// The rest of the file is cut into pieces, one per connection, each fetched
// with a closed range ("bytes=A-B") and written at its place in the partial
// file. A connection whose piece is done takes over the second half of the
// piece with the most left, so one slow connection never holds the file back.
//
// With pieces written out of order the partial file's size says nothing: the
// record beside it lists exactly the byte ranges that are good, and it is
// rewritten (after the file is flushed) every second and at the end. A
// killed run loses at most what arrived since the last record, and the file
// keeps its partial name until it is whole and verified.
//
// Every answer is checked as for one connection: a range must be exactly
// the bytes it says, start where we asked and stay within the piece, and
// come from the same version of the file (same total, same validators). A
// server that answers a range with the whole file does not do ranges: the
// download goes on over one connection from the good beginning.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "engine/worker_support.h"

namespace quorvel {

namespace {

// Gaps closer than this make one piece.
constexpr std::int64_t SMALLEST_SPLIT = 1 << 20;
// An idle connection takes over no less than this of another's piece.
constexpr std::int64_t SMALLEST_TAKEOVER = 256 << 10;
// The largest block of free bytes handed out at once.
constexpr std::int64_t MOST_BLOCK = std::int64_t{256} << 20;
// A piece's speed is believed once its connection has worked on it this long.
constexpr double SPEED_AFTER = 0.5;
// How often the list of good ranges is flushed and recorded while pieces arrive.
constexpr double RECORD_INTERVAL = 1.0;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// What the connections of one download share. Everything below `mutex` is
// guarded by it.
struct DownloadManager::Ranges {
  struct Piece {
    std::int64_t next = 0;     // bytes before it are written (or being written, see `writing`)
    std::int64_t end = 0;      // the piece ends here (exclusive); a split moves it down
    std::int64_t writing = 0;  // bytes from `next` its connection is writing now
    bool taken = false;        // a connection works on it
    double since = 0;          // when its connection took it
    std::int64_t first = 0;    // `next` at that moment

    // Bytes per second since its connection took it; 0 while too early to say.
    double speed(double now) const {
      return taken && now - since >= SPEED_AFTER ? static_cast<double>(next - first) / (now - since) : 0.0;
    }
  };

  DownloadManager& manager;
  DownloadTask& task;
  Session& session;
  Integrity& integrity;
  const PartState base;  // what the file is, as the connections compare answers to it
  const std::int64_t total;
  platform::OutputFile file;
  // Set to end every connection: a failure that ends the task, or the user's cancel.
  std::atomic<bool> halt{false};
  // Woken by the watching thread once it sees `halt` (never under `mutex`).
  WakeList halt_wakers;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> pieces;  // a deque: a connection's piece stays put while others are added
  std::int64_t block = 0;    // the most a free piece hands out at once
  ByteRanges good;
  std::int64_t good_bytes = 0;
  std::int64_t hashed_to = 0;  // the hash has been told the file is good up to here
  bool recorded = true;        // `good` as the record on disk has it
  std::int64_t received = 0;   // body bytes taken, for the speed
  int live = 0;                // connections still running
  int in_flight = 0;           // connections waiting for an answer or receiving one
  int receiving = 0;           // connections whose answer was taken and is arriving
  ServerWaits server_waits;
  // The first reason to stop, which the download ends with.
  std::optional<RangesEnd> outcome;
  TaskError error;
  int http_status = 0;

  Ranges(DownloadManager& m, DownloadTask& t, Session& s, Integrity& i)
      : manager(m), task(t), session(s), integrity(i), base(s.state), total(s.state.total_size) {}

  // Under `mutex`: ends the download with `why` unless something ended it first.
  void end_locked(RangesEnd why, TaskError failure = {}, int status = 0) {
    if (!outcome) {
      outcome = why;
      error = std::move(failure);
      http_status = status;
    }
    halt = true;
    changed.notify_all();
  }
  void end(RangesEnd why, TaskError failure = {}, int status = 0) {
    std::lock_guard lock(mutex);
    end_locked(why, std::move(failure), status);
  }

  // Under `mutex`: a piece for a connection that has none, or null when there
  // is nothing left worth taking. `mine` is what the asking connection made of
  // its last piece (bytes per second, 0: unknown).
  //
  // A free piece goes first, in file order. Else the connection takes the end
  // of the piece that will finish last at the speeds measured, cut so that
  // both would finish together: a crawling connection keeps only what it is
  // about to write, and the file never waits for its slowest link.
  Piece* claim_locked(double now, double mine) {
    // Free bytes are handed out front to back in blocks, so the file's good
    // beginning (which the hash follows) grows at nearly the full speed.
    Piece* first = nullptr;
    for (auto& p : pieces) {
      if (!p.taken && p.next < p.end && (!first || p.next < first->next)) first = &p;
    }
    if (first) {
      if (first->end - first->next >= block + block / 2) {
        Piece rest;
        rest.next = first->next + block;
        rest.end = first->end;
        first->end = rest.next;
        pieces.push_back(rest);
      }
      return take_locked(*first, now);
    }
    Piece* slowest = nullptr;
    double latest = 0;
    double owner_speed = 0;
    for (auto& p : pieces) {
      if (!p.taken) continue;
      const std::int64_t left = p.end - (p.next + p.writing);
      if (left < 2 * SMALLEST_TAKEOVER) continue;
      const double speed = p.speed(now);
      // Unknown speeds are taken to be the asking connection's (or equal).
      const double assumed = speed > 0 ? speed : (mine > 0 ? mine : 1.0);
      const double eta = static_cast<double>(left) / assumed;
      if (!slowest || eta > latest) {
        slowest = &p;
        latest = eta;
        owner_speed = speed;
      }
    }
    if (!slowest) return nullptr;
    const std::int64_t start = slowest->next + slowest->writing;
    const std::int64_t left = slowest->end - start;
    // The owner's share of what is left, by the two speeds; halves while
    // either is unknown.
    double share = 0.5;
    if (owner_speed > 0 && mine > 0) share = owner_speed / (owner_speed + mine);
    std::int64_t middle = start + static_cast<std::int64_t>(static_cast<double>(left) * share);
    middle = std::clamp(middle, start, slowest->end - SMALLEST_TAKEOVER);
    Piece part;
    part.next = middle;
    part.end = slowest->end;
    slowest->end = middle;
    pieces.push_back(part);
    return take_locked(pieces.back(), now);
  }

  Piece* take_locked(Piece& p, double now) {
    p.taken = true;
    p.since = now;
    p.first = p.next;
    return &p;
  }

  // Under `mutex`: `n` bytes from `from` are in the file.
  void written_locked(std::int64_t from, std::int64_t n) {
    good_bytes += add_range(good, from, from + n);
    received += n;
    recorded = false;
    const std::int64_t prefix = range_prefix(good);
    if (prefix > hashed_to && integrity.hashing()) {
      integrity.pipe.extend(prefix);
      integrity.hashed = prefix;
    }
    hashed_to = std::max(hashed_to, prefix);
  }

  // Flushes the file, then records the good ranges. Only the worker's thread
  // calls it.
  bool record(std::string& why) {
    PartState state;
    {
      std::lock_guard lock(mutex);
      if (recorded) return true;
      recorded = true;
      state = session.state;
      state.ranges = good;
    }
    // The bytes are on the disk before the record says they are good.
    if (!file.sync(why)) return false;
    if (!write_part_state(session.state_file, state)) {
      why = "无法写入下载记录: " + platform::path_to_utf8(session.state_file);
      return false;
    }
    return true;
  }

  // A connection's request was refused (busy, reset, an answer that is not the
  // file) while others were asked at the same time. True when another
  // connection is receiving: the server serves some connections but not this
  // one, so it gives its piece back and closes. False when every other
  // connection failed too, or none is left: then it is the server's state,
  // waited out or retried as one connection would.
  bool refused_while_others_work() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return halt || receiving > 0 || in_flight == 0; });
    return receiving > 0 && !halt;
  }

  // Waits `seconds` unless the download is ended meanwhile.
  void nap(double seconds) {
    if (!halt) manager._backoff_sleep(seconds, halt);
  }

  void connection();
};

// One request of one connection, for the rest of its piece.
struct DownloadManager::RangeAttempt : net::HttpReceiver {
  enum class Stop {
    none,
    piece_done,      // the piece was split and this part of it is done
    paused,          // the user paused the task: the connection closes
    halted,          // the download is ending
    one_connection,  // the server sent the whole file: it does not do ranges
    fatal,           // the download ends (set through Ranges::end)
    server_busy,     // 429 or 5xx: wait and ask again
    refused,         // an answer that is not this file (an error page for a range)
    bad_answer,      // a failed attempt of this piece
  };

  Ranges& r;
  Ranges::Piece& piece;
  std::int64_t from = 0;
  std::int64_t asked_end = 0;  // exclusive
  std::int64_t expect = -1;
  std::int64_t taken = 0;  // body bytes written
  Stop stop = Stop::none;
  TaskError failure;
  std::optional<double> wait;  // what a busy server asked for
  int status = 0;
  bool receiving = false;  // counted in Ranges::receiving
  // The transport's wake, on the task's pause and cancel and on a halt.
  std::optional<WakeList::Entry> woken_by_task;
  std::optional<WakeList::Entry> woken_by_halt;

  RangeAttempt(Ranges& ranges, Ranges::Piece& p, std::int64_t start, std::int64_t end)
      : r(ranges), piece(p), from(start), asked_end(end) {}

  bool end(Stop why, TaskError why_failed = {}) {
    stop = why;
    failure = std::move(why_failed);
    return false;
  }
  bool end(Stop why, ErrorKind kind, std::string detail) { return end(why, described(kind, std::move(detail))); }

  bool fatal(RangesEnd why, TaskError failure, int code = 0) {
    r.end(why, std::move(failure), code);
    return end(Stop::fatal);
  }

  std::string changed_text(std::int64_t now_total) const {
    return "服务器上的文件在下载过程中发生了变化 (大小由 " + std::to_string(r.total) + " 字节变为 " +
           std::to_string(now_total) + " 字节)，已停止，以免混入不同版本的数据。请使用“重新下载”";
  }

  bool on_head(const net::HttpResponseHead& head) override {
    const int code = head.status;
    status = code;
    if (server_busy(code)) {
      wait = server_wait(head.headers);
      return end(Stop::server_busy);
    }
    // Every piece asks the link again, so it counts against the hub's window
    // like any start.
    r.manager._hosts.observe(r.task.url, head, r.manager._now());
    {
      std::lock_guard lock(r.mutex);
      r.integrity.read(head);
    }
    if (code == 416) {
      std::int64_t size = -1;
      const auto range = head.headers.get("content-range");
      if (range && parse_unsatisfied_range(*range, size) && size != r.total) return fatal(RangesEnd::failed, described(ErrorKind::file_changed, changed_text(size)));
      return fatal(RangesEnd::failed, described(ErrorKind::bad_answer, "服务器拒绝了请求的数据范围 (HTTP 416)，服务器上的文件可能已改变。请使用“重新下载”"));
    }
    if (code == 200) return on_whole(head);
    if (code != 206) return fatal(RangesEnd::http_status, {}, code);
    if (auto refused = encoding_refused(head.headers)) return fatal(RangesEnd::failed, std::move(*refused));
    // Checked against what was asked: another connection may have taken over
    // the end of the piece since, and the body stops there by itself. A range
    // that runs past the asked end (a server that ignores it) is taken up to
    // that end, and the connection closed there.
    RangeAnswer checked;
    const auto bad = check_range(head.headers, from, asked_end, checked);
    // A range of another total is another version, whatever else is wrong with
    // it (a range that does not parse leaves the total unknown).
    if (checked.range.total >= 0 && checked.range.total != r.total) {
      return fatal(RangesEnd::failed, described(ErrorKind::file_changed, changed_text(checked.range.total)));
    }
    if (bad) return end(Stop::bad_answer, std::move(*bad));
    expect = checked.expect;
    const Version version = compare_versions(r.base, describe(head.headers, r.total));
    if (version == Version::differs) {
      return fatal(RangesEnd::failed,
                   described(ErrorKind::file_changed,
                             "服务器上的文件在下载过程中发生了变化，已停止，以免混入不同版本的数据。请使用“重新下载”"));
    }
    if (version == Version::unknown) return end(Stop::bad_answer, version_unknown());
    std::lock_guard lock(r.mutex);
    ++r.receiving;
    receiving = true;
    r.changed.notify_all();
    return true;
  }

  // A whole answer to a range. The same version, whole, means the server does
  // not do ranges: the download goes on over one connection. Anything else (a
  // page of another size, without the file's validators) is not the file.
  bool on_whole(const net::HttpResponseHead& head) {
    std::int64_t length = -1;
    if (auto value = head.headers.get("content-length")) parse_size(*value, length);
    if (length == r.total && compare_versions(r.base, describe(head.headers, length)) == Version::same) {
      return end(Stop::one_connection);
    }
    return end(Stop::refused, ErrorKind::bad_answer, "服务器对分段请求返回了其他内容 (HTTP 200, " +
                                  (length >= 0 ? std::to_string(length) + " 字节" : std::string("长度未知")) +
                                  ")，不是此文件");
  }

  bool on_body(const char* data, std::size_t size) override {
    while (size > 0) {
      if (r.halt) return end(Stop::halted);
      if (!r.task._pause_event.is_set()) return end(Stop::paused);
      auto n = static_cast<std::int64_t>(std::min(size, CHUNK_SIZE));
      if (expect >= 0 && taken + n > expect) return end(Stop::bad_answer, more_than_declared());
      std::int64_t at = 0;
      {
        std::lock_guard lock(r.mutex);
        // Another connection may have taken over the end of the piece.
        n = std::min({n, piece.end - piece.next, asked_end - piece.next});
        if (n <= 0) return end(Stop::piece_done);
        at = piece.next;
        piece.writing = n;
      }
      std::string write_error;
      const bool ok = r.file.write_at(at, data, static_cast<std::size_t>(n), write_error);
      {
        std::lock_guard lock(r.mutex);
        piece.writing = 0;
        if (ok) {
          piece.next += n;
          r.written_locked(at, n);
        }
      }
      if (!ok) return fatal(RangesEnd::failed, local_failure(std::move(write_error)));
      taken += n;
      r.manager._limiter.take(static_cast<std::size_t>(n), &r.task);
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool keep_going() override { return !r.halt && !r.task._cancel_flag; }
  bool on_wake(std::function<void()> wake) override {
    woken_by_halt.reset();
    woken_by_task.reset();
    woken_by_task.emplace(r.task._wakers, wake);
    woken_by_halt.emplace(r.halt_wakers, std::move(wake));
    return true;
  }
};

void DownloadManager::Ranges::connection() {
  Piece* piece = nullptr;
  Retries retries;  // of this piece
  BusyBackoff backoff;  // each connection backs off on its own
  double mine = 0;  // bytes per second this connection made of its last piece
  for (;;) {
    if (halt) break;
    if (task._cancel_flag) {
      end(RangesEnd::cancelled);
      break;
    }
    if (!task._pause_event.is_set()) {
      // Paused: the connection is closed; wait to be resumed, cancelled or
      // halted (the task's wakers and the watcher notify `changed`).
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return halt || task._cancel_flag || task._pause_event.is_set(); });
      continue;
    }
    std::int64_t from = 0;
    std::int64_t to = 0;
    platform::take_file_fault();  // an ignored failure must not name this request's
    {
      std::lock_guard lock(mutex);
      const double now = steady_seconds();
      if (piece && piece->next >= piece->end) {
        if (const double speed = piece->speed(now); speed > 0) mine = speed;
        piece->taken = false;
        piece = nullptr;
        retries.reset();
      }
      if (!piece) piece = claim_locked(now, mine);
      if (!piece) break;
      from = piece->next;
      to = piece->end;
    }
    if (const double pause = manager._hosts.start_delay(task.url, manager._now()); pause > 0) {
      // Few requests left in the hub's window: this request takes its turn.
      nap(pause);
      if (halt) break;
      std::lock_guard lock(mutex);
      from = piece->next;
      to = piece->end;
      if (from >= to) continue;
    }

    // No request asks for more than the span; the rest of the piece follows.
    to = std::min(to, from + manager._request_span);
    const net::HttpRequest request = manager._file_request(task, from, to, &base);

    RangeAttempt a(*this, *piece, from, to);
    {
      std::lock_guard lock(mutex);
      ++in_flight;
    }
    const net::TransferResult result = manager._transport->get(request, a);
    {
      std::lock_guard lock(mutex);
      --in_flight;
      if (a.receiving) --receiving;
      changed.notify_all();
    }
    using Stop = RangeAttempt::Stop;
    if (a.stop == Stop::fatal || a.stop == Stop::halted) break;
    if (a.stop == Stop::paused || a.stop == Stop::piece_done) continue;
    if (a.stop == Stop::one_connection) {
      end(RangesEnd::one_connection);
      break;
    }
    // Refused before a byte came (busy, a page instead of the file, the
    // connection reset or not accepted) while another connection is served:
    // the server allows fewer connections. This one leaves, and its piece goes
    // to the next connection that is free.
    const bool refused = a.stop == Stop::server_busy || a.stop == Stop::refused ||
                         (a.stop == Stop::none && !a.receiving && result.kind == net::TransferResult::Kind::transient);
    if (refused && refused_while_others_work()) {
      int working = 0;
      {
        std::lock_guard lock(mutex);
        working = receiving;
      }
      manager._hosts.limit_connections(task.url, working);
      break;
    }
    if (a.stop == Stop::refused) a.stop = Stop::bad_answer;
    if (a.stop == Stop::server_busy) {
      {
        // Connections that wait at the same time are one wait of the task.
        std::lock_guard lock(mutex);
        if (!server_waits.begin()) {
          end_locked(RangesEnd::failed, http_error(a.status));
          break;
        }
      }
      const double wait = backoff.next(a.wait);
      manager._busy_wait_note(task, a.status, wait);
      nap(wait);
      std::lock_guard lock(mutex);
      server_waits.end();
      continue;
    }
    if (a.stop == Stop::none && result.kind == net::TransferResult::Kind::ok) {
      if (a.taken > 0) continue;  // the piece is done, or a short range: ask on
    }
    if (halt) break;
    if (result.kind == net::TransferResult::Kind::aborted && a.stop == Stop::none && task._cancel_flag) continue;
    bool piece_done = false;
    {
      std::lock_guard lock(mutex);
      piece_done = piece->next >= piece->end;
    }
    if (piece_done) continue;
    TaskError why = a.stop == Stop::bad_answer ? a.failure : transfer_failure(result);
    if (a.stop == Stop::none && result.kind == net::TransferResult::Kind::ok) why = {.kind = ErrorKind::empty_range};
    if (why.empty()) why = {.kind = ErrorKind::unknown};
    if (a.stop == Stop::none && result.kind == net::TransferResult::Kind::failed) {
      end(RangesEnd::failed, why);
      break;
    }
    // A piece is retried from where it got to (Retries: the one decision for
    // every connection).
    const std::optional<double> retry_in = retries.after_failure(a.taken > 0);
    if (!retry_in) {
      end(RangesEnd::failed, why);
      break;
    }
    manager._retry_note(task, retries.failures(), why);
    nap(*retry_in);
  }
  std::lock_guard lock(mutex);
  if (piece) piece->taken = false;
  --live;
  changed.notify_all();
}

bool DownloadManager::_drop_ranges(Session& session, std::string& error) {
  if (!session.state.ranged) return true;
  const std::int64_t prefix = range_prefix(session.state.ranges);
  // Cut first, then record: a crash in between leaves ranges that reach past
  // the end of the file, which count for nothing.
  const auto info = platform::file_info(session.part);
  if (info.kind == platform::FileKind::regular && info.size > prefix) {
    platform::OutputFile file;
    if (!file.open(session.part, platform::OutputFile::Mode::existing, error) || !file.truncate(prefix, error) ||
        !file.close(error)) {
      return false;
    }
  }
  session.state.ranged = false;
  session.state.ranges.clear();
  return session.save_state(error);
}

DownloadManager::RangesEnd DownloadManager::_run_ranges(DownloadTask& task, Session& session, Integrity& integrity,
                                                        int connections, TaskError& error, int& http_status) {
  Ranges r(*this, task, session, integrity);
  // What the partial file holds: the recorded ranges, or its beginning. Bytes
  // past its end are not there, whatever the record says.
  const auto info = platform::file_info(session.part);
  const std::int64_t size = info.kind == platform::FileKind::regular && !session.untrusted_part ? info.size : 0;
  ByteRanges good;
  if (session.state.ranged) {
    for (const auto& [from, to] : session.state.ranges) add_range(good, from, std::min({to, size, r.total}));
  } else {
    add_range(good, 0, std::min(size, r.total));
  }
  r.good = good;
  r.good_bytes = range_bytes(good);
  r.hashed_to = range_prefix(good);

  // The record says which bytes are good before any byte lands out of order.
  session.state.ranged = true;
  session.state.ranges = good;
  integrity.remember(session.state);
  if (std::string why; !session.save_state(why)) {
    error = local_failure(std::move(why));
    return RangesEnd::failed;
  }
  session.untrusted_part = false;  // the record now says none of it is good
  using Mode = platform::OutputFile::Mode;
  if (std::string why;
      !r.file.open(session.part, info.kind == platform::FileKind::missing ? Mode::create_new : Mode::existing, why)) {
    error = local_failure(std::move(why));
    return RangesEnd::failed;
  }

  // The gaps, cut so that every connection starts with a piece of its own.
  // Gaps close together make one piece (the good bytes between are fetched
  // again), so a record of many small ranges costs few requests.
  std::int64_t at = 0;
  const auto add_gap = [&r](std::int64_t from, std::int64_t to) {
    if (!r.pieces.empty() && from - r.pieces.back().end < SMALLEST_SPLIT) {
      r.pieces.back().end = to;
    } else {
      r.pieces.push_back({from, to});
    }
  };
  for (const auto& [from, to] : good) {
    if (from > at) add_gap(at, from);
    at = to;
  }
  if (at < r.total) add_gap(at, r.total);
  const std::int64_t missing = r.total - r.good_bytes;
  const int wanted = static_cast<int>(std::clamp<std::int64_t>(missing / (SEVERAL_CONNECTIONS_FROM / 2), 1, connections));
  // A few blocks per connection: few requests (each asks the link again, and
  // the hub counts them), yet the beginning stays close behind the front.
  r.block = std::clamp<std::int64_t>(missing / (std::int64_t{wanted} * 4), SEVERAL_CONNECTIONS_FROM / 2, MOST_BLOCK);

  integrity.forget();
  integrity.prepare(session.part, r.hashed_to);
  task.total_size = r.total;
  task.downloaded_size = r.good_bytes;

  // A pause, resume or cancel wakes the watcher and the paused connections.
  const WakeList::Entry woken(task._wakers, [&r] {
    { std::lock_guard lock(r.mutex); }
    r.changed.notify_all();
  });
  std::vector<std::thread> threads;
  const int starting = r.pieces.empty() ? 0 : wanted;
  r.live = starting;
  for (int i = 0; i < starting; ++i) {
    threads.emplace_back([&r] {
      try {
        r.connection();
      } catch (const std::exception& e) {
        r.end(RangesEnd::failed, described(ErrorKind::unknown, e.what()));
        std::lock_guard lock(r.mutex);
        --r.live;
        r.changed.notify_all();
      }
    });
  }

  // This thread watches: it passes the user's cancel and a halt on, shows the
  // speed and records the good ranges once a second. It sleeps until then
  // unless the task is paused, resumed or cancelled, or the download halts.
  double last_record = steady_seconds();
  double last_update = _now();
  SpeedWindow speed;
  speed.restart(last_update, 0);
  std::int64_t shown_received = 0;
  bool halt_passed_on = false;
  for (;;) {
    {
      const double due = std::clamp(std::min(last_update + UPDATE_INTERVAL - _now(),
                                             last_record + RECORD_INTERVAL - steady_seconds()),
                                    0.01, UPDATE_INTERVAL);
      std::unique_lock lock(r.mutex);
      r.changed.wait_for(lock, std::chrono::duration<double>(due), [&] {
        return r.live == 0 || (r.halt && !halt_passed_on) || (task._cancel_flag && !r.halt);
      });
      if (r.live == 0) break;
    }
    if (task._cancel_flag && !r.halt) r.end(RangesEnd::cancelled);
    if (r.halt && !halt_passed_on) {
      // Connections waiting for data or napping stop now.
      halt_passed_on = true;
      r.halt_wakers.wake_all();
      _workers.wake_sleepers();
    }
    const double now = _now();
    if (!task._pause_event.is_set()) {
      std::lock_guard lock(r.mutex);
      speed.restart(now, r.received);
    } else if (now - last_update >= UPDATE_INTERVAL) {
      std::int64_t received = 0;
      std::int64_t good_bytes = 0;
      {
        std::lock_guard lock(r.mutex);
        received = r.received;
        good_bytes = r.good_bytes;
      }
      task.downloaded_size = good_bytes;
      task.progress = std::min(100.0, static_cast<double>(good_bytes) / static_cast<double>(r.total) * 100.0);
      task.speed = speed.update(now, received, settings.speed_limit.load());
      // What the details pane draws: each connection's piece and speed.
      std::vector<ConnectionView> views;
      {
        std::lock_guard lock(r.mutex);
        const double clock = steady_seconds();
        for (const auto& p : r.pieces) {
          if (p.taken) views.push_back({p.first, p.next, p.end, p.speed(clock)});
        }
      }
      std::sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
      {
        std::lock_guard lock(_lock);
        task.connections = std::move(views);
        // Data flows: a retry or a busy-server wait is over.
        if (received > shown_received) task.note = {};
      }
      last_update = now;
      shown_received = received;
      notify_observers();
    }
    if (steady_seconds() - last_record >= RECORD_INTERVAL) {
      std::string why;
      if (!r.record(why)) r.end(RangesEnd::failed, local_failure(std::move(why)));
      last_record = steady_seconds();
    }
  }
  for (auto& t : threads) t.join();

  std::string why;
  const bool recorded = r.record(why);
  std::string close_error;
  const bool closed = r.file.close(close_error);
  {
    std::lock_guard lock(r.mutex);
    session.state.ranges = r.good;
    integrity.remember(session.state);
    task.downloaded_size = r.good_bytes;
  }
  const std::optional<RangesEnd> outcome = r.outcome;
  if (outcome == RangesEnd::one_connection || outcome == RangesEnd::cancelled) {
    integrity.forget();
    return *outcome;
  }
  if (outcome) {
    error = r.error;
    http_status = r.http_status;
    integrity.forget();
    return *outcome;
  }
  if (!recorded || !closed) {
    error = local_failure(recorded ? close_error : why);
    integrity.forget();
    return RangesEnd::failed;
  }
  if (r.good_bytes != r.total || range_prefix(r.good) != r.total) {
    error = {.kind = ErrorKind::incomplete};
    integrity.forget();
    return RangesEnd::failed;
  }
  return RangesEnd::complete;
}

}  // namespace quorvel
