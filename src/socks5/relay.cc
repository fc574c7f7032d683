#include "socks5/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/coding.h"

namespace socks5::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Most bytes one splice moves; the default pipe holds 64 KiB.
constexpr size_t kSpliceChunk = 64 * 1024;
// The per-thread buffer of the copy loop: one read fills it, one write empties it.
constexpr size_t kCopyBuffer = 64 * 1024;
// A direction copies until it has moved this much, and splices from then on:
// most tunnels move a few kilobytes, for which two pipes (four descriptors,
// their creation and teardown, two splices per chunk) cost more than a read and
// a write, and a relay that sits idle holds two descriptors instead of six.
constexpr int64_t kSpliceAfter = 128 * 1024;

// The buffer every copying relay of this thread reads into. It is used only
// between a read and the write that follows it, with no suspension between, so
// one per thread serves all the thread's relays, and a waiting relay holds none.
char* ThreadBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  return buf.get();
}

class Pipe {
 public:
  Pipe() = default;
  ~Pipe() { Close(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // False with errno set when the pipe cannot be made.
  bool Open() { return pipe2(fds_, O_NONBLOCK | O_CLOEXEC) == 0 || (fds_[0] = fds_[1] = -1, false); }
  void Close() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[0] = fds_[1] = -1;
  }
  int r() const { return fds_[0]; }
  int w() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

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

// One relay as one object: both directions, the one timer that serves the idle
// time-out and the meter's interval, and the completion of the awaiting
// coroutine. An idle relay holds this object (in the frame of Relay), one wait
// per direction and the timer's wait; no coroutine frame per direction, no
// buffer. Every handler runs on the relay's executor, one at a time.
class RelayOp {
 public:
  using Done = std::function<void()>;

  RelayOp(tcp::socket& client, tcp::socket& backend, std::chrono::nanoseconds idle, bool useSplice,
          RelayMeter* meter, const CopyNotice& onCopy)
      : idle_(std::chrono::duration_cast<Clock::duration>(idle)),
        meter_(meter),
        onCopy_(onCopy),
        timer_(client.get_executor()),
        dirs_{Direction{&client, &backend, &counts_.bytesOut},
              Direction{&backend, &client, &counts_.bytesIn}} {
    watchIdle_ = idle > std::chrono::nanoseconds::zero();
    watchCounts_ = meter != nullptr && meter->report && meter->interval > std::chrono::nanoseconds::zero();
    if (watchCounts_) interval_ = std::chrono::duration_cast<Clock::duration>(meter->interval);
    for (Direction& d : dirs_) d.wantSplice = useSplice;
  }
  RelayOp(const RelayOp&) = delete;
  RelayOp& operator=(const RelayOp&) = delete;

  // Starts both directions and the timer; `done` is posted to the executor
  // once everything has ended and no handler refers to this object any more.
  void Start(Done done) {
    done_ = std::move(done);
    auto ex = timer_.get_executor();
    if (meter_ != nullptr && meter_->stop.stop_possible()) {
      // The stop callback may run on any thread: it only posts, and a post
      // that arrives after the end finds `finished` set.
      hook_ = std::make_shared<Hook>();
      hook_->op = this;
      auto hook = hook_;
      onStop_.emplace(meter_->stop, StopFn{hook, ex});
    }
    if (watchCounts_) nextReport_ = Clock::now() + interval_;
    Arm();
    for (Direction& d : dirs_) Step(d);
    MaybeDone();  // both may have ended without a wait
  }

  RelayCounts Finish() {
    if (meter_ != nullptr && meter_->report) ReportNews(*meter_, counts_, reported_);
    counts_.cut = cut_;
    return counts_;
  }

 private:
  struct Direction {
    Direction(tcp::socket* from, tcp::socket* to, int64_t* counted) : src(from), dst(to), count(counted) {}
    tcp::socket* src;
    tcp::socket* dst;
    int64_t* count;
    bool wantSplice = false;  // turn to splicing once kSpliceAfter bytes have moved
    bool splice = false;
    bool first = true;  // no splice from src has succeeded yet
    bool ended = false;
    size_t inPipe = 0;  // spliced from src, not yet to dst
    Pipe pipe;
    // Copy path: bytes dst would not take at once.
    std::unique_ptr<char[]> rest;
    size_t restOff = 0, restLen = 0;
  };
  struct Hook {
    RelayOp* op = nullptr;
    bool finished = false;
  };
  struct StopFn {
    std::shared_ptr<Hook> hook;
    asio::any_io_executor ex;
    void operator()() const {
      asio::post(ex, [hook = hook] {
        if (hook->finished || hook->op->running_ == 0) return;
        hook->op->cut_ = true;
        hook->op->StopBoth();
      });
    }
  };

  void Touch() { last_ = Clock::now(); }

  void Fallback(Direction& d, const std::string& why) {
    d.wantSplice = false;
    d.splice = false;
    d.pipe.Close();
    if (onCopy_) onCopy_(why);
  }

  // Moves what it can without waiting, then waits for what it needs next.
  void Step(Direction& d) {
    if (stopped_) return End(d);
    if (d.splice ? SpliceSome(d) : CopySome(d)) return;
    End(d);
  }

  // Each returns false when the direction has ended, else true with one wait issued.
  bool SpliceSome(Direction& d) {
    const int sfd = d.src->native_handle(), dfd = d.dst->native_handle();
    for (;;) {
      while (d.inPipe > 0) {
        ssize_t m = ::splice(d.pipe.r(), nullptr, dfd, nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          d.inPipe -= static_cast<size_t>(m);
          *d.count += m;
          Touch();
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) return Wait(d, *d.dst, tcp::socket::wait_write);
        return false;  // the destination failed; what is left in the pipe is not delivered
      }
      ssize_t n =
          ::splice(sfd, nullptr, d.pipe.w(), nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) return false;  // end of stream
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return Wait(d, *d.src, tcp::socket::wait_read);
        if (d.first && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          Fallback(d, std::string("splice: ") + base::ErrnoText(errno));
          return CopySome(d);
        }
        return false;
      }
      d.first = false;
      d.inPipe = static_cast<size_t>(n);
      Touch();
    }
  }

  // Reads only once src is readable, into the thread's buffer, and writes at
  // once; only what dst would not take waits on the heap, in a buffer of its size.
  bool CopySome(Direction& d) {
    const int sfd = d.src->native_handle(), dfd = d.dst->native_handle();
    for (;;) {
      if (d.restOff < d.restLen) {
        const ssize_t more = SendSome(dfd, d.rest.get() + d.restOff, d.restLen - d.restOff);
        if (more < 0) return false;
        d.restOff += static_cast<size_t>(more);
        *d.count += more;
        if (more > 0) Touch();
        if (d.restOff < d.restLen) return Wait(d, *d.dst, tcp::socket::wait_write);
        d.rest.reset();
        d.restOff = d.restLen = 0;
      }
      // Nothing waits on the heap here: the moment to turn to splicing.
      if (d.wantSplice && *d.count >= kSpliceAfter) {
        d.wantSplice = false;
        if (d.pipe.Open()) {
          d.splice = true;
          return SpliceSome(d);
        }
        Fallback(d, std::string("pipe2: ") + base::ErrnoText(errno));
      }
      char* buf = ThreadBuffer();
      ssize_t n = ::recv(sfd, buf, kCopyBuffer, 0);
      if (n == 0) return false;  // end of stream
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        return Wait(d, *d.src, tcp::socket::wait_read);
      }
      Touch();
      const ssize_t w = SendSome(dfd, buf, static_cast<size_t>(n));
      if (w < 0) return false;
      *d.count += w;
      if (w == n) continue;
      // dst is full: the rest moves to the heap, since the thread's buffer is
      // another relay's once this one waits.
      d.restLen = static_cast<size_t>(n - w);
      d.restOff = 0;
      d.rest.reset(new char[d.restLen]);
      std::memcpy(d.rest.get(), buf + w, d.restLen);
    }
  }

