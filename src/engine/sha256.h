#pragma once
// Internal to the engine, not for front ends; no header is installed.
// Streaming SHA-256 for verifying downloads against the hash the hub publishes.
// Windows builds use the system's CNG (sha256_cng.cpp), others OpenSSL (sha256.cpp).
// available() is false when neither is there; such builds check sizes only.

#ifndef QUORVEL_INTERNAL
#error "Internal to the engine: front ends include its public headers (engine/download_manager.h and the like)"
#endif

#include <cstddef>
#include <memory>
#include <string>

namespace quorvel {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  static bool available();
  // Frees what the hashing library keeps for the calling thread. Workers call it
  // as they end: their threads are detached, and a program that exits right
  // after would otherwise leave it behind.
  static void release_thread_state();
  void reset();
  void update(const void* data, std::size_t size);
  // Lower-case hex digest of everything since the last reset(). Leaves the state
  // as it was, so hashing may go on afterwards.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel
