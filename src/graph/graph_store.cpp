#include "graph/graph_store.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "graph/external_tags_record.hpp"
#include "graph/graph_build.hpp"
#include "graph/graph_changes_log.hpp"
#include "platform/error_text.hpp"
#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "platform/unique_fd.hpp"
#include "records/graph_records_text.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"
#include "state/walkers.hpp"
#include "support/parallel_for.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kGraphIndexRel = ".velna.nosync/graph_index.json";
constexpr std::string_view kGraphIndexName = "graph index";
constexpr unsigned kWriterThreads = 8;
// A read gives back the pages it has passed, so a large index never sits in
// memory twice (its text and its records).
constexpr size_t kReleaseEvery = size_t{16} << 20;

// Per root: whether the last save did not reach the file, and the number of
// the newest index written.
struct SaveRecords {
  std::mutex mutex;
  std::set<std::string> pending;
  std::map<std::string, std::uint64_t> written;
};

SaveRecords& save_records() {
  static SaveRecords* records = new SaveRecords();  // outlives detached threads at exit
  return *records;
}

std::atomic<std::uint64_t> last_number{0};
std::atomic<std::uint64_t> writes{0};
std::atomic<std::uint64_t> appends{0};

// One write of graph_index.json at a time, so the newest index lands last.
std::mutex& write_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

void set_pending(const fs::path& root, bool pending) {
  SaveRecords& r = save_records();
  std::lock_guard lock(r.mutex);
  if (pending) {
    r.pending.insert(root.native());
  } else {
    r.pending.erase(root.native());
  }
}

// Writes every byte at the offset, retrying after interruptions; 0, or the
// errno value of the failed write.
int pwrite_all(int fd, std::string_view bytes, size_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<size_t>(n);
  }
  return 0;
}

// Room for one piece of text, kept by a writing thread from piece to piece
// and never filled with anything but the text.
struct PieceBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  char* room(size_t n) {
    if (n > capacity) {
      data.reset(new char[n]);
      capacity = n;
    }
    return data.get();
  }
};

// The stored file mapped for reading; none when it cannot be (the codec's
// path then reads it and says why).
struct MappedFile {
  const char* data = nullptr;
  size_t size = 0;
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data) ::munmap(const_cast<char*>(data), size);
  }
};

bool map_file(const ProjectDir& dir, MappedFile& out) {
  auto opened = open_file(dir, kGraphIndexRel, Links::None);
  if (!opened) return false;
  const UniqueFd& fd = opened->fd;
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.fd, 0);
  if (p == MAP_FAILED) return false;
  out.data = static_cast<const char*>(p);
  out.size = static_cast<size_t>(st.st_size);
  ::madvise(p, out.size, MADV_SEQUENTIAL);
  return true;
}

// The codec's road: the whole text, checked as UTF-8, with its warnings and
// the backup of a corrupt file.
GraphIndex load_through_codec(const ProjectDir& dir, size_t& bytes) {
  auto loaded = json_loader_detail::read_store_text(dir, kGraphIndexRel, kGraphIndexName);
  if (!loaded) return default_graph_index();
  auto index = deserialize_graph_index(loaded->text);
  if (index) {
    bytes = loaded->text.size();
    return std::move(*index);
  }
  print_line(fmt::format("Warning: Corrupt {} at {} ({}). Backing up and starting fresh.", kGraphIndexName,
                         shown_path(dir, kGraphIndexRel).native(), index.error()));
  json_loader_detail::back_up_corrupt_store(dir, kGraphIndexRel, *loaded);
  return default_graph_index();
}

}  // namespace

GraphIndex default_graph_index() {
  GraphIndex g;
  g.version = 1;
  return g;
}

