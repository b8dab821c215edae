#pragma once
// A home folder of a test's own: HOME and XDG_DATA_HOME (where the Trash
// lives) lead into a temp folder for the object's life, and back after, so
// a test never touches the real user's files and never sees what another
// test of the same program put in the Trash.
#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace velna::testing {

class TestHome {
 public:
  TestHome() : saved_home_(get("HOME")), saved_data_(get("XDG_DATA_HOME")) {
    ::setenv("HOME", dir_.str().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() / ".local/share").c_str(), 1);
  }
  ~TestHome() {
    put("HOME", saved_home_);
    put("XDG_DATA_HOME", saved_data_);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const TempDir& dir() const { return dir_; }
  std::filesystem::path trash_files() const { return dir_.path() / ".local/share/Trash/files"; }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  TempDir dir_;
  std::optional<std::string> saved_home_, saved_data_;
};

}  // namespace velna::testing
