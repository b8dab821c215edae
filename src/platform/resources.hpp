#pragma once
// Where the application's read-only resources and helper programs are, for an
// installed tree and for a run from the build folder alike. Nothing here names
// a folder of the machine the program was built on: the build folder carries a
// link resources/ to the source tree's resources, so a run from it finds them
// by the same rule as an unpacked tree.
#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace velna {

// The cause named when a front end has no resource folder to offer.
inline constexpr std::string_view kUnknownResourceDirText = "the resource folder is unknown";

// The folder of the running executable; empty when it cannot be read.
std::filesystem::path executable_dir();

// The resource folder (legal texts, model files, icons, the connector
// extension), first found of: $VELNA_RESOURCE_DIR when set (tests);
// ../share/velna beside the executable (an installed tree); resources/ beside
// the executable (the build folder). When neither folder exists, the
// installed one, so that an error names where the resources belong; empty
// when the executable's folder cannot be read.
std::filesystem::path resource_dir();

// A helper program of ours: ../libexec/velna/NAME beside the executable (an
// installed tree), else NAME beside the executable (the build folder). When
// neither exists: "NAME is missing: looked for A and B" (both full paths);
// "NAME is missing: the program's own folder is unknown" without /proc.
Result<std::filesystem::path> find_helper_program(std::string_view name);

}  // namespace velna
