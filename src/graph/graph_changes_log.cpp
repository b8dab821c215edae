// The log of changes appended between whole writes of the link index.
#include "graph/graph_changes_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/flush_group.hpp"
#include "state/data_dirs.hpp"
#include "state/documents.hpp"
#include "support/log.hpp"
#include "versions/content_hash.hpp"

namespace velna {

// One line's record, as stored.
struct GraphLogRecord {
  // The `updated_at` stamp of the whole index this line builds on. On reading, a line whose base
  // differs from the loaded index's stamp is passed over.
  std::string base;
  // The stamp the index carries once this line is applied.
  std::string at;
  GraphFilesMap files;
  // Keys erased before `files` is merged, so a key named in both ends up present.
  std::vector<std::string> removed;
};

constexpr auto json_desc(json::Type<GraphLogRecord>) {
  using json::field;
  return json::record<GraphLogRecord>("GraphLogRecord", field("base", &GraphLogRecord::base),
                                      field("at", &GraphLogRecord::at), field("files", &GraphLogRecord::files),
                                      field("removed", &GraphLogRecord::removed));
}

namespace fs = std::filesystem;
namespace {

constexpr size_t kKeyLimit = 4096;
constexpr size_t kSegmentLimit = 255;
// A SHA-256 sum is 32 bytes, written as two hex digits each.
constexpr size_t kSumDigits = 64;
// A floor of 65536 bytes for the log's bound, so a small index is not written whole again after
// every few edits.
constexpr size_t kSmallLogAllowance = size_t{64} << 10;

// What this process knows is stored for one root: the whole index's stamp
// and size, the log's size, and a fingerprint of each entry of both.
struct Stored {
  std::string base_stamp;
  size_t base_bytes = 0;
  size_t log_bytes = 0;
  // Describes the whole index with the log applied on top, by file key. The prints are kept in
  // memory only, as `std::hash` values need not agree between two runs.
  std::unordered_map<std::string, std::uint64_t> prints;
};

// One mutex guards both maps, so a counter check and the storing that depends on it can happen as
// one step.
struct StoredByRoot {
  std::mutex mutex;
  std::map<std::string, Stored> roots;
  std::map<std::string, std::uint64_t> whole_writes;  // per root, ever counted up
};

StoredByRoot& stored_by_root() {
  static StoredByRoot* s = new StoredByRoot();  // outlives detached threads at exit
  return *s;
}

// A fingerprint that changes whenever the entry's stored text would. The
// links and headings of a parsed text follow from its content hash and kind,
// so only a file without one (a placeholder) has them mixed in one by one.
struct Mixer {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  // Each step folds in the previous state, so the same values in another order give another print.
  void num(std::uint64_t v) { h = (h ^ v) * 0x100000001b3ULL + (h >> 29); }
  void text(std::string_view s) {
    num(std::hash<std::string_view>{}(s));
    num(s.size());
  }
};

std::uint64_t entry_print(const FileGraphEntry& e) {
  Mixer m;
  m.text(e.file_type.view());
  m.text(e.tags_source.view());
  m.text(e.content_hash.view());
  // Counts go in ahead of the items, which keeps the end of one list distinct from the start of
  // the next.
  m.num(e.tags.size());
  for (const auto& t : e.tags) m.text(t.view());
  m.num(e.outgoing_links.size());
  m.num(e.headings.size());
  if (e.content_hash.empty()) {
    for (const auto& l : e.outgoing_links) {
      m.text(l.target.view());
      m.text(l.display_text.view());
      // The flag tells a link without an anchor from one whose anchor is empty.
      m.num(l.anchor ? 1 : 0);
      if (l.anchor) m.text(l.anchor->view());
      m.num(l.line);
      m.text(l.context.view());
      m.num(static_cast<std::uint64_t>(l.link_type));
    }
    for (const auto& hd : e.headings) {
      m.text(hd.text.view());
      m.num(hd.level);
      m.num(hd.line);
    }
  }
  return m.h;
}

// `read_after`: what a read remembers counts only when no whole write came
// since it began (a read still running when a rebuild wrote its index).
void remember_whole(const fs::path& root, const GraphIndex& graph, std::string base_stamp, size_t base_bytes,
                    size_t log_bytes, std::optional<std::uint64_t> read_after = std::nullopt) {
  Stored s;
  s.base_stamp = std::move(base_stamp);
  s.base_bytes = base_bytes;
  s.log_bytes = log_bytes;
  s.prints.reserve(graph.files.size());
  // Fingerprinting the whole graph happens before the lock is taken, so other users of the table
  // do not wait for it.
  for (const auto& [key, entry] : graph.files) s.prints.emplace(key.str(), entry_print(entry));
  StoredByRoot& all = stored_by_root();
  std::lock_guard lock(all.mutex);
  // Checked under the same lock that stores the result; otherwise a whole write could slip in
  // between and be overwritten by older knowledge.
  if (read_after && all.whole_writes[root.native()] != *read_after) return;
  all.roots[root.native()] = std::move(s);
}

void warn_damaged(const ProjectDir& dir, std::string_view why) {
  print_line(fmt::format("Warning: Ignoring the rest of the link index's log at {} ({})",
                         shown_path(dir, kGraphLogRel).native(), why));
}

// The record of one line, when the line is whole, its sum matches and every
// key is one the index could hold; otherwise why not.
Result<GraphLogRecord> read_line(std::string_view line) {
  // The sum follows the last tab. For a record of 100 bytes the tab is at 100 and the line is 165
  // long, so 165 - 100 - 1 gives the 64 digits expected.
  const size_t tab = line.rfind('\t');
  if (tab == std::string_view::npos || line.size() - tab - 1 != kSumDigits) return fail("a line without its sum");
  const std::string_view record = line.substr(0, tab);
  if (sha256_hex(record) != line.substr(tab + 1)) return fail("a line whose sum does not match");
  if (!is_valid_utf8(record)) return fail("a line that is not UTF-8");
  auto read = json::from_text<GraphLogRecord>(record);
  if (!read) return fail(read.error());
  // A matching sum only shows that the line arrived intact, so its keys are still held to the
  // index's own rules before any is merged.
  for (const auto& [key, entry] : read->files) {
    if (!graph_record_key_ok(key.view())) return fail("a key that names no project file");
  }
  for (const auto& key : read->removed) {
    if (!graph_record_key_ok(key)) return fail("a key that names no project file");
  }
  return read;
}

}  // namespace

bool graph_record_key_ok(std::string_view key) {
  if (key.empty() || key.size() > kKeyLimit || !is_valid_utf8(key)) return false;
  for (const char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7f) return false;
  }
  // Running while `start` equals the size catches a trailing slash: for "a/" the second round
  // starts at 2 and finds an empty segment. For "a" the first round sets `start` to 2, past the
  // size of 1, and the loop ends.
  for (size_t start = 0; start <= key.size();) {
    const size_t end = std::min(key.find('/', start), key.size());
    const std::string_view segment = key.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.size() > kSegmentLimit) return false;
    start = end + 1;
  }
  return !names_app_file(key);
}

