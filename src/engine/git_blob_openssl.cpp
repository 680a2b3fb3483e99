// SHA-1 through OpenSSL; without it, builds check git-kept files by size only.
#include "engine/git_blob.h"

#ifdef QUORVEL_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace quorvel {

#ifdef QUORVEL_HAVE_OPENSSL

// Owns the context for the life of the Sha1. EVP_MD_CTX_free accepts null, so the destructor needs
// no test.
struct Sha1::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha1(), nullptr); }
Sha1::~Sha1() = default;
bool Sha1::available() { return true; }
void Sha1::update(const void* data, std::size_t size) { EVP_DigestUpdate(state_->ctx, data, size); }

std::string Sha1::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Sets `length` to the bytes written, 20 for SHA-1, so the loop yields 40 digits and ignores the
  // rest of the larger buffer.
  EVP_DigestFinal_ex(state_->ctx, digest, &length);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

#else

// Empty, but it must be defined: the unique_ptr member needs a complete type where the destructor
// is defined. `state_` stays null, and nothing below touches it.
struct Sha1::State {};
Sha1::Sha1() = default;
Sha1::~Sha1() = default;
bool Sha1::available() { return false; }
void Sha1::update(const void*, std::size_t) {}
std::string Sha1::hex() { return {}; }

#endif

}  // namespace quorvel
