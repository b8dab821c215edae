// The small durable record of the tags set from outside, kept until the
// graph index that holds them is on disk.
#include "graph/external_tags_record.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "file_types/file_kind.hpp"
#include "graph/graph_build.hpp"
#include "graph/graph_changes_log.hpp"
#include "graph/graph_store.hpp"
#include "platform/project_dir.hpp"
#include "records/json/value_reader.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/documents.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kExternalTagsRecordRel = ".velna.nosync/graph_external_tags.json";
constexpr std::string_view kExternalSource = "external";

// Per root: the last save number taken when this process wrote or read the
// record; an index numbered above it holds what the record says.
struct RecordNumbers {
  std::mutex mutex;  // held across a write or removal of the record too
  std::map<std::string, std::uint64_t> seen;
};

RecordNumbers& record_numbers() {
  static RecordNumbers* numbers = new RecordNumbers();  // outlives detached threads at exit
  return *numbers;
}

// A record names at most this many files the index does not hold yet
// (each one is looked for on disk), and at most this many tags of at most
// this many bytes for one file; past them the rest is ignored.
constexpr size_t kNewKeysLooked = 10000;
constexpr size_t kTagsPerFile = 1000;
constexpr size_t kTagBytes = 1024;
constexpr size_t kRecordBytes = size_t{16} << 20;

// A key read back names a project file as the link index spells it, and
// that file is there: a plain file reached with no link on the way.
bool names_project_file(const ProjectDir& dir, const GraphIndex& graph, const std::string& key, size_t& looked) {
  if (!graph_record_key_ok(key)) return false;
  if (graph.files.find(key) != graph.files.end()) return true;
  if (++looked > kNewKeysLooked) return false;
  auto st = stat_entry(dir, key, Links::None, false);
  return st && S_ISREG(st->st_mode);
}

}  // namespace

Status write_external_tags_record(const fs::path& root, const GraphIndex& graph) {
  json::Value files = json::Value::object();
  for (const auto& [key, entry] : graph.files) {
    if (entry.tags_source.view() != kExternalSource) continue;
    json::Value tags = json::Value::array();
    for (const auto& tag : entry.tags) tags.push_back(std::string(tag.view()));
    files[std::string(key.view())] = std::move(tags);
  }
  json::Value record = json::Value::object();
  record["files"] = std::move(files);
  const std::string text = record.dump(-1, ' ', false, json::Value::error_handler_t::replace);

  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  if (auto st = ensure_project_data_dir(*dir); !st) return st;
  RecordNumbers& numbers = record_numbers();
  std::lock_guard lock(numbers.mutex);
  if (auto st = write_atomic(*dir, kExternalTagsRecordRel, text); !st) return st;
  numbers.seen[root.native()] = graph_save_numbers_taken();
  return {};
}

bool apply_external_tags_record(const fs::path& root, GraphIndex& graph) {
  auto dir = open_project_dir(root);
  if (!dir) return false;
  RecordNumbers& numbers = record_numbers();
  std::lock_guard lock(numbers.mutex);
  if (auto st = stat_entry(*dir, kExternalTagsRecordRel, Links::None, false);
      st && static_cast<size_t>(st->st_size) > kRecordBytes) {
    print_line(fmt::format("Warning: Ignoring a record of external tags larger than it can be at {}",
                           shown_path(*dir, kExternalTagsRecordRel).native()));
    return false;
  }
  auto text = read_whole(*dir, kExternalTagsRecordRel, Links::None);
  if (!text) return false;  // none there (or unreadable): the index alone counts
  auto value = is_valid_utf8(*text) ? json::parse_value(*text) : Result<json::Value>(fail("not UTF-8"));
  const json::Value* files = nullptr;
  if (value && value->is_object()) {
    if (auto it = value->find("files"); it != value->end() && it->is_object()) files = &*it;
  }
  if (!files) {
    print_line(fmt::format("Warning: Ignoring a damaged record of external tags at {}",
                           shown_path(*dir, kExternalTagsRecordRel).native()));
    return false;
  }
  bool changed = false;
  size_t looked = 0;
  for (auto it = files->begin(); it != files->end(); ++it) {
    const std::string& key = it.key();
    const json::Value& tags = it.value();
    if (!tags.is_array() || tags.size() > kTagsPerFile || !names_project_file(*dir, graph, key, looked)) continue;
    std::vector<SharedText> list;
    bool strings = true;
    for (const auto& tag : tags) {
      if (!tag.is_string() || tag.get_ref<const std::string&>().size() > kTagBytes ||
          !is_valid_utf8(tag.get_ref<const std::string&>())) {
        strings = false;
        break;
      }
      list.emplace_back(tag.get<std::string>());
    }
    if (!strings) continue;
    auto [entry, created] = graph.files.try_emplace(SharedText(key));
    if (created) entry->second = placeholder_graph_entry(file_kind_name(file_kind_for_path(key)));
    if (!created && entry->second.tags_source.view() == kExternalSource && entry->second.tags == list) continue;
    entry->second.tags = std::move(list);
    entry->second.tags_source = SharedText(std::string(kExternalSource));
    changed = true;
  }
  if (changed) compute_tags_index(graph);
  numbers.seen[root.native()] = graph_save_numbers_taken();
  return changed;
}

void external_tags_saved(const fs::path& root, std::uint64_t number) {
  RecordNumbers& numbers = record_numbers();
  std::lock_guard lock(numbers.mutex);
  const auto it = numbers.seen.find(root.native());
  if (it == numbers.seen.end() || number <= it->second) return;
  auto dir = open_project_dir(root);
  if (!dir) return;
  // The removal is made durable by the next write in the data folder; until
  // then a power cut brings the record back over an index that holds it.
  if (auto st = remove_file(*dir, kExternalTagsRecordRel, Links::None); st || st.error_code() == ENOENT) numbers.seen.erase(it);
}

}  // namespace velna
