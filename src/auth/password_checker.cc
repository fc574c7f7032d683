/*
 * Answers password checks through the credential cache and falls back to bcrypt, on the caller's
 * thread or on the pool. Check holds the decision; CheckOnPool and CheckAsync only choose where it
 * runs and how its answer or exception travels back. The cache, the dummy hash and the counters
 * are shared by the pool's threads.
 */
#include "auth/password_checker.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/bcrypt.h"
#include "base/cores.h"

namespace auth {
namespace {

// A hash of 16 random bytes nobody knows: no offered password matches it, and
// checking one against it costs a real bcrypt check of cost 10.
std::string MakeDummyHash() {
  std::array<char, 16> raw{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop continues from where the last call
  // stopped.
  while (got < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n <= 0) throw std::runtime_error("getrandom failed for the dummy password hash");
    got += static_cast<size_t>(n);
  }
  // Printable, without NUL bytes, which bcrypt would refuse.
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two hex digits per byte turn 16 bytes into 32 characters, well within bcrypt's 72-byte limit.
  std::string secret;
  for (char c : raw) {
    secret.push_back(kDigits[(static_cast<unsigned char>(c) >> 4) & 0xF]);
    secret.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  auto hash = base::HashPassword(secret.substr(0, 32), 10);
  if (!hash.ok()) throw std::runtime_error("dummy password hash: " + hash.error().text());
  return *hash;
}

}  // namespace

size_t DefaultCheckThreads() {
  const size_t cores = base::Cores();
  return std::max<size_t>(2, cores / 2);
}

PasswordChecker::PasswordChecker(std::shared_ptr<CredentialCache> cache, size_t threads)
    : cache_(std::move(cache)),
      dummyHash_(MakeDummyHash()),
      pool_(threads == 0 ? DefaultCheckThreads() : threads) {}

PasswordChecker::~PasswordChecker() {
  // Waits for the tasks already posted, which use this object's cache, dummy hash and counters
  // through their captured pointer.
  pool_.join();
}

bool PasswordChecker::Cached(std::string_view name, std::string_view storedHash, std::string_view password) {
  return cache_->Lookup(name, storedHash, password);
}

bool PasswordChecker::Check(std::string_view name, bool known, std::string_view storedHash,
                            std::string_view password) {
  if (!known) {
    // An unknown name bypasses the cache, so each such attempt pays for bcrypt and leaves nothing
    // behind.
    dummyChecks_.fetch_add(1);
    (void)base::VerifyPassword(dummyHash_, password);
    return false;
  }
  // The counter rises inside the callback, so it counts bcrypt runs and not calls of Check.
  return cache_->Verify(name, storedHash, password, [&] {
    slowChecks_.fetch_add(1);
    return base::VerifyPassword(storedHash, password);
  });
}

bool PasswordChecker::CheckOnPool(std::string_view name, bool known, std::string_view storedHash,
                                  std::string_view password) {
  // Capturing by reference works because this frame stays alive in done.get() until the task has
  // finished. Do not call this from a pool thread: if all of them waited here, none would be left
  // to run the tasks.
  std::packaged_task<bool()> task([&] { return Check(name, known, storedHash, password); });
  auto done = task.get_future();
  boost::asio::post(pool_, [&task] { task(); });
  return done.get();  // rethrows what Check threw
}

void PasswordChecker::CheckAsync(std::string name, bool known, std::string storedHash, std::string password,
                                 std::function<void(std::exception_ptr error, bool matched)> done) {
  boost::asio::post(pool_, [this, name = std::move(name), known, storedHash = std::move(storedHash),
                            password = std::move(password), done = std::move(done)] {
    // Stays false when Check throws, so a callback that looks only at matched still refuses the
    // login.
    bool matched = false;
    std::exception_ptr error;
    try {
      matched = Check(name, known, storedHash, password);
    } catch (...) {
      error = std::current_exception();
    }
    done(error, matched);
  });
}

}  // namespace auth
