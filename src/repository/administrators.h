// The administrators table: users who may use the management routes besides
// the one that the first install record names (whose `admin_user` stays an
// administrator and is not a row here). Users are listed by id in a table of
// their own, so the users' records and their JSON form are unchanged; a deleted
// user's row stays but no longer counts (the lookups by name skip it).
//
// Holds the shared database handle only: safe from any number of threads. Every
// call blocks on the database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "repository/repository.h"

namespace repository {

class AdministratorRepository {
 public:
  explicit AdministratorRepository(DB db) : db_(std::move(db)) {}
  // Lists the user; false when it was listed already.
  base::Result<bool> Add(uint64_t userID) const;
  // Takes the user off the list; false when it was not on it.
  base::Result<bool> Remove(uint64_t userID) const;
  base::Result<bool> Contains(uint64_t userID) const;
  // The names of the listed users that are not deleted, in the order they were listed.
  base::Result<std::vector<std::string>> Names() const;

 private:
  DB db_;
};

}  // namespace repository
