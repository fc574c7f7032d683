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
// Register every route before serving; Serve is then safe from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/message.h"

namespace http {

using Handler = std::function<Response(const Request&)>;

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
  void GET(std::string_view pattern, Handler h, std::string_view name = {}) {
    Handle("GET", pattern, h, name);
  }
  void POST(std::string_view pattern, Handler h, std::string_view name = {}) {
    Handle("POST", pattern, h, name);
  }
  void PUT(std::string_view pattern, Handler h, std::string_view name = {}) {
    Handle("PUT", pattern, h, name);
  }
  void DELETE(std::string_view pattern, Handler h, std::string_view name = {}) {
    Handle("DELETE", pattern, h, name);
  }
  void HEAD(std::string_view pattern, Handler h, std::string_view name = {}) {
    Handle("HEAD", pattern, h, name);
  }

  // Answers every request that no route takes (after the trailing-slash redirect).
  void SetFallback(Handler handler);

  // Dispatches one request; fills `req.params` for the handler.
  Response Serve(Request& req) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kCatchAll } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool trailing_slash = false;
    Handler handler;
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
