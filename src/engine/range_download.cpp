// A download over several connections at once.
//
// The rest of the file is cut into pieces, one per connection, each fetched
// with a closed range ("bytes=A-B") and written at its place in the partial
// file. A connection whose piece is done takes over the second half of the
// piece with the most left, so one slow connection never holds the file back.
// One that has gone silent while every other connection has run out of work
// loses the rest of its piece to a new connection, and its request is
// cancelled, so the file never waits out a silent connection's read time-out.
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

#include "engine/download/answer.h"
#include "engine/download/piece_table.h"
#include "engine/format.h"
#include "engine/worker_support.h"

namespace quorvel {

namespace {

// A download in pieces starts each connection with a block of at least half
// of what makes several connections worth it.
static_assert(download::SMALLEST_BLOCK == SEVERAL_CONNECTIONS_FROM / 2);

// How often the list of good ranges is flushed and recorded while pieces arrive.
constexpr double RECORD_INTERVAL = 1.0;
// A connection whose answer brought nothing for this long, while every other
// connection has run out of work, loses the rest of its piece.
constexpr double SILENT_AFTER = 4.0;
// How long a connection refused while others were asked waits to see whether
// they are served.
constexpr double REFUSED_WAIT = 30.0;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// What the connections of one download share. Everything below `mutex` is
// guarded by it.
struct DownloadManager::Ranges {
  using Piece = download::PieceTable::Piece;

  DownloadManager& manager;
  DownloadTask& task;
  Session& session;
  Integrity& integrity;
  const PartState base;  // what the file is, as the connections compare answers to it
  const std::int64_t total;
  platform::OutputFile file;
  // Set to end every connection: a failure that ends the task, or the user's cancel.
  std::atomic<bool> halt{false};

  std::mutex mutex;
  std::condition_variable changed;
  download::PieceTable table;  // the good bytes and the pieces still to fetch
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

  // Under `mutex`: a piece for a connection that has none (PieceTable::claim).
  Piece* claim_locked(double now, double mine) { return table.claim(now, mine, live); }

  // What the watcher does about a silent connection: cancel its attempt, and
  // start a new connection for the rest of its piece.
  struct Handover {
    std::shared_ptr<RangeConnection> silent;
    std::uint64_t attempt = 0;
    std::shared_ptr<RangeConnection> taker;
  };
  std::optional<Handover> hand_over_silent_locked(int started, double now);

  // Under `mutex`: `n` bytes from `from` are in the file.
  void written_locked(std::int64_t from, std::int64_t n) {
    table.written(from, n);
    received += n;
    recorded = false;
    const std::int64_t prefix = range_prefix(table.good());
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
      state.ranges = table.good();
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
  // The watcher decides, once the others' fate is known or REFUSED_WAIT has
  // passed; the refused connection holds no thread meanwhile.
  struct Refused {
    std::shared_ptr<RangeConnection> connection;
    net::TransferResult result;
    double until = 0;  // steady seconds
  };
  // Under `mutex`: whether the first refused connection may be decided.
  bool refused_ready_locked(double now) const {
    return !refused.empty() && (halt || receiving > 0 || in_flight == 0 || now >= refused.front().until);
  }

  // Under `mutex`: the refused connections that can be decided now, and how
  // many others are receiving for each (0: none is served).
  struct Decided {
    std::shared_ptr<RangeConnection> connection;
    net::TransferResult result;
    int working = 0;
  };
  std::vector<Decided> decide_refused_locked(double now) {
    std::vector<Decided> out;
    const bool all = halt || receiving > 0 || in_flight == 0;
    const int working = halt ? 0 : receiving;
    for (auto it = refused.begin(); it != refused.end();) {
      if (!all && now < it->until) {
        ++it;
        continue;
      }
      out.push_back({std::move(it->connection), std::move(it->result), working});
      it = refused.erase(it);
    }
    return out;
  }

  // Runs `work` on the manager's wait timers once `seconds` have passed, or
  // at once when the download halts (the watcher hurries them). A wait holds
  // no thread.
  void later(double seconds, std::shared_ptr<RangeConnection> c, std::function<void()> work);
  // Runs a step of connection `c`; an exception ends the download and the
  // connection, which then touches nothing of it.
  static void run_guarded(const std::shared_ptr<RangeConnection>& c, const std::function<void()>& work);

  // Under `mutex`: every connection (the watcher cancels their attempts),
  // those closed while the task is paused, and those refused while others
  // were asked (decided by the watcher).
  std::vector<std::shared_ptr<RangeConnection>> connections;
  std::vector<std::shared_ptr<RangeConnection>> parked;
  std::vector<Refused> refused;
};

// One connection of a download in pieces. It has no thread of its own: each
// request is started with the transport's start(), the head and body come to
// this handler on the transport's thread, and on_done decides what follows.
// Writes happen on that thread too. The speed limit's turn is asked for each
// piece written; until it is given, the next piece is answered with a pause,
// so the transfer stops reading its socket. A wait (a retry's, a busy
// server's, the hub's pacing) is a timer on the manager's WaitTimers, and
// whether other connections are served after a refusal is decided by the
// watching worker: a waiting connection holds no thread. A paused task's
// connections close and are parked; the watching worker starts them again on
// resume.
//
// Its state between attempts is touched by one thread at a time: the one that
// starts an attempt, then the transport's, then the timers' or the watcher's,
// which starts the next. `lock` guards what others reach: the operation (the watcher
// cancels it) and the speed limit's turn (given from the limiter's thread).
struct DownloadManager::RangeConnection : net::HttpHandler, std::enable_shared_from_this<RangeConnection> {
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
  Ranges::Piece* piece = nullptr;
  Retries retries;      // of this piece
  BusyBackoff backoff;  // each connection backs off on its own
  double mine = 0;  // bytes per second this connection made of its last piece

