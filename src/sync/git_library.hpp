#pragma once
// libgit2, opened on the first merge of a sync client's conflict copy: with
// its TLS, SSH and HTTP libraries it costs every start to map, and only the
// conflict review uses it, for its text diff and three-way file merge on
// buffers (no repository, no program run, no socket opened).
#include <git2.h>

#include <string>
#include <vector>

#include "support/result.hpp"

namespace velna {

// The entry points the merge uses, with libgit2's own signatures.
struct GitApi {
  decltype(&::git_libgit2_init) init = nullptr;
  decltype(&::git_error_last) error_last = nullptr;
  decltype(&::git_merge_file) merge_file = nullptr;
  decltype(&::git_merge_file_result_free) merge_file_result_free = nullptr;
  decltype(&::git_patch_from_buffers) patch_from_buffers = nullptr;
  decltype(&::git_patch_line_stats) patch_line_stats = nullptr;
  decltype(&::git_patch_free) patch_free = nullptr;
  decltype(&::git_diff_buffers) diff_buffers = nullptr;
};

// The files tried: $VELNA_GIT2_LIBRARY when set, else "libgit2.so.1.5".
std::vector<std::string> git_library_candidates();

// Opens libgit2 and initialises it, once per process (later calls answer the
// first outcome at once). Error: "libgit2 is not available: {}" with the
// loader's text. Safe from any thread.
Result<const GitApi*> git_api();

}  // namespace velna