  bool Wait(Direction& d, tcp::socket& s, tcp::socket::wait_type what) {
    ++pending_;
    s.async_wait(what, [this, &d](const boost::system::error_code& ec) {
      --pending_;
      if (ec) {
        End(d);
      } else {
        Step(d);
      }
      MaybeDone();
    });
    return true;
  }

  // The end of one direction: its destination is shut for sending, so that
  // side's peer sees the end too; the other direction goes on to its own end.
  void End(Direction& d) {
    if (d.ended) return;
    d.ended = true;
    d.pipe.Close();
    d.rest.reset();
    boost::system::error_code ec;
    d.dst->shutdown(tcp::socket::shutdown_send, ec);
    if (--running_ == 0) timer_.cancel();
  }

  // Ends both directions now: their pending waits fail, and each sees
  // `stopped_` before it waits again.
  void StopBoth() {
    stopped_ = true;
    boost::system::error_code ec;
    for (Direction& d : dirs_) d.src->cancel(ec);
    timer_.cancel();
  }

  // The one timer: the sooner of the idle deadline and the meter's next report.
  void Arm() {
    if (running_ == 0 || stopped_ || (!watchIdle_ && !watchCounts_)) return;
    Clock::time_point at = Clock::time_point::max();
    if (watchIdle_) at = last_ + idle_;
    if (watchCounts_) at = std::min(at, nextReport_);
    timer_.expires_at(at);
    ++pending_;
    timer_.async_wait([this](const boost::system::error_code& ec) {
      --pending_;
      if (!ec) OnTimer();
      MaybeDone();
    });
  }

