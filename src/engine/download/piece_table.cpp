#include "engine/download/piece_table.h"

#include <algorithm>

namespace quorvel::download {

PieceTable::PieceTable(const ByteRanges& good, std::int64_t total, int connections)
    : good_(good), good_bytes_(range_bytes(good)), total_(total) {
  std::int64_t at = 0;
  const auto add_gap = [this](std::int64_t from, std::int64_t to) {
    if (!pieces_.empty() && from - pieces_.back().end < SMALLEST_SPLIT) {
      pieces_.back().end = to;
    } else {
      pieces_.push_back({.next = from, .end = to});
    }
  };
  for (const auto& [from, to] : good_) {
    if (from > at) add_gap(at, from);
    at = to;
  }
  if (at < total_) add_gap(at, total_);
  const std::int64_t missing = total_ - good_bytes_;
  // Every connection starts with a piece of at least a block.
  wanted_ = static_cast<int>(std::clamp<std::int64_t>(missing / SMALLEST_BLOCK, 1, connections));
  // A few blocks per connection: few requests (each asks the link again, and
  // the hub counts them), yet the beginning stays close behind the front.
  block_ = std::clamp<std::int64_t>(missing / (std::int64_t{wanted_} * 4), SMALLEST_BLOCK, MOST_BLOCK);
}

// A free piece goes first, in file order. Else the connection takes the end
// of the piece that will finish last at the speeds measured, cut so that both
// would finish together: a crawling connection keeps only what it is about to
// write, and the file never waits for its slowest link.
PieceTable::Piece* PieceTable::claim(double now, double mine, int live) {
  // Free bytes are handed out front to back in blocks, so the file's good
  // beginning (which the hash follows) grows at nearly the full speed. Blocks
  // shrink as the free bytes run out (each about half of a connection's share
  // of them, never below SMALLEST_BLOCK), so the last ones end close together
  // and little is left to hash after the last byte.
  Piece* first = nullptr;
  std::int64_t free_bytes = 0;
  for (auto& p : pieces_) {
    if (p.taken || p.next >= p.end) continue;
    free_bytes += p.end - p.next;
    if (!first || p.next < first->next) first = &p;
  }
  if (first) {
    const std::int64_t size = std::clamp<std::int64_t>(free_bytes / (std::max(live, 1) * 2), SMALLEST_BLOCK, block_);
    if (first->end - first->next >= size + size / 2) {
      Piece rest;
      rest.next = first->next + size;
      rest.end = first->end;
      first->end = rest.next;
      pieces_.push_back(rest);
    }
    return take(*first, now);
  }
  Piece* slowest = nullptr;
  double latest = 0;
  double owner_speed = 0;
  for (auto& p : pieces_) {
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
  // The owner's share of what is left, by the two speeds; halves while either
  // is unknown.
  double share = 0.5;
  if (owner_speed > 0 && mine > 0) share = owner_speed / (owner_speed + mine);
  std::int64_t middle = start + static_cast<std::int64_t>(static_cast<double>(left) * share);
  middle = std::clamp(middle, start, slowest->end - SMALLEST_TAKEOVER);
  Piece part;
  part.next = middle;
  part.end = slowest->end;
  slowest->end = middle;
  pieces_.push_back(part);
  return take(pieces_.back(), now);
}

PieceTable::Piece* PieceTable::take(Piece& p, double now) {
  p.taken = true;
  p.since = now;
  p.first = p.next;
  p.seen = p.next;
  p.quiet_since = now;
  return &p;
}

std::int64_t PieceTable::written(std::int64_t from, std::int64_t n) {
  const std::int64_t added = add_range(good_, from, from + n);
  good_bytes_ += added;
  return added;
}

bool PieceTable::look(double now) {
  bool free_left = false;
  for (auto& p : pieces_) {
    if (!p.taken) {
      free_left = free_left || p.next < p.end;
    } else if (p.next != p.seen) {
      p.seen = p.next;
      p.quiet_since = now;
    }
  }
  return free_left;
}

void PieceTable::hand_over_rest(Piece& silent) {
  Piece rest;
  rest.next = silent.next;
  rest.end = silent.end;
  rest.rescued = true;
  silent.end = silent.next;
  pieces_.push_back(rest);
}

}  // namespace quorvel::download
