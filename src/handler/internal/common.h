// Helpers shared by the endpoint files of this library; nothing outside
// src/handler includes it. Plain functions and templates without state: safe
// from any thread, blocking only where the repository called blocks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "http/message.h"
#include "http/router.h"
#include "models/models.h"

namespace handler::internal {

inline std::optional<uint64_t> PathID(const http::Request& req) {
  auto id = http::ParseID(req.Param("id"));
  if (!id) return std::nullopt;
  return static_cast<uint64_t>(*id);
}

// 400 with the text of a body that does not bind.
inline http::Response BadBody(const base::Error& err) {
  return http::ErrorJson(400, err.text());
}

inline http::Response BadID() {
  return http::ErrorJson(400, "无效的 ID");
}

inline http::Response Deleted() {
  return http::Message(200, "删除成功");
}

template <class T>
http::Response Record(int status, const T& record) {
  return http::Json(status, models::ToJson(record));
}

// {"data": [records...]}
template <class T>
http::Response DataList(const std::vector<T>& records) {
  base::JsonWriter w;
  w.BeginObject().Key("data").BeginArray();
  for (const auto& r : records) models::WriteJson(w, r);
  w.EndArray().EndObject();
  return http::Json(200, w.Take());
}

// GET by path id: 400 for a bad id, 404 with `notFound` when the lookup fails
// for any reason, else 200 with the record.
template <class Repo>
http::Handler GetByID(Repo repo, const char* notFound) {
  return [repo, notFound](const http::Request& req) {
    auto id = PathID(req);
    if (!id) return BadID();
    auto record = repo.FindByID(*id);
    if (!record.ok()) return http::ErrorJson(404, notFound);
    return Record(200, *record);
  };
}

// DELETE by path id: 400 for a bad id, 500 with the database's text, else
// {"message": "删除成功"} (also when no row had the id).
template <class Repo>
http::Handler DeleteByID(Repo repo) {
  return [repo](const http::Request& req) {
    auto id = PathID(req);
    if (!id) return BadID();
    if (auto s = repo.Delete(*id); !s.ok()) return http::ErrorJson(500, s.error().text());
    return Deleted();
  };
}

}  // namespace handler::internal
