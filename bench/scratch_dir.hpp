#pragma once
// A folder under the system temp folder for one benchmark program, removed
// with everything in it when the benchmark ends.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace velna {

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velna-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

}  // namespace velna
