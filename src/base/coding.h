// Byte-level helpers shared by every library: UTF-8, ASCII case and blanks,
// writing a whole buffer to a descriptor, errno texts.
//
// Plain functions without state; safe from any thread. WriteAll blocks as the
// descriptor does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0
// when it is not one: overlong forms, surrogates, code points above U+10FFFF
// and truncated sequences are all invalid. The code point goes to *cp.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);
// Appends the UTF-8 form of a code point (assumed valid).
void AppendUtf8(std::string& out, char32_t cp);

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Lower-cases A-Z only; every other byte stays.
std::string AsciiLower(std::string_view s);
// Case-insensitive comparison of ASCII letters (HTTP header names, schemes).
bool EqualFold(std::string_view a, std::string_view b);
// Without leading and trailing blanks: " \t" only, or " \t\r\n\f\v" with `anySpace`.
std::string_view Trim(std::string_view s, bool anySpace = false);

// Writes all of `data`, resuming after EINTR and short writes. False with errno
// set when the descriptor fails.
bool WriteAll(int fd, std::string_view data);

// strerror's text for an errno value, with its first letter in lower case, as
// the system's own error texts spell it ("connection refused").
std::string ErrnoText(int err);

}  // namespace base
