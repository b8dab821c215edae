// A checkpoint's texts read by their places, with the places of the last
// checkpoint files read remembered.
#include "proposals/checkpoint_reads.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "proposals/checkpoint_store.hpp"
#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"

namespace velna {
namespace {

// A Compare reads two checkpoints, then texts of either.
constexpr size_t kFilesRemembered = 4;

// The places found in one checkpoint file, good only while the file's stat still matches `st`.
struct Remembered {
  std::string file;
  struct stat st;
  // Shared, so a reader can go on using the list without the mutex, even after the entry has been
  // dropped.
  std::shared_ptr<const std::vector<CheckpointTextPlace>> places;
};

// One memory for the whole process. `files` is touched only under `mutex`, and holds at most one
// entry per file name.
struct PlacesMemory {
  std::mutex mutex;
  std::deque<Remembered> files;  // the newest first
};

PlacesMemory& places_memory() {
  static PlacesMemory memory;
  return memory;
}

// Device and inode tell a file replaced by another; size and both times tell one rewritten in
// place. The change time also moves when the modification time is set back by hand.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Takes the memory's mutex itself, as recall and remember do, so it must not be called with that
// mutex held.
void forget_checkpoint_places(const std::string& file) {
  auto& memory = places_memory();
  std::lock_guard lock(memory.mutex);
  std::erase_if(memory.files, [&](const Remembered& r) { return r.file == file; });
}

// The bytes [at, at + size) of the open file; none when they are not all there.
std::optional<std::string> read_stretch(int fd, size_t at, size_t size) {
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < size) {
    // One call may give fewer bytes than asked, hence the loop; 0 means the file ends too early.
    // pread leaves the descriptor's offset where it was, so a whole read of the same descriptor
    // can still follow.
    const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// The checkpoint file of that id, opened; none when there is none. The
// file's path as shown names it in the memory of places.
struct OpenCheckpoint {
  Opened opened;
  std::string file;
  // Empty when fstat fails or the file is not a plain one; the memory of places is then neither
  // asked nor filled.
  std::optional<struct stat> st;  // a plain file's
};

// Fails without a root path or when an existing file does not open. An unusable id, a project that
// does not open and an absent file all answer none.
Result<std::optional<OpenCheckpoint>> open_checkpoint(AppState& state, const std::string& id) {
  if (!root_path_copy(state)) return fail(std::string(kNoRootPathConfigured));
  // Checked before the id becomes part of a path.
  if (!is_usable_checkpoint_id(id)) return std::optional<OpenCheckpoint>{};
  const auto dir = open_current_project(state);
  const std::string rel = checkpoint_file_rel(id);
  if (!dir || !store_file_exists(*dir, rel)) return std::optional<OpenCheckpoint>{};
  auto opened = open_file(*dir, rel, Links::None);
  if (!opened) return fail(fmt::format("Failed to read checkpoint: {}", opened.error()));
  OpenCheckpoint out{std::move(*opened), shown_path(*dir, rel).native(), std::nullopt};
  struct stat st{};
  // Taken from the descriptor and not the path, so it describes the very file whose bytes are
  // read, even if the path is replaced meanwhile.
  if (::fstat(out.opened.fd.fd, &st) == 0 && S_ISREG(st.st_mode)) out.st = st;
  return std::optional<OpenCheckpoint>(std::move(out));
}

// Reads the whole open checkpoint and finds its places (remembering them),
// or parses it when it is not in Velna's form; get_checkpoint_by_id's errors.
Result<CheckpointTexts> read_open_checkpoint(const OpenCheckpoint& open) {
  auto bytes = read_all_from(open.opened.fd.fd);
  if (!bytes) return fail(fmt::format("Failed to read checkpoint: {}", bytes.error()));
  // The scan below expects bytes already known to be valid UTF-8.
  if (!is_valid_utf8(*bytes)) return fail("Failed to read checkpoint: stream did not contain valid UTF-8");
  CheckpointTexts texts;
  if (auto places = scan_checkpoint_places(*bytes)) {
    // A different length means the file changed between the stat and the read; its places must not
    // be remembered under that stat.
    if (open.st && static_cast<size_t>(open.st->st_size) == bytes->size()) {
      remember_checkpoint_places(open.file, *open.st, *places);
    }
    texts.places = std::move(*places);
    // The places are offsets, not pointers, so they stay right when the bytes move. The result
    // holds either `places` with `bytes`, or `parsed`.
    texts.bytes = std::move(*bytes);
    return texts;
  }
  auto data = deserialize_checkpoint_data(*bytes);
  if (!data) return fail(fmt::format("Failed to parse checkpoint: {}", data.error()));
  texts.parsed = std::move(*data);
  return texts;
}

const CheckpointTextPlace* place_of(const std::vector<CheckpointTextPlace>& places, std::string_view path) {
  // A binary search, which works because the scan accepts only paths in strictly rising order. The
  // pointer returned lives as long as `places` does.
  const auto it = std::lower_bound(places.begin(), places.end(), path,
                                   [](const CheckpointTextPlace& p, std::string_view want) { return p.path < want; });
  return it != places.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

// The stored texts are views into `texts`, which must outlive the result. With `encoded` true,
// `stored` is the JSON string as it lies in the file, quotes and escapes included; otherwise it is
// the plain text.
std::vector<StoredText> stored_texts(const CheckpointTexts& texts) {
  std::vector<StoredText> out;
  if (texts.parsed) {
    out.reserve(texts.parsed->file_states.size());
    for (const auto& [path, text] : texts.parsed->file_states) out.push_back({path, text, false});
    return out;
  }
  out.reserve(texts.places.size());
  const std::string_view bytes = texts.bytes;
  for (const auto& p : texts.places) out.push_back({p.path, bytes.substr(p.text_at, p.text_end - p.text_at), true});
  return out;
}

std::string text_of(const StoredText& file) {
  if (!file.encoded) return std::string(file.stored);
  return decode_stored_text(file.stored).value_or(std::string());
}

bool same_text(const StoredText& a, const StoredText& b) {
  if (a.encoded == b.encoded && a.stored == b.stored) return true;
  return text_of(a) == text_of(b);
}

Result<std::optional<CheckpointTexts>> read_checkpoint_texts(AppState& state, const std::string& id) {
  auto open = open_checkpoint(state, id);
  if (!open) return open.failure();
  if (!*open) return std::optional<CheckpointTexts>{};
  auto texts = read_open_checkpoint(**open);
  if (!texts) return texts.failure();
  return std::optional<CheckpointTexts>(std::move(*texts));
}

// The outer optional is empty when there is no such checkpoint, the inner one when the checkpoint
// does not hold `path`. Remembered places let it read one stretch of the file; otherwise the whole
// file is read.
Result<std::optional<std::optional<std::string>>> read_checkpoint_file_text(AppState& state, const std::string& id,
                                                                            const std::string& path) {
  using Answer = std::optional<std::optional<std::string>>;
  auto open = open_checkpoint(state, id);
  if (!open) return open.failure();
  if (!*open) return Answer{};
  const auto& checkpoint = **open;
  if (checkpoint.st) {
    if (const auto places = recall_checkpoint_places(checkpoint.file, *checkpoint.st)) {
      const CheckpointTextPlace* place = place_of(*places, path);
      // The stat matched, so the remembered list is complete and a missing path is answered
      // without reading the file.
      if (!place) return Answer(std::optional<std::string>{});
      // Keeps the stretch inside the file and its length, an unsigned difference, above zero.
      if (place->text_end <= static_cast<size_t>(checkpoint.st->st_size) && place->key_at < place->text_end) {
        const auto stretch = read_stretch(checkpoint.opened.fd.fd, place->key_at, place->text_end - place->key_at);
        if (stretch) {
          // With key_at 100, text_at 110 and text_end 130, the stretch is 30 bytes and the text
          // lies at 10 to 30 in it. The path is compared again, so moved bytes are noticed and not
          // returned as the text.
          if (auto text = text_at_place(*stretch, *place, place->key_at)) return Answer(std::move(*text));
        }
      }
      // Not what was remembered: the file is read again.
      forget_checkpoint_places(checkpoint.file);
    }
  }
  // Also remembers the places when it can, so the next text of this checkpoint needs only a
  // stretch.
  auto texts = read_open_checkpoint(checkpoint);
  if (!texts) return texts.failure();
  if (texts->parsed) {
    auto& files = texts->parsed->file_states;
    const auto it = files.find(path);
    if (it == files.end()) return Answer(std::optional<std::string>{});
    return Answer(std::move(it->second));
  }
  const CheckpointTextPlace* place = place_of(texts->places, path);
  if (!place) return Answer(std::optional<std::string>{});
  return Answer(text_at_place(texts->bytes, *place));
}

std::shared_ptr<const std::vector<CheckpointTextPlace>> recall_checkpoint_places(const std::string& file,
                                                                                 const struct stat& st) {
  auto& memory = places_memory();
  std::lock_guard lock(memory.mutex);
  for (const auto& r : memory.files) {
    // The first entry of that name decides, as there is no second. A stale one is left in place
    // until it is forgotten, replaced or pushed out; a hit does not move an entry to the front.
    if (r.file == file) return same_file(r.st, st) ? r.places : nullptr;
  }
  return nullptr;
}

void remember_checkpoint_places(const std::string& file, const struct stat& st,
                                std::vector<CheckpointTextPlace> places) {
  // Built before the lock is taken, to keep the allocation out of it.
  auto shared = std::make_shared<const std::vector<CheckpointTextPlace>>(std::move(places));
  auto& memory = places_memory();
  std::lock_guard lock(memory.mutex);
  // Drops the file's older entry first, which keeps names unique.
  std::erase_if(memory.files, [&](const Remembered& r) { return r.file == file; });
  memory.files.push_front({file, st, std::move(shared)});
  // A fifth file pushes out the one remembered longest ago.
  if (memory.files.size() > kFilesRemembered) memory.files.pop_back();
}

}  // namespace velna
