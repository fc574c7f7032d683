#include "http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "base/offload.h"
#include "base/time.h"
#include "http/router.h"
#include "metrics/service.h"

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

// The request as handlers see it, without its body (read later, if at all), or
// nullopt for a target that cannot be read.
std::optional<Request> MakeHead(const bhttp::request<bhttp::string_body>& msg) {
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
  return req;
}

// The peer's address as the connection caps count it: an IPv4 client of a
// dual-stack socket in its IPv4 form; nullopt when the socket no longer knows
// its peer.
std::optional<asio::ip::address> PeerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

// True when the client has closed or reset its side: a peek that sees the end
// of the stream or an error. Never blocks; pending data counts as still there.
bool PeerGone(tcp::socket& socket) {
  char c;
  ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

struct Server::State {
  State(asio::io_context& io, asio::thread_pool& pool, std::string address, RootHandler handler,
        const Router* router, ServerOptions opts)
      : io_(io),
        pool_(pool),
        address_(std::move(address)),
        handler_(std::move(handler)),
        router_(router),
        opts_(std::move(opts)),
        accept_strand_(asio::make_strand(io)) {}

  struct Conn {
    std::shared_ptr<beast::tcp_stream> stream;
    bool idle = false;
    asio::ip::address peer;
    // Set while the connection waits out a guard's pause; Shutdown cancels it.
    std::shared_ptr<asio::steady_timer> pause;
    // Its place in waiting_ while it waits for a request header.
    std::optional<std::list<uint64_t>::iterator> waiting;
    // Closed to make room for a newcomer; no longer counted against the caps.
    bool evicted = false;
  };

  asio::io_context& io_;
  asio::thread_pool& pool_;
  const std::string address_;
  const RootHandler handler_;
  const Router* const router_;  // set when serving a Router: its guards run before bodies are read
  const ServerOptions opts_;
  Strand accept_strand_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool closed_ = false;
  bool serving_ = false;
  bool accept_done_ = false;
  std::optional<base::Error> accept_error_;
  // The listening sockets, each used on its own executor once serving: one on
  // accept_strand_, or one per connection context (a SO_REUSEPORT group).
  struct Listener {
    explicit Listener(asio::any_io_executor ex) : executor(std::move(ex)), acceptor(executor) {}
    asio::any_io_executor executor;
    tcp::acceptor acceptor;
  };
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<asio::io_context*> contexts_;  // set before Listen; empty: strands of io_
  size_t loops_left_ = 0;                    // accept loops still running
  uint16_t port_ = 0;
  std::map<uint64_t, Conn> conns_;
  std::map<asio::ip::address, size_t> per_peer_;  // live connections per client address
  // Connections waiting for a request header (a first request, or a kept-alive
  // one between requests), the longest waiting first: a wait is appended when
  // it begins, so the list stays in the order of the waits' beginnings.
  std::list<uint64_t> waiting_;
  size_t evicted_ = 0;  // connections of conns_ evicted but not yet removed
  uint64_t next_id_ = 0;

  // Takes a new connection unless the server is closing or a cap is reached;
  // its id when taken. With the total cap reached, the connection that has
  // waited longest for a request header is closed to make room; only when
  // none waits is the newcomer refused. A connection held by a slow client
  // is thus never worth more than a new one, whereas one whose request is
  // being read, handled or answered is never cut off.
  std::optional<uint64_t> Admit(const std::shared_ptr<beast::tcp_stream>& stream,
                                const asio::ip::address& peer) {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    auto from_peer = per_peer_.find(peer);
    if (opts_.max_connections_per_ip > 0 && from_peer != per_peer_.end() &&
        from_peer->second >= opts_.max_connections_per_ip) {
      return std::nullopt;
    }
    if (opts_.max_connections > 0 && conns_.size() - evicted_ >= opts_.max_connections) {
      if (waiting_.empty()) return std::nullopt;
      Evict(waiting_.front());
      // The eviction may have emptied the newcomer's entry.
      from_peer = per_peer_.find(peer);
    }
    if (from_peer == per_peer_.end()) from_peer = per_peer_.emplace(peer, 0).first;
    ++from_peer->second;
    uint64_t id = next_id_++;
    Conn& conn = conns_[id];
    conn.stream = stream;
    conn.peer = peer;
    conn.waiting = waiting_.insert(waiting_.end(), id);  // its first header is due from now
    metrics::Service().httpActive.Add();
    metrics::Service().httpTotal.Add();
    return id;
  }
  // Under mu_: closes a waiting connection without an answer and stops
  // counting it against the caps (its coroutine removes it when it ends).
  void Evict(uint64_t id) {
    Conn& conn = conns_.at(id);
    waiting_.erase(*conn.waiting);
    conn.waiting.reset();
    conn.evicted = true;
    ++evicted_;
    DropPeer(conn.peer);
    Close(conn.stream);
  }
  void DropPeer(const asio::ip::address& addr) {
    auto it = per_peer_.find(addr);
    if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
  }
  // A kept-alive connection begins to wait for its next request header.
  void BeginWait(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.evicted || it->second.waiting) return;
    it->second.waiting = waiting_.insert(waiting_.end(), id);
  }
  // The wait for a header is over (it arrived or failed); false when the
  // connection was evicted meanwhile and must end unanswered.
  bool EndWait(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.evicted) return false;
    if (it->second.waiting) {
      waiting_.erase(*it->second.waiting);
      it->second.waiting.reset();
    }
    return true;
  }
  // Registers (or, with null, clears) the timer of a pause; false once closing.
  bool SetPause(uint64_t id, std::shared_ptr<asio::steady_timer> timer) {
    std::lock_guard lock(mu_);
    if (closed_ && timer) return false;
    auto it = conns_.find(id);
    if (it != conns_.end()) it->second.pause = std::move(timer);
    return true;
  }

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
    auto it = conns_.find(id);
    if (it != conns_.end()) {
      if (it->second.evicted) {
        --evicted_;
      } else {
        DropPeer(it->second.peer);
      }
      if (it->second.waiting) waiting_.erase(*it->second.waiting);
      conns_.erase(it);
      metrics::Service().httpActive.Sub();
    }
    cv_.notify_all();
  }

  static void Close(const std::shared_ptr<beast::tcp_stream>& stream) {
    asio::post(stream->get_executor(), [stream] {
      boost::system::error_code ec;
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      stream->socket().close(ec);
    });
  }
  // Ends a guard's pause early (the connection then closes without an answer).
  static void CancelPause(const Conn& conn) {
    if (!conn.pause) return;
    asio::post(conn.stream->get_executor(), [timer = conn.pause] { timer->cancel(); });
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

  // The handler, or the router with `passed` as the guard that has already let
  // the request through.
  Response Call(Request& req, const Guard* passed) {
    try {
      if (router_ != nullptr) return router_->Serve(req, passed);
      return handler_(req);
    } catch (const std::exception& e) {
      return Recovered(e.what());
    } catch (...) {
      return Recovered("unknown exception");
    }
  }

  // A guard's check of a request head; a check that throws refuses with 500.
  std::optional<Response> Check(const Guard& guard, const Request& head) {
    try {
      return guard.check(head);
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
  metrics::Service().HTTPRequest("", "", status);  // unreadable: no method or route to name
  co_await WriteResponse(st, stream, resp, 11, false, false);
}

// After a guard's refusal: the answer has been sent, the body is still on its
// way. Closing a socket with unread data makes the kernel send a reset, which
// can make the client lose the answer it has not read yet; so the sending side
// is shut first and whatever still arrives is discarded into a small buffer
// until the client closes, for at most linger_timeout and linger_limit bytes.
// Nothing of it is kept. The connection counts as idle meanwhile, so Shutdown
// ends it at once.
asio::awaitable<void> Linger(State* st, beast::tcp_stream* stream, uint64_t id) {
  beast::error_code ec;
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec || !st->SetIdle(id, true)) co_return;
  std::array<char, 4096> sink;
  const auto deadline = std::chrono::steady_clock::now() + st->opts_.linger_timeout;
  uint64_t discarded = 0;
  while (discarded < st->opts_.linger_limit) {
    stream->expires_at(deadline);
    size_t n =
        co_await stream->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    discarded += n;
  }
}

// Waits out a guard's pause on a timer of the connection (no thread is held);
// false when the pause was cut short by Shutdown or the client left meanwhile.
asio::awaitable<bool> Pause(State* st, beast::tcp_stream* stream, uint64_t id, std::chrono::milliseconds d) {
  auto timer = std::make_shared<asio::steady_timer>(stream->get_executor());
  timer->expires_after(d);
  if (!st->SetPause(id, timer)) co_return false;
  beast::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  st->SetPause(id, nullptr);
  co_return !ec && !st->Closing() && !PeerGone(stream->socket());
}

// The verdict of a route's guard on a request head. A blocking check runs on
// the worker pool; an asynchronous one starts on this thread and resumes the
// connection when its verdict comes, so that a check waiting for bcrypt on a
// pool of its own holds no worker meanwhile.
asio::awaitable<std::optional<Response>> Judge(State* st, const Guard* guard, const Request* head) {
  if (!guard->start) {
    // Only trivially destructible captures (g++ 12, see Serve).
    co_return co_await base::Offload(st->pool_, [st, guard, head] { return st->Check(*guard, *head); });
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Response>)>(
      [st, guard, head](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        // The verdict may come from any thread, and at most once: the handler
        // goes back to the connection's executor, the work guard keeps that
        // executor's context running until then.
        auto pending = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
        auto once = std::make_shared<std::atomic<bool>>(false);
        Verdict verdict = [pending, work, once, ex](std::optional<Response> refusal) {
          if (once->exchange(true)) return;
          asio::post(ex, [pending, work, refusal = std::move(refusal)]() mutable {
            auto h = std::move(**pending);
            pending->reset();
            work->reset();
            std::move(h)(std::move(refusal));
          });
        };
        asio::thread_pool& pool = st->pool_;
        const Offloader offload = [&pool](std::function<void()> job) { asio::post(pool, std::move(job)); };
        try {
          guard->start(*head, offload, verdict);
        } catch (const std::exception& e) {
          verdict(st->Recovered(e.what()));
        } catch (...) {
          verdict(st->Recovered("unknown exception"));
        }
      },
      asio::use_awaitable);
}

// Serves the requests of one connection until the client or the server ends it.
// Takes plain pointers: Session keeps both alive, and g++ 12 mishandles
// non-trivial arguments of a coroutine called inside co_await.
asio::awaitable<void> Serve(State* st, beast::tcp_stream* stream, uint64_t id) {
  beast::flat_buffer buf;
  beast::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  const std::string remote = PeerText(stream->socket());

  // The first request's header is due header_timeout after the accept: a client
  // that connects and sends nothing, or trickles bytes, holds its descriptor no
  // longer than that.
  auto header_deadline = std::chrono::steady_clock::now() + st->opts_.header_timeout;
  for (bool first = true;; first = false) {
    // From here until its header is whole the connection may be evicted to
    // make room for a newcomer (a first request waits from the accept).
    if (!first) st->BeginWait(id);
    // Between requests the connection is idle: Shutdown closes it then.
    if (buf.size() == 0) {
      if (!st->SetIdle(id, true)) break;
      if (first) {
        stream->expires_at(header_deadline);
      } else {
        stream->expires_after(st->opts_.idle_timeout);
      }
      size_t n = co_await stream->async_read_some(buf.prepare(4096), tok);
      buf.commit(n);
      if (!st->SetIdle(id, false) || ec) break;
    }
    // A later request's header is due header_timeout after its first byte.
    if (!first) header_deadline = std::chrono::steady_clock::now() + st->opts_.header_timeout;

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(st->opts_.header_limit));
    parser.body_limit(st->opts_.body_limit);
    stream->expires_at(header_deadline);
    co_await bhttp::async_read_header(*stream, buf, parser, tok);
    if (!st->EndWait(id)) break;  // evicted: its socket is closed, nothing is answered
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
    stream->expires_never();
    unsigned version = parser.get().version();
    auto req = MakeHead(parser.get());
    if (!req) {
      co_await Fail(*st, *stream, 400, "400 Bad Request");
      break;
    }
    Request& r = *req;
    r.remote = remote;

    // A guarded route judges the head before the body is read (only what came
    // in the header's last read is in the buffer) and before a 100 Continue
    // invites it: a refused client never gets its body buffered, and its
    // connection ends after the answer.
    const Router::Matched route =
        st->router_ != nullptr ? st->router_->Find(r.method, r.path) : Router::Matched{};
    const Guard* guard = route.guard;
    if (guard != nullptr) {
      auto pause = guard->pause ? guard->pause(r) : std::chrono::milliseconds(0);
      if (pause.count() > 0 && !co_await Pause(st, stream, id, pause)) break;
      std::optional<Response> refusal = co_await Judge(st, guard, &r);
      if (refusal) {
        metrics::Service().HTTPRequest(r.method, route.pattern, refusal->status);
        if (co_await WriteResponse(*st, *stream, *refusal, version, r.method == "HEAD", false)) {
          co_await Linger(st, stream, id);
        }
        break;
      }
    }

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
    r.body = std::move(parser.get().body());
    // Only trivially destructible captures: g++ 12 destroys the non-trivial
    // captures of a lambda handed to a coroutine inside co_await twice.
    Response resp = co_await base::Offload(st->pool_, [st, &r, guard] { return st->Call(r, guard); });
    keep_alive = keep_alive && !st->Closing();
    metrics::Service().HTTPRequest(r.method, route.pattern, resp.status);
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

asio::awaitable<void> AcceptLoop(std::shared_ptr<State> st, State::Listener* l) {
  boost::system::error_code ec;
  base::net::AcceptBackoff backoff(l->executor);
  for (;;) {
    // A connection lives on the context that accepted it (one thread, no
    // strand needed), or on a strand of its own of the shared io_context. No
    // temporaries inside co_await (g++ 12).
    asio::any_io_executor conn_ex = l->executor;
    if (st->contexts_.empty()) conn_ex = asio::make_strand(st->io_);
    tcp::socket sock =
        co_await l->acceptor.async_accept(conn_ex, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (st->Closing()) break;
      auto failure = base::net::ClassifyAcceptError(ec);
      if (failure == base::net::AcceptFailure::kFatal) break;
      if (failure == base::net::AcceptFailure::kPause) co_await backoff.Wait();
      continue;
    }
    backoff.Reset();
    // Beyond a cap the connection is closed at once, before a byte is read:
    // an answer would cost a write to a client that may be one of thousands.
    auto peer = PeerAddress(sock);
    if (!peer) {
      sock.close(ec);
      continue;
    }
    // The header and the body of an answer go out in separate writes: with
    // Nagle's algorithm the body would wait for the client's delayed ACK of
    // the header (tens of milliseconds on every kept-alive request).
    sock.set_option(tcp::no_delay(true), ec);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    auto id = st->Admit(stream, *peer);
    if (!id) {
      stream->socket().close(ec);
      continue;
    }
    asio::co_spawn(stream->get_executor(), Session(st, stream, *id), asio::detached);
  }
  // The first loop to end takes the others with it: its error is the server's.
  std::lock_guard lock(st->mu_);
  if (!st->closed_ && !st->accept_error_) {
    st->accept_error_ = base::Error::New("accept tcp " + st->address_ + ": " + base::net::ErrorText(ec));
  }
  for (auto& other : st->listeners_) {
    if (other.get() == l) continue;
    asio::post(other->executor, [st, other = other.get()] {
      boost::system::error_code ignored;
      other->acceptor.close(ignored);
    });
  }
  if (--st->loops_left_ == 0) {
    st->accept_done_ = true;
    st->cv_.notify_all();
  }
}

}  // namespace

Server::Server(asio::io_context& io, asio::thread_pool& pool, std::string address, RootHandler handler,
               ServerOptions options)
    : state_(std::make_shared<State>(io, pool, std::move(address), std::move(handler), nullptr,
                                     std::move(options))) {}

Server::Server(asio::io_context& io, asio::thread_pool& pool, std::string address, const Router& router,
               ServerOptions options)
    : state_(std::make_shared<State>(io, pool, std::move(address), RootHandler(), &router,
                                     std::move(options))) {}

Server::~Server() {
  bool running;
  {
    std::lock_guard lock(state_->mu_);
    running = !state_->closed_ && !state_->listeners_.empty();
  }
  if (running) (void)Shutdown(std::chrono::steady_clock::now());
}

void Server::SetConnectionContexts(std::vector<boost::asio::io_context*> contexts) {
  std::lock_guard lock(state_->mu_);
  state_->contexts_ = std::move(contexts);
}

base::Status Server::Listen() {
  std::lock_guard lock(state_->mu_);
  if (state_->closed_) return ErrServerClosed;
  if (!state_->listeners_.empty()) return base::Ok();
  std::vector<std::unique_ptr<State::Listener>> listeners;
  if (state_->contexts_.empty()) {
    listeners.push_back(std::make_unique<State::Listener>(state_->accept_strand_));
  } else {
    for (auto* ctx : state_->contexts_)
      listeners.push_back(std::make_unique<State::Listener>(ctx->get_executor()));
  }
  std::vector<tcp::acceptor*> acceptors;
  for (auto& l : listeners) acceptors.push_back(&l->acceptor);
  QV_RETURN_IF_ERROR(base::net::ListenShared(acceptors, state_->address_));
  boost::system::error_code ec;
  state_->port_ = listeners.front()->acceptor.local_endpoint(ec).port();
  state_->listeners_ = std::move(listeners);
  return base::Ok();
}

base::Status Server::Start() {
  QV_RETURN_IF_ERROR(Listen());
  std::unique_lock lock(state_->mu_);
  if (state_->closed_) return ErrServerClosed;
  if (state_->serving_) return base::Error::New("http: server already started");
  state_->serving_ = true;
  state_->loops_left_ = state_->listeners_.size();
  for (auto& l : state_->listeners_) asio::co_spawn(l->executor, AcceptLoop(state_, l.get()), asio::detached);
  state_->cv_.wait(lock, [&] { return state_->accept_done_; });
  if (state_->closed_) return ErrServerClosed;
  return *state_->accept_error_;
}

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto st = state_;
  std::unique_lock lock(st->mu_);
  st->closed_ = true;
  for (auto& l : st->listeners_) {
    asio::post(l->executor, [st, l = l.get()] {
      boost::system::error_code ec;
      l->acceptor.close(ec);
    });
  }
  for (auto& [id, conn] : st->conns_) {
    if (conn.idle) State::Close(conn.stream);
    State::CancelPause(conn);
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
