#include "socks5/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/coding.h"

namespace socks5::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Most bytes one splice moves; the default pipe holds 64 KiB.
constexpr size_t kSpliceChunk = 64 * 1024;
// The per-thread buffer of the copy loop: one read fills it, one write empties it.
constexpr size_t kCopyBuffer = 64 * 1024;

// The buffer every copying relay of this thread reads into. It is used only
// between a read and the write that follows it, with no suspension between, so
// one per thread serves all the thread's relays, and a waiting relay holds none.
char* ThreadBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  return buf.get();
}

// State both directions, the idle watch and the meter share; all run on one strand.
struct Shared {
  Clock::time_point last = Clock::now();  // when a byte last moved
  int running = 2;                        // directions not yet ended
  bool stopped = false;                   // idle time-out or cut: both directions end
  asio::steady_timer* watchdog = nullptr;
  asio::steady_timer* meterTimer = nullptr;
  void Touch() { last = Clock::now(); }
};

// Ends both directions now: their pending waits fail, and each loop sees
// `stopped` before it waits again.
void StopBoth(tcp::socket& a, tcp::socket& b, Shared& sh) {
  sh.stopped = true;
  boost::system::error_code ec;
  a.cancel(ec);
  b.cancel(ec);
  if (sh.watchdog != nullptr) sh.watchdog->cancel();
  if (sh.meterTimer != nullptr) sh.meterTimer->cancel();
}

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

// How a splice pump ended: kDone at the end of its direction; kNoPipe when the
// pipe could not be made and kRefused when the kernel refused the first splice,
// both before any byte moved, so the caller copies instead.
enum class SpliceEnd { kDone, kNoPipe, kRefused };

// src -> pipe -> dst.
asio::awaitable<SpliceEnd> splicePump(tcp::socket& src, tcp::socket& dst, int64_t& count, Shared& sh,
                                      int& why) {
  Pipe pipe;
  if (!pipe.ok()) {
    why = errno;
    co_return SpliceEnd::kNoPipe;
  }
  const int sfd = src.native_handle();
  const int dfd = dst.native_handle();
  bool first = true;
  while (!sh.stopped) {
    ssize_t n = ::splice(sfd, nullptr, pipe.w(), nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return SpliceEnd::kDone;  // end of stream
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        auto [ec] = co_await src.async_wait(tcp::socket::wait_read, kAwait);
        if (ec) co_return SpliceEnd::kDone;
        continue;
      }
      if (first && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        why = errno;
        co_return SpliceEnd::kRefused;
      }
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
      if (m < 0 && errno == EAGAIN && !sh.stopped) {
        auto [ec] = co_await dst.async_wait(tcp::socket::wait_write, kAwait);
        if (ec) co_return SpliceEnd::kDone;
        continue;
      }
      co_return SpliceEnd::kDone;  // the destination failed; what is left in the pipe is not delivered
    }
  }
  co_return SpliceEnd::kDone;
}

// Writes [p, p + n) to fd without waiting; the bytes written, or -1 at an
// error other than a full send buffer.
ssize_t SendSome(int fd, const char* p, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::send(fd, p + off, n - off, MSG_NOSIGNAL);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return -1;
  }
  return static_cast<ssize_t>(off);
}

// Waits until src is readable, reads what is there into the thread's buffer and
// writes it on at once. Only a write that would block keeps the unwritten rest,
// in a heap buffer of its size, until dst takes it.
asio::awaitable<void> copyPump(tcp::socket& src, tcp::socket& dst, int64_t& count, Shared& sh) {
  const int sfd = src.native_handle();
  const int dfd = dst.native_handle();
  while (!sh.stopped) {
    char* buf = ThreadBuffer();
    ssize_t n = ::recv(sfd, buf, kCopyBuffer, 0);
    if (n == 0) co_return;  // end of stream
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;
      auto [ec] = co_await src.async_wait(tcp::socket::wait_read, kAwait);
      if (ec) co_return;
      continue;
    }
    sh.Touch();
    const ssize_t w = SendSome(dfd, buf, static_cast<size_t>(n));
    if (w < 0) co_return;
    count += w;
    if (w == n) continue;
    if (w > 0) sh.Touch();
    // dst is full: the rest moves to the heap, since the thread's buffer is
    // another relay's once this coroutine waits.
    const size_t restSize = static_cast<size_t>(n - w);
    std::unique_ptr<char[]> rest(new char[restSize]);
    std::memcpy(rest.get(), buf + w, restSize);
    size_t off = 0;
    while (off < restSize) {
      if (sh.stopped) co_return;
      auto [ec] = co_await dst.async_wait(tcp::socket::wait_write, kAwait);
      if (ec) co_return;
      const ssize_t more = SendSome(dfd, rest.get() + off, restSize - off);
      if (more < 0) co_return;
      off += static_cast<size_t>(more);
      count += more;
      if (more > 0) sh.Touch();
    }
  }
}

