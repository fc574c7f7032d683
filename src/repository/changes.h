// WriteFeed: the writes this process made through its repositories, told to
// the in-memory copies of rows (the login's user rows, the selector's online
// nodes) so that a change made here counts at the next read instead of when
// the copy expires.
//
// The repositories made together by NewRepositories share one feed; a write
// is told after its statement succeeded, on the writing thread. A write made
// by another process (another instance, the administrator tool) is told to
// nobody: the copies expire soon enough for it.
//
// Safe from any thread. Listeners are called under no lock of the feed's and
// must answer from memory (a short lock of their own at most).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/models.h"

namespace repository {

// One write to node rows, or to the unlock statuses of one node.
struct NodeWrite {
  // The rows written: the one with this row id when it is not 0, else every
  // row with the text node id `nodeID`.
  uint64_t id = 0;
  std::string nodeID;
  // The write as done to a record read before it, or empty when it is not
  // described (a row created, changed as a whole or deleted): then the rows
  // must be read again.
  std::function<void(models::Node&)> apply;
  // The write may have made a row online that was not (such a row is in no
  // list of online nodes yet, so `apply` has nothing to change).
  bool mayComeOnline = false;
};

class ChangeListener {
 public:
  virtual ~ChangeListener() = default;
  // The user row `id` was written (any column, a soft deletion included), or a
  // user named `username` was created.
  virtual void UserWritten(uint64_t id, const std::string& username) {
    (void)id;
    (void)username;
  }
  virtual void NodeWritten(const NodeWrite& write) { (void)write; }
};

class WriteFeed {
 public:
  // A listener is told until it is destroyed (the feed does not keep it alive:
  // listeners hold repositories, which hold the feed).
  void Listen(std::weak_ptr<ChangeListener> listener) {
    std::lock_guard lock(mu_);
    std::erase_if(listeners_, [](const auto& l) { return l.expired(); });
    listeners_.push_back(std::move(listener));
  }
  void UserWritten(uint64_t id, const std::string& username) const {
    for (const auto& l : listeners()) l->UserWritten(id, username);
  }
  void NodeWritten(const NodeWrite& write) const {
    for (const auto& l : listeners()) l->NodeWritten(write);
  }

 private:
  std::vector<std::shared_ptr<ChangeListener>> listeners() const {
    std::vector<std::shared_ptr<ChangeListener>> out;
    std::lock_guard lock(mu_);
    for (const auto& l : listeners_) {
      if (auto live = l.lock()) out.push_back(std::move(live));
    }
    return out;
  }
  mutable std::mutex mu_;  // guards listeners_
  std::vector<std::weak_ptr<ChangeListener>> listeners_;
};

}  // namespace repository
