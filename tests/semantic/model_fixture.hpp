#pragma once
// The stand-in models the build makes (tools/make_stand_in_models.py): a
// bag-of-words model whose rankings are predictable and a model of the real
// size with fixed random weights. Each folder is a resource folder holding
// models/all-MiniLM-L6-v2.
#include <filesystem>
#include <string>

#include "support/test_paths.hpp"

namespace velna::testing {

inline std::filesystem::path stand_in_resources(const std::string& name) {
  return std::filesystem::path(VELNA_BINARY_DIR) / "stand_in_models" / name;
}
inline std::filesystem::path stand_in_model_dir(const std::string& name) {
  return stand_in_resources(name) / "models" / "all-MiniLM-L6-v2";
}

}  // namespace velna::testing
