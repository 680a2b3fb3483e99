/*
 * Hashes through one OpenSSL digest context per object: the constructor starts it, update() feeds
 * it and hex() reads it through a copy. Without QUORVEL_HAVE_OPENSSL the same interface hashes
 * nothing and hex() returns an empty string.
 */
#include "engine/sha256.h"

#ifdef QUORVEL_HAVE_OPENSSL
#include <openssl/crypto.h>
#include <openssl/evp.h>
#endif

namespace quorvel {

#ifdef QUORVEL_HAVE_OPENSSL

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { reset(); }
Sha256::~Sha256() = default;
bool Sha256::available() { return true; }
void Sha256::release_thread_state() { OPENSSL_thread_stop(); }
void Sha256::reset() { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }
void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(state_->ctx, data, size); }

std::string Sha256::hex() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalising ends a context, so the copy is finalised and update() can go on with state_->ctx.
  EVP_MD_CTX_copy_ex(copy, state_->ctx);
  EVP_DigestFinal_ex(copy, digest, &length);
  EVP_MD_CTX_free(copy);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: byte 0x3f gives '3', then 'f', so SHA-256's 32 bytes become 64
    // characters.
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

#else

struct Sha256::State {};
Sha256::Sha256() = default;
Sha256::~Sha256() = default;
// False tells callers that the empty hex() below is no digest to compare.
bool Sha256::available() { return false; }
void Sha256::release_thread_state() {}
void Sha256::reset() {}
void Sha256::update(const void*, std::size_t) {}
std::string Sha256::hex() const { return {}; }

#endif

}  // namespace quorvel
