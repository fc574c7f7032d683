// YAML configuration: config::Load of arbitrary file contents, and a round trip
// of whatever loads: Save it to a second file, Load that, and the tree must be
// the same.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common.h"
#include "config/config.h"

namespace {

const std::filesystem::path& Dir() {
  static const std::filesystem::path dir = qvfuzz::ScratchDir("config");
  return dir;
}

void WriteFile(const std::filesystem::path& p, const uint8_t* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) qvfuzz::Fail("write " + p.string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return -1;
  const auto in = Dir() / "in.yaml";
  const auto out = Dir() / "out.yaml";
  WriteFile(in, data, size);
  auto loaded = config::Load(in.string());
  if (!loaded.ok()) return 0;
  auto saved = config::Save(out.string(), *loaded);
  if (!saved.ok()) qvfuzz::Fail("Save of a loaded tree failed: " + saved.error().text());
  auto again = config::Load(out.string());
  if (!again.ok()) qvfuzz::Fail("Load of a saved tree failed: " + again.error().text());
  if (!(*again == *loaded)) qvfuzz::Fail("the tree changed on a Save/Load round trip");
  return 0;
}
