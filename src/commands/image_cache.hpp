#pragma once
// The keys of the image-cache index (.velna.nosync/image_cache/index.json, an
// object whose member "entries" is keyed by project-relative paths) follow a
// renamed file or folder. Everything else in the file is opaque and kept.
// This system never creates the file; every failure is ignored. The file is
// reached through the project folder handle with no link on the way, and a
// change holds its cross-process lock from load to save.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/project_dir.hpp"
#include "records/json/codec.hpp"

namespace velna {

inline constexpr std::string_view kImageCacheIndexRel = ".velna.nosync/image_cache/index.json";

void rename_image_cache_entry(const std::filesystem::path& root, const std::string& old_path,
                              const std::string& new_path);
// Every key below the old folder ("old/...") moves below the new one.
void rename_image_cache_prefix(const std::filesystem::path& root, const std::string& old_path,
                               const std::string& new_path);

// Pretty JSON (two-space indent, members in ascending key order, no line end
// after the last brace), replaced whole through a temp file and a rename;
// `rel` is below the project folder.
void write_json_atomically(const ProjectDir& dir, std::string_view rel, const json::Value& document);

}  // namespace velna
