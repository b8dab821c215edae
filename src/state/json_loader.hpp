#pragma once
// Loading an optional JSON store that the system can do without (caches,
// indexes, logs). An unreadable file gives none with a warning and stays as
// it is; a corrupt one is copied to "<file>.corrupt.<unix seconds>" and, only
// once that copy is complete, deleted, so the next save starts it afresh.
//
// Callers test first whether the file exists and use their own empty value
// when it does not, or when the loader answers none.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "records/json/codec.hpp"
#include "support/log.hpp"

namespace velna {

namespace json_loader_detail {

// The file's text when it is readable and valid UTF-8; otherwise prints the
// read warning and answers none.
struct LoadedText {
  std::string text;
  FileIdentity identity;  // of the file the text was read from
};
std::optional<LoadedText> read_store_text(const std::filesystem::path& path, std::string_view display_name);

// Keeps a copy of the corrupt bytes beside the file, then deletes the file
// when the copy succeeded and the file is still the one that was read.
void back_up_corrupt_store(const std::filesystem::path& path, const LoadedText& loaded);

// Only the copy ("<file>.corrupt.<unix seconds>"); the file stays. True when
// the copy is complete (a failure prints the backup warning).
bool keep_corrupt_copy(const std::filesystem::path& path, const LoadedText& loaded);

}  // namespace json_loader_detail

template <class T>
std::optional<T> load_json_or_default(const std::filesystem::path& path, std::string_view display_name) {
  auto loaded = json_loader_detail::read_store_text(path, display_name);
  if (!loaded) return std::nullopt;
  auto record = json::from_text<T>(loaded->text);
  if (record) return std::move(record).value();
  print_line(fmt::format("Warning: Corrupt {} at {} ({}). Backing up and starting fresh.", display_name,
                         path.native(), record.error()));
  json_loader_detail::back_up_corrupt_store(path, *loaded);
  return std::nullopt;
}

}  // namespace velna
