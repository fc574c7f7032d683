// Writing a Value tree as YAML: block style, four-space indentation, texts
// plain where a reader takes them back as the same text and double-quoted
// otherwise, so that reading the written text gives the same tree.
//
// Functions without state; safe from any thread, nothing blocks.
#pragma once

#include <string>
#include <vector>

#include "config/internal/yaml_tree.h"

namespace config::internal {

// The YAML text of a top-level mapping, its entries in the given order.
std::string Render(const std::vector<Entry>& root);

}  // namespace config::internal
