// Opening libgit2 with dlopen for the sync merge.
#include "sync/git_library.hpp"

#include "platform/shared_library.hpp"

namespace velna {
namespace {

Result<GitApi> open_git() {
  auto table =
      open_library_table<GitApi>("libgit2", git_library_candidates(), [](auto& api) -> std::vector<LibraryEntry> {
        return {
            library_entry("git_libgit2_init", api.init),
            library_entry("git_error_last", api.error_last),
            library_entry("git_merge_file", api.merge_file),
            library_entry("git_merge_file_result_free", api.merge_file_result_free),
            library_entry("git_patch_from_buffers", api.patch_from_buffers),
            library_entry("git_patch_line_stats", api.patch_line_stats),
            library_entry("git_patch_free", api.patch_free),
            library_entry("git_diff_buffers", api.diff_buffers),
        };
      });
  // Never shut down: another thread may still be merging at exit, and the
  // library holds nothing that must be released.
  if (table) table->init();
  return table;
}

}  // namespace

std::vector<std::string> git_library_candidates() {
  return library_candidates("VELNA_GIT2_LIBRARY", {"libgit2.so.1.5"});
}

Result<const GitApi*> git_api() {
  static const Result<GitApi> api = open_git();
  return table_or_error(api);
}

}  // namespace velna
