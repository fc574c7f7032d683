// The byte values of the SOCKS5 exchange (RFC 1928) and of its username and
// password sub-negotiation (RFC 1929), for both sides of it: the front that
// clients speak to and the upstream client that speaks to SOCKS5 nodes.
#pragma once

#include <cstdint>

namespace upstream::wire {

inline constexpr uint8_t kVersion = 0x05;
inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kMethodNoneAcceptable = 0xFF;
inline constexpr uint8_t kUserPassVersion = 0x01;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kAtypIPv4 = 0x01;
inline constexpr uint8_t kAtypDomain = 0x03;
inline constexpr uint8_t kAtypIPv6 = 0x04;
inline constexpr uint8_t kRepSucceeded = 0x00;
inline constexpr uint8_t kRepHostUnreachable = 0x04;

}  // namespace upstream::wire
