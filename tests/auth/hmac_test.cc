/*
 * Checks the keyed digest against published vectors, compared as lower-case hex text, and then
 * checks the process key and the digest comparison with MACs made under that key.
 */
#include "auth/hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes two characters per byte, high half first: 0x0b becomes "0b", so a 32-byte digest gives 64
// characters.
std::string Hex(const auth::Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// RFC 4231 test cases 1, 2 (a key shorter than the digest) and 6 (a key longer than the block).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::vector<uint8_t> key;
    std::string data;
    std::string mac;
  };
  const std::string jefe = "Jefe";
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {std::vector<uint8_t>(jefe.begin(), jefe.end()), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(auth::HmacSha256(c.key, c.data)), c.mac) << c.data;
  }
}

TEST(HmacSha256, DigestEqualAndProcessKey) {
  const auto& key = auth::ProcessKey();
  EXPECT_EQ(&key, &auth::ProcessKey()) << "one key per process";
  EXPECT_NE(key, (std::array<uint8_t, 32>{})) << "the key is drawn, not left zero";

  auth::Digest a = auth::HmacSha256(key, "pw");
  auth::Digest b = a;
  EXPECT_TRUE(auth::DigestEqual(a, b));
  // Byte 31 is the last and byte 0, changed below, is the first. One flipped bit at either end
  // must be enough to make the digests differ.
  b[31] ^= 1;
  EXPECT_FALSE(auth::DigestEqual(a, b));
  b = a;
  b[0] ^= 0x80;
  EXPECT_FALSE(auth::DigestEqual(a, b));
  // The explicit length keeps the NUL in the message. A view made from the literal alone would
  // stop at "pw" and give the same MAC as a.
  EXPECT_FALSE(auth::DigestEqual(a, auth::HmacSha256(key, std::string_view("pw\0", 3))));
}

}  // namespace
