/*
 * Turns addresses into text, with FormatEndpoint building on FormatIP and that on FormatIPv6 for
 * IPv6 input.
 */
#include "socks5/address.h"

#include <cstdio>

#include "base/net.h"

namespace socks5 {

std::string FormatIPv6(const std::array<uint8_t, 16>& b) {
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  mapped = mapped && b[10] == 0xff && b[11] == 0xff;
  char buf[64];
  if (mapped) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  uint16_t groups[8];
  // Bytes are in network order: 0x20, 0x01 becomes group 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

  // The longest run of zero groups, at least two long; the first one on ties.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly longer, so the first of equal runs stays. For 2001:0:0:1:0:0:0:1 the run at 4
    // (length 3) beats the one at 1 (length 2), giving 2001:0:0:1::1.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::string FormatIP(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_v4().to_string();
  return FormatIPv6(addr.to_v6().to_bytes());
}

std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  std::string ip = FormatIP(ep.address());
  // Looks at the text, not the address family, since an IPv4-mapped address prints as dotted
  // decimal and takes no brackets.
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return base::net::JoinHostPort(ip, ep.port());
}

}  // namespace socks5
