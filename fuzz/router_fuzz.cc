// The router's path handling: ParseID, CleanPath, RedirectTarget, PercentDecode,
// ParseQuery and Router::Serve over a table shaped like the API's (literals,
// ":id" segments, a "*filepath" catch-all, trailing-slash variants).
//
// Input: up to three lines, "METHOD\nTARGET\nX-Forwarded-Prefix"; the target is
// split and decoded the way the HTTP server does it. Checked: ParseID agrees with
// its definition, CleanPath is idempotent and rooted paths stay rooted, a
// redirect never points at another host ("//...") and stays rooted without a
// prefix, every :id the handlers see is one non-empty segment without '/'.
#include <string>
#include <string_view>

#include "common.h"
#include "http/message.h"
#include "http/router.h"

namespace {

// What ParseID must accept: 1 or more ASCII digits, value below 2^32.
std::optional<uint32_t> ExpectedID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

http::Handler Echo(std::string name) {
  return [name](const http::Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.params) {
      if (k == "id" && (v.empty() || v.find('/') != std::string::npos))
        qvfuzz::Fail(":id is not one segment");
      if (k == "filepath" && (v.empty() || v[0] != '/')) qvfuzz::Fail("*filepath does not start with /");
      if (k == "id") {
        auto id = http::ParseID(v);
        if (id != ExpectedID(v)) qvfuzz::Fail("ParseID disagrees on " + v);
      }
      out += " " + k + "=" + v;
    }
    return http::Text(200, out);
  };
}

const http::Router& TheRouter() {
  static const http::Router* r = [] {
    (void)http::SetMode("release");
    auto* router = new http::Router();
    router->GET("/health", Echo("health"));
    router->GET("/api/v1/users", Echo("ListUsers"));
    router->POST("/api/v1/users", Echo("CreateUser"));
    router->GET("/api/v1/users/:id", Echo("GetUser"));
    router->PUT("/api/v1/users/:id", Echo("UpdateUser"));
    router->DELETE("/api/v1/users/:id", Echo("DeleteUser"));
    router->POST("/api/v1/nodes/:id/refresh-ip", Echo("RefreshNodeIP"));
    router->GET("/api/v1/nodes/:id", Echo("GetNode"));
    router->GET("/api/v1/nodes/", Echo("ListNodesSlash"));
    router->GET("/api/v1/install/check", Echo("CheckInstall"));
    router->GET("/assets/*filepath", Echo("Assets"));
    router->HEAD("/assets/*filepath", Echo("AssetsHead"));
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view lines[3];
  for (int i = 0; i < 3; ++i) {
    size_t nl = i < 2 ? in.find('\n') : std::string_view::npos;
    lines[i] = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }

  // Each line on its own as a path id and as a path.
  for (auto l : lines) {
    if (http::ParseID(l) != ExpectedID(l)) qvfuzz::Fail("ParseID disagrees");
    std::string once = http::CleanPath(l);
    if (http::CleanPath(once) != once) qvfuzz::Fail("CleanPath is not idempotent");
    if (!l.empty() && l[0] == '/' && (once.empty() || once[0] != '/'))
      qvfuzz::Fail("CleanPath lost the root");
    if (once.empty()) qvfuzz::Fail("CleanPath gave an empty path");
  }

  http::Request req;
  req.method = std::string(lines[0]);
  req.target = std::string(lines[1]);
  std::string_view t = req.target;
  size_t q = t.find('?');
  auto path = http::PercentDecode(t.substr(0, q));
  if (!path) return 0;  // the server answers 400 before the router sees it
  req.path = *path;
  if (req.path.empty() && q != std::string_view::npos) req.path = "/";
  if (q != std::string_view::npos) {
    req.raw_query = std::string(t.substr(q + 1));
    req.query = http::ParseQuery(req.raw_query);
  }
  std::optional<std::string_view> prefix;
  if (!lines[2].empty()) {
    prefix = lines[2];
    req.headers.emplace_back("X-Forwarded-Prefix", std::string(lines[2]));
  }

  auto target = http::RedirectTarget(req.path, req.raw_query, prefix);
  if (target.rfind("//", 0) == 0) qvfuzz::Fail("redirect target starts with //: " + target);

  http::Response res = TheRouter().Serve(req);
  if (res.status == 301 || res.status == 307) {
    auto loc = res.Header("Location");
    if (!loc) qvfuzz::Fail("redirect without Location");
    if (loc->rfind("//", 0) == 0) qvfuzz::Fail("Location starts with //");
    // A prefix that cleans to a relative path ("p3") gives a relative target,
    // which stays on this host; without one a rooted path stays rooted.
    if (!prefix && !req.path.empty() && req.path[0] == '/' && (loc->empty() || (*loc)[0] != '/'))
      qvfuzz::Fail("Location of a rooted path is not rooted");
  } else if (res.status != 200 && res.status != 404) {
    qvfuzz::Fail("unexpected status " + std::to_string(res.status));
  }
  return 0;
}
