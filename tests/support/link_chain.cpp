/*
 * Builds a structure where each level adds one real folder but doubles the paths leading to it:
 * depth 3 makes c0 to c3, and c3 can be reached from c0 in 2 * 2 * 2 = 8 ways.
 */
#include "support/link_chain.hpp"

#include <string>

#include "support/temp_dir.hpp"

namespace velna::testing {

void make_shared_link_chain(const std::filesystem::path& root, int depth, std::string_view file_name) {
  namespace fs = std::filesystem;
  for (int i = 0; i <= depth; ++i) {
    const fs::path folder = root / ("c" + std::to_string(i));
    fs::create_directories(folder);
    write_file(folder / file_name, "# " + std::to_string(i) + "\n");
    if (i > 0) {
      const fs::path previous = root / ("c" + std::to_string(i - 1));
      // The link stores the path as given, so root should be absolute: a relative target would be
      // looked up from inside the previous folder.
      fs::create_directory_symlink(folder, previous / "a");
      fs::create_directory_symlink(folder, previous / "b");
    }
  }
}

}  // namespace velna::testing
