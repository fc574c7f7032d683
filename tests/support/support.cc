#include "support.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace qvtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void CaptureSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<boost::json::object> CaptureSink::All() const {
  std::vector<boost::json::object> out;
  for (const auto& l : Lines()) out.push_back(boost::json::parse(l).as_object());
  return out;
}

std::vector<boost::json::object> CaptureSink::Entries(std::string_view msg) const {
  std::vector<boost::json::object> out;
  for (auto& o : All()) {
    if (o.at("msg").as_string() == msg) out.push_back(std::move(o));
  }
  return out;
}

std::string PgDsn() {
  const char* v = std::getenv("QV_TEST_PG_DSN");
  return v ? std::string(v) : std::string();
}

}  // namespace qvtest
