#include "auth/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace auth {

Digest HmacSha256(std::span<const uint8_t> key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  // One-shot HMAC: no context to share between threads, nothing to free.
  const unsigned char* md =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  if (md == nullptr || len != kDigestSize) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return out;
}

bool DigestEqual(const Digest& a, const Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), kDigestSize) == 0;
}

namespace {

std::array<uint8_t, 32> DrawKey() {
  std::array<uint8_t, 32> key{};
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  return key;
}

}  // namespace

const std::array<uint8_t, 32>& ProcessKey() {
  static const std::array<uint8_t, 32> key = DrawKey();
  return key;
}

}  // namespace auth
