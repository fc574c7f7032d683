/*
 * Hashes passwords and verifies them again, then feeds in lengths, bytes and stored values that
 * must be refused. Tests that do not look at the default cost pass cost 4, the lowest that bcrypt
 * allows, to stay fast. Damaged stored values are made from one good hash by changing single
 * characters at known places.
 */
#include "base/bcrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Bcrypt, HashRoundTripsAndRejectsOtherPasswords) {
  auto h = base::HashPassword("s3cret");
  ASSERT_TRUE(h.ok()) << h.error().text();
  // Seven characters of version and cost, 22 of salt and 31 of digest make 60.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2a$10$");
  EXPECT_TRUE(base::VerifyPassword(*h, "s3cret"));
  EXPECT_FALSE(base::VerifyPassword(*h, "s3cre"));
  EXPECT_FALSE(base::VerifyPassword(*h, "s3cret "));
  EXPECT_FALSE(base::VerifyPassword(*h, ""));

  auto again = base::HashPassword("s3cret");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *h) << "every hash has its own salt";
}

TEST(Bcrypt, EmptyPasswordAndCost) {
  auto h = base::HashPassword("", 4);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->substr(0, 7), "$2a$04$");
  EXPECT_TRUE(base::VerifyPassword(*h, ""));
  EXPECT_FALSE(base::VerifyPassword(*h, "x"));
}

// bcrypt itself stops at 72 bytes: a 73-byte password would match its 72-byte prefix.
TEST(Bcrypt, SeventyTwoBytesAreTheLimit) {
  std::string p72(72, 'a');
  std::string p73(73, 'a');
  auto h = base::HashPassword(p72, 4);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(base::VerifyPassword(*h, p72));
  EXPECT_FALSE(base::VerifyPassword(*h, p73));
  EXPECT_FALSE(base::HashPassword(p73, 4).ok());
}

// bcrypt takes a C string: "ab\0cd" would match "ab".
TEST(Bcrypt, NulByteIsRefused) {
  // The explicit length keeps the bytes after the NUL.
  std::string withNul("ab\0cd", 5);
  EXPECT_FALSE(base::HashPassword(withNul, 4).ok());
  auto h = base::HashPassword("ab", 4);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(base::VerifyPassword(*h, "ab"));
  EXPECT_FALSE(base::VerifyPassword(*h, withNul));
}

TEST(Bcrypt, GarbageStoredValuesNeverVerify) {
  auto h = base::HashPassword("pw", 4);
  ASSERT_TRUE(h.ok());
  std::string good = *h;
  std::string badChar = good;
  // Index 40 lies in the digest, which begins at 29, and '!' is not in bcrypt's alphabet.
  badChar[40] = '!';
  std::string badCost = good;
  // Index 4 is the tens digit, so "04" becomes "94", above bcrypt's maximum of 31.
  badCost[4] = '9';  // cost 94
  std::string md5 = "$1$saltsalt$qjXMvbEw8ZRjN8wGu5Pjz.";
  for (const std::string& stored : {std::string(), std::string("pw"), good.substr(0, 59), good + "x", badChar,
                                    badCost, md5, std::string("$2a$10$") + std::string(53, '*')}) {
    EXPECT_FALSE(base::VerifyPassword(stored, "pw")) << stored;
  }
  std::string otherSalt = good;
  // Index 10 lies in the salt. The value stays well formed, so it must fail on the comparison and
  // not on its form.
  otherSalt[10] = otherSalt[10] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(base::VerifyPassword(otherSalt, "pw"));
}

}  // namespace