asio::awaitable<void> pump(tcp::socket& src, tcp::socket& dst, int64_t& count, Shared& sh, bool useSplice,
                           const CopyNotice& onCopy) {
  bool copy = !useSplice;
  if (useSplice) {
    int why = 0;
    const SpliceEnd end = co_await splicePump(src, dst, count, sh, why);
    copy = end != SpliceEnd::kDone;
    if (copy && onCopy) {
      onCopy(std::string(end == SpliceEnd::kNoPipe ? "pipe2: " : "splice: ") + base::ErrnoText(why));
    }
  }
  if (copy) co_await copyPump(src, dst, count, sh);
  boost::system::error_code ec;
  dst.shutdown(tcp::socket::shutdown_send, ec);  // the end of this direction reaches dst's peer
  if (--sh.running == 0) {
    if (sh.watchdog != nullptr) sh.watchdog->cancel();
    if (sh.meterTimer != nullptr) sh.meterTimer->cancel();
  }
}

// Ends both directions once nothing has moved for idle.
asio::awaitable<void> watchIdle(tcp::socket& a, tcp::socket& b, Shared& sh, std::chrono::nanoseconds idle,
                                asio::steady_timer& timer) {
  while (sh.running > 0) {
    timer.expires_at(sh.last + std::chrono::duration_cast<Clock::duration>(idle));
    co_await timer.async_wait(kAwait);
    if (sh.running == 0) break;
    if (Clock::now() - sh.last >= idle) {
      StopBoth(a, b, sh);
      break;
    }
  }
}

// What the meter has been told so far; the counts minus these are the news.
struct Reported {
  int64_t in = 0;
  int64_t out = 0;
};

// Hands the bytes moved since the last report to the meter; its answer.
bool ReportNews(RelayMeter& m, const RelayCounts& counts, Reported& rep) {
  const int64_t in = counts.bytesIn - rep.in, out = counts.bytesOut - rep.out;
  if (in == 0 && out == 0) return true;
  rep.in = counts.bytesIn;
  rep.out = counts.bytesOut;
  return m.report(in, out);
}

// Reports every interval while the relay runs; cuts it when the meter refuses.
asio::awaitable<void> watchMeter(tcp::socket& a, tcp::socket& b, Shared& sh, RelayMeter& m,
                                 const RelayCounts& counts, Reported& rep, bool& cut,
                                 asio::steady_timer& timer) {
  while (sh.running > 0 && !sh.stopped) {
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(m.interval));
    co_await timer.async_wait(kAwait);
    if (sh.running == 0 || sh.stopped) break;
    if (!ReportNews(m, counts, rep)) {
      cut = true;
      StopBoth(a, b, sh);
    }
  }
}

// Shared with the stop callback, which may run on any thread and only posts to
// the relay's strand; `finished` (set on the strand) keeps a late post away
// from a relay that has returned.
struct StopHook {
  tcp::socket* a = nullptr;
  tcp::socket* b = nullptr;
  Shared* sh = nullptr;
  bool* cut = nullptr;
  bool finished = false;
};

}  // namespace

asio::awaitable<RelayCounts> Relay(tcp::socket& client, tcp::socket& backend, std::chrono::nanoseconds idle,
                                   bool useSplice, RelayMeter* meter, const CopyNotice& onCopy) {
  using namespace asio::experimental::awaitable_operators;
  RelayCounts counts;
  Shared sh;
  Reported rep;
  bool cut = false;
  boost::system::error_code ec;
  client.native_non_blocking(true, ec);
  backend.native_non_blocking(true, ec);
  auto ex = co_await asio::this_coro::executor;

  auto hook = std::make_shared<StopHook>(StopHook{&client, &backend, &sh, &cut, false});
  auto onStopFn = [hook, ex] {
    asio::post(ex, [hook] {
      if (hook->finished || hook->sh->running == 0) return;
      *hook->cut = true;
      StopBoth(*hook->a, *hook->b, *hook->sh);
    });
  };
  std::optional<std::stop_callback<decltype(onStopFn)>> onStop;
  if (meter != nullptr) onStop.emplace(meter->stop, onStopFn);

  asio::steady_timer watchdog(ex), meterTimer(ex);
  const bool watchIdleTime = idle > std::chrono::nanoseconds::zero();
  const bool watchCounts =
      meter != nullptr && meter->report && meter->interval > std::chrono::nanoseconds::zero();
  if (watchIdleTime) sh.watchdog = &watchdog;
  if (watchCounts) sh.meterTimer = &meterTimer;
  auto both = [&]() -> asio::awaitable<void> {
    co_await (pump(client, backend, counts.bytesOut, sh, useSplice, onCopy) &&
              pump(backend, client, counts.bytesIn, sh, useSplice, onCopy));
  };
  auto idleWatch = [&]() -> asio::awaitable<void> {
    if (watchIdleTime) co_await watchIdle(client, backend, sh, idle, watchdog);
  };
  auto countWatch = [&]() -> asio::awaitable<void> {
    if (watchCounts) co_await watchMeter(client, backend, sh, *meter, counts, rep, cut, meterTimer);
  };
  co_await (both() && idleWatch() && countWatch());
  hook->finished = true;
  if (meter != nullptr && meter->report) ReportNews(*meter, counts, rep);
  counts.cut = cut;
  co_return counts;
}

}  // namespace socks5::detail
