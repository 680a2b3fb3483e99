#pragma once
// Internal to the engine, not for front ends; no header is installed.
// Git's id of a file's content, the check for the small files a repository
// keeps in git itself (the hub publishes no SHA-256 for them): the SHA-1 of
// "blob <size>\0" followed by the bytes. Windows builds hash through CNG
// (git_blob_cng.cpp), others through OpenSSL (git_blob_openssl.cpp).

#ifndef QUORVEL_INTERNAL
#error "Internal to the engine: front ends include its public headers (engine/download_manager.h and the like)"
#endif

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvel {

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // False in builds without a SHA-1; they check these files by size only.
  static bool available();
  void update(const void* data, std::size_t size);
  std::string hex();  // lower-case; ends the hash

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The git blob id of the file at `path`, lower-case hex. Empty when the file
// cannot be read whole or no SHA-1 is available.
std::string git_blob_sha1(const std::filesystem::path& path);
// The same for bytes in memory.
std::string git_blob_sha1_of(const std::string& content);

}  // namespace quorvel
