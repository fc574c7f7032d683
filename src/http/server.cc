#include "http/server.h"

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/offload.h"
#include "base/time.h"
#include "http/router.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr size_t kChunk = 64 * 1024;

// Where to listen for "host:port"; `dual` asks for an IPv6 socket that takes IPv4 too.
base::Result<tcp::endpoint> ListenEndpoint(asio::io_context& io, std::string_view address, bool& dual) {
  dual = false;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Error::New("missing port in address");
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos || std::stoul(port_text) > 65535) {
    return base::Error::New("invalid port \"" + port_text + "\"");
  }
  auto port = static_cast<unsigned short>(std::stoul(port_text));
  boost::system::error_code ec;
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return base::Error::New("missing ']' in address");
    auto a = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) return base::Error::New("invalid IPv6 address \"" + host + "\"");
    dual = a.is_unspecified();
    return tcp::endpoint(a, port);
  }
  if (host.find(':') != std::string::npos) return base::Error::New("too many colons in address");
  if (host.empty() || host == "0.0.0.0") {
    dual = true;
    return tcp::endpoint(asio::ip::address_v6::any(), port);
  }
  auto a = asio::ip::make_address_v4(host, ec);
  if (!ec) return tcp::endpoint(a, port);
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port_text, ec);
  if (ec) return base::Error::New("lookup " + host + ": " + ec.message());
  std::optional<tcp::endpoint> first;
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
    if (!first) first = r.endpoint();
  }
  if (!first) return base::Error::New("lookup " + host + ": no address");
  return *first;
}

bool Temporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

// The request as handlers see it, or nullopt for a target that cannot be read.
std::optional<Request> MakeRequest(bhttp::request<bhttp::string_body>&& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view t = req.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && EqualFold(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
      break;
    }
  }
  size_t q = t.find('?');
  auto path = PercentDecode(t.substr(0, q));
  if (!path) return std::nullopt;
  req.path = std::move(*path);
  if (req.path.empty() && q != std::string_view::npos) req.path = "/";
  if (q != std::string_view::npos) {
    req.raw_query = std::string(t.substr(q + 1));
    req.query = ParseQuery(req.raw_query);
  }
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
  return req;
}

}  // namespace

struct Server::State {
  State(asio::io_context& io, asio::thread_pool& pool, std::string address, RootHandler handler,
        ServerOptions opts)
      : io(io),
        pool(pool),
        address(std::move(address)),
        handler(std::move(handler)),
        opts(std::move(opts)),
        accept_strand(asio::make_strand(io)) {}

  struct Conn {
    std::shared_ptr<beast::tcp_stream> stream;
    bool idle = false;
  };

  asio::io_context& io;
  asio::thread_pool& pool;
  const std::string address;
  const RootHandler handler;
  const ServerOptions opts;
  Strand accept_strand;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool closed = false;
  bool serving = false;
  bool accept_done = false;
  std::optional<base::Error> accept_error;
  std::unique_ptr<tcp::acceptor> acceptor;  // used on accept_strand once serving
  uint16_t port = 0;
  std::map<uint64_t, Conn> conns;
  uint64_t next_id = 0;

  // Marks a connection idle or busy; false once the server is closing.
  bool SetIdle(uint64_t id, bool idle) {
    std::lock_guard lock(mu);
    if (closed) return false;
    conns[id].idle = idle;
    return true;
  }
  bool Closing() {
    std::lock_guard lock(mu);
    return closed;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }

  static void Close(const std::shared_ptr<beast::tcp_stream>& stream) {
    asio::post(stream->get_executor(), [stream] {
      boost::system::error_code ec;
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      stream->socket().close(ec);
    });
  }

  Response Recovered(const std::string& what) {
    std::string stack = base::StackTrace();
    if (opts.recovery == Recovery::kEmptyBody) {
      base::PlainLog("handler failure recovered: " + what + "\n" + stack);
      if (opts.on_panic) opts.on_panic(what, stack);
      Response r;
      r.status = 500;
      return r;
    }
    if (opts.on_panic) {
      opts.on_panic(what, stack);
    } else {
      base::PlainLog("handler failure recovered: " + what + "\n" + stack);
    }
    return ErrorJson(500, "服务器内部错误");
  }

  Response Call(Request& req) {
    try {
      return handler(req);
    } catch (const std::exception& e) {
      return Recovered(e.what());
    } catch (...) {
      return Recovered("unknown exception");
    }
  }
};

