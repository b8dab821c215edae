#pragma once
// Text tests of the paths inside a proposal, shared by the accept and the
// staleness check. Paths use "/" (a backslash also counts as a separator).
#include <filesystem>
#include <string>
#include <string_view>

namespace velna {

// Begins with "/" or "\", or with a drive prefix ("C:").
bool is_absolute_proposal_path(std::string_view path);

// Walking the components with a depth counter, ".." takes it below zero.
bool climbs_above_root(std::string_view path);

// The path with "\\" read as "/", and empty and "." parts dropped: "./a//b.md"
// and "a/./b.md" both give "a/b.md". ".." parts are kept as they are.
std::string normalized_proposal_path(std::string_view path);

// Absolute, climbing, or leaving the root through a link (links followed).
bool leads_out_of_project(const std::filesystem::path& root, std::string_view path);

}  // namespace velna
