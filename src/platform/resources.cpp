// The resource folder and helper-program rules.
#include "platform/resources.hpp"

#include <cstdlib>

#include "build_paths.hpp"

namespace velna {
namespace fs = std::filesystem;
fs::path executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

fs::path resource_dir() {
  if (const char* env = std::getenv("VELNA_RESOURCE_DIR"); env && *env) return env;
  std::error_code ec;
  if (const fs::path dir = executable_dir(); !dir.empty()) {
    for (const fs::path& candidate : {dir / ".." / "share" / "velna", dir / "resources"}) {
      if (fs::is_directory(candidate, ec)) return candidate.lexically_normal();
    }
  }
  return VELNA_RESOURCE_DIR;
}

fs::path helper_program_path(std::string_view name) {
  const fs::path dir = executable_dir();
  const fs::path installed = dir / ".." / "libexec" / "velna" / name;
  std::error_code ec;
  if (fs::exists(installed, ec)) return installed.lexically_normal();
  return dir / name;
}

}  // namespace velna
