/*
 * Checks how targeting parameters are parsed, split from a user name and matched to an account.
 * The first test runs a table of parameter strings through ParseTargeting, comparing refusals and
 * parsed fields. The second feeds whole user names to SplitUsername and TargetingOf.
 */
#include "socks5/targeting.h"

#include <gtest/gtest.h>

namespace {

using socks5::Targeting;

TEST(Targeting, ParsesEveryKeyAndRefusesWhatIsNotOne) {
  const struct {
    std::string params;
    std::optional<Targeting> want;  // nullopt: refused
  } cases[] = {
      {"country=de", Targeting{"de", "", {}, ""}},
      {"Country=DE+region=eu-west", Targeting{"DE", "eu-west", {}, ""}},
      {"service=netflix,disney+service=hulu+service=netflix",
       Targeting{"", "", {"netflix", "disney", "hulu"}, ""}},
      {"session=k3f9_A-1", Targeting{"", "", {}, "k3f9_A-1"}},
      {"session=" + std::string(64, 'z'), Targeting{"", "", {}, std::string(64, 'z')}},
      {"session=" + std::string(65, 'z'), std::nullopt},
      {"session=a.b", std::nullopt},
      {"session=a+session=b", std::nullopt},
      {"country=de+country=fr", std::nullopt},
      {"colour=red", std::nullopt},
      {"country", std::nullopt},
      {"country=", std::nullopt},
      {"", std::nullopt},
      {"country=de+", std::nullopt},
      {"service=,a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = socks5::ParseTargeting(c.params);
    EXPECT_EQ(got.ok(), c.want.has_value()) << c.params;
    // The line above already reports a wrong refusal; the values are compared only when both sides
    // hold one.
    if (got.ok() && c.want) {
      EXPECT_EQ(*got, *c.want) << c.params;
    }
  }
}

TEST(Targeting, SplitsAtTheFirstSeparatorAndMatchesTheAccount) {
  EXPECT_EQ(socks5::SplitUsername("alice"), std::nullopt);
  auto split = socks5::SplitUsername("carol+vip+country=de");
  ASSERT_TRUE(split);
  // Without the account's name the first '+' decides, so vip lands among the parameters here,
  // while TargetingOf, given carol+vip, finds country=de behind it.
  EXPECT_EQ(split->first, "carol");
  EXPECT_EQ(split->second, "vip+country=de");
  // The account's own name carries no parameters, whatever it holds.
  EXPECT_TRUE(socks5::TargetingOf("carol+vip", "carol+vip")->empty());
  EXPECT_EQ(socks5::TargetingOf("carol+vip+country=de", "carol+vip")->country, "de");
  EXPECT_FALSE(socks5::TargetingOf("mallory+country=de", "alice").ok());
  // alicex starts with alice, but no '+' follows the name, so a bare prefix must not match.
  EXPECT_FALSE(socks5::TargetingOf("alicex", "alice").ok());
}

}  // namespace