namespace {

using State = Server::State;

// Writes `bytes` in chunks, each with its own deadline, so a slow reader only
// fails when it stops reading.
asio::awaitable<bool> WriteChunks(beast::tcp_stream& stream, std::string_view bytes,
                                  std::chrono::seconds timeout) {
  beast::error_code ec;
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kChunk);
    stream.expires_after(timeout);
    co_await asio::async_write(stream, asio::buffer(bytes.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    bytes.remove_prefix(n);
  }
  co_return true;
}

asio::awaitable<bool> WriteResponse(State& st, beast::tcp_stream& stream, const Response& resp,
                                    unsigned version, bool head, bool keep_alive) {
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(resp.status));
  if (!resp.content_type.empty()) res.set(bhttp::field::content_type, resp.content_type);
  for (const auto& [k, v] : resp.headers) {
    // A line break in a handler's header would split the answer: such fields are dropped.
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      continue;
    res.insert(k, v);
  }
  res.set(bhttp::field::date, HttpDate(base::Time::Now().unix_seconds()));
  bool bodyless = resp.status == 304 || resp.status == 204 || (resp.status >= 100 && resp.status < 200);
  if (!bodyless) res.content_length(resp.BodySize());
  res.keep_alive(keep_alive);

  beast::error_code ec;
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  stream.expires_after(st.opts.write_timeout);
  co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  if (head || bodyless) co_return true;
  if (!resp.file) co_return co_await WriteChunks(stream, resp.body, st.opts.write_timeout);

  std::vector<char> buf(kChunk);
  for (const auto& part : resp.file->parts) {
    if (!co_await WriteChunks(stream, part.text, st.opts.write_timeout)) co_return false;
    uint64_t off = part.offset, left = part.length;
    while (left > 0) {
      ssize_t n =
          ::pread(resp.file->fd, buf.data(), std::min<uint64_t>(left, buf.size()), static_cast<off_t>(off));
      if (n <= 0) co_return false;  // the file shrank: the promised length cannot be sent
      if (!co_await WriteChunks(stream, std::string_view(buf.data(), static_cast<size_t>(n)),
                                st.opts.write_timeout)) {
        co_return false;
      }
      off += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
  }
  co_return true;
}

// Answers a request that cannot be served and ends the connection.
asio::awaitable<void> Fail(State& st, beast::tcp_stream& stream, int status, const char* text) {
  Response resp = Text(status, text);
  co_await WriteResponse(st, stream, resp, 11, false, false);
}

// Serves the requests of one connection until the client or the server ends it.
// Takes plain pointers: Session keeps both alive, and g++ 12 mishandles
// non-trivial arguments of a coroutine called inside co_await.
asio::awaitable<void> Serve(State* st, beast::tcp_stream* stream, uint64_t id) {
  beast::flat_buffer buf;
  beast::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);

  for (;;) {
    // Between requests the connection is idle: Shutdown closes it then.
    if (buf.size() == 0) {
      if (!st->SetIdle(id, true)) break;
      stream->expires_after(st->opts.header_timeout);
      size_t n = co_await stream->async_read_some(buf.prepare(4096), tok);
      buf.commit(n);
      if (!st->SetIdle(id, false) || ec) break;
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(st->opts.header_limit));
    parser.body_limit(st->opts.body_limit);
    stream->expires_after(st->opts.header_timeout);
    co_await bhttp::async_read_header(*stream, buf, parser, tok);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await Fail(*st, *stream, 431, "431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {  // the Content-Length alone is too large
        co_await Fail(*st, *stream, 413, "413 Request Entity Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
                 ec != beast::error::timeout && ec != asio::error::operation_aborted &&
                 ec != asio::error::connection_reset && ec != asio::error::eof) {
        co_await Fail(*st, *stream, 400, "400 Bad Request");
      }
      break;
    }
    unsigned version = parser.get().version();
    if (!parser.is_done()) {
      auto expect = parser.get()[bhttp::field::expect];
      if (version >= 11 && EqualFold(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream->expires_after(st->opts.write_timeout);
        co_await asio::async_write(*stream, asio::buffer(kContinue.data(), kContinue.size()), tok);
        if (ec) break;
      }
      stream->expires_after(st->opts.body_timeout);
      co_await bhttp::async_read(*stream, buf, parser, tok);
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          co_await Fail(*st, *stream, 413, "413 Request Entity Too Large");
        } else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
                   ec != beast::error::timeout && ec != asio::error::operation_aborted &&
                   ec != asio::error::connection_reset && ec != asio::error::eof) {
          co_await Fail(*st, *stream, 400, "400 Bad Request");
        }
        break;
      }
    }
    stream->expires_never();

    bool keep_alive = parser.get().keep_alive();
    auto req = MakeRequest(parser.release());
    if (!req) {
      co_await Fail(*st, *stream, 400, "400 Bad Request");
      break;
    }
    Request& r = *req;
    // Only trivially destructible captures: g++ 12 destroys the non-trivial
    // captures of a lambda handed to a coroutine inside co_await twice.
    Response resp = co_await base::Offload(st->pool, [st, &r] { return st->Call(r); });
    keep_alive = keep_alive && !st->Closing();
    if (!co_await WriteResponse(*st, *stream, resp, version, r.method == "HEAD", keep_alive)) break;
    if (!keep_alive) break;
  }
}

