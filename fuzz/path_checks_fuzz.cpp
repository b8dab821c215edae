// Fuzzes the text checks of project-relative paths: a path that passes them
// joins to a place below the root, never names the root's parent, and an app
// entry under any spelling is recognised as one.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/project_paths.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velna;
  namespace fs = std::filesystem;
  const std::string_view rel(reinterpret_cast<const char*>(data), size);
  const fs::path root = "/fuzz/project";

  const bool text_ok = check_relative_path(rel).ok();
  const bool structural_ok = check_structural_path(rel).ok();
  if (text_ok) FUZZ_CHECK(structural_ok, "the readers' checks are the stricter ones");
  if (!structural_ok) return 0;

  FUZZ_CHECK(rel.find('\0') == std::string_view::npos, "no NUL passes");
  const fs::path joined = join_project_path(root, rel);
  const auto below = relative_below(root, joined);
  FUZZ_CHECK(below.has_value(), "a checked path joins below the root");
  for (const auto& part : *below) {
    FUZZ_CHECK(part != "..", "a checked path never climbs");
    FUZZ_CHECK(part != ".", "the join drops \".\" parts");
  }
  // The app's entries are recognised whatever spelling led to them.
  const bool named = names_app_file(fs::path(rel));
  FUZZ_CHECK(named == names_app_file(*below), "the app-entry test agrees before and after the join");

  const auto spelling = check_item_spelling(rel, false);
  if (spelling.ok()) {
    FUZZ_CHECK(!rel.ends_with('/'), "a file's path never ends with a separator");
  }
  (void)check_file_ending(rel);
  (void)path_text(joined);
  return 0;
}
