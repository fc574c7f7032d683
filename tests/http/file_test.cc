// File answers over real HTTP: content types, conditions, ranges, HEAD, and
// paths that must not leave the served directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "http/file.h"
#include "http/router.h"
#include "support.h"

namespace {

using httptest::Fetch;
using httptest::Reply;
namespace fs = std::filesystem;

// Builds a small directory tree, a router and a live loopback server for each test, then sends
// real requests and compares status, headers and body. GET requests under /f/ go through
// http::SafeJoin and then http::ServeFile; unrouted paths reach the fallback, which answers with
// the index page through http::ServeFileChecked. A few checks call the path and type functions
// directly. Since each test has its own fixture, it may add files or change their permissions
// without disturbing the others.
class FileServing : public ::testing::Test {
 protected:
  FileServing() {
    // The served directory lies one level below the temporary one, which leaves room for a file
    // that exists but must not be reachable.
    www_ = dir_.path() / "www";
    fs::create_directories(www_ / "sub");
    Write("index.html", "<!doctype html><title>x</title>");
    Write("app.js", "console.log(1)");
    Write("style.css", "body{}");
    Write("data.json", "{}");
    Write("logo.svg", "<svg/>");
    Write("font.woff2", "wOF2....");
    Write("digits.txt", "0123456789");
    // Files without an extension get their type from their content. This one starts with spaces
    // and an upper-case tag, so detection has to skip blanks and ignore case.
    Write("noext-html", "  <HTML><body>hi</body></HTML>");
    Write("noext-text", "just words\n");
    // The length is explicit because of the zero byte: built from the literal alone, the string
    // would end after three bytes instead of 11.
    Write("noext-bin", std::string("\x01\x02\x03\x00 binary", 11));
    Write("sub/inner.txt", "inner");
    qvtest::WriteFile((dir_.path() / "outside.txt").string(), "secret");
    // A relative link target is resolved from the link's own directory, so this one leads to the
    // file beside www_.
    fs::create_symlink("../outside.txt", www_ / "escape.txt");
    fs::create_symlink("digits.txt", www_ / "alias.txt");
    fs::create_symlink(dir_.path(), www_ / "up");

    router_.GET("/f/*filepath", [this](const http::Request& r) {
      auto path = http::SafeJoin(www_.string(), r.Param("filepath"));
      // This body differs from the `404 page not found` of a missing file, so a test can tell
      // which step turned a request down.
      if (!path) return http::Text(404, "refused");
      return http::ServeFile(r, *path);
    });
    router_.HEAD("/f/*filepath", [this](const http::Request& r) {
      return http::ServeFile(r, *http::SafeJoin(www_.string(), r.Param("filepath")));
    });
    // The file is fixed, but the request path still matters: the checked variant may refuse or
    // redirect because of it.
    router_.SetFallback(
        [this](const http::Request& r) { return http::ServeFileChecked(r, (www_ / "index.html").string()); });
    // Comes last because the harness starts serving at once, and by then the files and routes are
    // in place.
    harness_ = std::make_unique<httptest::Harness>(router_);
  }

  void Write(const std::string& rel, const std::string& content) {
    qvtest::WriteFile((www_ / rel).string(), content);
  }
  uint16_t port() const { return harness_->port(); }

