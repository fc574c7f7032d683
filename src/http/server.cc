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
#include "base/net.h"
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

// Errors on which a connection ends without an answer: the client went away,
// stopped sending, or the server is closing it.
bool QuietClose(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::eof;
}

// "ip:port" of a connected peer, as the log lines of the service write client
// addresses; empty when the socket no longer knows its peer.
std::string PeerText(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v4()) return addr.to_string() + ":" + std::to_string(ep.port());
  return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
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
      : io_(io),
        pool_(pool),
        address_(std::move(address)),
        handler_(std::move(handler)),
        opts_(std::move(opts)),
        accept_strand_(asio::make_strand(io)) {}

  struct Conn {
    std::shared_ptr<beast::tcp_stream> stream;
    bool idle = false;
  };

  asio::io_context& io_;
  asio::thread_pool& pool_;
  const std::string address_;
  const RootHandler handler_;
  const ServerOptions opts_;
  Strand accept_strand_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool closed_ = false;
  bool serving_ = false;
  bool accept_done_ = false;
  std::optional<base::Error> accept_error_;
  std::unique_ptr<tcp::acceptor> acceptor_;  // used on accept_strand_ once serving
  uint16_t port_ = 0;
  std::map<uint64_t, Conn> conns_;
  uint64_t next_id_ = 0;

  // Marks a connection idle or busy; false once the server is closing.
  bool SetIdle(uint64_t id, bool idle) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    conns_[id].idle = idle;
    return true;
  }
  bool Closing() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
    cv_.notify_all();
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
    if (opts_.recovery == Recovery::kEmptyBody) {
      base::PlainLog("handler failure recovered: " + what + "\n" + stack);
      if (opts_.on_panic) opts_.on_panic(what, stack);
      Response r;
      r.status = 500;
      return r;
    }
    if (opts_.on_panic) {
      opts_.on_panic(what, stack);
    } else {
      base::PlainLog("handler failure recovered: " + what + "\n" + stack);
    }
    return ErrorJson(500, "服务器内部错误");
  }

  Response Call(Request& req) {
    try {
      return handler_(req);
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
  stream.expires_after(st.opts_.write_timeout);
  co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  if (head || bodyless) co_return true;
  if (!resp.file) co_return co_await WriteChunks(stream, resp.body, st.opts_.write_timeout);

  std::vector<char> buf(kChunk);
  for (const auto& part : resp.file->parts) {
    if (!co_await WriteChunks(stream, part.text, st.opts_.write_timeout)) co_return false;
    uint64_t off = part.offset, left = part.length;
    while (left > 0) {
      ssize_t n =
          ::pread(resp.file->fd, buf.data(), std::min<uint64_t>(left, buf.size()), static_cast<off_t>(off));
      if (n <= 0) co_return false;  // the file shrank: the promised length cannot be sent
      if (!co_await WriteChunks(stream, std::string_view(buf.data(), static_cast<size_t>(n)),
                                st.opts_.write_timeout)) {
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
      stream->expires_after(st->opts_.header_timeout);
      size_t n = co_await stream->async_read_some(buf.prepare(4096), tok);
      buf.commit(n);
      if (!st->SetIdle(id, false) || ec) break;
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(st->opts_.header_limit));
    parser.body_limit(st->opts_.body_limit);
    stream->expires_after(st->opts_.header_timeout);
    co_await bhttp::async_read_header(*stream, buf, parser, tok);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await Fail(*st, *stream, 431, "431 Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {  // the Content-Length alone is too large
        co_await Fail(*st, *stream, 413, "413 Request Entity Too Large");
      } else if (!QuietClose(ec)) {
        co_await Fail(*st, *stream, 400, "400 Bad Request");
      }
      break;
    }
    unsigned version = parser.get().version();
    if (!parser.is_done()) {
      auto expect = parser.get()[bhttp::field::expect];
      if (version >= 11 && EqualFold(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream->expires_after(st->opts_.write_timeout);
        co_await asio::async_write(*stream, asio::buffer(kContinue.data(), kContinue.size()), tok);
        if (ec) break;
      }
      stream->expires_after(st->opts_.body_timeout);
      co_await bhttp::async_read(*stream, buf, parser, tok);
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          co_await Fail(*st, *stream, 413, "413 Request Entity Too Large");
        } else if (!QuietClose(ec)) {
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
    r.remote = PeerText(stream->socket());
    // Only trivially destructible captures: g++ 12 destroys the non-trivial
    // captures of a lambda handed to a coroutine inside co_await twice.
    Response resp = co_await base::Offload(st->pool_, [st, &r] { return st->Call(r); });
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
  base::net::AcceptBackoff backoff(st->accept_strand_);
  for (;;) {
    auto conn_strand = asio::make_strand(st->io_);  // no temporaries inside co_await (g++ 12)
    tcp::socket sock =
        co_await st->acceptor_->async_accept(conn_strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (st->Closing()) break;
      auto failure = base::net::ClassifyAcceptError(ec);
      if (failure == base::net::AcceptFailure::kFatal) break;
      if (failure == base::net::AcceptFailure::kPause) co_await backoff.Wait();
      continue;
    }
    backoff.Reset();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    uint64_t id;
    {
      std::lock_guard lock(st->mu_);
      if (st->closed_) {
        State::Close(stream);
        continue;
      }
      id = st->next_id_++;
      st->conns_[id] = State::Conn{stream, false};
    }
    asio::co_spawn(stream->get_executor(), Session(st, stream, id), asio::detached);
  }
  std::lock_guard lock(st->mu_);
  if (!st->closed_) {
    st->accept_error_ = base::Error::New("accept tcp " + st->address_ + ": " + base::net::ErrorText(ec));
  }
  st->accept_done_ = true;
  st->cv_.notify_all();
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
    std::lock_guard lock(state_->mu_);
    running = !state_->closed_ && state_->acceptor_ != nullptr;
  }
  if (running) (void)Shutdown(std::chrono::steady_clock::now());
}

base::Status Server::Listen() {
  std::lock_guard lock(state_->mu_);
  if (state_->closed_) return ErrServerClosed;
  if (state_->acceptor_) return base::Ok();
  auto acceptor = std::make_unique<tcp::acceptor>(state_->accept_strand_);
  QV_RETURN_IF_ERROR(base::net::Listen(*acceptor, state_->address_));
  boost::system::error_code ec;
  state_->port_ = acceptor->local_endpoint(ec).port();
  state_->acceptor_ = std::move(acceptor);
  return base::Ok();
}

base::Status Server::Start() {
  QV_RETURN_IF_ERROR(Listen());
  std::unique_lock lock(state_->mu_);
  if (state_->closed_) return ErrServerClosed;
  if (state_->serving_) return base::Error::New("http: server already started");
  state_->serving_ = true;
  asio::co_spawn(state_->accept_strand_, AcceptLoop(state_), asio::detached);
  state_->cv_.wait(lock, [&] { return state_->accept_done_; });
  if (state_->closed_) return ErrServerClosed;
  return *state_->accept_error_;
}

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto st = state_;
  std::unique_lock lock(st->mu_);
  st->closed_ = true;
  if (st->acceptor_) {
    asio::post(st->accept_strand_, [st] {
      boost::system::error_code ec;
      st->acceptor_->close(ec);
    });
  }
  for (auto& [id, conn] : st->conns_) {
    if (conn.idle) State::Close(conn.stream);
  }
  st->cv_.notify_all();
  bool drained = st->cv_.wait_until(lock, deadline, [&] { return st->conns_.empty(); });
  if (drained) return base::Ok();
  for (auto& [id, conn] : st->conns_) State::Close(conn.stream);
  return base::Error::New("http: shutdown deadline passed with requests in flight");
}

uint16_t Server::port() const {
  std::lock_guard lock(state_->mu_);
  return state_->port_;
}

}  // namespace http