// Expects `graph` as read from the whole index, before any log line, and `read_after` taken before
// that read began. Returns whether the log altered the graph. Damage stops the reading but keeps
// the lines already applied.
bool apply_graph_changes_log(const ProjectDir& dir, const fs::path& root, GraphIndex& graph, size_t base_bytes,
                             std::uint64_t read_after) {
  // Copied because the loop moves `graph.updated_at` forward, while every line is compared with
  // the stamp of the whole index.
  const std::string base_stamp = graph.updated_at;
  auto st = stat_entry(dir, kGraphLogRel, Links::None, false);
  if (!st) {
    // No log means the whole index is all that is stored. After any other error the log's content
    // is unknown, so nothing may be remembered and appending is ruled out until a whole write.
    if (st.error_code() == ENOENT) {
      remember_whole(root, graph, base_stamp, base_bytes, 0, read_after);
    } else {
      forget_stored_graph(root);
    }
    return false;
  }
  if (!S_ISREG(st->st_mode) || static_cast<size_t>(st->st_size) > kGraphLogReadLimit) {
    warn_damaged(dir, "not a file of a size it can have");
    forget_stored_graph(root);
    return false;
  }
  auto text = read_whole(dir, kGraphLogRel, Links::None);
  // The size is tested again because the file can grow between the stat and the read.
  if (!text || text->size() > kGraphLogReadLimit) {
    forget_stored_graph(root);
    return false;
  }
  bool changed = false;
  bool whole = true;  // every line read, each for this base
  std::string_view rest(*text);
  while (!rest.empty()) {
    // Each complete line ends in a newline, so a tail without one is an append that did not
    // finish.
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      warn_damaged(dir, "a line cut short");
      whole = false;
      break;
    }
    auto record = read_line(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    if (!record) {
      warn_damaged(dir, record.error());
      whole = false;
      break;
    }
    if (record->base != base_stamp) {
      whole = false;  // a line of an index written since; that index holds it
      continue;
    }
    // The erase stands left of `||`, so it runs even when `changed` is already true.
    for (const auto& key : record->removed) changed = graph.files.erase(key) > 0 || changed;
    for (auto& [key, entry] : record->files) graph.files.insert_or_assign(key, std::move(entry));
    changed = changed || !record->files.empty() || graph.updated_at != record->at;
    graph.updated_at = record->at;
  }
  if (whole) {
    remember_whole(root, graph, base_stamp, base_bytes, text->size(), read_after);
  } else {
    forget_stored_graph(root);  // the next save writes whole and starts a clean log
  }
  return changed;
}

