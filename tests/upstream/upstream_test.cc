// upstream::Open against real nodes (microsocks, Dante, tinyproxy) with a real
// origin behind them, and against small loopback nodes that misbehave on
// purpose. Every tunnel that opens is used: a GET (or a TLS session and a GET)
// goes through it and the origin's page must name the target that was asked for.
#include "upstream/upstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nodes.h"
#include "support.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using upstream::AddrType;
using upstream::Credentials;
using upstream::Protocol;
using upstream::Target;

// ---- bytes on blocking descriptors ----------------------------------------

std::string Bytes(const std::string& hex) {
  std::string out;
  // Each pair of digits becomes one byte and blanks between pairs are skipped, so "05 ff" gives
  // two bytes. The string keeps its length, so a 00 byte does not end it.
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Writes the form the test tables use, lower case with one blank between bytes, so a received
// message can be compared with the expected text and a failure stays readable.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A recv that waits longer fails, and the readers below treat that like the end of the stream, so
// a silent peer cannot hang a test.
void SetRecvTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  // tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 microseconds.
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool SendAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Up to n bytes: fewer when the stream ends, fails or the receive time-out passes.
std::string ReadN(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Asks for no more than is still missing, so what follows the n bytes stays in the socket for
    // the next reader.
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Byte by byte up to and including `end` (nothing after it is taken).
std::string ReadUntil(int fd, std::string_view end) {
  // If the peer closes or the time-out passes first, the result is what came so far and does not
  // end with `end`.
  std::string out;
  char c;
  while (!out.ends_with(end) && recv(fd, &c, 1, 0) == 1) out += c;
  return out;
}

// End of stream, error and time-out all end the loop alike. A complete answer therefore needs a
// peer that closes, which is why the GET requests ask for Connection: close.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// ---- one exchange ------------------------------------------------------------

// The outcome of upstream::Open on a fresh connection to 127.0.0.1:port, with
// the connection kept as a blocking descriptor for what follows.
struct Opened {
  // Empty until RunOpen has stored the outcome. Succeeded and Error dereference it without a
  // check, so they may be called only after OpenThrough.
  std::optional<base::Result<upstream::Reply>> result;
  std::chrono::milliseconds took{0};
  // Owned by this object. A test that closes it early must set it back to -1.
  int fd = -1;

  Opened() = default;
  // A copy would close the same descriptor a second time.
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() {
    if (fd >= 0) close(fd);
  }
  // There are two layers: an error means the node failed to give a usable answer, while a Reply
  // may still carry a refusal. Only a Reply with the success code is an open tunnel.
  bool Succeeded() const { return result->ok() && (*result)->succeeded(); }
  std::string Error() const { return result->ok() ? "(no error)" : result->error().text(); }
};

// Takes its arguments by reference, so they must outlive the coroutine. OpenThrough guarantees
// this by running the io_context to its end before it returns.
asio::awaitable<void> RunOpen(tcp::socket& sock, Protocol protocol, const Target& target,
                              const Credentials& creds, upstream::Clock::time_point deadline,
                              std::optional<base::Result<upstream::Reply>>& out) {
  auto result = co_await upstream::Open(sock, protocol, target, creds, deadline);
  out.emplace(std::move(result));
}

// Makes one exchange on the calling thread with an io_context of its own, then leaves a blocking
// descriptor in out for the plain read and write helpers.
void OpenThrough(Opened& out, uint16_t nodePort, Protocol protocol, const Target& target,
                 const Credentials& creds, std::chrono::milliseconds budget = 10s) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), nodePort));
  // Taken after the connection stands, so that budget and took cover the exchange alone.
  const auto start = upstream::Clock::now();
  auto done = asio::co_spawn(io, RunOpen(sock, protocol, target, creds, start + budget, out.result),
                             asio::use_future);
  // run returns when the coroutine has ended, as the context has no other work. get then does not
  // wait; it rethrows an exception that left the coroutine.
  io.run();
  done.get();
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(upstream::Clock::now() - start);
  // release takes the descriptor away from sock, whose destructor would otherwise close it on
  // return.
  out.fd = sock.release();
  // Asio puts a socket into non-blocking mode for asynchronous operations. With the flag still
  // set, recv would fail at once whenever no data is waiting, and the readers would take that for
  // the end.
  fcntl(out.fd, F_SETFL, fcntl(out.fd, F_GETFL) & ~O_NONBLOCK);
  SetRecvTimeout(out.fd, 10s);
}