  // The attempt under way: one request for the rest of its piece.
  std::int64_t from = 0;
  std::int64_t asked_end = 0;  // exclusive
  std::int64_t expect = -1;
  std::int64_t taken = 0;  // body bytes written
  Stop stop = Stop::none;
  TaskError failure;
  std::optional<double> wait;  // what a busy server asked for
  int status = 0;
  bool receiving = false;  // counted in Ranges::receiving

  static constexpr std::uint64_t ASKING = ~std::uint64_t{0};
  std::mutex lock;
  std::shared_ptr<net::HttpOperation> operation;  // under `lock`, while the attempt runs
  bool attempt_done = true;                       // under `lock`
  std::uint64_t attempt = 0;  // under `lock`: counts begin(); on_done may come before start() returns
  std::uint64_t turn = 0;       // under `lock`: the limiter's ticket the next piece waits for
  bool resume_pending = false;  // under `lock`: a turn given before the operation was known
  bool cancel_asked = false;    // under `lock`: the watcher's cancel, for the same

  explicit RangeConnection(Ranges& ranges) : r(ranges) {}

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

  // --- between attempts ---

  // What the connection does next: its next request, a wait, parking while
  // the task is paused, or leaving. Any thread but inside this connection's
  // own head or body.
  void next() {
    for (;;) {
      if (r.halt) return leave();
      if (r.task._cancel_flag) {
        r.end(RangesEnd::cancelled);
        return leave();
      }
      std::int64_t start_at = 0;
      std::int64_t end_at = 0;
      {
        std::lock_guard guard(r.mutex);
        if (!r.task._pause_event.is_set()) {
          // Closed while paused; the watcher starts it again on resume.
          r.parked.push_back(shared_from_this());
          r.changed.notify_all();
          return;
        }
        const double now = steady_seconds();
        if (piece && piece->next >= piece->end) {
          if (const double speed = piece->speed(now); speed > 0) mine = speed;
          piece->taken = false;
          piece = nullptr;
          retries.reset();
        }
        if (!piece) piece = r.claim_locked(now, mine);
        if (!piece) {
          leave_locked();
          return;
        }
        start_at = piece->next;
        end_at = piece->end;
      }
      if (const double pause = r.manager._hosts.start_delay(r.task.url, r.manager._now()); pause > 0) {
        // Few requests left in the hub's window: this request takes its turn.
        return r.later(pause, shared_from_this(), [self = shared_from_this()] {
          if (self->r.halt) return self->leave();
          std::int64_t a = 0;
          std::int64_t b = 0;
          {
            std::lock_guard guard(self->r.mutex);
            a = self->piece->next;
            b = self->piece->end;
          }
          if (a >= b) return self->next();
          self->begin(a, b);
        });
      }
      return begin(start_at, end_at);
    }
  }

