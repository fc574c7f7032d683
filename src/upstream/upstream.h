// Upstream: the exchange that asks a backend node for a tunnel to the client's
// target, on a TCP connection to the node that is already open.
//
// Nodes are proxies. The SOCKS5 front hands each client to a node and must tell
// that node which target the client asked for, in the node's own protocol:
//   - socks5: a SOCKS5 session (RFC 1928): greeting with "no authentication", or
//     with username/password (RFC 1929) when a user name is configured, then
//     CONNECT with the client's own address form and port.
//   - http: an HTTP CONNECT request, with Basic proxy authorization when a user
//     name is configured.
//   - raw: nothing; the node is a transparent forwarder.
//
// Open has three outcomes, which the caller treats differently:
//   - a Reply that succeeded: the tunnel is open; the relay starts, and sends the
//     Reply's `early` bytes to the client first;
//   - a Reply with a failure code: the node did its job and refused the target;
//     the client gets that code and no other node is tried;
//   - an error: the node did not complete the exchange (closed, timed out,
//     refused the greeting or the credentials, answered garbage). Such errors
//     carry ErrNodeFailure, and the caller may try another node. The one
//     exception is ErrInvalidRequest (a target or credentials that no node could
//     be sent), which every node would fail alike.
//
// Open touches only the node's socket: bytes the client sent early stay unread
// in the client's socket for the relay. It reads no byte beyond the node's
// answer, except that an HTTP node's bytes after its header are returned in
// `early`, so nothing the node sent is lost.
//
// Threads: Open is a coroutine that never blocks. It must run on the socket's
// executor (its strand, when the io_context has several threads), and no other
// operation may use the socket meanwhile. ParseProtocol, ProtocolName and
// CheckCredentials are plain functions, safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace upstream {

enum class Protocol { kSocks5, kHttp, kRaw };

/// The configured protocol is none of socks5, http, raw.
inline const base::Error ErrUnknownProtocol = base::Error::New("unknown upstream protocol");
/// The node did not complete the exchange; another node may do better.
inline const base::Error ErrNodeFailure = base::Error::New("upstream node failure");
/// The target or the credentials cannot be put into the node's protocol.
inline const base::Error ErrInvalidRequest = base::Error::New("invalid upstream request");

// The configuration's text: "socks5" (also empty or only blanks), "http", "raw",
// in any ASCII case, blanks around ignored. Anything else is an error carrying
// ErrUnknownProtocol that quotes the text.
base::Result<Protocol> ParseProtocol(std::string_view text);
// "socks5", "http", "raw".
std::string_view ProtocolName(Protocol p);

// How the client named its target; the node is asked in the same form.
enum class AddrType { kDomain, kIPv4, kIPv6 };

struct Target {
  AddrType type = AddrType::kDomain;
  // A domain name as the client sent it (never resolved here), dotted IPv4, or
  // IPv6 text without brackets.
  std::string host;
  uint16_t port = 0;
};

// A Target whose type follows the host text: an IPv4 or IPv6 literal (IPv6 in
// brackets or not) is an address, anything else a domain name.
Target TargetOf(std::string host, uint16_t port);

struct Credentials {
  // No user name: no authentication is offered (the password is not used).
  std::string username;
  std::string password;
};

// Whether the credentials fit the protocol: for socks5 a user name and a
// password of at most 255 bytes; for http a user name without ':'. An error
// carries ErrInvalidRequest. Open checks the same; the front calls this at
// start to refuse a configuration that no connection could use.
base::Status CheckCredentials(Protocol p, const Credentials& creds);

// SOCKS5 reply codes (RFC 1928) that Reply::code holds.
inline constexpr uint8_t kSucceeded = 0x00;
inline constexpr uint8_t kGeneralFailure = 0x01;
inline constexpr uint8_t kNotAllowed = 0x02;
inline constexpr uint8_t kConnectionRefused = 0x05;

struct Reply {
  // The SOCKS5 reply code for the client: kSucceeded, or the node's refusal (a
  // socks5 node's own code; for an http node kNotAllowed on 401 or 407, and
  // kConnectionRefused on any other status that is not 2xx).
  uint8_t code = kSucceeded;
  // The node's answer in words, for the log line of a refusal:
  // "reply 0x05 (connection refused)", "HTTP/1.1 500 Unable to connect".
  std::string answer;
  // Bytes the node sent after its answer (http only): the first bytes of the
  // tunnel, which the client must get before anything else.
  std::string early;

  bool succeeded() const { return code == kSucceeded; }
};

using Clock = std::chrono::steady_clock;
// No deadline at all.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Performs the exchange on `sock`, a connected socket to the node; the whole of
// it must end by `deadline` (a timer cancels the socket's operations then, and
// the error says "i/o timeout"). Error texts name the protocol and the node's
// address and say what went wrong, e.g.
// "socks5 upstream 127.0.0.1:1080: authentication refused". The socket stays
// open whatever the outcome; the caller closes it after a failure.
boost::asio::awaitable<base::Result<Reply>> Open(boost::asio::ip::tcp::socket& sock, Protocol protocol,
                                                 const Target& target, const Credentials& creds,
                                                 Clock::time_point deadline);

}  // namespace upstream
