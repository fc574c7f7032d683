// The plain request and answer of the HTTP layer, free of any wire library.
//
// The server (server.h) fills a Request from the wire and sends the Response a
// handler returns; handlers, the router and the file answers see only these two
// structs. Both are plain values: a Request is read by one handler at a time, a
// Response is built by one handler and then handed to the server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/coding.h"

namespace http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;     // as sent, e.g. "GET"; methods are case-sensitive
  std::string target;     // the raw request target, e.g. "/api/v1/users%2F?page=2"
  std::string path;       // the target's path with percent-escapes decoded
  std::string raw_query;  // the part after '?', undecoded; empty when absent
  Pairs query;            // decoded query parameters in the order sent
  Pairs headers;          // header fields in the order sent, names as sent
  std::string body;
  Pairs params;  // path parameters of the matched route (":id" gives {"id", ...})
  // The client's address as "ip:port" (an IPv6 address in brackets, an IPv4
  // client of a dual-stack socket in its IPv4 form); empty when unknown.
  std::string remote;

  // The first value of a query parameter, or nullopt when it is absent.
  std::optional<std::string_view> Query(std::string_view key) const;
  // The first header field of that name, compared case-insensitively.
  std::optional<std::string_view> Header(std::string_view name) const;
  // A path parameter of the matched route; empty when there is none.
  std::string_view Param(std::string_view name) const;
  // The client's IP address alone: `remote` without its port and brackets
  // ("127.0.0.1", "::1"); empty when unknown.
  std::string_view RemoteIP() const;
};

// An answer body that is read from an open file while it is sent, so that large
// files never sit in memory whole. Parts are sent in order: each part's text,
// then `length` bytes of the file from `offset`.
struct FileBody {
  struct Part {
    std::string text;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  explicit FileBody(int fd) : fd(fd) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  uint64_t size() const;

  int fd;  // owned; closed by the destructor
  std::vector<Part> parts;
};

struct Response {
  int status = 200;
  std::string content_type;  // no Content-Type header when empty
  Pairs headers;             // further header fields
  std::string body;
  // When set, the body is read from this file and `body` is ignored.
  std::shared_ptr<const FileBody> file;

  // The first header field of that name (case-insensitive), Content-Type included.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The length of the body as sent.
  uint64_t BodySize() const { return file ? file->size() : body.size(); }
};

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// An already encoded, compact JSON value.
Response Json(int status, std::string json);
// {"error": text}
Response ErrorJson(int status, std::string_view text);
// {"message": text}
Response Message(int status, std::string_view text);
Response Text(int status, std::string text, std::string content_type = "text/plain; charset=utf-8");
// "404 page not found" as text/plain: the answer for a request no route takes.
Response NotFound();

// ASCII case-insensitive comparison of header names and such (base::EqualFold).
using base::EqualFold;

// Decodes %XX escapes (and '+' as a blank when `plus_is_space`); nullopt on a
// malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);
// An HTTP-date ("Mon, 02 Jan 2006 15:04:05 GMT") of Unix seconds.
std::string HttpDate(int64_t unix_seconds);
// Reads the three HTTP-date forms (IMF-fixdate, RFC 850, asctime) as Unix seconds.
std::optional<int64_t> ParseHttpDate(std::string_view text);

// Splits a raw query into decoded pairs: '&' separates them, a pair with ';' or
// a malformed escape is dropped, a pair without '=' has an empty value.
Pairs ParseQuery(std::string_view raw_query);

}  // namespace http