  // Starts the request for [start_at, end_at) of the piece.
  void begin(std::int64_t start_at, std::int64_t end_at) {
    platform::take_file_fault();  // an ignored failure must not name this request's
    // No request asks for more than the span; the rest of the piece follows.
    end_at = std::min(end_at, start_at + r.manager._request_span);
    const net::HttpRequest request = r.manager._file_request(r.task, start_at, end_at, &r.base);
    from = start_at;
    asked_end = end_at;
    expect = -1;
    taken = 0;
    stop = Stop::none;
    failure = {};
    wait.reset();
    status = 0;
    receiving = false;
    std::uint64_t this_attempt = 0;
    {
      std::lock_guard guard(lock);
      attempt_done = false;
      resume_pending = false;
      cancel_asked = false;
      turn = 0;
      this_attempt = ++attempt;
    }
    // A halt or pause the watcher passed on before this attempt: none starts.
    if (r.halt || r.task._cancel_flag || !r.task._pause_event.is_set()) {
      {
        std::lock_guard guard(lock);
        attempt_done = true;
      }
      return next();
    }
    {
      std::lock_guard guard(r.mutex);
      ++r.in_flight;
    }
    const auto started = r.manager._transport->start(request, shared_from_this());
    // From here on nothing of `r`: the attempt may be over, the connection
    // gone and the download ended by now.
    bool resume_now = false;
    bool cancel_now = false;
    {
      // Only while this attempt runs: it may have ended, and the next begun.
      std::lock_guard guard(lock);
      if (!attempt_done && attempt == this_attempt) {
        operation = started;
        resume_now = std::exchange(resume_pending, false);
        cancel_now = cancel_asked;
      }
    }
    if (resume_now) started->resume();
    if (cancel_now) started->cancel();
  }

  // The connection ends; nothing of it runs after this but its return.
  void leave() {
    std::lock_guard guard(r.mutex);
    leave_locked();
  }
  void leave_locked() {
    if (piece) piece->taken = false;
    piece = nullptr;
    --r.live;
    r.changed.notify_all();
  }

  // The limiter's turn for the last piece written has come.
  void turn_given() {
    std::shared_ptr<net::HttpOperation> op;
    {
      std::lock_guard guard(lock);
      turn = 0;
      op = operation;
      if (!op) resume_pending = true;
    }
    if (op) op->resume();
  }

  // The watcher's: ends the attempt under way, or the one about to be known.
  void cancel() {
    std::shared_ptr<net::HttpOperation> op;
    {
      std::lock_guard guard(lock);
      op = operation;
      cancel_asked = true;
    }
    if (op) op->cancel();
  }

  // Ends attempt `which` if it still runs (not a later one).
  void cancel_attempt(std::uint64_t which) {
    std::shared_ptr<net::HttpOperation> op;
    {
      std::lock_guard guard(lock);
      if (attempt != which || attempt_done) return;
      op = operation;
      if (!op) cancel_asked = true;
    }
    if (op) op->cancel();
  }

  // --- the answer, on the transport's thread ---

