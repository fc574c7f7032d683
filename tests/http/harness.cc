/*
 * Runs a real http::Server on background threads and talks to it with a blocking client. Both
 * Harness constructors end in Begin, which starts the threads, listens and then serves; Stop and
 * the destructor take this down in a fixed order. Conn keeps bytes received beyond one answer in
 * buf_ for its next read, and Fetch wraps one Conn around one request.
 */
#include "harness.h"

#include <poll.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "http/message.h"

namespace httptest {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Harness::Harness(http::RootHandler handler, http::ServerOptions opts, std::string address) {
  Begin(std::make_unique<http::Server>(io_, pool_, std::move(address), std::move(handler), std::move(opts)));
}

Harness::Harness(const http::Router& router, http::ServerOptions opts, std::string address) {
  Begin(std::make_unique<http::Server>(io_, pool_, std::move(address), router, std::move(opts)));
}

void Harness::Begin(std::unique_ptr<http::Server> server) {
  // Must exist before the threads start: run() returns at once when an io_context has nothing to
  // do.
  work_.emplace(io_.get_executor());
  for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
  server_ = std::move(server);
  // Text that is not a number gives 0 from atoi and leaves the server on the shared io_context.
  if (const char* n = std::getenv("QV_HTTP_CONTEXTS"); n != nullptr && std::atoi(n) > 0) {
    std::vector<asio::io_context*> raw;
    for (int i = 0; i < std::atoi(n); ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      context_work_.emplace_back(contexts_.back()->get_executor());
      raw.push_back(contexts_.back().get());
      // Captures the plain pointer by value, since the vector may move its unique_ptrs as it grows
      // while the contexts stay put.
      io_threads_.emplace_back([ctx = raw.back()] { ctx->run(); });
    }
    server_->SetConnectionContexts(std::move(raw));
  }
  // Listening is finished before the constructor returns, so a test can read the port and connect
  // immediately. Port 0 in the default address lets the system choose one.
  auto st = server_->Listen();
  if (!st.ok()) throw std::runtime_error(st.error().text());
  serve_ = std::thread([this] { start_result_ = server_->Start(); });
}

base::Status Harness::Stop(std::chrono::milliseconds grace) {
  if (!stopped_) {
    stopped_ = true;
    (void)server_->Shutdown(std::chrono::steady_clock::now() + grace);
    serve_.join();
  }
  // Written by the serve_ thread, so it is read only after the join. Later calls return the same
  // result.
  return *start_result_;
}

Harness::~Harness() {
  (void)Stop();
  // The server goes first, while the io_context and pool it was given still exist. The threads are
  // joined last, once the guards are gone and the contexts are stopped.
  server_.reset();
  pool_.join();
  work_.reset();
  context_work_.clear();
  io_.stop();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : io_threads_) t.join();
}

std::string Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::EqualFold(k, name)) return v;
  }
  return "";
}

bool Reply::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::EqualFold(k, name)) return true;
  }
  return false;
}

Conn::Conn(uint16_t port, const std::string& host, const std::string& source) {
  if (!source.empty()) {
    auto from = asio::ip::make_address(source);
    sock_.open(from.is_v4() ? tcp::v4() : tcp::v6());
    sock_.bind(tcp::endpoint(from, 0));
  }
  sock_.connect(tcp::endpoint(asio::ip::make_address(host), port));
}

void Conn::Send(const std::string& raw) {
  asio::write(sock_, asio::buffer(raw));
}

Reply Conn::Read(bool head) {
  boost::beast::flat_buffer fb;
  // Bytes left over from the previous read come first in the stream, so they are put ahead of what
  // the socket delivers.
  if (!buf_.empty()) {
    auto b = fb.prepare(buf_.size());
    std::memcpy(b.data(), buf_.data(), buf_.size());
    fb.commit(buf_.size());
    buf_.clear();
  }
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may announce a length with no body following; without this the read would
  // wait for it.
  if (head) parser.skip(true);
  bhttp::read(sock_, fb, parser);
  auto msg = parser.release();
  Reply r;
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  buf_.assign(static_cast<const char*>(fb.data().data()), fb.size());
  return r;
}

std::string Conn::ReadRaw(size_t n) {
  boost::system::error_code ec;
  while (buf_.size() < n) {
    char tmp[4096];
    size_t got = sock_.read_some(asio::buffer(tmp), ec);
    if (ec) break;
    buf_.append(tmp, got);
  }
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

bool Conn::PeerClosed() {
  boost::system::error_code ec;
  char tmp[1];
  // Blocks until something arrives, and takes a byte if there is one, so call it when no more data
  // is expected.
  sock_.read_some(asio::buffer(tmp), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

bool Conn::Readable(std::chrono::milliseconds wait) {
  if (!buf_.empty()) return true;
  pollfd p{sock_.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

bool Conn::ClosedWithin(std::chrono::milliseconds wait) {
  // Waiting here first keeps the blocking read in PeerClosed from outlasting `wait`.
  if (!buf_.empty() || !Readable(wait)) return false;
  return PeerClosed();
}

Reply Fetch(uint16_t port, const std::string& method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  Conn c(port);
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // POST and PUT send a length even when it is 0, so the server knows that no body follows.
  if (!body.empty() || method == "POST" || method == "PUT")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  c.Send(raw);
  return c.Read(method == "HEAD");
}

// Returns an empty string if the shell cannot be started. The exit status is dropped, so callers
// judge by the output alone.
std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace httptest
