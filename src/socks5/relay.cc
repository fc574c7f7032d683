#include "socks5/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace socks5::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Most bytes one splice moves; the default pipe holds 64 KiB.
constexpr size_t kSpliceChunk = 64 * 1024;
// The buffer of one direction of the copy loop.
constexpr size_t kCopyBuffer = 32 * 1024;

// State both directions and the idle watch share; all three run on one strand.
struct Shared {
  Clock::time_point last = Clock::now();  // when a byte last moved
  int running = 2;                        // directions not yet ended
  bool idleExpired = false;
  asio::steady_timer* watchdog = nullptr;
  void Touch() { last = Clock::now(); }
};

class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int r() const { return fds_[0]; }
  int w() const { return fds_[1]; }

 private:
  int fds_[2];
};

enum class SpliceEnd { kDone, kUnsupported };

// src -> pipe -> dst. kUnsupported when the kernel refuses the very first
// splice, before any byte moved; the caller then copies instead.
asio::awaitable<SpliceEnd> splicePump(tcp::socket& src, tcp::socket& dst, int64_t& count, Shared& sh) {
  Pipe pipe;
  if (!pipe.ok()) co_return SpliceEnd::kUnsupported;
  const int sfd = src.native_handle();
  const int dfd = dst.native_handle();
  bool first = true;
  while (!sh.idleExpired) {
    ssize_t n = ::splice(sfd, nullptr, pipe.w(), nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return SpliceEnd::kDone;  // end of stream
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        auto [ec] = co_await src.async_wait(tcp::socket::wait_read, kAwait);
        if (ec) co_return SpliceEnd::kDone;
        continue;
      }
      if (first && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
        co_return SpliceEnd::kUnsupported;
      co_return SpliceEnd::kDone;
    }
    first = false;
    sh.Touch();
    auto pending = static_cast<size_t>(n);
    while (pending > 0) {
      ssize_t m = ::splice(pipe.r(), nullptr, dfd, nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        pending -= static_cast<size_t>(m);
        count += m;
        sh.Touch();
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN && !sh.idleExpired) {
        auto [ec] = co_await dst.async_wait(tcp::socket::wait_write, kAwait);
        if (ec) co_return SpliceEnd::kDone;
        continue;
      }
      co_return SpliceEnd::kDone;  // the destination failed; what is left in the pipe is not delivered
    }
  }
  co_return SpliceEnd::kDone;
}

asio::awaitable<void> copyPump(tcp::socket& src, tcp::socket& dst, int64_t& count, Shared& sh) {
  std::array<char, kCopyBuffer> buf;
  while (!sh.idleExpired) {
    auto [rec, n] = co_await src.async_read_some(asio::buffer(buf), kAwait);
    if (n > 0) sh.Touch();
    size_t off = 0;
    while (off < n) {
      auto [wec, w] = co_await dst.async_write_some(asio::buffer(buf.data() + off, n - off), kAwait);
      off += w;
      count += static_cast<int64_t>(w);
      if (w > 0) sh.Touch();
      if (wec) co_return;
    }
    if (rec) co_return;
  }
}

asio::awaitable<void> pump(tcp::socket& src, tcp::socket& dst, int64_t& count, Shared& sh, bool useSplice) {
  bool copy = !useSplice;
  if (useSplice) copy = co_await splicePump(src, dst, count, sh) == SpliceEnd::kUnsupported;
  if (copy) co_await copyPump(src, dst, count, sh);
  boost::system::error_code ec;
  dst.shutdown(tcp::socket::shutdown_send, ec);  // the end of this direction reaches dst's peer
  if (--sh.running == 0 && sh.watchdog != nullptr) sh.watchdog->cancel();
}

// Ends both directions once nothing has moved for idle.
asio::awaitable<void> watchIdle(tcp::socket& a, tcp::socket& b, Shared& sh, std::chrono::nanoseconds idle,
                                asio::steady_timer& timer) {
  while (sh.running > 0) {
    timer.expires_at(sh.last + std::chrono::duration_cast<Clock::duration>(idle));
    co_await timer.async_wait(kAwait);
    if (sh.running == 0) break;
    if (Clock::now() - sh.last >= idle) {
      sh.idleExpired = true;
      boost::system::error_code ec;
      a.cancel(ec);
      b.cancel(ec);
      break;
    }
  }
}

}  // namespace

asio::awaitable<RelayCounts> Relay(tcp::socket& client, tcp::socket& backend, std::chrono::nanoseconds idle,
                                   bool useSplice) {
  using namespace asio::experimental::awaitable_operators;
  RelayCounts counts;
  Shared sh;
  boost::system::error_code ec;
  client.native_non_blocking(true, ec);
  backend.native_non_blocking(true, ec);
  if (idle > std::chrono::nanoseconds::zero()) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    sh.watchdog = &timer;
    co_await (pump(client, backend, counts.bytesOut, sh, useSplice) &&
              pump(backend, client, counts.bytesIn, sh, useSplice) &&
              watchIdle(client, backend, sh, idle, timer));
  } else {
    co_await (pump(client, backend, counts.bytesOut, sh, useSplice) &&
              pump(backend, client, counts.bytesIn, sh, useSplice));
  }
  co_return counts;
}

}  // namespace socks5::detail
