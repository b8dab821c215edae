#pragma once
// The project walkers: every file below a folder of the project, depth-first
// in the order the folder listings yield them, as paths relative to the root
// with "/" between components. Entries that is_skipped_dir_name rejects are
// passed over, files and folders alike. Links to folders inside the project
// are walked (their files appear once under each path); a link that leads out
// of the project, or back to a folder already on the current walk, is not.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velna {

// Hidden names (a leading "."), "dist", "build", "target", "__pycache__" and
// "node_modules" (exact, case-sensitive). The empty name is walked.
bool is_skipped_dir_name(std::string_view name);

// Files whose name ends in ".md" or ".markdown", exactly in lower case.
std::vector<std::string> walk_markdown_files(const std::filesystem::path& dir, const std::filesystem::path& root);

// Files of the whole project whose extension is "md" or "markdown" in any
// letter case; only hidden names are passed over (node_modules, build and the
// like are entered).
std::vector<std::string> walk_markdown_files_any_case(const std::filesystem::path& root);

// Files whose kind (file_kind_for_path of the full path) is not other.
std::vector<std::string> walk_project_files(const std::filesystem::path& dir, const std::filesystem::path& root);

// Every file, whatever its kind.
std::vector<std::string> walk_all_files(const std::filesystem::path& dir, const std::filesystem::path& root);

}  // namespace velna