// A GET through an open tunnel; the body of a 200 answer, or the whole answer
// prefixed with "!" when it is not one.
std::string GetThrough(Opened& o, const std::string& authority, const std::string& path = "/") {
  if (!SendAll(o.fd, "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n")) {
    return "!send failed";
  }
  // Bytes that arrived together with the node's answer have already left the socket and sit in
  // early, so they come before what is read now.
  const std::string answer = (*o.result)->early + ReadAll(o.fd);
  const size_t end = answer.find("\r\n\r\n");
  // Python's http.server answers as HTTP/1.0 by default, even to an HTTP/1.1 request, so that is
  // the version expected here.
  if (!answer.starts_with("HTTP/1.0 200 ") || end == std::string::npos) return "!" + answer;
  return answer.substr(end + 4);
}

// The same over TLS, checking the origin's certificate for `name`.
std::string GetThroughTls(Opened& o, const std::string& certPath, const std::string& name,
                          const std::string& authority) {
  std::string out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Without SSL_VERIFY_PEER a client handshake completes even when the certificate does not
  // verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = nullptr;
  // The origin's certificate is self-signed, so it serves as its own authority.
  if (SSL_CTX_load_verify_locations(ctx, certPath.c_str(), nullptr) != 1) {
    out = "!cannot load " + certPath;
  } else {
    ssl = SSL_new(ctx);
    // SSL_set_fd does not take ownership: after SSL_free the descriptor is still open, and Opened
    // closes it.
    SSL_set_fd(ssl, o.fd);
    SSL_set_tlsext_host_name(ssl, name.c_str());
    // The line above puts the name into the handshake for the server; this one has the certificate
    // checked against it. Verifying the chain alone would accept a certificate for another name.
    SSL_set1_host(ssl, name.c_str());
    if (SSL_connect(ssl) != 1) {
      out = "!TLS handshake failed: " + std::to_string(ERR_get_error()) +
            " verify=" + std::to_string(SSL_get_verify_result(ssl));
    } else {
      const std::string req = "GET / HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[4096];
      // One SSL_read returns at most one record's data, so the loop goes on until the session ends
      // or fails, which gives 0 or less.
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
      const size_t end = out.find("\r\n\r\n");
      out = out.starts_with("HTTP/1.0 200 ") && end != std::string::npos ? out.substr(end + 4) : "!" + out;
    }
  }
  if (ssl) SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// ---- the address forms through a real node --------------------------------

struct Form {
  Target target;
  std::string authority;  // the Host the origin must name
};

std::vector<Form> Forms(uint16_t originPort, bool withIPv6 = true) {
  const std::string p = std::to_string(originPort);
  std::vector<Form> forms = {
      {{AddrType::kDomain, "localhost", originPort}, "localhost:" + p},
      {{AddrType::kIPv4, "127.0.0.1", originPort}, "127.0.0.1:" + p},
  };
  // The target holds the bare address, but a Host header needs brackets to keep the address apart
  // from the port: ::1 and 8080 become [::1]:8080.
  if (withIPv6) forms.push_back({{AddrType::kIPv6, "::1", originPort}, "[::1]:" + p});
  return forms;
}

// Opens a tunnel to every form through the node and fetches the origin's page:
// each page names its own target, so different targets through one node get
// different pages.
void ExpectTunnels(const qvtest::LoopbackDaemon& node, Protocol protocol, const Credentials& creds,
                   const qvtest::Origin& origin, bool withIPv6 = true) {
  for (const auto& form : Forms(origin.port(), withIPv6)) {
    SCOPED_TRACE("target " + form.authority);
    // A new connection for every form, since one connection carries one tunnel. It is closed at
    // the end of the pass.
    Opened o;
    OpenThrough(o, node.port(), protocol, form.target, creds);
    // A fatal failure returns from this helper, not from the calling test, and skips the remaining
    // forms. The answer is printed only for an ok result, as an error has no Reply.
    ASSERT_TRUE(o.Succeeded()) << o.Error() << " " << (o.result->ok() ? (*o.result)->answer : "") << "\n"
                               << node.Log();
    EXPECT_EQ(GetThrough(o, form.authority, "/page"), origin.PageFor(form.authority, "/page"));
  }
}

// A loopback port nobody listens on.
uint16_t ClosedPort() {
  // The port was bound but not listened on and then released, so a connection to it is refused.
  return qvtest::FreeLoopbackPort();
}

// Expects an exchange that worked and ended in a no: the Reply carries the code meant for the
// client, and its answer text shows what the node said.
void ExpectRefused(const Opened& o, uint8_t code, const std::string& answerPart) {
  ASSERT_TRUE(o.result->ok()) << "a refusal is the node's answer, not a node failure: " << o.Error();
  EXPECT_EQ((*o.result)->code, code) << (*o.result)->answer;
  EXPECT_NE((*o.result)->answer.find(answerPart), std::string::npos) << (*o.result)->answer;
}

// Expects the opposite of a refusal: no Reply at all, but an error of the ErrNodeFailure kind
// whose text contains the given part.
void ExpectNodeFailure(const Opened& o, const std::string& text) {
  // The cast is needed because a uint8_t would be printed as a character.
  ASSERT_FALSE(o.result->ok()) << "code " << int((*o.result)->code);
  EXPECT_TRUE(o.result->error().Is(upstream::ErrNodeFailure)) << o.Error();
  EXPECT_NE(o.Error().find(text), std::string::npos) << o.Error();
}

// Empty and blank texts mean SOCKS5, and neither letter case nor outer blanks matter.
TEST(ParseProtocol, ConfigTexts) {
  const std::vector<std::pair<std::string, Protocol>> good = {
      {"", Protocol::kSocks5},       {"  ", Protocol::kSocks5},   {"socks5", Protocol::kSocks5},
      {"SOCKS5", Protocol::kSocks5}, {" http ", Protocol::kHttp}, {"raw", Protocol::kRaw},
  };
  for (const auto& [text, want] : good) {
    auto p = upstream::ParseProtocol(text);
    ASSERT_TRUE(p.ok()) << "\"" << text << "\": " << p.error().text();
    EXPECT_EQ(*p, want) << text;
    // The printed name must parse back to the same protocol.
    EXPECT_EQ(upstream::ParseProtocol(upstream::ProtocolName(*p)).value(), want);
  }
  // Near misses must fail too: socks5h shows that a prefix is not enough, and "socks 5" that inner
  // blanks are not dropped.
  for (const std::string text : {"https", "socks4", "socks5h", "tcp", "socks 5"}) {
    auto p = upstream::ParseProtocol(text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_TRUE(p.error().Is(upstream::ErrUnknownProtocol));
    EXPECT_EQ(p.error().text(), "unknown upstream protocol \"" + text + "\" (want socks5, http or raw)");
  }
}

// The type follows from the text alone. Brackets are removed only around an IPv6 address, so
// [example] stays whole, and 1.2.3 counts as a name because it lacks a fourth part.
TEST(TargetOf, HostTexts) {
  const struct {
    std::string host;
    AddrType type;
    std::string text;
  } cases[] = {
      {"localhost", AddrType::kDomain, "localhost"},
      {"127.0.0.1", AddrType::kIPv4, "127.0.0.1"},
      {"::1", AddrType::kIPv6, "::1"},
      {"[2001:db8::1]", AddrType::kIPv6, "2001:db8::1"},
      {"1.2.3", AddrType::kDomain, "1.2.3"},
      {"[example]", AddrType::kDomain, "[example]"},
  };
  for (const auto& c : cases) {
    const Target t = upstream::TargetOf(c.host, 80);
    EXPECT_EQ(t.type, c.type) << c.host;
    EXPECT_EQ(t.host, c.text) << c.host;
    EXPECT_EQ(t.port, 80);
  }
}

// SOCKS5 sends each length in a single byte, so 255 bytes pass and 256 do not. Basic
// authentication has no such limit but joins name and password with ':', so a colon in the name
// would shift the boundary, while p:q as a password is fine.
TEST(CheckCredentials, WhatEachProtocolCanCarry) {
  const std::string longName(256, 'u');
  EXPECT_TRUE(
      upstream::CheckCredentials(Protocol::kSocks5, {std::string(255, 'u'), std::string(255, 'p')}).ok());
  EXPECT_FALSE(upstream::CheckCredentials(Protocol::kSocks5, {longName, "p"}).ok());
  EXPECT_FALSE(upstream::CheckCredentials(Protocol::kSocks5, {"u", std::string(256, 'p')}).ok());
  EXPECT_TRUE(upstream::CheckCredentials(Protocol::kHttp, {longName, "p:q"}).ok());
  auto st = upstream::CheckCredentials(Protocol::kHttp, {"a:b", "p"});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(upstream::ErrInvalidRequest));
  EXPECT_EQ(st.error().text(), "http upstream: user name contains ':'");
  EXPECT_TRUE(
      upstream::CheckCredentials(Protocol::kSocks5, {"", longName}).ok());  // no user: no password sent
}

// ---- microsocks ----------------------------------------------------------------

TEST(UpstreamMicrosocks, TunnelsEveryAddressForm) {
  qvtest::Origin origin;
  qvtest::Microsocks node;
  ExpectTunnels(node, Protocol::kSocks5, {}, origin);
}

// A node with a user accepts no other method, so a tunnel that opens shows that the credentials
// were sent and accepted.
TEST(UpstreamMicrosocks, TunnelsWithUsernamePassword) {
  qvtest::Origin origin;
  qvtest::Microsocks node("alice", "pw-of-alice");
  ExpectTunnels(node, Protocol::kSocks5, {"alice", "pw-of-alice"}, origin);
}

TEST(UpstreamMicrosocks, RefusalsAndFailures) {
  qvtest::Microsocks open;
  qvtest::Microsocks guarded("alice", "pw-of-alice");
  {
    SCOPED_TRACE("target port closed: the node's code reaches the caller");
    Opened o;
    OpenThrough(o, open.port(), Protocol::kSocks5, {AddrType::kIPv4, "127.0.0.1", ClosedPort()}, {});
    ExpectRefused(o, upstream::kConnectionRefused, "reply 0x05 (connection refused)");
  }
  {
    SCOPED_TRACE("no credentials for a node that wants them");
    Opened o;
    // Nothing needs to listen on port 80: the exchange already ends at the choice of method,
    // before the target is sent.
    OpenThrough(o, guarded.port(), Protocol::kSocks5, {AddrType::kIPv4, "127.0.0.1", 80}, {});
    ExpectNodeFailure(o, "socks5 upstream " + guarded.address() +
                             ": no acceptable authentication method (offered no authentication)");
  }
  {
    SCOPED_TRACE("wrong password");
    Opened o;
    // This fails one step later than the case before: the username method is agreed on, and then
    // the node rejects the password.
    OpenThrough(o, guarded.port(), Protocol::kSocks5, {AddrType::kIPv4, "127.0.0.1", 80}, {"alice", "wrong"});
    ExpectNodeFailure(o, "socks5 upstream " + guarded.address() + ": authentication refused");
  }
}

// ---- Dante ----------------------------------------------------------------------

TEST(UpstreamDante, TunnelsEveryAddressForm) {
  qvtest::Origin origin;
  qvtest::Dante node;
  ExpectTunnels(node, Protocol::kSocks5, {}, origin);
}

TEST(UpstreamDante, TunnelsWithUsernamePassword) {
  std::string why;
  if (!qvtest::DanteUsersSupported(&why)) GTEST_SKIP() << why;
  qvtest::Origin origin;
  qvtest::Dante node(true);
  ExpectTunnels(node, Protocol::kSocks5, {node.username(), node.password()}, origin);
}

TEST(UpstreamDante, RefusalsAndFailures) {
  qvtest::Dante open;
  {
    SCOPED_TRACE("target port closed: the node's code reaches the caller");
    Opened o;
    OpenThrough(o, open.port(), Protocol::kSocks5, {AddrType::kIPv4, "127.0.0.1", ClosedPort()}, {});
    ExpectRefused(o, upstream::kConnectionRefused, "reply 0x05");
  }
  {
    SCOPED_TRACE("a node without authentication refuses the username method");
    Opened o;
    // With credentials the client offers the username method alone. It must not fall back to no
    // authentication, although this node would accept that.
    OpenThrough(o, open.port(), Protocol::kSocks5, {AddrType::kIPv4, "127.0.0.1", 80}, {"alice", "pw"});
    ExpectNodeFailure(o, "socks5 upstream " + open.address() +
                             ": no acceptable authentication method (offered username/password)");
  }
  // The cases above need no root, so they run before the test may be skipped here.
  std::string why;
  if (!qvtest::DanteUsersSupported(&why)) GTEST_SKIP() << why;
  qvtest::Dante guarded(true);
  {
    SCOPED_TRACE("no credentials for a node that wants them");
    Opened o;
    OpenThrough(o, guarded.port(), Protocol::kSocks5, {AddrType::kIPv4, "127.0.0.1", 80}, {});
    ExpectNodeFailure(o, "no acceptable authentication method");
  }
  {
    SCOPED_TRACE("wrong password");
    Opened o;
    OpenThrough(o, guarded.port(), Protocol::kSocks5, {AddrType::kIPv4, "127.0.0.1", 80},
                {guarded.username(), "wrong"});
    ExpectNodeFailure(o, "socks5 upstream " + guarded.address() + ": authentication refused");
  }
}

// ---- tinyproxy ------------------------------------------------------------------

TEST(UpstreamTinyproxy, TunnelsEveryAddressForm) {
  qvtest::Origin origin;
  // The origin starts first because its port must be in the list of ports the node lets CONNECT
  // reach.
  qvtest::Tinyproxy node({origin.port()});
  ExpectTunnels(node, Protocol::kHttp, {}, origin);
}

TEST(UpstreamTinyproxy, TunnelsWithBasicAuth) {
  qvtest::Origin origin;
  qvtest::Tinyproxy node({origin.port()}, "bob", "pw-of-bob");
  ExpectTunnels(node, Protocol::kHttp, {"bob", "pw-of-bob"}, origin);
}

// An HTTP node answers with a status, which must become a SOCKS reply code for the client: 500 and
// 403 become connection refused, 407 and 401 become not allowed.
TEST(UpstreamTinyproxy, RefusalsBecomeClientCodes) {
  const uint16_t closed = ClosedPort();
  qvtest::Tinyproxy open({closed});
  qvtest::Tinyproxy guarded({closed}, "bob", "pw-of-bob");
  // The port that is not allowed is a neighbour of the closed one: 40001 gives 40000, which no
  // ConnectPort line lists. For 1 it is 2, as port 0 is no valid target.
  const struct {
    const char* name;
    // A reference, because the fixtures cannot be copied.
    const qvtest::Tinyproxy& node;
    uint16_t port;
    Credentials creds;
    uint8_t code;
    // The blanks around the number make it match as a word of its own in the status line, not as
    // part of a longer number.
    const char* status;
  } cases[] = {
      {"target port closed", open, closed, {}, upstream::kConnectionRefused, " 500 "},
      {"port not allowed by the node",
       open,
       static_cast<uint16_t>(closed == 1 ? 2 : closed - 1),
       {},
       upstream::kConnectionRefused,
       " 403 "},
      {"no credentials", guarded, closed, {}, upstream::kNotAllowed, " 407 "},
      {"wrong password", guarded, closed, {"bob", "wrong"}, upstream::kNotAllowed, " 401 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    OpenThrough(o, c.node.port(), Protocol::kHttp, {AddrType::kIPv4, "127.0.0.1", c.port}, c.creds);
    ExpectRefused(o, c.code, c.status);
  }
}

// ---- HTTPS origin: the tunnel carries a TLS session end to end ------------------

TEST(UpstreamTls, HttpsOriginThroughSocks5AndHttpNodes) {
  qvtest::Origin origin(true);
  qvtest::Microsocks socksNode;
  qvtest::Tinyproxy httpNode({origin.port()});
  const std::string authority = "localhost:" + std::to_string(origin.port());
  const Target target{AddrType::kDomain, "localhost", origin.port()};
  // The fixtures have different types, so the loop holds them through pointers to their common
  // base.
  for (const auto& [node, protocol] :
       {std::pair<const qvtest::LoopbackDaemon*, Protocol>{&socksNode, Protocol::kSocks5},
        {&httpNode, Protocol::kHttp}}) {
    SCOPED_TRACE(std::string(upstream::ProtocolName(protocol)));
    Opened o;
    OpenThrough(o, node->port(), protocol, target, {});
    ASSERT_TRUE(o.Succeeded()) << o.Error();
    // OpenSSL reads straight from the descriptor and would miss bytes held in early. In TLS the
    // client speaks first, so there must be none.
    ASSERT_TRUE((*o.result)->early.empty());
    EXPECT_EQ(GetThroughTls(o, origin.certPath(), "localhost", authority), origin.PageFor(authority));
  }
}

// ---- nodes that misbehave ---------------------------------------------------------

// A loopback node that serves one connection at a time with `handler` on a
// thread of its own; the connection is closed when the handler returns.
class FakeNode {
 public:
  explicit FakeNode(std::function<void(int)> handler) : handler_(std::move(handler)) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // With sin_port at 0 the kernel picks the port, and getsockname writes it back into the same
    // structure.
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(lfd_, 16) != 0 ||
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("fake node: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and port_ is set. A client may connect before the
    // first accept, since the connection waits in the backlog.
    thread_ = std::thread([this] {
      for (;;) {
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor has shut the listener down, which is how the thread
        // ends.
        if (fd < 0) return;
        SetRecvTimeout(fd, 10s);
        handler_(fd);
        close(fd);
        // Counted after the handler has returned and the connection is closed, so whatever the
        // handler recorded is complete when WaitServed sees the count.
        served_.fetch_add(1);
      }
    });
  }
  ~FakeNode() {
    // On Linux shutdown wakes a thread blocked in accept, which close would not do. The descriptor
    // is closed after the join, so its number cannot be reused while the thread still needs it.
    shutdown(lfd_, SHUT_RDWR);
    // This also waits for a running handler. One that reads to the end of the stream finishes when
    // the client closes, or else after 10 s of silence.
    thread_.join();
    close(lfd_);
  }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until n connections have been served; false after 5 s.
  bool WaitServed(int n) const {
    for (int i = 0; i < 500 && served_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return served_.load() >= n;
  }

 private:
  std::function<void(int)> handler_;
  std::atomic<int> served_{0};
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// What a node was sent, read on its thread and looked at on the test's.
class Record {
 public:
  void Add(const std::string& s) {
    std::lock_guard lock(mu_);
    text_ += s;
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Keeps the connection open until the client closes it. A handler that simply returned would have
// the connection closed, and the client would report that instead of the fault under test.
void Drain(int fd) {
  ReadAll(fd);
}

TEST(UpstreamFakeNode, FailuresEndInANodeFailureWithinTheDeadline) {
  // Longer than the 16384 bytes allowed for a header, so the client must give up without having
  // seen the blank line that ends one.
  const std::string pad(20000, 'x');
  const struct {
    const char* name;
    Protocol protocol;
    std::function<void(int)> node;
    std::string text;
    bool timeout;
  } cases[] = {
      {"socks5: closes after reading the greeting", Protocol::kSocks5, [](int fd) { ReadN(fd, 3); },
       "greeting: connection closed by the node", false},
      {"socks5: a web server", Protocol::kSocks5,
       [](int fd) {
         // Without credentials the greeting is three bytes, 05 01 00: the version, one method
         // offered, and that method.
         ReadN(fd, 3);
         // The first two bytes, H and T, are the 48 54 quoted in the expected error: the client
         // judges the version byte without needing the rest.
         SendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
       },
       "greeting: not a SOCKS5 answer (48 54)", false},
      {"socks5: never answers", Protocol::kSocks5, Drain, "greeting: i/o timeout", true},
      {"socks5: picks a method it was not offered", Protocol::kSocks5,
       [](int fd) {
         ReadN(fd, 3);
         // 02 is the username method. The case has no credentials, so the client offered 00 alone
         // and must not go along with this choice.
         SendAll(fd, Bytes("05 02"));
         Drain(fd);
       },
       "greeting: the node chose method 0x02, which was not offered", false},
      {"socks5: closes after the greeting", Protocol::kSocks5,
       [](int fd) {
         ReadN(fd, 3);
         SendAll(fd, Bytes("05 00"));
         // The whole request for an IPv4 target is 10 bytes: 4 of header, 4 of address and 2 of
         // port. Closing with unread bytes would reset the connection instead of ending it.
         ReadN(fd, 10);
       },
       "connect: connection closed by the node", false},
      {"socks5: success with an unknown address type", Protocol::kSocks5,
       [](int fd) {
         ReadN(fd, 3);
         SendAll(fd, Bytes("05 00"));
         ReadN(fd, 10);
         // The status byte says success, but 07 is none of the known types 01, 03 and 04, so the
         // length of the address, and with it the end of the reply, cannot be known.
         SendAll(fd, Bytes("05 00 00 07 00 00 00 00 00 00"));
         Drain(fd);
       },
       "connect: reply with unknown address type 0x07", false},
      // Each answer alone comes well within the budget; both together do not:
      // the deadline is the whole exchange's, not each step's.
      {"socks5: slow at every step", Protocol::kSocks5,
       [](int fd) {
         ReadN(fd, 3);
         std::this_thread::sleep_for(250ms);
         SendAll(fd, Bytes("05 00"));
         ReadN(fd, 10);
         // The first answer comes after 250 ms and the second would come after 500 ms, past the
         // 400 ms budget, so the time-out falls into the connect step.
         std::this_thread::sleep_for(250ms);
         SendAll(fd, Bytes("05 00 00 01 7f 00 00 01 00 50"));
         Drain(fd);
       },
       "connect: i/o timeout", true},
      {"http: closes after reading the request", Protocol::kHttp, [](int fd) { ReadUntil(fd, "\r\n\r\n"); },
       "reading the answer: connection closed by the node", false},
      {"http: closes in the middle of the header", Protocol::kHttp,
       [](int fd) {
         ReadUntil(fd, "\r\n\r\n");
         // The second line ends, but the blank line that would end the header is missing, so the
         // 200 must not count as success yet.
         SendAll(fd, "HTTP/1.1 200 OK\r\nX-A: b\r\n");
       },
       "reading the answer: connection closed by the node", false},
      {"http: a SOCKS5 node", Protocol::kHttp,
       [](int fd) {
         ReadUntil(fd, "\r\n\r\n");
         // Two bytes without a line end are not yet a status line, so the client keeps waiting
         // until the deadline.
         SendAll(fd, Bytes("05 ff"));
         Drain(fd);
       },
       "reading the answer: i/o timeout", true},
      {"http: garbage status line", Protocol::kHttp,
       [](int fd) {
         ReadUntil(fd, "\r\n\r\n");
         // The blank line completes the header, so the client can judge it at once instead of
         // timing out.
         SendAll(fd, "SSH-2.0-OpenSSH_9.2\r\n\r\n");
       },
       "malformed status line \"SSH-2.0-OpenSSH_9.2\"", false},
      {"http: endless header", Protocol::kHttp,
       [&pad](int fd) {
         ReadUntil(fd, "\r\n\r\n");
         SendAll(fd, "HTTP/1.1 200 OK\r\nX-Pad: " + pad + "\r\n");
         Drain(fd);
       },
       "answer header exceeds 16384 bytes", false},
      {"http: never answers", Protocol::kHttp, Drain, "reading the answer: i/o timeout", true},
  };
  constexpr auto kBudget = 400ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node(c.node);
    // Declared after node, so it is destroyed first. Closing the client's descriptor ends a
    // handler still in Drain, and the node's destructor can join its thread without delay.
    Opened o;
    OpenThrough(o, node.port(), c.protocol, {AddrType::kIPv4, "127.0.0.1", 80}, {}, kBudget);
    ExpectNodeFailure(
        o, std::string(upstream::ProtocolName(c.protocol)) + " upstream " + node.address() + ": " + c.text);
    // A time-out must come from the deadline and not earlier; 20 ms are left for timer precision
    // and for took being cut to whole milliseconds.
    if (c.timeout) {
      EXPECT_GE(o.took, kBudget - 20ms);
    }
    // The bound of 2.4 s leaves room for a busy machine but stays far below the nodes' own 10 s
    // time-out, so a client that ignored its deadline would fail here.
    EXPECT_LT(o.took, kBudget + 2s);
  }
}

TEST(UpstreamFakeNode, Socks5SendsTheClientsAddressFormAndReadsTheWholeReply) {
  const struct {
    const char* name;
    Target target;
    Credentials creds;
    std::string greeting;  // what the node must receive, in hex
    // The version of the sub-negotiation, then each text with its length in front: 01, 04 and
    // "user", 04 and "pass". Empty when the case has no credentials.
    std::string auth;
    // In the first case: version 05, command 01 for CONNECT, a reserved 00, type 03 for a name,
    // length 0e for the 14 bytes of origin.invalid, and port 00 50, which is 80. The name must
    // travel unresolved.
    std::string request;
    // The bound address takes 4 bytes, 16 bytes, or a length byte and a name (0b for the 11 bytes
    // of bnd.example). The client must work out the size from the type to stop right before TAIL.
    std::string reply;  // the node's reply, followed by "TAIL" in the same write
  } cases[] = {
      {"domain name, unresolved; bound IPv4",
       {AddrType::kDomain, "origin.invalid", 80},
       {},
       "05 01 00",
       "",
       "05 01 00 03 0e 6f 72 69 67 69 6e 2e 69 6e 76 61 6c 69 64 00 50",
       "05 00 00 01 7f 00 00 01 9c 40"},
      {"IPv4 with a user; bound domain name",
       {AddrType::kIPv4, "10.1.2.3", 443},
       {"user", "pass"},
       "05 01 02",
       "01 04 75 73 65 72 04 70 61 73 73",
       "05 01 00 01 0a 01 02 03 01 bb",
       "05 00 00 03 0b 62 6e 64 2e 65 78 61 6d 70 6c 65 00 50"},
      {"IPv6; bound IPv6",
       {AddrType::kIPv6, "2001:db8::1", 8080},
       {},
       "05 01 00",
       "",
       "05 01 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 1f 90",
       "05 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 04 38"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before node, whose thread writes to them, so they still exist when the node's
    // destructor joins it.
    Record greeting, auth, request;
    FakeNode node([&](int fd) {
      greeting.Add(ReadN(fd, 3));
      // Chooses the one method the case offers: 02 with a user, otherwise 00.
      SendAll(fd, Bytes(c.greeting == "05 01 02" ? "05 02" : "05 00"));
      if (!c.auth.empty()) {
        // Takes exactly the expected length, so surplus bytes would shift into the request and
        // show up in its comparison.
        auth.Add(ReadN(fd, Bytes(c.auth).size()));
        SendAll(fd, Bytes("01 00"));
      }
      request.Add(ReadN(fd, Bytes(c.request).size()));
      // Sent together, so a client that reads ahead would swallow part of TAIL.
      SendAll(fd, Bytes(c.reply) + "TAIL");
      Drain(fd);
    });
    Opened o;
    OpenThrough(o, node.port(), Protocol::kSocks5, c.target, c.creds);
    ASSERT_TRUE(o.Succeeded()) << o.Error();
    // No waiting is needed: the node records each message before it sends the answer that lets
    // Open go on.
    EXPECT_EQ(Hex(greeting.Get()), c.greeting);
    EXPECT_EQ(Hex(auth.Get()), c.auth);
    EXPECT_EQ(Hex(request.Get()), c.request);
    EXPECT_TRUE((*o.result)->early.empty());
    // The reply was read to its end and not one byte further.
    EXPECT_EQ(ReadN(o.fd, 4), "TAIL");
  }
}

TEST(UpstreamFakeNode, HttpRequestAndTheBytesAfterTheHeader) {
  // The answers cover what a client must accept: a 1xx answer is skipped until the final one,
  // another 2xx such as 204 opens the tunnel like 200, and a header may end in two bare line
  // feeds.
  const struct {
    const char* name;
    Target target;
    Credentials creds;
    // Name and password are joined with ':' and Base64-encoded. A user with an empty password
    // still gets the header, with the colon included; without a user it is left out.
    std::string request;  // what the node must receive
    std::string answer;   // sent in one write
    // What follows the final header's blank line already belongs to the tunnel. A header does not
    // announce its length, so a client may read past its end and must then hand the surplus over.
    std::string early;
  } cases[] = {
      {"early bytes with the header",
       {AddrType::kIPv6, "2001:db8::1", 443},
       {"user", "pass"},
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n",
       "HTTP/1.1 200 OK\r\n\r\nEXTRA",
       "EXTRA"},
      {"interim answer first; a domain name",
       {AddrType::kDomain, "origin.invalid", 80},
       {},
       "CONNECT origin.invalid:80 HTTP/1.1\r\nHost: origin.invalid:80\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 Connection established\r\nProxy-agent: "
       "x\r\n\r\n\x16\x03\x01",
       "\x16\x03\x01"},
      {"bare line ends; IPv4",
       {AddrType::kIPv4, "10.1.2.3", 8080},
       {"u", ""},
       "CONNECT 10.1.2.3:8080 HTTP/1.1\r\nHost: 10.1.2.3:8080\r\nProxy-Authorization: Basic dTo=\r\n\r\n",
       "HTTP/1.1 204 No Content\n\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record request;
    FakeNode node([&](int fd) {
      request.Add(ReadUntil(fd, "\r\n\r\n"));
      SendAll(fd, c.answer);
      Drain(fd);
    });
    Opened o;
    OpenThrough(o, node.port(), Protocol::kHttp, c.target, c.creds);
    ASSERT_TRUE(o.Succeeded()) << o.Error();
    EXPECT_EQ(request.Get(), c.request);
    EXPECT_EQ((*o.result)->early, c.early);
  }
}

TEST(UpstreamFakeNode, NothingIsSentForRawOrForARequestThatCannotBeSent) {
  const struct {
    const char* name;
    Protocol protocol;
    Target target;
    Credentials creds;
    // True when Open must reject the arguments itself, before a single byte goes out. The raw case
    // is false: it succeeds with no exchange at all, and its credentials are not sent.
    bool invalid;
  } cases[] = {
      {"raw", Protocol::kRaw, {AddrType::kDomain, "origin.invalid", 80}, {"u", "p"}, false},
      {"http: a line break in the domain name",
       Protocol::kHttp,
       {AddrType::kDomain, "a.example:80 HTTP/1.1\r\nX-Injected: 1\r\n\r\n", 80},
       {},
       true},
      {"http: ':' in the user name", Protocol::kHttp, {AddrType::kIPv4, "10.0.0.1", 80}, {"a:b", "p"}, true},
      {"socks5: a user name of 256 bytes",
       Protocol::kSocks5,
       {AddrType::kIPv4, "10.0.0.1", 80},
       {std::string(256, 'u'), "p"},
       true},
      {"socks5: an empty domain name", Protocol::kSocks5, {AddrType::kDomain, "", 80}, {}, true},
      {"socks5: an IPv4 target that is not one", Protocol::kSocks5, {AddrType::kIPv4, "::1", 80}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside the inner block, so it is compared after node has been destroyed and its thread
    // joined.
    Record got;
    {
      // Reads to the end of the stream, so got holds all that Open and the test wrote to the
      // connection.
      FakeNode node([&](int fd) { got.Add(ReadAll(fd)); });
      Opened o;
      OpenThrough(o, node.port(), c.protocol, c.target, c.creds);
      if (c.invalid) {
        ASSERT_FALSE(o.result->ok());
        EXPECT_TRUE(o.result->error().Is(upstream::ErrInvalidRequest)) << o.Error();
        // The two kinds must stay apart: the request is at fault here, and the node must not be
        // blamed for it.
        EXPECT_FALSE(o.result->error().Is(upstream::ErrNodeFailure)) << o.Error();
        EXPECT_TRUE(o.Error().starts_with(std::string(upstream::ProtocolName(c.protocol)) + " upstream " +
                                          node.address() + ": "))
            << o.Error();
      } else {
        ASSERT_TRUE(o.Succeeded()) << o.Error();
        // For raw the fresh connection itself is the tunnel, so these must be the first and only
        // bytes the node sees.
        SendAll(o.fd, "first client bytes");
      }
      // Gives the node the end of stream its ReadAll waits for. Setting -1 then keeps the
      // destructor from closing the number again, when it may already belong to another
      // descriptor.
      close(o.fd);
      o.fd = -1;
      ASSERT_TRUE(node.WaitServed(1));  // the node has read the connection to its end
    }
    EXPECT_EQ(got.Get(), c.invalid ? "" : "first client bytes");
  }
}

}  // namespace
