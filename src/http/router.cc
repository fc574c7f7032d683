/*
 * Registers routes as lists of segments, picks the most specific one for a method and path, and
 * runs its guard and then its handler. When nothing matches, Serve tries the path with its
 * trailing slash toggled and answers with a redirect, then falls back to the fallback handler or a
 * 404. Match returns pointers into routes_ and takes no lock, so registration has to be finished
 * before requests are served. The process-wide mode decides whether routes are printed, and is
 * read at the moment a router is built or a route is added.
 */
#include "http/router.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <vector>

namespace http {

namespace {

std::atomic<Mode> g_mode{Mode::kDebug};
std::mutex g_print_mu;

void DebugPrint(const std::string& line) {
  // Keeps lines from different threads from mixing between the write and the flush.
  std::lock_guard lock(g_print_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Splits "/a/b/" into {"a", "b", ""}; the offsets are those of each segment's start.
void SplitPath(std::string_view path, std::vector<std::string_view>& segs, std::vector<size_t>& offs) {
  // Skips the leading '/', which callers must have checked for; "/" alone yields one empty
  // segment.
  size_t pos = 1;
  for (;;) {
    size_t slash = path.find('/', pos);
    segs.push_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    offs.push_back(pos);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
}

// The bytes RedirectTarget copies unescaped. '%' is not among them, so a literal percent sign in a
// decoded path becomes "%25".
bool PathSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string CollapseSlashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// An empty mode counts as debug, and an unknown one returns an error and leaves the current mode
// as it was. Call it before building the router, or the debug lines are already out.
base::Status SetMode(std::string_view mode) {
  if (mode.empty() || mode == "debug") {
    g_mode = Mode::kDebug;
  } else if (mode == "release") {
    g_mode = Mode::kRelease;
  } else if (mode == "test") {
    g_mode = Mode::kTest;
  } else {
    return base::Error::New("unknown server mode \"" + std::string(mode) +
                            "\": the accepted modes are debug, release and test");
  }
  return base::Ok();
}

Mode CurrentMode() {
  return g_mode.load();
}

std::optional<uint32_t> ParseID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit value cannot wrap however long the text is. "4294967295" is accepted and "4294967296"
    // is not; leading zeros are allowed.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

Router::Router() {
  if (CurrentMode() == Mode::kDebug) {
    DebugPrint(
        "[DEBUG] The HTTP router runs in debug mode: every route is listed below.\n"
        "[DEBUG] Set server.mode to \"release\" for production use.\n");
  }
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                    std::string_view name) {
  Handle(method, pattern, Guarded{{}, std::move(handler)}, name);
}

void Router::Handle(std::string_view method, std::string_view pattern, Guarded guarded,
                    std::string_view name) {
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  r.handler = std::move(guarded.handler);
  r.guard = std::move(guarded.guard);
  std::vector<std::string_view> segs;
  std::vector<size_t> offs;
  // A pattern without a leading '/' gets no segments and so matches nothing, because a request
  // path splits into at least one.
  if (!pattern.empty() && pattern[0] == '/') SplitPath(pattern, segs, offs);
  for (std::string_view s : segs) {
    if (!s.empty() && s[0] == ':') {
      r.segments.push_back({Segment::kParam, std::string(s.substr(1))});
    } else if (!s.empty() && s[0] == '*') {
      r.segments.push_back({Segment::kCatchAll, std::string(s.substr(1))});
    } else {
      r.segments.push_back({Segment::kLiteral, std::string(s)});
    }
  }
  routes_.push_back(std::move(r));
  if (CurrentMode() == Mode::kDebug) {
    char line[512];
    // The views need not end in a NUL, hence the explicit lengths; 9 is the length of "(handler)".
    // Output beyond the buffer is cut off.
    std::snprintf(line, sizeof line, "[DEBUG] %-7s %-32.*s --> %.*s\n", routes_.back().method.c_str(),
                  static_cast<int>(pattern.size()), pattern.data(),
                  static_cast<int>(name.empty() ? 9 : name.size()), name.empty() ? "(handler)" : name.data());
    DebugPrint(line);
  }
}

void Router::SetFallback(Handler handler) {
  fallback_ = std::move(handler);
}

const Router::Route* Router::Match(std::string_view method, std::string_view path, Pairs* params) const {
  if (path.empty() || path[0] != '/') return nullptr;
  std::vector<std::string_view> segs;
  std::vector<size_t> offs;
  SplitPath(path, segs, offs);

  const Route* best = nullptr;
  // One number per segment: 0 for a literal, 1 for a parameter, 2 for a catch-all. Vectors compare
  // from the left, so for "/users/me" the route "/users/me" with {0, 0} beats "/users/:id" with
  // {0, 1}, and an earlier literal outweighs anything after it.
  std::vector<int> best_rank;
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    std::vector<int> rank;
    bool ok = true;
    size_t i = 0;
    for (; i < r.segments.size() && ok; ++i) {
      const Segment& s = r.segments[i];
      if (s.kind == Segment::kCatchAll) {
        ok = i < segs.size();
        rank.push_back(2);
        break;
      }
      if (i >= segs.size()) {
        ok = false;
      } else if (s.kind == Segment::kLiteral) {
        ok = segs[i] == s.text;
        rank.push_back(0);
      } else {
        // A parameter does not match an empty segment, so "/users/" is not taken by "/users/:id".
        ok = !segs[i].empty();
        rank.push_back(1);
      }
    }
    if (!ok) continue;
    bool catch_all = !r.segments.empty() && r.segments.back().kind == Segment::kCatchAll;
    if (!catch_all && segs.size() != r.segments.size()) continue;
    // The strict comparison lets the route registered first win a tie.
    if (best == nullptr || rank < best_rank) {
      best = &r;
      best_rank = std::move(rank);
    }
  }
  if (best != nullptr && params != nullptr) {
    params->clear();
    for (size_t i = 0; i < best->segments.size(); ++i) {
      const Segment& s = best->segments[i];
      if (s.kind == Segment::kParam) {
        params->emplace_back(s.text, std::string(segs[i]));
      } else if (s.kind == Segment::kCatchAll) {
        // Starts one character before the segment so that the value keeps its slash: for
        // "/files/a/b" the offset is 7, and the value is "/a/b".
        params->emplace_back(s.text, std::string(path.substr(offs[i] - 1)));
      }
    }
  }
  return best;
}

// Null means either that no route matches or that the route has no guard; Find also gives the
// pattern, which tells the two apart.
const Guard* Router::GuardFor(std::string_view method, std::string_view path) const {
  const Route* r = Match(method, path, nullptr);
  return r != nullptr && r->guard ? &r->guard : nullptr;
}

namespace {

// A guard's verdict on this thread: an asynchronous one is waited for, with its
// offloaded work run here (the caller is a thread that may block).
std::optional<Response> RunGuard(const Guard& guard, const Request& req) {
  // A guard without `start` answers directly. In either form nullopt lets the request through, and
  // a Response is the refusal to send.
  if (!guard.start) return guard.check(req);
  std::promise<std::optional<Response>> promise;
  auto verdict = promise.get_future();
  std::mutex mu;
  std::vector<std::function<void()>> queued;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  // Refers to locals of this call, so a guard may use it only until RunGuard returns.
  const Offloader offload = [&](std::function<void()> work) {
    std::lock_guard lock(mu);
    queued.push_back(std::move(work));
    cv.notify_all();
  };
  // The verdict may be given once only, as a second set_value throws. Setting `done` under the
  // lock stops the change from slipping between the waiter's test and its sleep, and keeps the
  // waiter from leaving and destroying `cv` during the notify.
  guard.start(req, offload, [&](std::optional<Response> refusal) {
    promise.set_value(std::move(refusal));
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  for (;;) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done.load() || !queued.empty(); });
    // An empty queue after the wait means the verdict is in; work queued before it is still run
    // first.
    if (queued.empty()) break;
    auto work = std::move(queued.front());
    queued.erase(queued.begin());
    // The work may call the offloader or give the verdict, and both lock `mu`, so holding it here
    // would deadlock.
    lock.unlock();
    work();
  }
  return verdict.get();
}

}  // namespace

Router::Matched Router::Find(std::string_view method, std::string_view path) const {
  const Route* r = Match(method, path, nullptr);
  if (r == nullptr) return {};
  return {r->guard ? &r->guard : nullptr, r->pattern};
}

Response Router::Serve(Request& req, const Guard* passed) const {
  if (const Route* r = Match(req.method, req.path, &req.params)) {
    // A guard is skipped only when `passed` is the address of this very route's guard, as GuardFor
    // or Find returns it; a pointer to an equal copy would not count. req.params is already
    // filled, so the guard can read it.
    if (r->guard && &r->guard != passed) {
      if (auto refusal = RunGuard(r->guard, req)) return std::move(*refusal);
    }
    return r->handler(req);
  }

  // "/" is left out because removing its slash would leave an empty path.
  if (!req.path.empty() && req.path[0] == '/' && req.path != "/" && req.method != "CONNECT") {
    std::string other = req.path;
    if (other.back() == '/') {
      other.pop_back();
    } else {
      other.push_back('/');
    }
    if (Match(req.method, other, nullptr) != nullptr) {
      Response resp;
      // 307 makes the client repeat the same method and body, which a 301 does not guarantee for
      // methods such as POST.
      resp.status = req.method == "GET" ? 301 : 307;
      resp.headers.emplace_back("Location",
                                RedirectTarget(req.path, req.raw_query, req.Header("X-Forwarded-Prefix")));
      return resp;
    }
  }
  if (fallback_) return fallback_(req);
  return NotFound();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view seg =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // ".." removes the last real part. With none left it is dropped in a rooted path and kept in
      // a relative one: "/../a" gives "/a", "../a" stays, and "a/.." ends as ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string RedirectTarget(std::string_view path, std::string_view raw_query,
                           std::optional<std::string_view> forwarded_prefix) {
  std::string p(path);
  if (forwarded_prefix) {
    std::string cleaned = CleanPath(*forwarded_prefix);
    if (cleaned != ".") {
      std::string safe;
      for (char c : cleaned) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
            c == '-') {
          safe.push_back(c);
        }
      }
      // The doubled slash this can leave is collapsed below: prefix "/api/" and path "/users" give
      // "/api//users", then "/api//users/", and finally "/api/users/".
      p = CollapseSlashes(safe) + "/" + p;
    }
  }
  if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  } else {
    p.push_back('/');
  }
  // Also needed without a prefix, since a Location that begins with "//" would be read as naming a
  // host.
  p = CollapseSlashes(p);

  std::string out;
  static const char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that bytes above 127 give valid indexes into kHex; a blank, 0x20, becomes "%20".
  for (unsigned char c : p) {
    if (PathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // The query was never decoded, so it is appended as it came; escaping it would encode its
  // percent signs twice.
  if (!raw_query.empty()) {
    out.push_back('?');
    out.append(raw_query);
  }
  return out;
}

}  // namespace http
