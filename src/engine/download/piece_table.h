#pragma once
// Internal to the engine, not for front ends; no header is installed.
// Which bytes of a file are good and which are still to fetch, cut into
// pieces for the connections of one download. Pure bookkeeping: no lock, no
// clock of its own (the times are passed in), no file; its owner guards it.

#include <cstdint>
#include <deque>

#include "engine/part_file.h"

namespace quorvel::download {

// Gaps closer than this make one piece.
inline constexpr std::int64_t SMALLEST_SPLIT = 1 << 20;
// An idle connection takes over no less than this of another's piece.
inline constexpr std::int64_t SMALLEST_TAKEOVER = 256 << 10;
// The largest and the smallest block of free bytes handed out at once.
inline constexpr std::int64_t MOST_BLOCK = std::int64_t{256} << 20;
inline constexpr std::int64_t SMALLEST_BLOCK = 4 << 20;
// A piece's speed is believed once its connection has worked on it this long.
inline constexpr double SPEED_AFTER = 0.5;

class PieceTable {
 public:
  struct Piece {
    std::int64_t next = 0;     // bytes before it are written (or being written, see `writing`)
    std::int64_t end = 0;      // the piece ends here (exclusive); a split moves it down
    std::int64_t writing = 0;  // bytes from `next` its connection is writing now
    bool taken = false;        // a connection works on it
    double since = 0;          // when its connection took it
    std::int64_t first = 0;    // `next` at that moment
    // `next` when the owner last looked for silence, and since when it stands.
    std::int64_t seen = 0;
    double quiet_since = 0;
    bool rescued = false;  // the rest of a silent connection's piece

    // Bytes per second since its connection took it; 0 while too early to say.
    double speed(double now) const {
      return taken && now - since >= SPEED_AFTER ? static_cast<double>(next - first) / (now - since) : 0.0;
    }
  };

  PieceTable() = default;
  // The gaps between the `good` ranges of a file of `total` bytes, for at most
  // `connections` connections. Gaps close together make one piece (the good
  // bytes between are fetched again), so a record of many small ranges costs
  // few requests.
  PieceTable(const ByteRanges& good, std::int64_t total, int connections);

  // How many connections the download starts with.
  int starting() const { return pieces_.empty() ? 0 : wanted_; }

  // A piece for a connection that has none, or null when nothing is left
  // worth taking. `mine` is what the asking connection made of its last piece
  // (bytes per second, 0: unknown), `live` the connections still running.
  Piece* claim(double now, double mine, int live);

  // [from, from + n) is in the file. Returns the bytes that were not good before.
  std::int64_t written(std::int64_t from, std::int64_t n);

  // At each look for silence: pieces that moved since the last look are not
  // quiet. True when a free piece is left (a connection will come for it).
  bool look(double now);
  // The rest of `silent` becomes a free piece of its own, marked rescued;
  // `silent` ends where its connection got to.
  void hand_over_rest(Piece& silent);

  const std::deque<Piece>& pieces() const { return pieces_; }
  const ByteRanges& good() const { return good_; }
  std::int64_t good_bytes() const { return good_bytes_; }
  std::int64_t total() const { return total_; }

 private:
  Piece* take(Piece& p, double now);

  // A deque: a connection's piece stays put while others are added.
  std::deque<Piece> pieces_;
  std::int64_t block_ = 0;  // the most a free piece hands out at once
  ByteRanges good_;
  std::int64_t good_bytes_ = 0;
  std::int64_t total_ = 0;
  int wanted_ = 0;
};

}  // namespace quorvel::download