// One connection. An exception from the wire library ends only this connection.
asio::awaitable<void> Session(std::shared_ptr<State> st, std::shared_ptr<beast::tcp_stream> stream,
                              uint64_t id) {
  try {
    co_await Serve(st.get(), stream.get(), id);
  } catch (const std::exception&) {
  }
  beast::error_code ec;
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  stream->socket().close(ec);
  st->Remove(id);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<State> st) {
  boost::system::error_code ec;
  asio::steady_timer backoff(st->accept_strand);
  std::chrono::milliseconds delay{0};
  for (;;) {
    tcp::socket sock = co_await st->acceptor->async_accept(asio::make_strand(st->io),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!st->Closing() && Temporary(ec)) {
        // Out of descriptors or buffers: wait a little and try again.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay * 2, std::chrono::milliseconds(1000));
        backoff.expires_after(delay);
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      break;
    }
    delay = std::chrono::milliseconds(0);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    uint64_t id;
    {
      std::lock_guard lock(st->mu);
      if (st->closed) {
        State::Close(stream);
        continue;
      }
      id = st->next_id++;
      st->conns[id] = State::Conn{stream, false};
    }
    asio::co_spawn(stream->get_executor(), Session(st, stream, id), asio::detached);
  }
  std::lock_guard lock(st->mu);
  if (!st->closed) st->accept_error = base::Error::New("accept on " + st->address + ": " + ec.message());
  st->accept_done = true;
  st->cv.notify_all();
}

}  // namespace

Server::Server(asio::io_context& io, asio::thread_pool& pool, std::string address, RootHandler handler,
               ServerOptions options)
    : state_(std::make_shared<State>(io, pool, std::move(address), std::move(handler), std::move(options))) {}

Server::Server(asio::io_context& io, asio::thread_pool& pool, std::string address, const Router& router,
               ServerOptions options)
    : Server(
          io, pool, std::move(address), [&router](Request& r) { return router.Serve(r); },
          std::move(options)) {}

Server::~Server() {
  bool running;
  {
    std::lock_guard lock(state_->mu);
    running = !state_->closed && state_->acceptor != nullptr;
  }
  if (running) (void)Shutdown(std::chrono::steady_clock::now());
}

base::Status Server::Listen() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return ErrServerClosed;
  if (state_->acceptor) return base::Ok();
  bool dual = false;
  auto ep = ListenEndpoint(state_->io, state_->address, dual);
  if (!ep.ok()) return base::Error::New("cannot listen on " + state_->address + ": " + ep.error().text());
  auto acceptor = std::make_unique<tcp::acceptor>(state_->accept_strand);
  boost::system::error_code ec;
  auto failed = [&](const char* what) {
    return base::Error::New("cannot listen on " + state_->address + ": " + what + ": " + ec.message());
  };
  acceptor->open(ep->protocol(), ec);
  if (ec) return failed("socket");
  if (dual) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (ec) return failed("setsockopt");
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(*ep, ec);
  if (ec) return failed("bind");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  state_->port = acceptor->local_endpoint(ec).port();
  state_->acceptor = std::move(acceptor);
  return base::Ok();
}

base::Status Server::Start() {
  if (auto st = Listen(); !st.ok()) return st;
  std::unique_lock lock(state_->mu);
  if (state_->closed) return ErrServerClosed;
  if (state_->serving) return base::Error::New("http: server already started");
  state_->serving = true;
  asio::co_spawn(state_->accept_strand, AcceptLoop(state_), asio::detached);
  state_->cv.wait(lock, [&] { return state_->accept_done; });
  if (state_->closed) return ErrServerClosed;
  return *state_->accept_error;
}

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto st = state_;
  std::unique_lock lock(st->mu);
  st->closed = true;
  if (st->acceptor) {
    asio::post(st->accept_strand, [st] {
      boost::system::error_code ec;
      st->acceptor->close(ec);
    });
  }
  for (auto& [id, conn] : st->conns) {
    if (conn.idle) State::Close(conn.stream);
  }
  st->cv.notify_all();
  bool drained = st->cv.wait_until(lock, deadline, [&] { return st->conns.empty(); });
  if (drained) return base::Ok();
  for (auto& [id, conn] : st->conns) State::Close(conn.stream);
  return base::Error::New("http: shutdown deadline passed with requests in flight");
}

uint16_t Server::port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

}  // namespace http