  bool on_head(const net::HttpResponseHead& head) override {
    using Kind = download::Verdict::Kind;
    // Checked against what was asked: another connection may have taken over
    // the end of the piece since, and the body stops there by itself. A range
    // that runs past the asked end (a server that ignores it) is taken up to
    // that end, and the connection closed there.
    const download::Verdict v = download::judge_head(head, {from, asked_end}, r.base, true);
    status = head.status;
    if (v.kind == Kind::busy) {
      wait = v.wait;
      return end(Stop::server_busy);
    }
    // Every piece asks the link again, so it counts against the hub's window
    // like any start.
    r.manager._hosts.observe(r.task.url, head, r.manager._now());
    {
      std::lock_guard guard(r.mutex);
      r.integrity.read(head);
    }
    switch (v.kind) {
      case Kind::unsatisfiable:
        // A refusal naming another size: the file changed.
        if (v.unsatisfied_size >= 0 && v.unsatisfied_size != r.total) return fatal(RangesEnd::changed, {});
        return fatal(RangesEnd::failed, described(ErrorKind::bad_answer, "服务器拒绝了请求的数据范围 (HTTP 416)，服务器上的文件可能已改变。请使用“重新下载”"));
      case Kind::whole: return on_whole(v);
      case Kind::status: return fatal(RangesEnd::http_status, {}, v.status);
      case Kind::refused: return fatal(RangesEnd::failed, v.why);
      // Another version: nothing of it is written, and the file starts over.
      case Kind::changed: return fatal(RangesEnd::changed, {});
      case Kind::bad: return end(Stop::bad_answer, v.why);
      default: break;
    }
    if (v.version == Version::unknown) return end(Stop::bad_answer, version_unknown());
    expect = v.range.expect;
    std::lock_guard guard(r.mutex);
    ++r.receiving;
    receiving = true;
    r.changed.notify_all();
    return true;
  }

  // A whole answer to a range. The same version, whole, means the server does
  // not do ranges: the download goes on over one connection. Anything else (a
  // page of another size, without the file's validators) is not the file.
  bool on_whole(const download::Verdict& v) {
    if (v.length == r.total && v.version == Version::same) return end(Stop::one_connection);
    return end(Stop::refused, ErrorKind::bad_answer, "服务器对分段请求返回了其他内容 (HTTP 200, " +
                                  (v.length >= 0 ? std::to_string(v.length) + " 字节" : std::string("长度未知")) +
                                  ")，不是此文件");
  }

  Body on_body(const char* data, std::size_t size) override {
    const auto stop_here = [](bool) { return Body::abort; };
    if (r.halt) return stop_here(end(Stop::halted));
    if (!r.task._pause_event.is_set()) return stop_here(end(Stop::paused));
    {
      std::lock_guard guard(lock);
      if (turn != 0) return Body::pause;  // the limit's turn for the last piece has not come
    }
    auto n = static_cast<std::int64_t>(size);
    if (expect >= 0 && taken + n > expect) return stop_here(end(Stop::bad_answer, more_than_declared()));
    std::int64_t at = 0;
    {
      std::lock_guard guard(r.mutex);
      // Another connection may have taken over the end of the piece.
      n = std::min({n, piece->end - piece->next, asked_end - piece->next});
      if (n <= 0) return stop_here(end(Stop::piece_done));
      at = piece->next;
      piece->writing = n;
    }
    std::string write_error;
    const bool ok = r.file.write_at(at, data, static_cast<std::size_t>(n), write_error);
    {
      std::lock_guard guard(r.mutex);
      piece->writing = 0;
      if (ok) {
        piece->next += n;
        r.written_locked(at, n);
      }
    }
    if (!ok) return stop_here(fatal(RangesEnd::failed, local_failure(std::move(write_error))));
    taken += n;
    {
      std::lock_guard guard(lock);
      turn = ASKING;
    }
    const std::uint64_t ticket =
        r.manager._limiter.ask(static_cast<std::size_t>(n), &r.task, [self = shared_from_this()] { self->turn_given(); });
    {
      std::lock_guard guard(lock);
      if (ticket == 0) {
        turn = 0;
      } else if (turn == ASKING) {
        turn = ticket;
      }
    }
    // The rest lies beyond the piece's end (another connection took it over).
    if (n < static_cast<std::int64_t>(size)) return stop_here(end(Stop::piece_done));
    return Body::taken;
  }

  void on_done(const net::TransferResult& result) override {
    std::uint64_t ticket = 0;
    {
      std::lock_guard guard(lock);
      operation.reset();
      attempt_done = true;
      ticket = std::exchange(turn, 0);
    }
    if (ticket != 0 && ticket != ASKING) r.manager._limiter.forget(ticket);
    {
      std::lock_guard guard(r.mutex);
      --r.in_flight;
      if (receiving) --r.receiving;
      r.changed.notify_all();
    }
    try {
      after(result);
    } catch (const std::exception& e) {
      r.end(RangesEnd::failed, described(ErrorKind::unknown, e.what()));
      leave();
    }
  }

