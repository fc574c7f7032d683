// Method-and-path routing, the process-wide mode and path ids.
//
// A Router holds a table of (method, pattern) → handler. Patterns are absolute
// paths whose segments are literal text, ":name" (exactly one non-empty
// segment) or, as the last segment, "*name" (the rest of the path, its leading
// "/" included: "/assets/*filepath" gives filepath "/app.js" for
// "/assets/app.js"). Literal segments win over ":name", which wins over "*name".
//
// Dispatch of one request (Serve), on the decoded path:
//   1. a route for the method and path runs its handler, with `params` filled;
//   2. else, when the path with its trailing slash added or removed has a route
//      for the same method, a redirect there (301 for GET, 307 otherwise), the
//      query kept, with the X-Forwarded-Prefix rule (RedirectTarget);
//   3. else the fallback handler when one is set, or "404 page not found"
//      (text/plain). There is no 405 and no automatic HEAD or OPTIONS.
//
// A route may carry a Guard: a check of the request's head alone (method,
// target, headers, client address) that the server runs as soon as the header
// has arrived, before it reads any body (see server.h). Serve runs the guard's
// check itself unless the server says that exactly this guard has already let
// the request through, so a Router used as a plain handler is guarded as well.
// Register every route before serving; Serve is then safe from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/message.h"

namespace http {

using Handler = std::function<Response(const Request&)>;

// Hands blocking work to the server's worker pool and returns at once.
using Offloader = std::function<void(std::function<void()> work)>;
// The verdict of an asynchronous guard: nullopt lets the request on, an answer
// refuses it. Called exactly once, from any thread.
using Verdict = std::function<void(std::optional<Response> refusal)>;

// A check of a request head: every field of the Request but `body` (not read
// yet) and `params` is filled. A guard has `check` or `start` (start wins when
// both are set).
struct Guard {
  // How long to wait before the check runs and before any answer: a pause for a
  // client that is being throttled. Cheap and non-blocking (it runs on an I/O
  // thread); empty means no pause.
  std::function<std::chrono::milliseconds(const Request& head)> pause;
  // May block (it runs on the worker pool). nullopt lets the request on to its
  // handler; an answer refuses it: the server sends that answer and closes the
  // connection without reading the body.
  std::function<std::optional<Response>(const Request& head)> check;
  // The same verdict without holding a thread while it waits: runs on the
  // connection's I/O thread and must not block. What it can decide from memory
  // it answers before returning; blocking work it hands to `offload` (or to a
  // pool of its own) and answers from there. `head` stays valid until the
  // verdict has been given. A start that throws refuses with 500.
  std::function<void(const Request& head, const Offloader& offload, Verdict verdict)> start;

  explicit operator bool() const { return check || start; }
};

// A handler behind a guard.
struct Guarded {
  Guard guard;
  Handler handler;
};

// The process-wide mode. Debug makes routers print a start-up notice and one
// line per registered route on standard output; release and test print nothing.
enum class Mode { kDebug, kRelease, kTest };

// "debug", "release", "test"; the empty text gives debug. Anything else (case
// included: "Release") is refused and the mode stays as it was.
base::Status SetMode(std::string_view mode);
Mode CurrentMode();

// A path id: decimal digits only (no sign, no blank, leading zeros allowed), 0 to 2^32-1.
std::optional<uint32_t> ParseID(std::string_view text);

class Router {
 public:
  // Prints the debug notice when the process is in debug mode.
  Router();

  // `name` is what the debug listing shows for the handler.
  void Handle(std::string_view method, std::string_view pattern, Handler handler, std::string_view name = {});
  void Handle(std::string_view method, std::string_view pattern, Guarded guarded, std::string_view name = {});
  void GET(std::string_view pattern, Handler h, std::string_view name = {}) {
    Handle("GET", pattern, h, name);
  }
  void GET(std::string_view pattern, Guarded g, std::string_view name = {}) {
    Handle("GET", pattern, std::move(g), name);
  }
  void POST(std::string_view pattern, Handler h, std::string_view name = {}) {
    Handle("POST", pattern, h, name);
  }
  void POST(std::string_view pattern, Guarded g, std::string_view name = {}) {
    Handle("POST", pattern, std::move(g), name);
  }
  void PUT(std::string_view pattern, Handler h, std::string_view name = {}) {
    Handle("PUT", pattern, h, name);
  }
  void PUT(std::string_view pattern, Guarded g, std::string_view name = {}) {
    Handle("PUT", pattern, std::move(g), name);
  }
  void DELETE(std::string_view pattern, Handler h, std::string_view name = {}) {
    Handle("DELETE", pattern, h, name);
  }
  void DELETE(std::string_view pattern, Guarded g, std::string_view name = {}) {
    Handle("DELETE", pattern, std::move(g), name);
  }
  void HEAD(std::string_view pattern, Handler h, std::string_view name = {}) {
    Handle("HEAD", pattern, h, name);
  }

  // Answers every request that no route takes (after the trailing-slash redirect).
  void SetFallback(Handler handler);

  // Dispatches one request; fills `req.params` for the handler. The guard of
  // the matched route runs first, unless it is `passed` (the server ran it on
  // the request's head already); an asynchronous guard is then waited for on
  // the calling thread, its offloaded work run there too.
  Response Serve(Request& req, const Guard* passed = nullptr) const;

  // The guard of the route that `method` and the decoded `path` match, or null
  // when that route has none (or no route matches: redirects and the fallback
  // are never guarded).
  const Guard* GuardFor(std::string_view method, std::string_view path) const;

  // What the server needs of the route a request head matches: its guard (as
  // GuardFor) and its pattern as registered, the bounded name the request is
  // counted under ("" when no route matches).
  struct Matched {
    const Guard* guard = nullptr;
    std::string_view pattern;
  };
  Matched Find(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kCatchAll } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    std::string pattern;
    bool trailing_slash = false;
    Handler handler;
    Guard guard;
  };

  const Route* Match(std::string_view method, std::string_view path, Pairs* params) const;

  std::vector<Route> routes_;
  Handler fallback_;
};

// The Location of a trailing-slash redirect for `path` (decoded) and `raw_query`:
// the path with its trailing slash added or removed; with a non-empty
// X-Forwarded-Prefix value, that value cleaned as a path with every character
// other than ASCII letters, digits, '/' and '-' removed and runs of slashes
// collapsed, then "/", then that path. Runs of slashes in the joined target are
// collapsed too, so the target never starts with "//" (another host to a
// browser). The path is percent-encoded where needed; "?query" follows when the
// query is not empty.
std::string RedirectTarget(std::string_view path, std::string_view raw_query,
                           std::optional<std::string_view> forwarded_prefix);

// Lexical cleaning of a slash-separated path: runs of slashes become one, "."
// segments go, ".." removes the segment before it (never above the root of a
// rooted path), no trailing slash except for "/" itself; "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace http
