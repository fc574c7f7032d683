// HMAC-SHA-256 (RFC 2104 over FIPS 180-4 SHA-256), through OpenSSL's libcrypto,
// a constant-time comparison of digests, and the random key of this process.
//
// All functions are thread-safe and do not block (ProcessKey reads the kernel's
// random source once, on its first call, which blocks only while the kernel's
// pool is not yet initialised at boot).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace auth {

inline constexpr size_t kDigestSize = 32;
using Digest = std::array<uint8_t, kDigestSize>;

// HMAC-SHA-256 of data under key (any key length; longer than 64 bytes is hashed first).
Digest HmacSha256(std::span<const uint8_t> key, std::string_view data);

// True when a and b hold the same bytes; the time taken does not depend on where they differ.
bool DigestEqual(const Digest& a, const Digest& b);

// 32 random bytes from getrandom, drawn once per process and never written anywhere.
// Throws std::system_error when the kernel gives no random bytes (no getrandom).
const std::array<uint8_t, 32>& ProcessKey();

}  // namespace auth
