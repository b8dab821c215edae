// Installing and revealing the connector extension.
#include "assistant/extension_install.hpp"

#include <fmt/format.h>

#include "platform/desktop.hpp"
#include "platform/file_read.hpp"
#include "platform/home.hpp"
#include "platform/programs.hpp"
#include "platform/resources.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The extension file, present; or the command's error.
Result<fs::path> extension_file(const fs::path& resource_dir) {
  // With an empty folder the join below would yield the bare file name, which would be looked up
  // in the current directory, so this case is refused first.
  if (resource_dir.empty()) {
    return fail(fmt::format("Failed to resolve extension path: {}", kUnknownResourceDirText));
  }
  const fs::path file = resource_dir / kExtensionFileName;
  if (!path_metadata_ok(file)) {
    return fail(fmt::format(
        "Extension file not found at: {}. Make sure velna.mcpb was built before the desktop app.", file.string()));
  }
  return file;
}

// Both ways of starting the application in install_extension return through here, so a failed
// start reads the same whichever candidate was used; success passes unchanged.
Status launch_failed(const Status& s) {
  if (s.ok()) return s;
  return fail(fmt::format("Failed to launch Claude Desktop: {}", s.error()));
}

}  // namespace

// Runs the same check that install_extension and reveal_extension begin with and drops its error
// text. Those two check again, since the file may be gone by the time they are called.
bool extension_file_present(const fs::path& resource_dir) { return extension_file(resource_dir).ok(); }

AssistantAppSearch assistant_app_search(const std::optional<fs::path>& home) {
  // "claude" alone is not on the list: that name belongs to a command-line
  // tool, which must never be handed the bundle.
  AssistantAppSearch s;
  s.names_on_path = {"claude-desktop"};
  if (home) s.install_places.push_back(*home / ".local" / "bin" / "claude-desktop");
  s.install_places.push_back("/opt/Claude/claude-desktop");
  s.install_places.push_back("/opt/claude-desktop/claude-desktop");
  s.install_places.push_back("/usr/lib/claude-desktop/claude-desktop");
  return s;
}

Status install_extension(const fs::path& resource_dir) {
  auto bundle = extension_file(resource_dir);
  if (!bundle) return bundle.failure();

  // A default application settles the choice: when its start fails, that error is returned and the
  // candidates below are not tried.
  if (auto app = default_app_for_file_name(kExtensionFileName)) return launch_failed(launch_app_with_file(*app, *bundle));

  const AssistantAppSearch search = assistant_app_search(home_dir());
  std::optional<fs::path> program;
  for (const std::string& name : search.names_on_path) {
    if ((program = find_program_on_path(name))) break;
  }
  // The test of program in the loop condition skips the install places when PATH gave a hit, and
  // otherwise ends the loop at the first executable one, so the list order is the order of
  // preference.
  for (size_t i = 0; !program && i < search.install_places.size(); ++i) {
    if (is_executable_file(search.install_places[i])) program = search.install_places[i];
  }
  if (!program) return fail(kAssistantNotInstalled);
  return launch_failed(spawn_detached(*program, {bundle->string()}));
}

Status reveal_extension(const fs::path& resource_dir) {
  auto file = extension_file(resource_dir);
  if (!file) return file.failure();
  if (auto s = show_in_file_manager(*file); !s) return fail(fmt::format("Failed to reveal extension: {}", s.error()));
  return {};
}

}  // namespace velna
