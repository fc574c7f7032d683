/*
 * Answers requests for files on disk. ServeFile opens the path, lets the conditional headers
 * settle the request with a 304 or 412, then picks a content type and the byte ranges and builds a
 * 200 or 206 answer. The answer holds no file bytes: it carries the open descriptor and a list of
 * parts, each a text to send and a slice of the file. The helpers return an empty optional to mean
 * "go on", and a Response to end the request there. SafeJoin is separate: it maps a relative name
 * to a path under a base directory.
 */
#include "http/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <vector>

#include "base/coding.h"
#include "http/router.h"

namespace http {

namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// The nosniff header tells browsers to keep to the declared plain text type and not guess another
// from the content.
Response FileError(int status, std::string text) {
  Response r = Text(status, std::move(text), std::string(kPlain));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// Errors that mean the path leads to no file become 404 and permission errors 403. Any other
// errno, such as running out of descriptors, becomes 500.
Response OpenError(int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    return FileError(404, "404 page not found");
  }
  if (err == EACCES || err == EPERM) return FileError(403, "403 Forbidden");
  return FileError(500, "500 Internal Server Error");
}

// Parses plain decimal digits only, so signs and inner spaces give no value. The limit of 19
// digits rules out overflow: the largest such number, 10^19 - 1, still fits in 64 bits, while 20
// digits might not.
std::optional<uint64_t> Digits(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// A slice of the file in bytes. ParseRanges stores only slices with a length of at least 1 that
// end within the file, and ContentRange relies on that when it subtracts 1.
struct Range {
  uint64_t start;
  uint64_t length;
};

// kInvalid is a malformed header; kNoOverlap is a well-formed one whose ranges all miss the file.
// ChooseRanges answers both with 416.
enum class RangeResult { kOk, kInvalid, kNoOverlap };

// Reads a "bytes=" Range header against a file of `size` bytes. Empty specs
// are skipped; ranges that start past the end are dropped, and when that
// leaves none the header cannot be satisfied.
RangeResult ParseRanges(std::string_view header, uint64_t size, std::vector<Range>& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeResult::kInvalid;
  header.remove_prefix(kUnit.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view range = base::Trim(header.substr(0, comma));
    if (!range.empty()) {
      size_t dash = range.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view first = base::Trim(range.substr(0, dash)), last = base::Trim(range.substr(dash + 1));
      // No first number means a suffix: the last N bytes. With a size of 1000, "-50" gives start
      // 950 and length 50, and "-5000" is cut to the whole file.
      if (first.empty()) {
        auto n = Digits(last);
        if (!n) return RangeResult::kInvalid;
        if (*n == 0 || size == 0) {
          no_overlap = true;
        } else {
          uint64_t len = std::min(*n, size);
          out.push_back({size - len, len});
        }
      } else {
        auto s = Digits(first);
        if (!s) return RangeResult::kInvalid;
        std::optional<uint64_t> e;
        if (!last.empty()) {
          e = Digits(last);
          if (!e || *e < *s) return RangeResult::kInvalid;
        }
        // This test also catches an empty file, so size - 1 below cannot wrap around.
        if (*s >= size) {
          no_overlap = true;
        } else {
          // The end is inclusive and cut to the last byte, hence the + 1 in the length. With a
          // size of 1000, "900-2000" ends at 999 and gives length 100.
          uint64_t end = e ? std::min(*e, size - 1) : size - 1;
          out.push_back({*s, end - *s + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One usable range is enough to go on. A header holding only empty specs also returns kOk with
  // nothing in `out`, which leads to the whole file being sent.
  if (no_overlap && out.empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

// The last position is inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234".
std::string ContentRange(const Range& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Sixty random hex digits make it very unlikely that the separator also occurs in the file's
// bytes. The generator is per thread, so no lock is needed.
std::string Boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 60; ++i) b.push_back(kHex[rng() & 15]);
  return b;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

// kNone means that no header gave a usable condition; like kTrue, it lets the request go on.
enum class Cond { kNone, kTrue, kFalse };

// If-Match and If-None-Match against a file without an entity tag: only "*" matches.
bool ListHasStar(std::string_view v) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    if (base::Trim(v.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// A regular file opened for one answer, and what the answer needs to know of it.
struct OpenFile {
  std::shared_ptr<FileBody> body;  // owns the descriptor from the moment it is open
  uint64_t size = 0;
  int64_t mtime = 0;  // Unix seconds; 0 or less is no usable modification time

  bool HasMtime() const { return mtime > 0; }
};

// The answer for a file that cannot be served, when opening fails.
std::optional<Response> Open(const std::string& path, OpenFile& file) {
  // c_str() ends at the first NUL for the system call, so such a path would open a different,
  // shorter name.
  if (path.find('\0') != std::string::npos) return OpenError(ENOENT);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return OpenError(errno);
  // From here on the early returns need no close, since `file.body` holds the descriptor.
  file.body = std::make_shared<FileBody>(fd);
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return OpenError(errno);
  // Directories are never listed; devices, FIFOs and sockets are not files to serve.
  if (!S_ISREG(sb.st_mode)) return OpenError(ENOENT);
  file.size = static_cast<uint64_t>(sb.st_size);
  file.mtime = sb.st_mtim.tv_sec;
  return std::nullopt;
}

bool GetOrHead(const Request& req) {
  return req.method == "GET" || req.method == "HEAD";
}

Response StatusOnly(int status) {
  Response r;
  r.status = status;
  return r;
}

// The conditional headers, in the order the HTTP semantics give them: the 412
// or 304 answer when one decides the request.
std::optional<Response> CheckPreconditions(const Request& req, const OpenFile& file) {
  // If-Match shuts out If-Unmodified-Since even when both are sent. A date that does not parse
  // leaves the condition at kNone, as if the header were absent.
  Cond c = Cond::kNone;
  if (auto v = req.Header("If-Match")) {
    c = ListHasStar(*v) ? Cond::kTrue : Cond::kFalse;
  } else if (auto v = req.Header("If-Unmodified-Since"); v && file.HasMtime()) {
    if (auto t = ParseHttpDate(base::Trim(*v))) c = file.mtime <= *t ? Cond::kTrue : Cond::kFalse;
  }
  if (c == Cond::kFalse) return StatusOnly(412);
  auto not_modified = [&] {
    Response r = StatusOnly(304);
    if (file.HasMtime()) r.headers.emplace_back("Last-Modified", HttpDate(file.mtime));
    return r;
  };
  // An If-None-Match without "*" matches nothing here, but its presence still keeps
  // If-Modified-Since from being looked at, so the file is sent. A "*" gives 304 for GET and HEAD
  // and 412 for other methods.
  if (auto v = req.Header("If-None-Match")) {
    if (ListHasStar(*v)) return GetOrHead(req) ? not_modified() : StatusOnly(412);
  } else if (auto v = req.Header("If-Modified-Since"); v && file.HasMtime() && GetOrHead(req)) {
    if (auto t = ParseHttpDate(base::Trim(*v)); t && file.mtime <= *t) return not_modified();
  }
  return std::nullopt;
}

// The Range header when it applies: GET or HEAD only, and with an If-Range
// only when that names the file's modification date (there are no entity tags).
std::optional<std::string_view> ApplicableRange(const Request& req, const OpenFile& file) {
  std::optional<std::string_view> range = req.Header("Range");
  if (!range || !GetOrHead(req)) return std::nullopt;
  if (auto v = req.Header("If-Range")) {
    std::string_view ir = base::Trim(*v);
    bool entity_tag = !ir.empty() && (ir.front() == '"' || ir.substr(0, 2) == "W/");
    auto t = entity_tag ? std::nullopt : ParseHttpDate(ir);
    // The date must equal the file's time exactly; a later one does not do, unlike with
    // If-Modified-Since. On a mismatch the Range header is ignored and the client gets the whole
    // file, so it cannot join pieces of two versions.
    if (!t || !file.HasMtime() || *t != file.mtime) return std::nullopt;
  }
  return range;
}

// By the name's extension, else sniffed from the file's first bytes.
std::string ContentType(const std::string& path, const FileBody& body) {
  std::string type(TypeByExtension(path));
  if (type.empty()) {
    char head[512];
    // pread leaves the descriptor's file offset alone. A failed read counts as an empty head,
    // which is sniffed as plain text.
    ssize_t n = ::pread(body.fd, head, sizeof head, 0);
    type = std::string(SniffContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0)));
  }
  return type;
}

// The ranges to send, or the 416 answer. Ranges that add up to more than the
// file are dropped, and the whole file is sent once instead.
std::optional<Response> ChooseRanges(std::string_view header, uint64_t size, std::vector<Range>& ranges) {
  if (ParseRanges(base::Trim(header), size, ranges) != RangeResult::kOk) {
    Response e = FileError(416, "416 Requested Range Not Satisfiable");
    e.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return e;
  }
  uint64_t sum = 0;
  for (const auto& x : ranges) sum += x.length;
  // Overlapping ranges can ask for more than the file holds: with a size of 1000, "0-599,400-999"
  // adds up to 1200. An empty list makes FileAnswer send a plain 200.
  if (sum > size) ranges.clear();
  return std::nullopt;
}

// The 200 answer with the whole file, or the 206 one with one range or several
// (multipart/byteranges).
Response FileAnswer(OpenFile file, const std::string& type, const std::vector<Range>& ranges) {
  Response r;
  r.headers.emplace_back("Accept-Ranges", "bytes");
  if (file.HasMtime()) r.headers.emplace_back("Last-Modified", HttpDate(file.mtime));
  // The reference stays valid after `file.body` is moved into the response below, because the move
  // hands over the pointer and not the object.
  FileBody& body = *file.body;
  if (ranges.size() == 1) {
    r.status = 206;
    r.content_type = type;
    r.headers.emplace_back("Content-Range", ContentRange(ranges[0], file.size));
    body.parts.push_back({"", ranges[0].start, ranges[0].length});
  } else if (ranges.size() > 1) {
    r.status = 206;
    std::string boundary = Boundary();
    r.content_type = "multipart/byteranges; boundary=" + boundary;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The first separator has no line break before it; the later ones start with one to end the
      // previous part's bytes. The type of the file itself goes into each part, as the outer
      // header names only the multipart type.
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary +
                         "\r\nContent-Range: " + ContentRange(ranges[i], file.size) +
                         "\r\nContent-Type: " + type + "\r\n\r\n";
      body.parts.push_back({std::move(head), ranges[i].start, ranges[i].length});
    }
    // The closing separator is a part with text only, so its file slice has length 0.
    body.parts.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
  } else {
    r.status = 200;
    r.content_type = type;
    body.parts.push_back({"", 0, file.size});
  }
  r.file = std::move(file.body);
  return r;
}

}  // namespace

// The directory is cut off first, so a dot in it does not count: "a.b/readme" has no extension.
// Only the last extension matters, in any letter case: "x.tar.GZ" is looked up as "gz". An empty
// result means unknown, and ContentType then sniffs the bytes.
std::string_view TypeByExtension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = base::AsciiLower(name.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

// Tests run from specific to general: byte order marks, markup after leading white space, binary
// signatures at offset 0, then a scan for control bytes. An empty head ends up as plain text.
std::string_view SniffContentType(std::string_view head) {
  if (head.size() > 512) head = head.substr(0, 512);
  auto has = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (has("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (has("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (has("\xEF\xBB\xBF")) return kPlain;

  std::string_view text = head;
  while (!text.empty() && std::string_view("\t\n\x0c\r ").find(text.front()) != std::string_view::npos) {
    text.remove_prefix(1);
  }
  static const std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kHtml) {
    // A tag counts only when a space or '>' follows it, so "<B" does not match "<BODY>", and a
    // head that ends right after the tag is not HTML.
    if (StartsWithFold(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  // Signatures containing a NUL are given an explicit length, since a view built from a plain
  // literal would stop at the NUL. The wasm literal is split because the "a" would otherwise be
  // read as part of the hex escape.
  static const std::pair<std::string_view, std::string_view> kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
  };
  for (const auto& [sig, type] : kMagic) {
    if (has(sig)) return type;
  }
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped.
  if (head.size() >= 14 && head.substr(0, 4) == "RIFF" && head.substr(8, 6) == "WEBPVP") return "image/webp";
  // Tab, line feed, form feed, carriage return and escape (0x1B) may occur in text; one other
  // control byte below 0x20 makes the content binary.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return kPlain;
}

// True only when a whole segment between slashes or backslashes is "..": "a/../b" counts, "a..b"
// does not. The loop runs one step past the last character so that the final segment is checked
// too.
bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// Returns the resolved path, or no value when it falls outside `base` or cannot be resolved. The
// base must exist, while the end of `rel` need not, as weakly_canonical accepts missing trailing
// parts.
std::optional<std::string> SafeJoin(const std::string& base, std::string_view rel) {
  namespace fs = std::filesystem;
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(base, ec);
  if (ec) return std::nullopt;
  std::string cleaned = CleanPath("/" + std::string(rel));
  // The leading slash must go: appending an absolute path with the / operator would replace the
  // root instead of extending it.
  fs::path joined = cleaned == "/" ? root : root / cleaned.substr(1);
  fs::path resolved = fs::weakly_canonical(joined, ec);
  if (ec) return std::nullopt;
  std::string r = resolved.string(), b = root.string();
  // The comparison comes after symlinks are resolved, so a link that leads out of the base is
  // refused. The slash test keeps base "/srv/www" from accepting "/srv/www2/x"; a base of "/"
  // already ends in the slash and skips it.
  if (r != b &&
      (r.size() <= b.size() || r.compare(0, b.size(), b) != 0 || (b != "/" && r[b.size()] != '/'))) {
    return std::nullopt;
  }
  return r;
}

// Adds checks on the request path, not on `path`, before handing over to ServeFile. A request for
// "/docs/index.html?x=1" is redirected to "./?x=1", which the client resolves to "/docs/?x=1", so
// the index has one address.
Response ServeFileChecked(const Request& req, const std::string& path) {
  if (ContainsDotDot(req.path)) return FileError(400, "invalid URL path");
  constexpr std::string_view kIndex = "/index.html";
  if (req.path.size() >= kIndex.size() &&
      req.path.compare(req.path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    Response r;
    r.status = 301;
    r.headers.emplace_back("Location", req.raw_query.empty() ? "./" : "./?" + req.raw_query);
    return r;
  }
  return ServeFile(req, path);
}

Response ServeFile(const Request& req, const std::string& path) {
  OpenFile file;
  if (auto refused = Open(path, file)) return *refused;
  // Preconditions come before the range, so an unchanged file gives 304 even when the request also
  // has a Range header that could not be satisfied.
  if (auto answered = CheckPreconditions(req, file)) return *answered;
  const std::optional<std::string_view> range = ApplicableRange(req, file);
  const std::string type = ContentType(path, *file.body);
  std::vector<Range> ranges;
  if (range) {
    if (auto refused = ChooseRanges(*range, file.size, ranges)) return *refused;
  }
  return FileAnswer(std::move(file), type, ranges);
}

}  // namespace http
