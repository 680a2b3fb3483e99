#pragma once
// Internal to the engine, not for front ends; no header is installed.
// What an answer's head says, judged once for every connection of every
// download: against the range that was asked and the version of the file the
// kept bytes are of. Pure: it reads the head and nothing else, so each
// connection decides what follows from the same verdict.

#include <cstdint>
#include <optional>

#include "engine/part_file.h"
#include "engine/task_error.h"
#include "engine/worker_support.h"
#include "net/http_transport.h"

namespace quorvel::download {

// The bytes a request asked for: [from, end), end -1 to the file's end.
struct Asked {
  std::int64_t from = 0;
  std::int64_t end = -1;
};

struct Verdict {
  enum class Kind {
    busy,           // 429 or 5xx: waited out and asked again (`wait`)
    status,         // an error status: the download fails with it (`status`)
    unsatisfiable,  // 416 (`unsatisfied_size`)
    refused,        // the answer is not the file's bytes as published: the download fails (`why`)
    bad,            // a failed attempt (`why`); nothing of it is written
    changed,        // a range of another version than the kept bytes
    range,          // a 206 that carries the bytes it names from where asked (`range`)
    whole,          // a 200: the whole file, of some version (`length`)
  };
  Kind kind = Kind::bad;
  int status = 0;
  TaskError why;
  std::optional<double> wait;
  // range: the checked range and how many of its bytes to take.
  worker::RangeAnswer range;
  // whole: its Content-Length, -1 when it has none.
  std::int64_t length = -1;
  // unsatisfiable: the size its "bytes */SIZE" names, -1 when it names none;
  // `unsized` when it names no size at all (no Content-Range, or "bytes */*").
  std::int64_t unsatisfied_size = -1;
  bool unsized = false;
  // range, whole: what the answer says of the file, and whether that is the
  // version it is known by (`known` below).
  PartState answer;
  worker::Version version = worker::Version::same;
};

// Judges `head`, the answer to `asked`. `known` is what the file is known to
// be (empty when nothing is); `kept` whether bytes of that version are kept,
// which an answer of another version must not be joined to: a range of
// another total or other validators is then `changed`, whatever else is
// wrong with it. A range of unknown version is a failed attempt where no
// bytes are kept; where some are, what follows is the caller's (`version`).
// Whether a whole answer is taken is the caller's too.
Verdict judge_head(const net::HttpResponseHead& head, const Asked& asked, const PartState& known, bool kept);

}  // namespace quorvel::download
