// Targeting parameters carried in the SOCKS5 user name.
//
// A client may append parameters to its account name, each introduced by '+':
// "alice+country=de+service=netflix+session=k3f9". The keys are country,
// region, service (repeatable, or several names comma-separated) and session
// (1 to 64 of A-Z a-z 0-9 _ -). Pure functions of their arguments: safe from
// any thread, never block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace socks5 {

// The separator between the account name and the parameters, and between parameters.
inline constexpr char kTargetingSeparator = '+';
// The longest session id.
inline constexpr size_t kMaxSessionLength = 64;

// What a client asked of its node. Empty fields ask nothing.
struct Targeting {
  std::string country;                // compared without regard to ASCII case
  std::string region;                 // compared exactly
  std::vector<std::string> services;  // every one must be unlocked, in the order given, no repeats
  std::string session;                // sticky session id

  bool empty() const { return country.empty() && region.empty() && services.empty() && session.empty(); }
  bool operator==(const Targeting&) const = default;
};

// The account name and the parameter text of a user name: split at the first
// separator; nullopt when the name has none.
std::optional<std::pair<std::string, std::string>> SplitUsername(std::string_view username);

// The parameters of `params` (the text after the first separator). Fails with
// a text that names the offending parameter when one is unknown, has no '=',
// an empty value, a country or region given twice, or a malformed session id.
base::Result<Targeting> ParseTargeting(std::string_view params);

// The targeting of a connection whose user name as sent is `sent` and whose
// account is named `account`: none when they are equal, otherwise the
// parameters after "account+". Fails when `sent` is neither.
base::Result<Targeting> TargetingOf(std::string_view sent, std::string_view account);

}  // namespace socks5
