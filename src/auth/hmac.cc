#include "auth/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace auth {

namespace {

// SHA-256 fetched once: OpenSSL's one-shot HMAC() looks the MAC and the digest
// up by name on every call, which costs more than the hashing of a password.
const EVP_MD* Sha256() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) throw std::runtime_error("SHA-256 is not available");
    return m;
  }();
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// HMAC by its definition (RFC 2104): H((K ^ opad) || H((K ^ ipad) || data)),
// on a digest context of the calling thread, reset for each hash.
Digest HmacSha256(std::span<const uint8_t> key, std::string_view data) {
  constexpr size_t kBlock = 64;
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("HMAC-SHA-256 failed");
  const EVP_MD* md = Sha256();
  auto hash = [&](std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
    unsigned int len = 0;
    bool ok = EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
    for (const auto& p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == kDigestSize;
    if (!ok) throw std::runtime_error("HMAC-SHA-256 failed");
  };

  std::array<uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    hash({key}, k.data());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<uint8_t, kBlock> pad{};
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  Digest inner{};
  hash({pad, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())}, inner.data());
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  Digest out{};
  hash({pad, inner}, out.data());
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(pad.data(), pad.size());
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
