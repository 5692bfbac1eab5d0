#include "crypto/crypto.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "codec/hex.h"

namespace tve::crypto {

Sha256 sha256(std::string_view bytes) {
  // The digest's implementation is looked up once, and each thread keeps a
  // context: looked up for every call (as EVP_Digest with EVP_sha256() does),
  // it takes a lock that threads hashing many small files queue for, and 15
  // of them hashed 100,000 texts of 270 bytes more slowly than one.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha256 digest{};
  if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1) {
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  }
  return digest;
}

std::string sha256Hex(std::string_view bytes) {
  const Sha256 digest = sha256(bytes);
  return codec::encodeHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

namespace {

// The key last used on this thread, decoded, and a verification context for
// it: a batch checks thousands of files with one key, and making both anew
// for each check cost a few percent of it.
struct VerifierCache {
  std::array<unsigned char, 32> keyBytes{};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{nullptr, &EVP_MD_CTX_free};

  EVP_PKEY* keyFor(std::string_view publicKey) {
    if (key && std::memcmp(keyBytes.data(), publicKey.data(), keyBytes.size()) == 0) return key.get();
    key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
    if (key) std::memcpy(keyBytes.data(), publicKey.data(), keyBytes.size());
    return key.get();
  }
};

}  // namespace

// OpenSSL's verification is the cofactorless one: S must be below the group
// order, the key is decoded from its low 255 bits (a coordinate at or above
// the field prime included) and small-order keys are not refused.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  thread_local VerifierCache cache;
  EVP_PKEY* key = cache.keyFor(publicKey);
  if (key == nullptr) return false;
  if (!cache.ctx) cache.ctx.reset(EVP_MD_CTX_new());
  if (!cache.ctx) return false;
  EVP_MD_CTX* ctx = cache.ctx.get();
  EVP_MD_CTX_reset(ctx);
  if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace tve::crypto
