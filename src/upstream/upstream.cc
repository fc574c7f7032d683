#include "upstream/upstream.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "base/coding.h"
#include "upstream/wire.h"

namespace upstream {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using namespace wire;

// An HTTP node's status line and headers must fit in this many bytes: a node
// that sends more without ending its header is not a proxy answering CONNECT.
constexpr size_t kMaxHttpHeader = 16 * 1024;

std::string HexByte(uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("0x") + kDigits[b >> 4] + kDigits[b & 15];
}

std::string HexBytes(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// At most `limit` bytes of s for an error text, with every byte that is not
// printable ASCII as \xNN, so a node's garbage cannot break a log line.
std::string Printable(std::string_view s, size_t limit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  if (s.size() > limit) out += "...";
  return out;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string CodeName(uint8_t code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unassigned code";
  }
}

// The system's way of spelling an I/O error: lower case first.
std::string IoText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::ErrnoText(ec.value());
  std::string s = ec.message();
  if (!s.empty()) s[0] = base::AsciiLower(s[0]);
  return s;
}

std::string NodeName(Protocol p, const tcp::socket& sock) {
  boost::system::error_code ec;
  const auto ep = sock.remote_endpoint(ec);
  std::string addr = "?";
  if (!ec) {
    const std::string ip = ep.address().to_string();
    addr = (ep.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
  }
  return std::string(ProtocolName(p)) + " upstream " + addr;
}

// The node's socket for the length of one exchange: every operation fails with
// "i/o timeout" once the deadline has passed, and an operation still pending
// then is cancelled by the timer.
class Link {
 public:
  Link(tcp::socket& sock, std::string name, Clock::time_point deadline)
      : sock_(sock),
        name_(std::move(name)),
        deadline_(deadline),
        timer_(sock.get_executor()),
        st_(std::make_shared<State>()) {
    st_->sock = &sock;
    if (deadline_ == kNoDeadline) return;
    timer_.expires_at(deadline_);
    // The handler may be queued already when the exchange ends; it then finds
    // no socket in the shared state and does nothing.
    timer_.async_wait([st = st_](const boost::system::error_code& ec) {
      if (ec || st->sock == nullptr) return;
      st->fired = true;
      boost::system::error_code ignored;
      st->sock->cancel(ignored);
    });
  }
  ~Link() {
    st_->sock = nullptr;
    timer_.cancel();
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string& name() const { return name_; }

  // The node did not do its part.
  base::Error Fail(std::string_view what) const {
    return base::Error::WithCause(name_ + ": " + std::string(what), ErrNodeFailure);
  }

  asio::awaitable<base::Status> Write(const void* p, size_t n, std::string_view stage) {
    if (Expired()) co_return Fail(std::string(stage) + ": i/o timeout");
    auto [ec, sent] = co_await asio::async_write(sock_, asio::buffer(p, n), kAwait);
    if (!ec) co_return base::Ok();
    co_return IoFail(ec, stage);
  }

  asio::awaitable<base::Status> ReadExactly(void* p, size_t n, std::string_view stage) {
    if (Expired()) co_return Fail(std::string(stage) + ": i/o timeout");
    auto [ec, got] = co_await asio::async_read(sock_, asio::buffer(p, n), kAwait);
    if (!ec) co_return base::Ok();
    co_return IoFail(ec, stage);
  }

  // At least one byte, or an error (the end of the stream included).
  asio::awaitable<base::Result<size_t>> ReadSome(void* p, size_t n, std::string_view stage) {
    if (Expired()) co_return Fail(std::string(stage) + ": i/o timeout");
    auto [ec, got] = co_await sock_.async_read_some(asio::buffer(p, n), kAwait);
    if (!ec) co_return got;
    co_return IoFail(ec, stage);
  }

 private:
  struct State {
    tcp::socket* sock = nullptr;
    bool fired = false;
  };

  bool Expired() const { return st_->fired || (deadline_ != kNoDeadline && Clock::now() >= deadline_); }

  base::Error IoFail(const boost::system::error_code& ec, std::string_view stage) const {
    if (Expired()) return Fail(std::string(stage) + ": i/o timeout");
    if (ec == asio::error::eof) return Fail(std::string(stage) + ": connection closed by the node");
    return Fail(std::string(stage) + ": " + IoText(ec));
  }

  tcp::socket& sock_;
  std::string name_;
  Clock::time_point deadline_;
  asio::steady_timer timer_;
  std::shared_ptr<State> st_;
};

base::Error Invalid(const std::string& name, std::string_view what) {
  return base::Error::WithCause(name + ": " + std::string(what), ErrInvalidRequest);
}

// What keeps the credentials out of the protocol, or nothing.
std::optional<std::string> CredentialsProblem(Protocol p, const Credentials& creds) {
  if (creds.username.empty()) return std::nullopt;
  if (p == Protocol::kSocks5) {
    if (creds.username.size() > 255) return "user name longer than 255 bytes";
    if (creds.password.size() > 255) return "password longer than 255 bytes";
  } else if (p == Protocol::kHttp) {
    if (creds.username.find(':') != std::string::npos) return "user name contains ':'";
  }
  return std::nullopt;
}

// The target's address in binary, for the SOCKS5 request.
std::optional<asio::ip::address> ParseIP(const Target& t) {
  std::string text = t.host;
  if (t.type == AddrType::kIPv6 && text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (t.type == AddrType::kIPv4) {
    if (!addr.is_v4()) return std::nullopt;
    return addr;
  }
  // The text of an IPv4-mapped IPv6 address may be plain dotted decimal.
  if (addr.is_v4()) return asio::ip::address(asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4()));
  return addr;
}

asio::awaitable<base::Result<Reply>> OpenSocks5(Link& l, const Target& target, const Credentials& creds) {
  // Everything is checked before the first byte goes out.
  std::string request{static_cast<char>(kVersion), static_cast<char>(kCmdConnect), 0};
  if (target.type == AddrType::kDomain) {
    if (target.host.empty() || target.host.size() > 255) {
      co_return Invalid(l.name(), "a domain name must have 1 to 255 bytes");
    }
    request += static_cast<char>(kAtypDomain);
    request += static_cast<char>(target.host.size());
    request += target.host;
  } else {
    auto ip = ParseIP(target);
    if (!ip) co_return Invalid(l.name(), "not an IP address: \"" + Printable(target.host, 64) + "\"");
    if (ip->is_v4()) {
      const auto b = ip->to_v4().to_bytes();
      request += static_cast<char>(kAtypIPv4);
      request.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      const auto b = ip->to_v6().to_bytes();
      request += static_cast<char>(kAtypIPv6);
      request.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  }
  request += static_cast<char>(target.port >> 8);
  request += static_cast<char>(target.port & 0xFF);

  // Greeting and request are sent one after the other, never together: some
  // nodes take each message from one read and drop whatever follows it.
  const bool withUser = !creds.username.empty();
  const uint8_t method = withUser ? kMethodUserPass : kMethodNoAuth;
  const uint8_t greeting[3] = {kVersion, 0x01, method};
  QV_CO_RETURN_IF_ERROR(co_await l.Write(greeting, sizeof greeting, "greeting"));
  uint8_t chosen[2];
  QV_CO_RETURN_IF_ERROR(co_await l.ReadExactly(chosen, 2, "greeting"));
  if (chosen[0] != kVersion) {
    co_return l.Fail("greeting: not a SOCKS5 answer (" + HexBytes(chosen, 2) + ")");
  }
  if (chosen[1] == kMethodNoneAcceptable) {
    co_return l.Fail(std::string("no acceptable authentication method (offered ") +
                     (withUser ? "username/password" : "no authentication") + ")");
  }
  if (chosen[1] != method) {
    co_return l.Fail("greeting: the node chose method " + HexByte(chosen[1]) + ", which was not offered");
  }

  if (withUser) {
    std::string sub{static_cast<char>(kUserPassVersion)};
    sub += static_cast<char>(creds.username.size());
    sub += creds.username;
    sub += static_cast<char>(creds.password.size());
    sub += creds.password;
    QV_CO_RETURN_IF_ERROR(co_await l.Write(sub.data(), sub.size(), "authentication"));
    uint8_t verdict[2];
    QV_CO_RETURN_IF_ERROR(co_await l.ReadExactly(verdict, 2, "authentication"));
    if (verdict[0] != kUserPassVersion) {
      co_return l.Fail("authentication: malformed answer (" + HexBytes(verdict, 2) + ")");
    }
    if (verdict[1] != 0x00) co_return l.Fail("authentication refused");
  }

  QV_CO_RETURN_IF_ERROR(co_await l.Write(request.data(), request.size(), "connect"));
  // VER REP RSV ATYP, then BND.ADDR and BND.PORT, which are read to the end so
  // that the tunnel's first byte is the first byte left in the socket.
  uint8_t head[4];
  QV_CO_RETURN_IF_ERROR(co_await l.ReadExactly(head, 4, "connect"));
  if (head[0] != kVersion) co_return l.Fail("connect: not a SOCKS5 reply (" + HexBytes(head, 4) + ")");
  const uint8_t code = head[1];
  size_t rest = 0;
  std::array<uint8_t, 255 + 2> bound;
  base::Status tail = base::Ok();
  switch (head[3]) {
    case kAtypIPv4:
      rest = 4 + 2;
      break;
    case kAtypIPv6:
      rest = 16 + 2;
      break;
    case kAtypDomain: {
      uint8_t len = 0;
      tail = co_await l.ReadExactly(&len, 1, "connect");
      rest = static_cast<size_t>(len) + 2;
      break;
    }
    default:
      if (code == kSucceeded) {
        co_return l.Fail("connect: reply with unknown address type " + HexByte(head[3]));
      }
      break;
  }
  if (tail.ok() && rest > 0) tail = co_await l.ReadExactly(bound.data(), rest, "connect");
  if (code != kSucceeded) {
    // The node has answered the request: a refusal stands even when the rest of
    // the reply is missing, for the connection ends here anyway.
    co_return Reply{code, "reply " + HexByte(code) + " (" + CodeName(code) + ")", {}};
  }
  QV_CO_RETURN_IF_ERROR(tail);
  co_return Reply{};
}

// Index just past the blank line that ends an HTTP header ("\r\n\r\n", or bare
// "\n\n" from lax nodes), or npos.
size_t HeaderEnd(std::string_view buf) {
  const size_t crlf = buf.find("\n\r\n");
  const size_t lf = buf.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 3;
  return lf + 2;
}

// The status code of "HTTP/1.x NNN[ reason]", or 0 when the line is not one.
int StatusCode(std::string_view line) {
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' ||
      line[8] != ' ') {
    return 0;
  }
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return 0;
  return code >= 100 && code <= 599 ? code : 0;
}

asio::awaitable<base::Result<Reply>> OpenHttp(Link& l, const Target& target, const Credentials& creds) {
  std::string authority;
  if (target.type == AddrType::kDomain) {
    // The name goes into the request line and a header: bytes that would end
    // or split either are refused, so a client cannot add lines of its own.
    if (target.host.empty()) co_return Invalid(l.name(), "empty domain name");
    for (unsigned char c : target.host) {
      if (c <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']' ||
          c == '\\') {
        co_return Invalid(l.name(), "domain name \"" + Printable(target.host, 64) + "\" cannot be sent");
      }
    }
    authority = target.host;
  } else {
    auto ip = ParseIP(target);
    if (!ip) co_return Invalid(l.name(), "not an IP address: \"" + Printable(target.host, 64) + "\"");
    authority = ip->is_v6() ? "[" + ip->to_string() + "]" : ip->to_string();
  }
  authority += ":" + std::to_string(target.port);

  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!creds.username.empty()) {
    request += "Proxy-Authorization: Basic " + Base64(creds.username + ":" + creds.password) + "\r\n";
  }
  request += "\r\n";
  QV_CO_RETURN_IF_ERROR(co_await l.Write(request.data(), request.size(), "sending CONNECT"));

  std::string buf;
  std::array<char, 4096> chunk;
  for (;;) {
    const size_t end = HeaderEnd(buf);
    if (end == std::string::npos || end > kMaxHttpHeader) {
      if (buf.size() >= kMaxHttpHeader) {
        co_return l.Fail("answer header exceeds " + std::to_string(kMaxHttpHeader) + " bytes");
      }
      QV_CO_ASSIGN_OR_RETURN(size_t got,
                             co_await l.ReadSome(chunk.data(), chunk.size(), "reading the answer"));
      buf.append(chunk.data(), got);
      continue;
    }
    std::string_view line(buf.data(), buf.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const int status = StatusCode(line);
    if (status == 0) co_return l.Fail("malformed status line \"" + Printable(line, 80) + "\"");
    if (status < 200) {  // an interim answer; the final one follows
      buf.erase(0, end);
      continue;
    }
    std::string answer = Printable(line, 200);
    if (status < 300) co_return Reply{kSucceeded, std::move(answer), buf.substr(end)};
    // 401 is what some nodes answer to wrong credentials, 407 to missing ones:
    // both refuse this service's account, not the target.
    const uint8_t code = (status == 401 || status == 407) ? kNotAllowed : kConnectionRefused;
    co_return Reply{code, std::move(answer), {}};
  }
}

}  // namespace

base::Result<Protocol> ParseProtocol(std::string_view text) {
  const std::string word = base::AsciiLower(base::Trim(text, true));
  if (word.empty() || word == "socks5") return Protocol::kSocks5;
  if (word == "http") return Protocol::kHttp;
  if (word == "raw") return Protocol::kRaw;
  return base::Error::WithCause(
      "unknown upstream protocol \"" + Printable(text, 64) + "\" (want socks5, http or raw)",
      ErrUnknownProtocol);
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kSocks5:
      return "socks5";
    case Protocol::kHttp:
      return "http";
    case Protocol::kRaw:
      return "raw";
  }
  return "socks5";
}

Target TargetOf(std::string host, uint16_t port) {
  std::string text = host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(text, ec);
  if (ec) return Target{AddrType::kDomain, std::move(host), port};
  return Target{addr.is_v4() ? AddrType::kIPv4 : AddrType::kIPv6, std::move(text), port};
}

base::Status CheckCredentials(Protocol p, const Credentials& creds) {
  if (auto what = CredentialsProblem(p, creds))
    return Invalid(std::string(ProtocolName(p)) + " upstream", *what);
  return base::Ok();
}

asio::awaitable<base::Result<Reply>> Open(tcp::socket& sock, Protocol protocol, const Target& target,
                                          const Credentials& creds, Clock::time_point deadline) {
  if (protocol == Protocol::kRaw) co_return Reply{};
  Link link(sock, NodeName(protocol, sock), deadline);
  if (auto what = CredentialsProblem(protocol, creds)) co_return Invalid(link.name(), *what);
  if (protocol == Protocol::kSocks5) co_return co_await OpenSocks5(link, target, creds);
  co_return co_await OpenHttp(link, target, creds);
}

}  // namespace upstream
