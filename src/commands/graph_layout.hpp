#pragma once
// The graph drawing's last layout: where each note stood when the page last
// laid out the project's link graph, kept so that the next drawing's first
// frame needs no waiting for a layout.
//
// One file, ".velna.nosync/graph_layout.json", holding {"positions": {PATH:
// [x, y]}}, written through a temp file flushed before the rename, its folder
// flushed before the answer. It is a cache: what is read back is outside
// input, and an entry that is not a project path with two finite numbers is
// left out (a file that cannot be read as a whole gives no places). Both
// sides are bounded: at most kMaxLayoutPlaces entries, a stored file of at
// most kMaxLayoutBytes.
//
// Each takes no lock of AppState but the root's, to copy the root.
#include <cstddef>
#include <string>
#include <string_view>

#include "records/json/text_reader.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::size_t kMaxLayoutPlaces = 500'000;
inline constexpr std::size_t kMaxLayoutBytes = 64u << 20;
inline constexpr std::size_t kMaxLayoutPathBytes = 4096;
inline constexpr std::string_view kInvalidLayout = "Invalid graph layout";

// The data folder file of the layout, as a path below the root.
std::string graph_layout_rel();

// Keeps `positions` (an object of path to [x, y]) as the project's layout,
// replacing the last one. "No root path set"; "Invalid graph layout: {why}"
// for anything but such an object (a path that is not a project path, a
// place that is not two finite numbers, more than kMaxLayoutPlaces entries);
// "Failed to keep the graph layout: {}".
Status save_graph_layout(AppState& state, const json::Value& positions);

// The stored layout as {"positions": {...}}, with only the entries that read
// back as places of project paths; {"positions": {}} when none is stored or
// it cannot be read. "No root path set".
Result<std::string> get_graph_layout(AppState& state);

}  // namespace velna