  // A member rather than a statement in the constructor body, because router_ is already built
  // when that body runs.
  struct QuietMode {
    QuietMode() { (void)http::SetMode("test"); }
  } quiet_;  // before router_: routers print their table in debug mode
  qvtest::TempDir dir_;
  fs::path www_;
  http::Router router_;
  // Declared last and so destroyed first: the server threads end while the router and the files
  // still exist.
  std::unique_ptr<httptest::Harness> harness_;
};

TEST_F(FileServing, ContentTypes) {
  struct Case {
    std::string file, type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"digits.txt", "text/plain; charset=utf-8"},
      {"noext-html", "text/html; charset=utf-8"},
      {"noext-text", "text/plain; charset=utf-8"},
      {"noext-bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(port(), "GET", "/f/" + c.file);
    EXPECT_EQ(r.status, 200) << c.file;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.file;
    EXPECT_EQ(r.body, qvtest::ReadFile((www_ / c.file).string())) << c.file;
  }
  // Direct calls cover what the files above do not: an upper-case extension, an image recognized
  // by its leading bytes, and empty content.
  EXPECT_EQ(http::TypeByExtension("A.PNG"), "image/png");
  EXPECT_EQ(http::SniffContentType("\x89PNG\r\n\x1A\n...."), "image/png");
  EXPECT_EQ(http::SniffContentType(""), "text/plain; charset=utf-8");
}

TEST_F(FileServing, LastModifiedAndConditions) {
  Reply r = Fetch(port(), "GET", "/f/digits.txt");
  std::string lm = r.Header("Last-Modified");
  ASSERT_FALSE(lm.empty());
  EXPECT_TRUE(lm.ends_with(" GMT")) << lm;
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");

  // Sending back the server's own date must count as unchanged. HTTP dates carry whole seconds, so
  // a fraction in the file's modification time must not make the file look newer.
  Reply same = Fetch(port(), "GET", "/f/digits.txt", {{"If-Modified-Since", lm}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(
      Fetch(port(), "GET", "/f/digits.txt", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}).status,
      200);
  // A date that cannot be parsed is ignored, and the file is sent as if the header were absent.
  EXPECT_EQ(Fetch(port(), "GET", "/f/digits.txt", {{"If-Modified-Since", "not a date"}}).status, 200);
  EXPECT_EQ(Fetch(port(), "GET", "/f/digits.txt", {{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}})
                .status,
            412);
  EXPECT_EQ(Fetch(port(), "GET", "/f/digits.txt", {{"If-Unmodified-Since", lm}}).status, 200);
  EXPECT_EQ(Fetch(port(), "GET", "/f/digits.txt", {{"If-None-Match", "*"}}).status, 304);
}

// Each digit equals its own offset, so a body shows directly which bytes were sent. With ten
// bytes, `8-100` is cut to 8-9 and `-100` to the whole file, while `10-20` starts past the last
// byte and gets 416.
TEST_F(FileServing, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-20", 416, "", "bytes */10"},
      {"bytes=5-2", 416, "", "bytes */10"},
      {"pages=1-2", 416, "", "bytes */10"},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the file: sent whole, once
  };
  for (const auto& c : cases) {
    Reply r = Fetch(port(), "GET", "/f/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    // For 416 the table's empty body is only a filler and is not compared. An empty content_range
    // is compared, and stands for a missing header.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.range;
  }

  Reply multi = Fetch(port(), "GET", "/f/digits.txt", {{"Range", "bytes=0-1, 5-6"}});
  EXPECT_EQ(multi.status, 206);
  std::string ct = multi.Header("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  // The boundary is read from the answer, and the expected body is built around it. The two ranges
  // total 4 of 10 bytes and go out as parts; `0-9,0-9` above would total 20 and is answered with
  // the plain file.
  std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(multi.body,
            "--" + boundary +
                "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                "\r\n--" +
                boundary +
                "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
                "\r\n--" +
                boundary + "--\r\n");

  std::string lm = Fetch(port(), "GET", "/f/digits.txt").Header("Last-Modified");
  // If-Range with the current date keeps the range in force; an older date means the client's copy
  // is stale.
  EXPECT_EQ(Fetch(port(), "GET", "/f/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", lm}}).status, 206);
  EXPECT_EQ(Fetch(port(), "GET", "/f/digits.txt",
                  {{"Range", "bytes=0-1"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}})
                .status,
            200)
      << "a changed file is sent whole";
}

TEST_F(FileServing, HeadDirectoryAndErrors) {
  Reply head = Fetch(port(), "HEAD", "/f/digits.txt");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length GET would send, with no body after it.
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_EQ(head.body, "");

  for (std::string dir : {"/f/sub", "/f/sub/", "/f/"}) {
    Reply r = Fetch(port(), "GET", dir);
    EXPECT_EQ(r.status, 404) << dir;
    EXPECT_EQ(r.body.find("inner"), std::string::npos) << "no listing for " << dir;
  }
  Reply missing = Fetch(port(), "GET", "/f/missing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");
  // Here a regular file is used as if it were a directory, which must read as not found rather
  // than as a server error.
  EXPECT_EQ(Fetch(port(), "GET", "/f/digits.txt/x").status, 404);

  // Root can open a file whatever its permission bits say, so the 403 case would not arise for
  // that user.
  if (geteuid() != 0) {
    ::chmod((www_ / "digits.txt").c_str(), 0);
    Reply forbidden = Fetch(port(), "GET", "/f/digits.txt");
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(forbidden.body, "403 Forbidden");
    ::chmod((www_ / "digits.txt").c_str(), 0644);
  }
}

TEST_F(FileServing, PathsCannotLeaveTheDirectory) {
  struct Case {
    // Fetch puts the target on the request line unchanged, so dots and percent escapes reach the
    // server as written.
    std::string target;
    int status;
    // The body separates two outcomes: dotted paths are held inside the directory and find nothing
    // there, while links leading out make SafeJoin return no path.
    std::string body;
  } cases[] = {
      {"/f/../outside.txt", 404, "404 page not found"},
      {"/f/%2e%2e/outside.txt", 404, "404 page not found"},
      {"/f/sub/../../outside.txt", 404, "404 page not found"},
      {"/f/..%2f..%2foutside.txt", 404, "404 page not found"},
      {"/f/sub/../digits.txt", 200, "0123456789"},
      {"/f/escape.txt", 404, "refused"},      // a link out of the directory
      {"/f/up/outside.txt", 404, "refused"},  // a directory link out of it
      {"/f/alias.txt", 200, "0123456789"},    // a link that stays inside
  };
  for (const auto& c : cases) {
    Reply r = Fetch(port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_FALSE(http::SafeJoin((dir_.path() / "nope").string(), "a"));
  // The explicit length keeps the zero byte in the name. A system call would stop reading there
  // and open `a` instead.
  EXPECT_FALSE(http::SafeJoin(www_.string(), std::string("a\0b", 3)));
  // Surplus `..` parts stop at the directory itself. The expected value uses the canonical path
  // because the temporary directory may itself be reached through a link.
  EXPECT_EQ(http::SafeJoin(www_.string(), "/../../x"), (fs::canonical(www_) / "x").string());
}

TEST_F(FileServing, RequestPathRulesOfTheCheckedAnswer) {
  Reply bad = Fetch(port(), "GET", "/a/../b");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid URL path");
  Reply idx = Fetch(port(), "GET", "/index.html");
  // The redirect is relative and keeps the query, and it applies to index.html at any depth, not
  // only at the root.
  EXPECT_EQ(idx.status, 301);
  EXPECT_EQ(idx.Header("Location"), "./");
  EXPECT_EQ(Fetch(port(), "GET", "/x/index.html?q=1").Header("Location"), "./?q=1");
  Reply page = Fetch(port(), "POST", "/users/list", {}, "x");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>x</title>");
  // Two dots count only as a whole path part, with a backslash accepted as a separator. In `..b`
  // and `c..` they belong to a name.
  EXPECT_TRUE(http::ContainsDotDot("/a\\..\\b"));
  EXPECT_FALSE(http::ContainsDotDot("/a/..b/c.."));
}

TEST_F(FileServing, LargeFilesStreamIntact) {
  std::string big(5 * 1024 * 1024 + 123, '\0');
  // The letters advance by 15 places (7919 mod 26) and repeat every 26 bytes: a, p, e and so on. A
  // lost block of a power-of-two size would shift the pattern and show up. The extra 123 bytes
  // leave a partial last block.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  Write("big.bin", big);
  Reply r = Fetch(port(), "GET", "/f/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(r.body == big);
  Reply tail = Fetch(port(), "GET", "/f/big.bin", {{"Range", "bytes=-100000"}});
  EXPECT_TRUE(tail.body == big.substr(big.size() - 100000));
}

// Repeats a few checks with an independent client, so a mistake shared by the server and the
// harness parser would not hide. It needs curl on the path.
TEST_F(FileServing, CurlSeesRangesAndHead) {
  std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/f/digits.txt";
  EXPECT_EQ(httptest::Run("curl -s -r 2-4 '" + url + "'"), "234");
  std::string head = httptest::Run("curl -s -I '" + url + "'");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 10"), std::string::npos) << head;
  EXPECT_EQ(httptest::Run("curl -s -o /dev/null -w '%{http_code}' -r 50-60 '" + url + "'"), "416");
}

}  // namespace
