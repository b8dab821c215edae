#pragma once
// libgit2, used here only for its text diff and three-way file merge on
// buffers: no repository, no program run, no socket opened.
namespace velna {

// Initialises the library once per process; any thread may call it.
void ensure_git_library();

}  // namespace velna
