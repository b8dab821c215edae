#pragma once
// Saving the shared link graph off the command thread. A save of a large
// project's index takes far longer than the change that calls for it (the
// whole index is written as pretty JSON and flushed to disk), so the file
// commands' hooks hand the save to one background saver and return.
//
// The saver serialises the index under the graph lock, only when the project
// is still the one the save was asked for (the generation is compared under
// that lock), and writes the text after releasing it. Requests that arrive
// while it works are merged into one more save. A write of the user's file
// whose graph step found the lock busy (the saver or a rebuild holding it) is
// remembered and applied by the saver under the lock before it serialises,
// so no such change is lost. Every save of graph_index.json, background or
// not, is numbered when its text is taken, and an older text never replaces
// a newer one on disk.
#include <cstdint>
#include <filesystem>
#include <string>

#include "state/app_state.hpp"

namespace velna {

// Asks for a save of the shared index of the project at `root`, open as
// generation `generation`. Returns at once; takes no graph lock (the caller
// may hold it). A saver thread that cannot be started leaves the save pending
// for the next change or rebuild.
void save_graph_index_soon(AppState& state, const std::filesystem::path& root, std::uint64_t generation);

// Remembers that `key` was written while the graph lock was busy; the saver
// applies it (as update_graph_file) the next time it holds the lock, and a
// save is asked for.
void graph_update_missed(AppState& state, const std::filesystem::path& root, std::uint64_t generation,
                         const std::string& key);

}  // namespace velna