  // --- what follows an attempt ---

  void after(const net::TransferResult& result) {
    using Kind = net::TransferResult::Kind;
    if (stop == Stop::fatal || stop == Stop::halted) return leave();
    if (stop == Stop::paused || stop == Stop::piece_done) return next();
    if (stop == Stop::one_connection) {
      r.end(RangesEnd::one_connection);
      return leave();
    }
    // Cancelled by the watcher: a pause, a cancel or the end of the download.
    if (result.kind == Kind::aborted && stop == Stop::none) return next();
    // Refused before a byte came (busy, a page instead of the file, the
    // connection reset or not accepted): whether others are served decides.
    const bool refused = stop == Stop::server_busy || stop == Stop::refused ||
                         (stop == Stop::none && !receiving && result.kind == Kind::transient);
    if (refused) {
      std::lock_guard guard(r.mutex);
      r.refused.push_back({shared_from_this(), result, steady_seconds() + REFUSED_WAIT});
      r.changed.notify_all();
      return;
    }
    settle(result);
  }

  // On the watcher's thread, once decided. While another connection is
  // served, the server allows fewer connections: this one leaves, and its
  // piece goes to the next connection that is free.
  void refused_after(const net::TransferResult& result, int working) {
    if (working > 0) {
      r.manager._hosts.limit_connections(r.task.url, working);
      return leave();
    }
    settle(result);
  }

