#include "graph/graph_store.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "platform/file_read.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kGraphIndexRel = ".velna.nosync/graph_index.json";

// Per root: whether the last save did not reach the file, and the number of
// the newest text written.
struct SaveRecords {
  std::mutex mutex;
  std::set<std::string> pending;
  std::map<std::string, std::uint64_t> written;
};

SaveRecords& save_records() {
  static SaveRecords* records = new SaveRecords();  // outlives detached threads at exit
  return *records;
}

std::atomic<std::uint64_t> next_sequence{0};

// One write of graph_index.json at a time, so the newest text lands last.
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

}  // namespace

GraphIndex default_graph_index() {
  GraphIndex g;
  g.version = 1;
  return g;
}

GraphIndex load_graph_index(const std::string& root) {
  auto dir = open_project_dir(root);
  if (!dir || !store_file_exists(*dir, kGraphIndexRel)) return default_graph_index();
  if (auto loaded = load_json_or_default<GraphIndex>(*dir, kGraphIndexRel, "graph index")) return std::move(*loaded);
  return default_graph_index();
}

GraphSnapshot snapshot_graph_index(const GraphIndex& graph) {
  GraphSnapshot snapshot;
  snapshot.sequence = ++next_sequence;
  snapshot.text = serialize_graph_index_pretty(graph);
  return snapshot;
}

Status write_graph_snapshot(const fs::path& root, const GraphSnapshot& snapshot) {
  std::lock_guard writing(write_mutex());
  {
    SaveRecords& r = save_records();
    std::lock_guard lock(r.mutex);
    if (const auto it = r.written.find(root.native()); it != r.written.end() && it->second > snapshot.sequence) {
      return {};  // a newer text is already there
    }
  }
  auto dir = open_project_for_store(root);
  Status ready = dir ? ensure_project_data_dir(*dir) : Status(dir.failure());
  if (!ready) {
    set_pending(root, true);
    return ready;
  }
  bool written = false;
  auto st = write_with_recovery(*dir, kGraphIndexRel, snapshot.text, WriteMode::Quick, &written);
  set_pending(root, !written);
  if (written) {
    SaveRecords& r = save_records();
    std::lock_guard lock(r.mutex);
    r.written[root.native()] = snapshot.sequence;
  }
  return st;
}

Status save_graph_index(const fs::path& root, const GraphIndex& graph) {
  return write_graph_snapshot(root, snapshot_graph_index(graph));
}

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