namespace {

// The stored index with its log applied; `bytes` is the size of the index
// read (0: none was).
// `derive` is set when the derived collections were left out.
std::optional<GraphIndex> read_stored_index(const ProjectDir& dir, const std::function<bool()>& cancelled,
                                            size_t& bytes, bool& derive) {
  bytes = 0;
  derive = false;
  {
    MappedFile mapped;
    if (map_file(dir, mapped)) {
      size_t released = 0;
      bool stopped = false;
      // The derived collections are computed from the files once read: that
      // costs less than reading them, and follows the log's lines too.
      auto fast = read_graph_index_fast(std::string_view(mapped.data, mapped.size), [&](size_t consumed) {
        if (cancelled && cancelled()) {
          stopped = true;
          return false;
        }
        // Whole pages already read go back to the page cache.
        const size_t upto = consumed & ~(size_t{4095});
        if (upto >= released + kReleaseEvery) {
          ::madvise(const_cast<char*>(mapped.data) + released, upto - released, MADV_DONTNEED);
          released = upto;
        }
        return true;
      }, GraphDerived::Skip);
      if (stopped) return std::nullopt;
      if (fast) {
        bytes = mapped.size;
        derive = true;
        return std::move(*fast);
      }
    }
  }
  if (cancelled && cancelled()) return std::nullopt;
  return load_through_codec(dir, bytes);
}

std::optional<GraphIndex> load_stored_index(const std::string& root, const std::function<bool()>& cancelled) {
  auto dir = open_project_dir(root);
  if (!dir || !store_file_exists(*dir, kGraphIndexRel)) {
    forget_stored_graph(root);
    return default_graph_index();
  }
  size_t bytes = 0;
  bool derive = false;
  const std::uint64_t read_after = graph_whole_writes(root);
  // The walk the derived collections need (every file a link may name) goes
  // on beside the read, which uses one core.
  std::future<std::vector<std::string>> walk;
  try {
    walk = std::async(std::launch::async, [root] { return walk_all_files(root, root); });
  } catch (const std::system_error&) {
    // No thread: the derive walks when it needs to.
  }
  auto index = read_stored_index(*dir, cancelled, bytes, derive);
  if (!index) return index;
  if (bytes == 0) {
    forget_stored_graph(root);  // a bad index was set aside: the next save writes whole
  } else if (apply_graph_changes_log(*dir, root, *index, bytes, read_after)) {
    derive = true;
  }
  if (derive) {
    std::optional<std::vector<std::string>> walked;
    try {
      if (walk.valid()) walked = walk.get();
    } catch (const std::exception&) {
      walked.reset();
    }
    if (walked) {
      recompute_graph_links(*index, root, *walked);
    } else {
      recompute_graph_links(*index, root);
    }
  }
  return index;
}

}  // namespace

std::optional<GraphIndex> load_graph_index(const std::string& root, const std::function<bool()>& cancelled) {
  auto index = load_stored_index(root, cancelled);
  // Tags answered from outside since the index was last written.
  if (index) apply_external_tags_record(root, *index);
  return index;
}

GraphIndex load_graph_index(const std::string& root) { return *load_graph_index(root, {}); }

std::uint64_t next_graph_save_number() { return ++last_number; }
std::uint64_t graph_save_numbers_taken() { return last_number.load(); }

