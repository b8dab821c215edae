#pragma once
// A folder structure that multiplies a naive walk: folders c0 .. c<depth>
// below a root, each holding one file and two links, "a" and "b", to the
// next folder (no loop, everything inside the root).
#include <filesystem>
#include <string_view>

namespace velna::testing {

void make_shared_link_chain(const std::filesystem::path& root, int depth, std::string_view file_name = "f.md");

}  // namespace velna::testing