  void OnTimer() {
    if (running_ == 0 || stopped_) return;
    const auto now = Clock::now();
    if (watchCounts_ && now >= nextReport_) {
      nextReport_ = now + interval_;
      if (!ReportNews(*meter_, counts_, reported_)) {
        cut_ = true;
        return StopBoth();
      }
    }
    if (watchIdle_ && now - last_ >= idle_) return StopBoth();
    Arm();
  }

  void MaybeDone() {
    if (pending_ != 0 || running_ != 0 || !done_) return;
    if (hook_) hook_->finished = true;
    // Posted: the coroutine that resumes destroys this object.
    asio::post(timer_.get_executor(), std::move(done_));
    done_ = nullptr;
  }

  const Clock::duration idle_;
  Clock::duration interval_{};
  RelayMeter* const meter_;
  const CopyNotice& onCopy_;
  bool watchIdle_ = false;
  bool watchCounts_ = false;
  bool stopped_ = false;  // idle time-out or cut: both directions end
  bool cut_ = false;
  int running_ = 2;                        // directions not yet ended
  int pending_ = 0;                        // waits issued and not yet handled
  Clock::time_point last_ = Clock::now();  // when a byte last moved
  Clock::time_point nextReport_{};
  RelayCounts counts_;
  Reported reported_;
  asio::steady_timer timer_;
  Direction dirs_[2];
  std::shared_ptr<Hook> hook_;
  std::optional<std::stop_callback<StopFn>> onStop_;
  Done done_;
};

}  // namespace

asio::awaitable<RelayCounts> Relay(tcp::socket& client, tcp::socket& backend, std::chrono::nanoseconds idle,
                                   bool useSplice, RelayMeter* meter, const CopyNotice& onCopy) {
  boost::system::error_code ec;
  client.native_non_blocking(true, ec);
  backend.native_non_blocking(true, ec);
  RelayOp op(client, backend, idle, useSplice, meter, onCopy);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&op](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        op.Start([h] { std::move (*h)(); });
      },
      asio::use_awaitable);
  co_return op.Finish();
}

}  // namespace socks5::detail
