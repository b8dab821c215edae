#pragma once
// Loading an optional JSON store of the project that the system can do
// without (caches, indexes, logs). An unreadable file gives none with a
// warning and stays as it is; a corrupt one is copied to
// "<file>.corrupt.<unix seconds>" and, only once that copy is complete,
// deleted, so the next save starts it afresh.
//
// The file is named relative to the open project folder and resolved with no
// link allowed on its path (a link there reads as an unreadable file).
// Callers test first whether the file exists (store_file_exists) and use
// their own empty value when it does not, or when the loader answers none.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "records/json/codec.hpp"
#include "support/log.hpp"

namespace velna {

// Whether anything (a link included) is at the path; a path that cannot be
// asked (a link refused on the way) counts as something there, so that no
// caller takes it for a missing file and writes afresh. A path through a
// file ("not a directory") names nothing.
bool store_file_exists(const ProjectDir& dir, std::string_view rel);

namespace json_loader_detail {

// The file's text when it is readable and valid UTF-8; otherwise prints the
// read warning and answers none.
struct LoadedText {
  std::string text;
  FileIdentity identity;  // of the file the text was read from
};
std::optional<LoadedText> read_store_text(const ProjectDir& dir, std::string_view rel, std::string_view display_name);

// Keeps a copy of the corrupt bytes beside the file, then deletes the file
// when the copy succeeded and the file is still the one that was read.
void back_up_corrupt_store(const ProjectDir& dir, std::string_view rel, const LoadedText& loaded);

// Only the copy ("<file>.corrupt.<unix seconds>"); the file stays. True when
// the copy is complete (a failure prints the backup warning).
bool keep_corrupt_copy(const ProjectDir& dir, std::string_view rel, const LoadedText& loaded);

}  // namespace json_loader_detail

template <class T>
std::optional<T> load_json_or_default(const ProjectDir& dir, std::string_view rel, std::string_view display_name) {
  auto loaded = json_loader_detail::read_store_text(dir, rel, display_name);
  if (!loaded) return std::nullopt;
  auto record = json::from_text<T>(loaded->text);
  if (record) return std::move(record).value();
  print_line(fmt::format("Warning: Corrupt {} at {} ({}). Backing up and starting fresh.", display_name,
                         shown_path(dir, rel).native(), record.error()));
  json_loader_detail::back_up_corrupt_store(dir, rel, *loaded);
  return std::nullopt;
}

}  // namespace velna