Status write_graph_index(const fs::path& root, const GraphIndex& graph, std::uint64_t number,
                         const GraphTextPieces* measured, const std::function<void()>& filled) {
  std::lock_guard writing(write_mutex());
  {
    SaveRecords& r = save_records();
    std::lock_guard lock(r.mutex);
    if (const auto it = r.written.find(root.native()); it != r.written.end() && it->second > number) {
      return {};  // a newer index is already there
    }
  }
  auto dir = open_project_for_store(root);
  Status ready = dir ? ensure_project_data_dir(*dir) : Status(dir.failure());
  if (!ready) {
    set_pending(root, true);
    return ready;
  }
  // A log written for the index being replaced must never land on the new one.
  if (auto removed = remove_graph_changes_log(*dir, root); !removed) {
    print_line(fmt::format("Warning: Failed to remove the link index's log: {}", removed.error()));
    set_pending(root, true);
    return {};
  }
  const unsigned threads = worker_threads(kWriterThreads);
  std::optional<GraphTextPieces> own;
  if (!measured) own.emplace(graph, threads);
  const GraphTextPieces& pieces = measured ? *measured : *own;
  // Each thread writes its pieces into its own buffer and from there at
  // their offsets in the temp file.
  auto fill = [&](int fd) -> Status {
    if (pieces.size(false) > 0 && ::ftruncate(fd, static_cast<off_t>(pieces.size(false))) != 0) {
      return fail(os_error_text(errno));
    }
    std::atomic<int> error{0};
    parallel_for(pieces.count(), threads, 4, [&](size_t i) {
      if (error.load(std::memory_order_relaxed) != 0) return;
      thread_local PieceBuffer buffer;
      char* room = buffer.room(pieces.length(i, false));
      pieces.write(i, false, room);
      if (const int err = pwrite_all(fd, std::string_view(room, pieces.length(i, false)), pieces.offset(i, false));
          err != 0) {
        error = err;
      }
    });
    if (error != 0) return fail(os_error_text(error));
    if (filled) filled();
    return {};
  };
  bool written = false;
  auto st = write_with_recovery(*dir, kGraphIndexRel, WriteContents{pieces.size(false), fill},
                                WriteMode::Quick, &written);
  set_pending(root, !written);
  if (written) {
    graph_stored_whole(root, graph, pieces.size(false));
    ++writes;
    SaveRecords& r = save_records();
    std::lock_guard lock(r.mutex);
    r.written[root.native()] = number;
  }
  if (written) external_tags_saved(root, number);
  return st;
}

bool append_graph_index_changes(const fs::path& root, const GraphLogLine& line, std::uint64_t number) {
  std::lock_guard writing(write_mutex());
  {
    SaveRecords& r = save_records();
    std::lock_guard lock(r.mutex);
    if (const auto it = r.written.find(root.native()); it != r.written.end() && it->second > number) {
      return true;  // a newer index is already there
    }
  }
  auto dir = open_project_for_store(root);
  if (!dir) {
    set_pending(root, true);
    return true;  // no project to write to: a whole write would fail alike
  }
  // The lines follow the index they were made for: when that is no longer
  // the file there (removed, or written by another process), write whole.
  const auto known = stored_graph_bytes(root);
  const auto there = stat_entry(*dir, kGraphIndexRel, Links::None, false);
  if (!known || !there || !S_ISREG(there->st_mode) || static_cast<size_t>(there->st_size) != *known) {
    forget_stored_graph(root);
    return false;
  }
  auto st = append_graph_changes(*dir, root, line);
  set_pending(root, !st);
  if (!st) {
    print_line(fmt::format("Warning: Failed to add to the link index's log: {}", st.error()));
    return true;
  }
  ++appends;
  {
    SaveRecords& r = save_records();
    std::lock_guard lock(r.mutex);
    r.written[root.native()] = number;
  }
  // The line holds every entry changed since what was stored, the tags set
  // from outside among them, and is durable now.
  external_tags_saved(root, number);
  return true;
}

std::uint64_t graph_index_appends() { return appends.load(); }

Status save_graph_index(const fs::path& root, const GraphIndex& graph) {
  return write_graph_index(root, graph, next_graph_save_number());
}

std::uint64_t graph_index_writes() { return writes.load(); }

Status save_graph_index_after_change(const fs::path& root, const GraphIndex& graph, bool changed) {
  if (!changed && !graph_save_pending(root)) return {};
  return save_graph_index(root, graph);
}

bool graph_save_pending(const fs::path& root) {
  SaveRecords& r = save_records();
  std::lock_guard lock(r.mutex);
  return r.pending.contains(root.native());
}

void note_graph_save_pending(const fs::path& root) { set_pending(root, true); }

}  // namespace velna
