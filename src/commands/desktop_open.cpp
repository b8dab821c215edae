// Handing project files and web links to the desktop: the default
// application, the file manager, the URL handler. Nothing waits for them.
#include <fmt/format.h>

#include "commands/project_file_bodies.hpp"
#include "commands/project_paths.hpp"
#include "platform/desktop.hpp"
#include "platform/file_read.hpp"
#include "platform/web_url.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Shared by the text check and the check on resolved paths, so the page gets the same answer
// whichever one refuses.
constexpr std::string_view kTraversal = "Path traversal not allowed";

// The text checks, answered in these commands' own words: a path that is
// absolute or climbs out is a traversal.
Status check_path_text(std::string_view rel) {
  // A NUL has to go first: system calls stop reading at it, so the path they used would be shorter
  // than the text checked below.
  if (rel.find('\0') != std::string_view::npos) return fail(std::string(kInvalidPathCharacters));
  if (!check_structural_path(rel)) return fail(std::string(kTraversal));
  if (names_app_file(fs::path(rel))) return fail(std::string(kAppFilesRefused));
  return {};
}

// Repeats both refusals on paths whose links are resolved, which the text check cannot see. With a
// link "docs" leading to /etc, "docs/hosts" passes as text but resolves to /etc/hosts, which has
// no path below the root. Both arguments must be canonical, or a root reached through a link would
// not match its own files.
Status check_inside(const fs::path& canonical_root, const fs::path& canonical) {
  const auto inside = relative_below(canonical_root, canonical);
  if (!inside) return fail(std::string(kTraversal));
  if (names_app_file(*inside)) return fail(std::string(kAppFilesRefused));
  return {};
}

}  // namespace

Status open_with_default_app(AppState& state, const std::string& path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_path_text(path); !st) return st;
  const fs::path joined = join_project_path(*root, path);
  auto canonical = canonical_path(joined);
  if (!canonical) return fail(fmt::format("Invalid path: {}", canonical.error()));
  auto canonical_root = canonical_path(*root);
  if (!canonical_root) return fail(fmt::format("Invalid root path: {}", canonical_root.error()));
  if (auto st = check_inside(*canonical_root, *canonical); !st) return st;
  // The URI is made from the canonical path that check_inside accepted, not from the joined one,
  // so the application is handed the link's target.
  auto uri = file_uri(*canonical);
  if (!uri) return fail(fmt::format("Failed to open file with default app: {}", uri.error()));
  if (auto st = launch_default_for_uri(*uri); !st) {
    return fail(fmt::format("Failed to open file with default app: {}", st.error()));
  }
  return {};
}

Status reveal_item_in_file_manager(AppState& state, const std::string& path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_path_text(path); !st) return st;
  const fs::path joined = join_project_path(*root, path);
  // A missing item and one that cannot be resolved get the same answer, with the path as the
  // caller gave it.
  const auto not_found = [&] { return fail(fmt::format("Item not found: {}", path)); };
  if (!path_metadata_ok(joined)) return not_found();
  auto canonical = canonical_path(joined);
  auto canonical_root = canonical_path(*root);
  if (!canonical || !canonical_root) return not_found();
  if (auto st = check_inside(*canonical_root, *canonical); !st) return st;
  // Unlike opening, this passes the joined path: a link is shown at its own place in the project,
  // though its target must still lie inside.
  if (auto st = show_in_file_manager(joined); !st) return fail(fmt::format("Failed to reveal item: {}", st.error()));
  return {};
}

Status open_url(const std::string& url) {
  auto parsed = parse_web_url(url);
  if (!parsed) return fail(fmt::format("Invalid URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto") {
    return fail(fmt::format("URL scheme '{}' not allowed. Only http, https, and mailto are permitted.", parsed->scheme));
  }
  if (auto st = launch_default_for_uri(parsed->serialized); !st) return fail(fmt::format("Failed to open URL: {}", st.error()));
  return {};
}

}  // namespace velna
