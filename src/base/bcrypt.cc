/*
 * Makes and verifies bcrypt hashes with libxcrypt's reentrant calls. HashPassword draws a salt,
 * hashes and checks the form of the result; VerifyPassword hashes the offered password again under
 * the stored hash's own salt and cost, then compares the two strings. Both turn down passwords
 * that bcrypt would read only in part.
 */
#include "base/bcrypt.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace base {
namespace {

constexpr size_t kHashLen = 60;

bool PasswordUsable(std::string_view password) {
  return password.size() <= kBcryptMaxPassword && password.find('\0') == std::string_view::npos;
}

bool IsBcryptChar(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$", then 53 characters
// of bcrypt's base-64 alphabet (22 of salt, 31 of hash).
bool WellFormed(std::string_view h) {
  // The length test comes first, so the fixed positions below can be read without going past the
  // end.
  if (h.size() != kHashLen || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (size_t i = 7; i < h.size(); ++i) {
    if (!IsBcryptChar(h[i])) return false;
  }
  return true;
}

// Differences are gathered over the full length without an early exit, so the time does not show
// how many leading characters agree.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPassword) return Error::New("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos)
    return Error::New("bcrypt: password contains a NUL byte");
  if (cost < 4 || cost > 31) return Error::New("bcrypt: cost out of range");

  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a null pointer and 0 for the random bytes, libxcrypt takes the salt's randomness from the
  // operating system.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) ==
      nullptr) {
    return Error::New(std::string("bcrypt: making a salt failed: ") + std::strerror(errno));
  }
  // crypt_data is a large work area, so it lives on the heap; one per call keeps concurrent calls
  // apart.
  auto data = std::make_unique<crypt_data>();
  // crypt_rn needs a NUL-terminated string, which a string_view does not promise.
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || !WellFormed(out)) return Error::New("bcrypt: hashing failed");
  return std::string(out);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (!PasswordUsable(password) || !WellFormed(hash)) return false;
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  std::string setting(hash);
  // The whole stored hash serves as the setting: bcrypt takes the variant, cost and salt from its
  // first 7 + 22 = 29 characters. The output repeats that prefix, so a matching password
  // reproduces all 60 characters.
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr) return false;
  return ConstantTimeEqual(std::string_view(out), hash);
}

}  // namespace base
