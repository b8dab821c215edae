// The resource folder and helper-program rules.
#include "platform/resources.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace velna {
namespace fs = std::filesystem;
fs::path executable_dir() {
  std::error_code ec;
  // The kernel's link gives the executable's real location, even when the program was started
  // through a link elsewhere.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

fs::path resource_dir() {
  // An empty value counts as unset; any other is returned as given, with no check that the folder
  // exists.
  if (const char* env = std::getenv("VELNA_RESOURCE_DIR"); env && *env) return env;
  const fs::path dir = executable_dir();
  if (dir.empty()) return {};
  // Purely textual: from /opt/v/bin this gives /opt/v/share/velna, whether or not it exists.
  const fs::path installed = (dir / ".." / "share" / "velna").lexically_normal();
  std::error_code ec;
  for (const fs::path& candidate : {installed, dir / "resources"}) {
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return installed;
}

Result<fs::path> find_helper_program(std::string_view name) {
  const fs::path dir = executable_dir();
  if (dir.empty()) return fail(fmt::format("{} is missing: the program's own folder is unknown", name));
  const fs::path installed = (dir / ".." / "libexec" / "velna" / name).lexically_normal();
  const fs::path beside = dir / name;
  std::error_code ec;
  for (const fs::path& candidate : {installed, beside}) {
    // With ec passed, a path that cannot be examined counts as absent instead of throwing, so the
    // next candidate still gets its turn.
    if (fs::exists(candidate, ec)) return candidate;
  }
  return fail(fmt::format("{} is missing: looked for {} and {}", name, installed.native(), beside.native()));
}

}  // namespace velna