void forget_stored_graph(const fs::path& root) {
  StoredByRoot& all = stored_by_root();
  std::lock_guard lock(all.mutex);
  all.roots.erase(root.native());
}

// No value means the caller has to write the index whole: either nothing is known of what is
// stored, or the log would pass its bound. A line that is empty means no entry differs from what
// is stored.
std::optional<GraphLogLine> graph_changes_line(const fs::path& root, const GraphIndex& graph) {
  StoredByRoot& all = stored_by_root();
  std::lock_guard lock(all.mutex);
  const auto it = all.roots.find(root.native());
  if (it == all.roots.end()) return std::nullopt;
  const Stored& stored = it->second;
  GraphLogLine line;
  GraphLogRecord record;
  record.base = stored.base_stamp;
  record.at = graph.updated_at;
  for (const auto& [key, entry] : graph.files) {
    const std::uint64_t print = entry_print(entry);
    const auto was = stored.prints.find(std::string(key.view()));
    if (was != stored.prints.end() && was->second == print) continue;
    line.changed.emplace_back(key.str(), print);
    // Both maps share one key order, so the end is the right place for each new key and no search
    // is needed.
    record.files.emplace_hint(record.files.end(), key, entry);
  }
  for (const auto& [key, print] : stored.prints) {
    if (graph.files.find(std::string_view(key)) == graph.files.end()) line.removed.push_back(key);
  }
  record.removed = line.removed;
  if (line.empty()) return line;
  std::string text = json::to_compact(record);
  const std::string sum = sha256_hex(text);
  text.reserve(text.size() + sum.size() + 2);
  text += '\t';
  text += sum;
  text += '\n';
  // The log may grow as large as the whole index, within the floor and the upper limit. With a
  // base of 20000 bytes the bound is at most 65536; a log of 60000 and a line of 6000 make 66000,
  // so the index is written whole.
  const size_t bound = std::min(kGraphLogWholeAt, std::max(stored.base_bytes, kSmallLogAllowance));
  if (stored.log_bytes + text.size() > bound) return std::nullopt;
  line.text = std::move(text);
  return line;
}

