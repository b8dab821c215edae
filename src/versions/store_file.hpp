#pragma once
// Loading the feed-like stores of this subsystem (activity feed, named
// versions) for reading and for a change. A reader takes an empty value when
// the file is unusable; a change must not write a fresh file over one that
// could not be read and was not copied aside first. A change holds the
// file's lock (lock_data_file) from its load to its save.
#include <filesystem>
#include <optional>
#include <string_view>

#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"
#include "support/result.hpp"

namespace velna {

// The stored record of ".velna.nosync/<rel>", or none when the file is
// absent, unreadable or corrupt (a corrupt file is copied to
// "<file>.corrupt.<seconds>" and removed).
template <class T>
std::optional<T> load_store_file(const std::filesystem::path& root, std::string_view rel,
                                 std::string_view display_name) {
  auto dir = open_project_dir(root);
  if (!dir || !store_file_exists(*dir, data_path(rel))) return std::nullopt;
  return load_json_or_default<T>(*dir, data_path(rel), display_name);
}

// As load_store_file for a change: an empty record when the file is absent
// or was set aside; `refusal` when a file is still there that could not be
// read (or copied aside), so that saving would destroy it.
template <class T>
Result<T> load_store_file_for_change(const std::filesystem::path& root, std::string_view rel,
                                     std::string_view display_name, std::string_view refusal) {
  if (auto loaded = load_store_file<T>(root, rel, display_name)) return std::move(*loaded);
  auto dir = open_project_dir(root);
  if (dir && store_file_exists(*dir, data_path(rel))) return fail(std::string(refusal));
  return T{};
}

}  // namespace velna
