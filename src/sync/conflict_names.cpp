// Reading sync clients' conflict-copy names back into the note they copy.
#include "sync/conflict_names.hpp"

#include <fmt/format.h>

namespace velna {
namespace {

// Compares plain ASCII ranges, so the locale plays no part. An empty view answers false, which is
// what lets numbered look at count[0] once this has passed.
bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects text that digits_only has passed and that is short enough for an int; the callers hand
// in four digits at most, a year. "12" goes to 1, then 1 * 10 + 2 = 12.
int digits_value(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool name_ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The extension with its dot ("" for none); a leading dot names no extension.
size_t extension_start(std::string_view name) {
  // The last dot counts: "a.tar.gz" splits into "a.tar" and ".gz". Without an extension the answer
  // is the full length, not npos, because callers cut with it on both sides: the stem is then the
  // whole name and the extension an empty view.
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

bool real_date(int y, int m, int d) { return y >= 1970 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= 31; }
// Upper bounds are enough, since the parts come from digit-only text and can't be negative. Second
// 60 leaves room for a leap second.
bool real_clock(int h, int m, int s) { return h <= 23 && m <= 59 && s <= 60; }

// "20261218" and "101010" (either may be given as already split parts).
std::optional<std::string> compact_date_time(std::string_view date, std::string_view clock) {
  if (date.size() != 8 || !digits_only(date) || clock.size() != 6 || !digits_only(clock)) return std::nullopt;
  const int y = digits_value(date.substr(0, 4)), mo = digits_value(date.substr(4, 2)), d = digits_value(date.substr(6, 2));
  const int h = digits_value(clock.substr(0, 2)), mi = digits_value(clock.substr(2, 2)), s = digits_value(clock.substr(4, 2));
  if (!real_date(y, mo, d) || !real_clock(h, mi, s)) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, h, mi, s);
}

// "2026-12-18".
std::optional<std::string> dashed_date(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  const auto y = date.substr(0, 4), m = date.substr(5, 2), d = date.substr(8, 2);
  if (!digits_only(y) || !digits_only(m) || !digits_only(d) || !real_date(digits_value(y), digits_value(m), digits_value(d))) {
    return std::nullopt;
  }
  return std::string(date);
}

std::optional<ConflictName> syncthing(std::string_view name) {
  static constexpr std::string_view kMarker = ".sync-conflict-";
  // The last marker is the one read, so a copy of a copy loses one layer: its original is the
  // earlier copy's name. A marker at position 0 would leave no stem.
  const size_t at = name.rfind(kMarker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + kMarker.size());
  // "YYYYMMDD-HHMMSS", then "-DEVICE" (7 of A-Z2-7), then the extension.
  if (rest.size() < 15 || rest[8] != '-') return std::nullopt;
  auto time = compact_date_time(rest.substr(0, 8), rest.substr(9, 6));
  if (!time) return std::nullopt;
  rest.remove_prefix(15);
  std::optional<std::string> device;
  if (!rest.empty() && rest[0] == '-') {
    const auto id = rest.substr(1, 7);
    if (id.size() != 7) return std::nullopt;
    for (char c : id) {
      if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return std::nullopt;
    }
    device = std::string(id);
    rest.remove_prefix(8);
  }
  // What is left must be an extension or nothing, so stray text after the time or the device
  // rejects the name. It is joined on as it stands: "Note" and ".md" give "Note.md".
  if (!rest.empty() && (rest[0] != '.' || rest.size() == 1)) return std::nullopt;
  return ConflictName{std::string(name.substr(0, at)) + std::string(rest), SyncClient::Syncthing, device, time};
}

// "STEM (WHO's conflicted copy YYYY-MM-DD[ (N)])EXT".
std::optional<ConflictName> dropbox(std::string_view name) {
  const size_t ext = extension_start(name);
  std::string_view stem = name.substr(0, ext);
  if (!name_ends_with(stem, ")")) return std::nullopt;
  stem.remove_suffix(1);
  // A count of several copies of one day: " (2)".
  if (name_ends_with(stem, ")")) {
    // The outer parenthesis is gone, yet "Note (Ann's conflicted copy 2026-12-18 (2)" still ends
    // in one. The digits run from open + 2 up to that last character, hence size - open - 3, which
    // can't wrap because the ")" stands after the " (".
    const size_t open = stem.rfind(" (");
    if (open == std::string_view::npos || !digits_only(stem.substr(open + 2, stem.size() - open - 3))) {
      return std::nullopt;
    }
    stem = stem.substr(0, open);
  }
  if (stem.size() < 10) return std::nullopt;
  auto date = dashed_date(stem.substr(stem.size() - 10));
  if (!date) return std::nullopt;
  stem.remove_suffix(10);
  std::string_view who;
  // The straight apostrophe, then the typographic one as its three UTF-8 bytes. who stays empty
  // when neither marker fits or nothing stands before it, and both cases are refused below.
  for (std::string_view marker : {std::string_view("'s conflicted copy "), std::string_view("\xE2\x80\x99s conflicted copy ")}) {
    if (name_ends_with(stem, marker)) {
      who = stem.substr(0, stem.size() - marker.size());
      break;
    }
  }
  if (who.empty()) return std::nullopt;
  const size_t open = who.rfind(" (");
  // For "Note (Ann" open is 4, giving the stem "Note" and the person "Ann". The other two tests
  // refuse an empty stem and an empty person.
  if (open == std::string_view::npos || open == 0 || open + 2 >= who.size()) return std::nullopt;
  return ConflictName{std::string(who.substr(0, open)) + std::string(name.substr(ext)), SyncClient::Dropbox,
                      std::string(who.substr(open + 2)), date};
}

// "STEM (conflicted copy [USER ]YYYY-MM-DD HHMMSS)EXT".
std::optional<ConflictName> nextcloud(std::string_view name) {
  static constexpr std::string_view kMarker = " (conflicted copy ";
  const size_t ext = extension_start(name);
  std::string_view stem = name.substr(0, ext);
  if (!name_ends_with(stem, ")")) return std::nullopt;
  const size_t at = stem.rfind(kMarker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view inside = stem.substr(at + kMarker.size(), stem.size() - at - kMarker.size() - 1);
  // Measured from the end, because a user name of any length may come first: 10 characters of
  // date, a space and 6 of clock make 17.
  if (inside.size() < 17 || inside[inside.size() - 7] != ' ') return std::nullopt;
  const auto date = inside.substr(inside.size() - 17, 10);
  const auto clock = inside.substr(inside.size() - 6);
  if (!dashed_date(date) || !digits_only(clock)) return std::nullopt;
  // Dropping the hyphens lets compact_date_time do the range checks and the output form here too.
  // The formatted string lives until the call has returned, and the result owns its text.
  auto time = compact_date_time(fmt::format("{}{}{}", date.substr(0, 4), date.substr(5, 2), date.substr(8, 2)), clock);
  if (!time) return std::nullopt;
  std::optional<std::string> device;
  if (inside.size() > 17) {
    // In "ann 2026-12-18 101010" the size is 21, so index 3 must be the space and the 3 characters
    // before it are the user. Size 18 would be a space with no user.
    if (inside[inside.size() - 18] != ' ' || inside.size() == 18) return std::nullopt;
    device = std::string(inside.substr(0, inside.size() - 18));
  }
  return ConflictName{std::string(stem.substr(0, at)) + std::string(name.substr(ext)), SyncClient::Nextcloud, device,
                      time};
}

// "STEM_conflict-YYYYMMDD-HHMMSS.EXT".
std::optional<ConflictName> owncloud(std::string_view name) {
  static constexpr std::string_view kMarker = "_conflict-";
  const size_t ext = extension_start(name);
  const std::string_view stem = name.substr(0, ext);
  const size_t at = stem.rfind(kMarker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const auto rest = stem.substr(at + kMarker.size());
  if (rest.size() != 15 || rest[8] != '-') return std::nullopt;
  auto time = compact_date_time(rest.substr(0, 8), rest.substr(9));
  if (!time) return std::nullopt;
  return ConflictName{std::string(stem.substr(0, at)) + std::string(name.substr(ext)), SyncClient::OwnCloud,
                      std::nullopt, time};
}

bool computer_name(std::string_view s) {
  if (s.size() < 2 || s.size() > 15 || s.front() == '-' || s.back() == '-') return false;
  bool letter = false;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') {
      letter = true;
    } else if (!((c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  // Digits and hyphens alone don't make a computer name, or the date in "Plan-2026-12-18.md" would
  // pass for one.
  return letter;
}

void onedrive(std::string_view name, std::vector<ConflictName>& out) {
  const size_t ext = extension_start(name);
  const std::string_view stem = name.substr(0, ext);
  // The name can't say which hyphen starts the device, so each is tried from the left.
  // "Note-DESKTOP-AB12.md" gives "Note.md" with device "DESKTOP-AB12", then "Note-DESKTOP.md" with
  // device "AB12"; the scan settles it by which note is there.
  for (size_t at = stem.find('-'); at != std::string_view::npos; at = stem.find('-', at + 1)) {
    if (at == 0 || !computer_name(stem.substr(at + 1))) continue;
    out.push_back(ConflictName{std::string(stem.substr(0, at)) + std::string(name.substr(ext)), SyncClient::OneDrive,
                               std::string(stem.substr(at + 1)), std::nullopt, true});
  }
}

// "STEM N.EXT" (N from 2) and "STEM (N).EXT" (N from 1), N at most 99.
std::optional<ConflictName> numbered(std::string_view name) {
  const size_t ext = extension_start(name);
  std::string_view stem = name.substr(0, ext);
  std::string_view count;
  int lowest = 2;
  if (name_ends_with(stem, ")")) {
    const size_t open = stem.rfind(" (");
    if (open == std::string_view::npos) return std::nullopt;
    count = stem.substr(open + 2, stem.size() - open - 3);
    stem = stem.substr(0, open);
    lowest = 1;
  } else {
    const size_t space = stem.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    count = stem.substr(space + 1);
    stem = stem.substr(0, space);
  }
  // digits_only has to come before count[0], as it rules out an empty count. "Note (1)" passes
  // with lowest 1, while "Note 1", "Note 02" and "Note 2026" are left alone.
  if (stem.empty() || count.size() > 2 || !digits_only(count) || count[0] == '0' || digits_value(count) < lowest) {
    return std::nullopt;
  }
  return ConflictName{std::string(stem) + std::string(name.substr(ext)), SyncClient::Numbered, std::nullopt,
                      std::nullopt, true};
}

}  // namespace

std::string_view sync_client_name(SyncClient client) {
  switch (client) {
    case SyncClient::Syncthing: return "syncthing";
    case SyncClient::Dropbox: return "dropbox";
    case SyncClient::Nextcloud: return "nextcloud";
    case SyncClient::OwnCloud: return "owncloud";
    case SyncClient::OneDrive: return "onedrive";
    case SyncClient::Numbered: return "numbered";
  }
  return "numbered";
}

std::vector<ConflictName> conflict_name_readings(std::string_view file_name) {
  std::vector<ConflictName> out;
  if (file_name.empty() || file_name.find('/') != std::string_view::npos) return out;
  // The elements of a braced list are const, so each reading is taken as a copy, which can then be
  // moved into out. These four leave weak at false and go in first, ahead of the weak readings.
  for (auto reading : {syncthing(file_name), dropbox(file_name), nextcloud(file_name), owncloud(file_name)}) {
    if (reading && !reading->original.empty() && reading->original != file_name) out.push_back(std::move(*reading));
  }
  // A strong client's name that failed its checks is nobody's device name.
  const bool strong_marker = file_name.find(".sync-conflict-") != std::string_view::npos ||
                             file_name.find("conflicted copy") != std::string_view::npos ||
                             file_name.find("_conflict-") != std::string_view::npos;
  // The test also matters for names that passed: "Note.sync-conflict-20261218-101010-ABCDEFG.md"
  // ends in what computer_name accepts, and would gain a OneDrive reading with the original
  // "Note.sync-conflict-20261218-101010.md".
  if (!strong_marker) onedrive(file_name, out);
  if (auto n = numbered(file_name)) out.push_back(std::move(*n));
  return out;
}

// Goes by the text alone and never looks at the disk, so a true answer doesn't mean that the note
// exists.
bool is_strong_conflict_name(std::string_view file_name) {
  for (const auto& r : conflict_name_readings(file_name)) {
    if (!r.weak) return true;
  }
  return false;
}

}  // namespace velna
