#pragma once
// Keeping Velna's data folder (".velna.nosync": versions, indexes, locks,
// drafts) on its own machine when the project lies in a folder a sync client
// carries, the way that client expects:
// - Syncthing (a ".stfolder" marker in the project folder or one above it):
//   one line (kStignoreLine) in the ".stignore" of that folder, the user's lines kept; the
//   file is changed only while it still holds what was read (another writer,
//   Syncthing's own interface included, is never overwritten), through a
//   flushed temp file, the folder flushed after.
// - Dropbox: the attribute "user.com.dropbox.ignored" = "1" on the folder.
// What arrives from another machine anyway is read as outside input by each
// store, as always; nothing here depends on it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velna {

// Every name of Velna's own beside the notes: the data folder, and the
// proposals, reads and staging files of the root, which hold one machine's
// state as much as the data folder does (a pending proposal carried to the
// other machine could be accepted on both; two machines writing the
// proposals file would leave conflict copies of it). Velna never gives a
// note such a name.
inline constexpr std::string_view kStignoreLine = ".velna*";
inline constexpr std::string_view kDropboxIgnoreAttribute = "user.com.dropbox.ignored";

struct SyncExclusion {
  std::string client;  // "syncthing" or "dropbox"
  std::string place;   // the file or folder marked, full path
  bool added = false;  // true only when this call marked it (the person is told once)
};

// The folder Syncthing carries that holds `root` (the nearest one with a
// ".stfolder", the root itself included), or none.
std::optional<std::filesystem::path> syncthing_folder_of(const std::filesystem::path& root);

// Whether the ignore file's text already keeps the data folder out (or the
// person decided otherwise with a "!" line of their own).
bool stignore_covers_data_folder(std::string_view text);

// The text with the line added after the user's lines.
std::string stignore_with_data_folder(std::string_view text);

// Marks the data folder for the client carrying the project, if any: none
// when no client that can be told is found. Errors: "Could not keep
// .velna.nosync out of the sync: {}" with the system's text.
Result<std::optional<SyncExclusion>> keep_data_folder_local(const std::filesystem::path& root);

}  // namespace velna
