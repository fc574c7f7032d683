/*
 * Separates the account part of a user name from the key=value parameters behind it and turns
 * those into a Targeting. SplitUsername cuts without knowing the account, while TargetingOf is
 * given it and passes the remainder to ParseTargeting. Parsing ends at the first bad parameter,
 * which the error quotes.
 */
#include "socks5/targeting.h"

#include <algorithm>

#include "base/coding.h"

namespace socks5 {
namespace {

base::Error Invalid(std::string_view what, std::string_view param) {
  return base::Error::New(std::string(what) + ": \"" + std::string(param) + "\"");
}

bool SessionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// Cuts at the first separator; nullopt means there is none, while a trailing one gives an empty
// second part.
std::optional<std::pair<std::string, std::string>> SplitUsername(std::string_view username) {
  const size_t at = username.find(kTargetingSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(username.substr(0, at)), std::string(username.substr(at + 1))};
}

base::Result<Targeting> ParseTargeting(std::string_view params) {
  Targeting t;
  size_t start = 0;
  for (;;) {
    // npos is clamped to the size, so the last parameter needs no separator after it. Empty params
    // or a trailing separator yield an empty parameter, which fails for lack of '='.
    const size_t end = std::min(params.find(kTargetingSeparator, start), params.size());
    const std::string_view param = params.substr(start, end - start);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) return Invalid("参数缺少 '='", param);
    const std::string key = base::AsciiLower(param.substr(0, eq));
    const std::string_view value = param.substr(eq + 1);
    // The duplicate checks below take a non-empty field as already set, so they depend on this
    // refusal.
    if (value.empty()) return Invalid("参数值为空", param);
    if (key == "country" || key == "region") {
      std::string& field = key == "country" ? t.country : t.region;
      if (!field.empty()) return Invalid("参数重复", param);
      field = std::string(value);
    } else if (key == "service") {
      size_t s = 0;
      for (;;) {
        const size_t e = std::min(value.find(',', s), value.size());
        const std::string name(value.substr(s, e - s));
        if (name.empty()) return Invalid("服务名为空", param);
        // Repeats are merged in first-seen order, also across several service parameters: "a,b,a"
        // gives a, b. "a," fails, because the last pass finds an empty name.
        if (std::find(t.services.begin(), t.services.end(), name) == t.services.end()) {
          t.services.push_back(name);
        }
        if (e == value.size()) break;
        s = e + 1;
      }
    } else if (key == "session") {
      if (!t.session.empty()) return Invalid("参数重复", param);
      if (value.size() > kMaxSessionLength || !std::all_of(value.begin(), value.end(), SessionChar)) {
        return Invalid("会话标识无效", param);
      }
      t.session = std::string(value);
    } else {
      return Invalid("未知参数", param);
    }
    if (end == params.size()) break;
    start = end + 1;
  }
  return t;
}

base::Result<Targeting> TargetingOf(std::string_view sent, std::string_view account) {
  if (sent == account) return Targeting{};
  // The length test comes first so that the index stays in range. Requiring the separator there
  // refuses a longer name that merely begins with the account.
  if (sent.size() <= account.size() || sent.substr(0, account.size()) != account ||
      sent[account.size()] != kTargetingSeparator) {
    return base::Error::New("用户名与账户不符");
  }
  return ParseTargeting(sent.substr(account.size() + 1));
}

}  // namespace socks5
