// Keeping what another program wrote into a note's file as a save replaced it.
#include "commands/replaced_text_watch.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/file_read.hpp"
#include "support/background.hpp"
#include "support/log.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Long enough for a program that opened the note just before the save to
// finish its write; the second look is all that waits for it.
constexpr std::chrono::milliseconds kWatchTime{500};

struct Watch {
  fs::path root;
  std::string file_path;
  UniqueFd replaced;
  std::string last;  // the bytes last seen in the replaced file
  EventSender send;
};

// The replaced file's bytes when they differ from the last seen (and hold
// something: a file cut to nothing holds no text to lose). Compared in
// chunks first: the file almost always holds what the save read, and reading
// a large note whole into a fresh buffer at each look cost more than the
// save's own write.
std::optional<std::string> changed_text(Watch& w) {
  if (::lseek(w.replaced.fd, 0, SEEK_SET) != 0) return std::nullopt;
  if (reads_exactly(w.replaced.fd, w.last)) return std::nullopt;
  if (::lseek(w.replaced.fd, 0, SEEK_SET) != 0) return std::nullopt;
  auto bytes = read_all_from(w.replaced.fd);
  if (!bytes || *bytes == w.last || bytes->empty()) return std::nullopt;
  w.last = *bytes;
  return std::move(*bytes);
}

void keep_if_changed(Watch& w) {
  auto text = changed_text(w);
  if (!text) return;
  auto kept = create_version(w.root, w.file_path, *text, VersionSourceSystem{}, VersionTrigger::ExternalChange,
                             std::string(kChangedOutsideWhileSaving), std::nullopt);
  if (!kept) {
    print_line(fmt::format("Warning: the text written into {} by another program while it was saved could not be kept: {}",
                           w.file_path, kept.error()));
    return;
  }
  print_line(fmt::format("{} was changed by another program while it was saved; its text is kept as version {}",
                         w.file_path, kept->version_id));
  if (w.send) {
    const nlohmann::ordered_json payload{{"path", w.file_path}, {"versionId", kept->version_id}};
    w.send(kChangedOutsideWhileSavingEvent, payload.dump());
  }
}

}  // namespace

void watch_replaced_text(const fs::path& root, const std::string& file_path, UniqueFd replaced, std::string read,
                         EventSender send) {
  if (!replaced.valid()) return;
  auto w = std::make_shared<Watch>(Watch{root, file_path, std::move(replaced), std::move(read), std::move(send)});
  keep_if_changed(*w);
  // Without a job the first look is all there is.
  (void)background().spawn([w] {
    (void)background().pause(kWatchTime);
    keep_if_changed(*w);
  });
}

}  // namespace velna
