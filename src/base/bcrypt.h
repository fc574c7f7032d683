// bcrypt password hashes ("$2a$10$..."), through libxcrypt.
//
// bcrypt reads at most 72 bytes of a password and stops at a NUL byte, so a
// longer password or one with a NUL byte would be checked by a prefix only:
// HashPassword refuses such passwords and VerifyPassword never accepts them.
// Both functions are thread-safe and slow by design (tens of milliseconds at
// cost 10): call them from the worker pool, never from an I/O thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// The most password bytes bcrypt takes into account.
inline constexpr size_t kBcryptMaxPassword = 72;

// A new 60-character "$2a$<cost>$<salt><hash>" hash of password with a fresh random salt.
Result<std::string> HashPassword(std::string_view password, int cost = 10);

// True when hash is a well-formed bcrypt hash of exactly this password.
bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace base
