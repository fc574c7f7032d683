// Static file answers: what a plain static file server gives for one file.
//
// ServeFile answers a request with the file at `path`:
//   - Content-Type from the file name's extension, else sniffed from the first
//     512 bytes (HTML, XML, PDF, common images, plain text, else binary);
//   - Last-Modified, with If-Modified-Since → 304, If-Unmodified-Since → 412,
//     and If-Range by date; If-Match / If-None-Match know only "*" (no ETags);
//   - Range: one range → 206 with Content-Range, several → 206
//     multipart/byteranges, none satisfiable → 416 with "Content-Range: bytes
//     */size"; ranges that add up to more than the file are ignored (200);
//   - a directory is never listed: it answers 404;
//   - a file that cannot be opened: missing → 404 "404 page not found", no
//     permission → 403 "403 Forbidden", other → 500 "500 Internal Server Error".
// The body is streamed from the open file (Response::file); the server leaves
// it out for HEAD. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

Response ServeFile(const Request& req, const std::string& path);

// ServeFile with the two rules on the request path that a file answer for an
// arbitrary URL needs first: a ".." segment in req.path → 400 "invalid URL
// path"; a req.path ending in "/index.html" → 301 to "./" (query kept).
Response ServeFileChecked(const Request& req, const std::string& path);

// True when a '/'- or '\'-separated segment of `path` is "..".
bool ContainsDotDot(std::string_view path);

// The file below `base` that the request-relative path `rel` names: `rel` is
// cleaned as a rooted path (so ".." cannot climb above `base`), joined to
// `base`, and the result resolved through symbolic links; nullopt when `base`
// does not exist or the resolved path lies outside it (a link pointing out).
// A name that does not exist yet is returned as joined (opening it then fails).
std::optional<std::string> SafeJoin(const std::string& base, std::string_view rel);

// The content type for a file name by its extension ("" when unknown).
std::string_view TypeByExtension(std::string_view name);
// The content type sniffed from the first bytes of a file.
std::string_view SniffContentType(std::string_view head);

}  // namespace http
