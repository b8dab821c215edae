#pragma once
// A temp project opened in a fresh AppState, with a folder beside it that
// lies outside the project (links into it must never be followed).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "state/app_state.hpp"
#include "support/result.hpp"
#include "support/temp_dir.hpp"

namespace velna::testing {

struct ProjectFixture : ::testing::Test {
  TempDir base;
  std::filesystem::path root = base.mkdir("work");
  std::filesystem::path outside = base.mkdir("work2");
  std::unique_ptr<AppState> state = new_app_state();

  ProjectFixture() { set_locked(state->root_path, std::optional<std::string>(root.string())); }

  std::filesystem::path write(const std::string& rel, std::string_view contents) const {
    const auto p = root / rel;
    std::filesystem::create_directories(p.parent_path());
    write_file(p, contents);
    return p;
  }
  void link(const std::string& rel, const std::filesystem::path& target) const {
    std::filesystem::create_directories((root / rel).parent_path());
    std::filesystem::create_symlink(target, root / rel);
  }
};

// "ok" or the error text, so that tables can hold both.
inline std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error(); }
template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error();
}

}  // namespace velna::testing
