// SHA-256 through Windows' own CNG (bcrypt.dll), so that Windows builds verify
// downloads without shipping a crypto library. The algorithm provider is opened
// once and shared; each Sha256 owns its own hash object.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>

#include "engine/sha256.h"

namespace quorvel {
namespace {

// Null when the system has no SHA-256 provider; such a build checks sizes only.
BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? h : nullptr;
  }();
  return handle;
}

constexpr std::size_t DIGEST_SIZE = 32;

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() { clear(); }
  void clear() {
    if (hash) ::BCryptDestroyHash(hash);
    hash = nullptr;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { reset(); }
Sha256::~Sha256() = default;
bool Sha256::available() { return provider() != nullptr; }
void Sha256::release_thread_state() {}  // CNG keeps nothing per thread

void Sha256::reset() {
  state_->clear();
  if (!available()) return;
  // CNG keeps the hash object's memory itself when given none.
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider(), &state_->hash, nullptr, 0, nullptr, 0, 0))) state_->hash = nullptr;
}

void Sha256::update(const void* data, std::size_t size) {
  if (!state_->hash) return;
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));  // CNG does not write to it
  while (size > 0) {
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    ::BCryptHashData(state_->hash, p, part, 0);
    p += part;
    size -= part;
  }
}

std::string Sha256::hex() const {
  // Finishing consumes a hash object: finish a copy, so hashing may go on.
  BCRYPT_HASH_HANDLE copy = nullptr;
  if (!state_->hash || !BCRYPT_SUCCESS(::BCryptDuplicateHash(state_->hash, &copy, nullptr, 0, 0))) return {};
  std::array<unsigned char, DIGEST_SIZE> digest{};
  const bool ok = BCRYPT_SUCCESS(::BCryptFinishHash(copy, digest.data(), static_cast<ULONG>(digest.size()), 0));
  ::BCryptDestroyHash(copy);
  if (!ok) return {};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

}  // namespace quorvel
