// SHA-1 through Windows' own CNG (bcrypt.dll). The algorithm provider is opened
// once and shared; each Sha1 owns its own hash object.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>

#include "engine/git_blob.h"

namespace quorvel {
namespace {

// The static is initialised once, even when several threads arrive together. A failure is kept as
// well: the handle then stays null and available() remains false for the rest of the run.
BCRYPT_ALG_HANDLE sha1_provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0)) ? h : nullptr;
  }();
  return handle;
}

}  // namespace

struct Sha1::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
  // A failure is not reported here. The handle stays null, update() then does nothing and hex()
  // returns an empty string.
  if (!available() || !BCRYPT_SUCCESS(::BCryptCreateHash(sha1_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    state_->hash = nullptr;
  }
}
// Defaulted here, not in the header, because unique_ptr needs the complete State to delete it.
Sha1::~Sha1() = default;
bool Sha1::available() { return sha1_provider() != nullptr; }

void Sha1::update(const void* data, std::size_t size) {
  if (!state_->hash) return;
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));  // CNG does not write to it
  while (size > 0) {
    // CNG takes the length as a 32-bit ULONG, so larger input goes in parts of at most 1 GiB: 2.5
    // GiB takes three calls.
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    ::BCryptHashData(state_->hash, p, part, 0);
    p += part;
    size -= part;
  }
}

std::string Sha1::hex() {
  std::array<unsigned char, 20> digest{};
  if (!state_->hash || !BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest.data(), 20, 0))) return {};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    // High half first, and leading zeros stay: 0x0a becomes "0a", so 20 bytes give 40 digits.
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

}  // namespace quorvel
