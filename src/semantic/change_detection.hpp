#pragma once
// Which files the semantic index in memory no longer matches: candidates it
// never indexed or that were written after their indexed_at, then index keys
// that are no longer candidates. Reads metadata, the first block of text
// files, cached document texts and, of the Markdown files it would list,
// the whole file (indexing skips Markdown that is not UTF-8, and so does
// this check); hashes nothing.
#include <filesystem>
#include <string>
#include <vector>

#include "state/app_state.hpp"

namespace velna {

// Takes semantic_index alone, only to copy the record; no record loaded
// gives an empty list. Never fails.
std::vector<std::string> detect_semantic_changes(const std::filesystem::path& root, AppState& state);

}  // namespace velna