  // The rest of the rules; a wait is a timer (Ranges::later), and its note is
  // shown from the timers' thread, never the transport's.
  void settle(const net::TransferResult& result) {
    using Kind = net::TransferResult::Kind;
    if (stop == Stop::refused) stop = Stop::bad_answer;
    if (stop == Stop::server_busy) {
      {
        // Connections that wait at the same time are one wait of the task.
        std::lock_guard guard(r.mutex);
        if (!r.server_waits.begin()) {
          r.end_locked(RangesEnd::failed, http_error(status));
          leave_locked();
          return;
        }
      }
      const double seconds = backoff.next(wait);
      return r.later(0, shared_from_this(), [self = shared_from_this(), seconds] {
        self->r.manager._busy_wait_note(self->r.task, self->status, seconds);
        self->r.later(seconds, self, [self] {
          {
            std::lock_guard guard(self->r.mutex);
            self->r.server_waits.end();
          }
          self->next();
        });
      });
    }
    if (stop == Stop::none && result.kind == Kind::ok && taken > 0) return next();  // done, or a short range: ask on
    if (r.halt) return leave();
    bool piece_done = false;
    {
      std::lock_guard guard(r.mutex);
      piece_done = piece->next >= piece->end;
    }
    if (piece_done) return next();
    TaskError why = stop == Stop::bad_answer ? failure : transfer_failure(result);
    if (stop == Stop::none && result.kind == Kind::ok) why = {.kind = ErrorKind::empty_range};
    if (why.empty()) why = {.kind = ErrorKind::unknown};
    if (stop == Stop::none && result.kind == Kind::failed) {
      r.end(RangesEnd::failed, why);
      return leave();
    }
    // A piece is retried from where it got to (Retries: the one decision for
    // every connection).
    const std::optional<double> retry_in = retries.after_failure(taken > 0);
    if (!retry_in) {
      r.end(RangesEnd::failed, why);
      return leave();
    }
    r.later(0, shared_from_this(), [self = shared_from_this(), why, seconds = *retry_in] {
      self->r.manager._retry_note(self->r.task, self->retries.failures(), why);
      self->r.later(seconds, self, [self] { self->next(); });
    });
  }
};

void DownloadManager::Ranges::run_guarded(const std::shared_ptr<RangeConnection>& c,
                                          const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    c->r.end(RangesEnd::failed, described(ErrorKind::unknown, e.what()));
    c->leave();
  }
}

void DownloadManager::Ranges::later(double seconds, std::shared_ptr<RangeConnection> c, std::function<void()> work) {
  if (manager._real_waits) {
    manager._timers.after(halt ? 0.0 : seconds, this,
                          [c = std::move(c), work = std::move(work)] { run_guarded(c, work); });
    return;
  }
  // The tests' clock: their sleep is asked, on the timers' thread.
  manager._timers.after(0.0, this, [this, seconds, c = std::move(c), work = std::move(work)] {
    if (seconds > 0 && !halt) manager._backoff_sleep(seconds, halt);
    run_guarded(c, work);
  });
}

// On the watcher's thread, at each of its wakes. When every connection still
// at work is in an attempt whose answer has brought nothing for SILENT_AFTER
// (none waits for the speed limit's turn or to retry), no free piece is left
// and fewer connections run than started, the rest of the silent piece with
// the most left becomes a free piece of its own, and a new connection is made
// to take it. The silent piece ends where its connection got to: should a late
// byte come, its connection finds the piece done and writes nothing, so each
// byte has one writer and the good ranges stay exact. A rest that was handed
// over once and brought nothing again is left to the read time-out and the
// retries, so a server that answers nothing is not asked again every few
// seconds.
std::optional<DownloadManager::Ranges::Handover> DownloadManager::Ranges::hand_over_silent_locked(int started,
                                                                                                    double now) {
  const bool free_left = table.look(now);
  Handover handover;
  Piece* silent = nullptr;
  bool all_silent = true;
  for (const auto& c : connections) {
    Piece* p = c->piece;
    if (!p || p->next >= p->end) continue;
    bool waiting = false;
    std::uint64_t attempt = 0;
    {
      std::lock_guard guard(c->lock);
      waiting = c->attempt_done || c->turn != 0;
      attempt = c->attempt;
    }
    // Waiting to retry, or held by the speed limit: no silence of the server's.
    if (waiting) p->quiet_since = now;
    if (waiting || now - p->quiet_since < SILENT_AFTER) {
      all_silent = false;
      continue;
    }
    if (p->rescued && p->next == p->first) continue;
    if (p->writing == 0 && (!silent || p->end - p->next > silent->end - silent->next)) {
      silent = p;
      handover.silent = c;
      handover.attempt = attempt;
    }
  }
  if (free_left || !all_silent || !silent || live >= started || halt) return std::nullopt;
  table.hand_over_rest(*silent);
  handover.taker = std::make_shared<RangeConnection>(*this);
  connections.push_back(handover.taker);
  ++live;
  return handover;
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
  r.table = download::PieceTable(good, r.total, connections);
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

  integrity.forget();
  integrity.prepare(session.part, r.hashed_to);
  task.total_size = r.total;
  task.downloaded_size = r.table.good_bytes();

  // A pause, resume or cancel wakes the watcher and the paused connections.
  const WakeList::Entry woken(task._wakers, [&r] {
    { std::lock_guard lock(r.mutex); }
    r.changed.notify_all();
  });
  const int starting = r.table.starting();
  {
    std::lock_guard lock(r.mutex);
    r.live = starting;
    for (int i = 0; i < starting; ++i) r.connections.push_back(std::make_shared<RangeConnection>(r));
  }
  // Connections run on the transport's thread from here on, and on threads of
  // their own only while they wait (see RangeConnection).
  const auto run = [](const std::shared_ptr<RangeConnection>& c) { Ranges::run_guarded(c, [&c] { c->next(); }); };
  for (int i = 0; i < starting; ++i) run(r.connections[static_cast<std::size_t>(i)]);
  const auto cancel_attempts = [&r] {
    std::vector<std::shared_ptr<RangeConnection>> all;
    {
      std::lock_guard lock(r.mutex);
      all = r.connections;
    }
    for (const auto& c : all) c->cancel();
  };

  // This thread watches: it passes the user's cancel, a pause and a halt on to
  // the connections' transfers, starts parked connections again on resume,
  // shows the speed, records the good ranges and hands a silent connection's
  // rest over (hand_over_silent_locked) once a second. It sleeps until then
  // unless the task is paused, resumed or cancelled, a connection parks, or
  // the download halts.
  double last_record = steady_seconds();
  double last_update = _now();
  SpeedWindow speed;
  speed.restart(last_update, 0);
  std::int64_t shown_received = 0;
  bool halt_passed_on = false;
  bool pause_passed_on = false;
  for (;;) {
    std::vector<std::shared_ptr<RangeConnection>> unparked;
    std::vector<Ranges::Decided> decided;
    {
      const double due = std::clamp(std::min(last_update + UPDATE_INTERVAL - _now(),
                                             last_record + RECORD_INTERVAL - steady_seconds()),
                                    0.01, UPDATE_INTERVAL);
      std::unique_lock lock(r.mutex);
      const auto leave_parked = [&] {
        return !r.parked.empty() && (r.halt || task._cancel_flag || task._pause_event.is_set());
      };
      const double refused_due = r.refused.empty() ? due : r.refused.front().until - steady_seconds();
      r.changed.wait_for(lock, std::chrono::duration<double>(std::clamp(refused_due, 0.0, due)), [&] {
        return r.live == 0 || (r.halt && !halt_passed_on) || (task._cancel_flag && !r.halt) ||
               task._pause_event.is_set() == pause_passed_on || leave_parked() ||
               r.refused_ready_locked(steady_seconds());
      });
      if (r.live == 0) break;
      if (leave_parked()) unparked.swap(r.parked);
      decided = r.decide_refused_locked(steady_seconds());
    }
    for (auto& d : decided) {
      Ranges::run_guarded(d.connection, [&d] { d.connection->refused_after(d.result, d.working); });
    }
    if (task._cancel_flag && !r.halt) r.end(RangesEnd::cancelled);
    if (r.halt && !halt_passed_on) {
      // Connections waiting for data or napping stop now.
      halt_passed_on = true;
      cancel_attempts();
      _workers.wake_sleepers();
    }
    // Waits end at once (a wait asked after the last hurry too).
    if (r.halt) _timers.hurry(&r);
    if (task._pause_event.is_set() == pause_passed_on) {
      // Paused: every connection closes, at once even if its server is silent.
      pause_passed_on = !pause_passed_on;
      if (pause_passed_on) cancel_attempts();
    }
    for (const auto& c : unparked) run(c);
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
        good_bytes = r.table.good_bytes();
      }
      task.downloaded_size = good_bytes;
      task.progress = std::min(100.0, static_cast<double>(good_bytes) / static_cast<double>(r.total) * 100.0);
      task.speed = speed.update(now, received, _speed_cap(task));
      // What the details pane draws: each connection's piece and speed.
      std::vector<ConnectionView> views;
      {
        std::lock_guard lock(r.mutex);
        const double clock = steady_seconds();
        for (const auto& p : r.table.pieces()) {
          if (p.taken) views.push_back({p.first, p.next, p.end, p.speed(clock)});
        }
      }
      std::sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
      // Each piece's speed is its average since its connection took it, which
      // a burst after a speed limit's turn, or a piece taken a moment ago,
      // throws off; shown, the connections share the task's speed in those
      // proportions, so they add up to it.
      double sum = 0;
      for (const auto& v : views) sum += v.speed;
      for (auto& v : views) v.speed = sum > 0 ? task.speed.load() * v.speed / sum : 0.0;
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
    if (task._pause_event.is_set() && !task._cancel_flag) {
      std::optional<Ranges::Handover> handover;
      {
        std::lock_guard lock(r.mutex);
        handover = r.hand_over_silent_locked(starting, steady_seconds());
      }
      if (handover) {
        handover->silent->cancel_attempt(handover->attempt);
        run(handover->taker);
      }
    }
  }
  // Every connection has left (the last thing it does), so no timer of this
  // download is left; the connections are let go.
  {
    std::lock_guard lock(r.mutex);
    r.connections.clear();
  }

  std::string why;
  const bool recorded = r.record(why);
  std::string close_error;
  const bool closed = r.file.close(close_error);
  {
    std::lock_guard lock(r.mutex);
    session.state.ranges = r.table.good();
    integrity.remember(session.state);
    task.downloaded_size = r.table.good_bytes();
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
  if (r.table.good_bytes() != r.total || range_prefix(r.table.good()) != r.total) {
    error = {.kind = ErrorKind::incomplete};
    integrity.forget();
    return RangesEnd::failed;
  }
  return RangesEnd::complete;
}

}  // namespace quorvel
