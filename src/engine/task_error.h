#pragma once
// What a running task is waiting for, and its recent history, as kinds and
// numbers (why a task failed: base/error_kind.h). The engine fills these; the
// texts are made by format.h (the window and the terminal alike), never under
// the manager lock.

#include "base/error_kind.h"

namespace quorvel {

// What a downloading task is doing besides receiving: retrying after a
// failure, or waiting out a busy server.
struct TaskNote {
  enum class Kind { none, retrying, busy_wait };
  Kind kind = Kind::none;
  int n = 0;             // retrying: attempt n of `of`
  int of = 0;
  double seconds = 0.0;  // busy_wait: seconds to wait
  bool operator==(const TaskNote&) const = default;
};

// One entry of a task's recent history, for the details pane.
struct TaskEvent {
  // without_links: the hub's cache layout could make no link and put the file
  // itself in the snapshot; `error.detail` is the system's reason.
  enum class Kind { retry, busy_wait, failed, without_links };
  Kind kind = Kind::retry;
  double at = 0.0;  // seconds since the epoch (wall clock)
  int n = 0;        // retry: attempt n of `of`
  int of = 0;
  double seconds = 0.0;  // busy_wait: how long; the server's HTTP status in `error.code`
  TaskError error = {};  // retry, failed, without_links: why
};

}  // namespace quorvel
