#pragma once
// Where the application's read-only resources and helper programs are, for an
// installed tree and for a run from the build folder alike.
#include <filesystem>
#include <string_view>

namespace velna {

// The cause named when a front end has no resource folder to offer.
inline constexpr std::string_view kUnknownResourceDirText = "the resource folder is unknown";

// The folder of the running executable; empty when it cannot be read.
std::filesystem::path executable_dir();

// The resource folder (legal texts, model files, icons, the connector
// extension), first found of: $VELNA_RESOURCE_DIR when set (tests);
// ../share/velna beside the executable (an installed tree); resources/ beside
// the executable; the source tree's resources folder (a run from the build).
std::filesystem::path resource_dir();

// A helper program of ours: ../libexec/velna/NAME beside the executable in an
// installed tree, else NAME beside the executable (the build folder).
std::filesystem::path helper_program_path(std::string_view name);

}  // namespace velna