Status append_graph_changes(const ProjectDir& dir, const fs::path& root, const GraphLogLine& line) {
  // After a failure part of the line may be on disk, so what is stored is no longer known.
  // Forgetting it makes the next `graph_changes_line` ask for a whole write.
  auto failed = [&](Status st) {
    forget_stored_graph(root);
    return st;
  };
  if (line.empty()) return {};
  if (auto st = ensure_project_data_dir(dir); !st) return failed(st);
  auto parent = open_parent(dir, kGraphLogRel, Links::None);
  if (!parent) return failed(parent.failure());
  bool made = true;
  // O_EXCL shows whether this call created the file, which decides if the folder needs a flush
  // below. O_NOFOLLOW refuses a symbolic link in the log's place.
  int fd = ::openat(parent->dir.fd, parent->name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = ::openat(parent->dir.fd, parent->name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return failed(fail(os_error_text(errno)));
  UniqueFd log(fd);
  struct stat st{};
  // Taken before writing, so `st_size` is the log's length without this line.
  if (::fstat(log.fd, &st) != 0 || !S_ISREG(st.st_mode)) return failed(fail("not a file"));
  std::string_view rest(line.text);
  // A write may take only part of the line; the loop carries on with what is left.
  while (!rest.empty()) {
    const ssize_t n = ::write(log.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(fail(os_error_text(n < 0 ? errno : EIO)));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fdatasync(log.fd) != 0) return failed(fail(os_error_text(errno)));
  // A new file's name lives in its folder, which needs its own flush for the name to survive a
  // crash.
  if (made) {
    if (auto st2 = flush_folder(parent->dir.fd); !st2) return failed(st2);
  }
  StoredByRoot& all = stored_by_root();
  std::lock_guard lock(all.mutex);
  const auto it = all.roots.find(root.native());
  // The root was forgotten while the line was being written; it stays forgotten rather than
  // gaining a partial record.
  if (it == all.roots.end()) return {};
  Stored& stored = it->second;
  // A log this process did not see grow (another process appended) still
  // counts what it holds, so the bound stays honest.
  stored.log_bytes = std::max(stored.log_bytes + line.text.size(), static_cast<size_t>(st.st_size) + line.text.size());
  // Fingerprints move forward only after the flush succeeded, so a change that failed to reach the
  // disk still counts as unsaved.
  for (const auto& [key, print] : line.changed) stored.prints[key] = print;
  for (const auto& key : line.removed) stored.prints.erase(key);
  return {};
}

Status remove_graph_changes_log(const ProjectDir& dir, const fs::path& root) {
  {
    // Forgetting and counting come before the unlink, so a read begun earlier cannot record what
    // it saw, and even a failed removal leaves no stale knowledge behind.
    StoredByRoot& all = stored_by_root();
    std::lock_guard lock(all.mutex);
    all.roots.erase(root.native());
    ++all.whole_writes[root.native()];
  }
  auto parent = open_parent(dir, kGraphLogRel, Links::None);
  if (!parent) return parent.error_code() == ENOENT ? Status() : Status(parent.failure());
  if (::unlinkat(parent->dir.fd, parent->name.c_str(), 0) != 0) {
    return errno == ENOENT ? Status() : fail(os_error_text(errno));
  }
  return flush_folder(parent->dir.fd);
}

void graph_stored_whole(const fs::path& root, const GraphIndex& graph, size_t bytes) {
  // The log counts as empty here, so the old one must be gone by now. Without `read_after` the
  // result is stored unconditionally.
  remember_whole(root, graph, graph.updated_at, bytes, 0);
}

std::optional<size_t> stored_graph_bytes(const fs::path& root) {
  StoredByRoot& all = stored_by_root();
  std::lock_guard lock(all.mutex);
  const auto it = all.roots.find(root.native());
  if (it == all.roots.end()) return std::nullopt;
  return it->second.base_bytes;
}

// Take this before reading the index and hand it to `apply_graph_changes_log`. A root not seen
// before starts at 0.
std::uint64_t graph_whole_writes(const fs::path& root) {
  StoredByRoot& all = stored_by_root();
  std::lock_guard lock(all.mutex);
  return all.whole_writes[root.native()];
}

bool graph_log_has_lines(const fs::path& root) {
  StoredByRoot& all = stored_by_root();
  std::lock_guard lock(all.mutex);
  const auto it = all.roots.find(root.native());
  // Answers from memory, not from the disk: a forgotten root gives false even if a log file
  // exists.
  return it != all.roots.end() && it->second.log_bytes > 0;
}

}  // namespace velna
