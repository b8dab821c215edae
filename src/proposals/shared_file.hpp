#pragma once
// Loading a file that the assistant's connector also writes (the proposals
// file, the reads file). Nothing the connector wrote is dropped on our side:
// a leading UTF-8 byte-order mark is accepted, and when single entries are
// malformed the entries that read cleanly are kept (the whole original is
// copied to "<file>.corrupt.<unix seconds>" when the caller is about to
// write the file back) instead of the whole set being set aside. The file is
// named relative to the open project folder, with no link allowed on its
// path (a link there reads as an unreadable file, which is never replaced).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "records/json/codec.hpp"
#include "state/json_loader.hpp"
#include "support/log.hpp"

namespace velna {

enum class SharedLoad {
  Missing,     // nothing at the path: the empty value
  Clean,       // read whole
  Salvaged,    // some entries were malformed; the value holds the others
  Unreadable,  // not readable as UTF-8 (warning printed): the empty value, the file untouched
  Corrupt,     // not a readable whole at all: backed up and removed, the empty value
};

// The value with only the entries of a parsed file that read cleanly; none
// when the file's shape itself is wrong.
template <class T>
using SalvageFn = std::function<std::optional<T>(const json::Value& parsed)>;

// The text without a leading UTF-8 byte-order mark.
inline std::string_view without_bom(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

// Loads the file into `out`. `keep_original` is for a caller that holds the
// file's lock and will write it back: a salvaged file's original is then
// copied aside first, so the malformed entries are never lost.
template <class T>
SharedLoad load_shared_file(const ProjectDir& dir, std::string_view rel, std::string_view name,
                            const SalvageFn<T>& salvage, bool keep_original, T& out) {
  out = T{};
  if (!store_file_exists(dir, rel)) return SharedLoad::Missing;
  const std::filesystem::path path = shown_path(dir, rel);
  auto loaded = json_loader_detail::read_store_text(dir, rel, name);
  if (!loaded) return SharedLoad::Unreadable;
  const std::string_view text = without_bom(loaded->text);
  auto record = json::from_text<T>(text);
  if (record) {
    out = std::move(record).value();
    return SharedLoad::Clean;
  }
  if (auto parsed = json::parse_value(text)) {
    if (auto kept = salvage(*parsed)) {
      print_line(fmt::format("Warning: Corrupt {} at {} ({}). Keeping the entries that read cleanly.", name,
                             path.native(), record.error()));
      if (keep_original) json_loader_detail::keep_corrupt_copy(dir, rel, *loaded);
      out = std::move(*kept);
      return SharedLoad::Salvaged;
    }
  }
  print_line(fmt::format("Warning: Corrupt {} at {} ({}). Backing up and starting fresh.", name, path.native(),
                         record.error()));
  json_loader_detail::back_up_corrupt_store(dir, rel, *loaded);
  return SharedLoad::Corrupt;
}

// The entries of a JSON object that read as T, with their keys; the others
// are left out.
template <class T>
std::map<std::string, T> clean_entries(const json::Value& object) {
  std::map<std::string, T> kept;
  for (const auto& [key, entry] : object.items()) {
    if (auto read = json::from_value<T>(entry)) kept.insert_or_assign(key, std::move(read).value());
  }
  return kept;
}

}  // namespace velna
