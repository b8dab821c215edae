#pragma once
// The names sync clients give the copy they keep when two machines changed
// one file before syncing. Pure text work: whether the note the name points
// at exists, and whether a weak name (a device suffix, a number) is really a
// copy, is decided by the scan (conflict_scan.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velna {

enum class SyncClient { Syncthing, Dropbox, Nextcloud, OwnCloud, OneDrive, Numbered };

// "syncthing", "dropbox", "nextcloud", "owncloud", "onedrive", "numbered".
std::string_view sync_client_name(SyncClient client);

struct ConflictName {
  std::string original;  // the file name of the note the copy belongs to, in the same folder
  SyncClient client = SyncClient::Syncthing;
  std::optional<std::string> device;  // the machine or person, where the name says it
  std::optional<std::string> time;    // "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS", where the name says it
  // A name many files have for reasons of their own ("Draft 2.md",
  // "Plan-V2.md"): a copy only with more evidence than the name.
  bool weak = false;
};

// Every reading of the file name as a conflict copy, strongest first:
//   Syncthing  "Note.sync-conflict-20261218-101010-ABCDEFG.md" (device: the
//              first 7 characters of the device ID; older clients leave it out)
//   Dropbox    "Note (Ann's conflicted copy 2026-12-18).md", also with "’s"
//              and a " (1)" count before the closing parenthesis
//   Nextcloud  "Note (conflicted copy 2026-12-18 101010).md", also with a user
//              name before the date
//   ownCloud   "Note_conflict-20261218-101010.md"
//   OneDrive   "Note-LAPTOP.md" (weak: a computer name in capitals, digits and
//              hyphens, 2 to 15 long, with a letter; one reading per hyphen)
//   numbered   "Note 2.md", "Note (1).md" (weak)
// Dates and times must be real ones. Empty when no reading fits.
std::vector<ConflictName> conflict_name_readings(std::string_view file_name);

// Whether the name reads as a conflict copy of a strong kind (the weak ones
// need the folder and the history to decide).
bool is_strong_conflict_name(std::string_view file_name);

}  // namespace velna
