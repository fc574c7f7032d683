// Address texts of the SOCKS5 front.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace socks5 {

// The compressed text of an IPv6 address (RFC 5952: lower-case hex, the longest
// run of two or more zero groups as "::", the first of equal runs); an
// IPv4-mapped address as plain dotted decimal.
std::string FormatIPv6(const std::array<uint8_t, 16>& bytes);
// Dotted decimal for IPv4; FormatIPv6 for IPv6.
std::string FormatIP(const boost::asio::ip::address& addr);
// "ip:port", an IPv6 address in brackets ("[::1]:1080").
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace socks5
