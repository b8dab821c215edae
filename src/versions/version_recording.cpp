// Recording versions and editing single version records.
#include "versions/version_recording.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "support/ids.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "state/data_dirs.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The files one recording writes: the blobs it needs and then the index that
// names them, replaced as one step (one flush for all of them).
struct Recording {
  ProjectDir dir;
  std::vector<StoreFileWrite> files;
  size_t blobs = 0;
};

Result<Recording> start_recording(const fs::path& root) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  return Recording{std::move(*dir), {}, 0};
}

Result<std::string> store_text(Recording& rec, std::string_view text) {
  std::string hash = compute_content_hash(text);
  auto blob = content_to_store(rec.dir, hash, text);
  if (!blob) return blob.failure();
  const bool written_already = std::any_of(rec.files.begin(), rec.files.end(),
                                           [&](const StoreFileWrite& f) { return *blob && f.rel == (*blob)->rel; });
  if (*blob && !written_already) {
    rec.files.push_back(std::move(**blob));
    ++rec.blobs;
  }
  return hash;
}

// Puts a record at the front of the file's index, its parent the previous
// newest and its id unused in that index, and writes the blobs and the index
// (with what `alongside` adds, flushed together).
Result<FileVersion> add_version(const fs::path& root, Recording& rec, FileVersion version, const VersionClock& clock,
                                const RecordAlongside& alongside = {}) {
  auto index = load_version_index(root, version.file_path);
  if (!index) return index.failure();
  auto& list = index->versions;
  if (!list.empty()) version.parent_version = list.front().version_id;
  version.version_id = unused_version_id(list);
  version.timestamp = clock.now();
  list.insert(list.begin(), version);
  auto file = version_index_to_save(rec.dir, version.file_path, *index);
  if (!file) return file.failure();
  rec.files.push_back(std::move(*file));
  FlushGroup together;
  if (alongside) alongside(version, together);
  size_t failed = 0;
  if (auto written = write_atomic_together(rec.dir, rec.files, &failed, &together); !written) {
    if (failed < rec.blobs) return fail(fmt::format("Failed to store content: {}", written.error()));
    return fail(fmt::format("Failed to write version index: {}", written.error()));
  }
  return version;
}

}  // namespace

VersionSource local_user_source() { return VersionSourceHuman{.id = "local-user", .name = "User"}; }

std::string generate_version_id() { return short_uuid_id(7); }

std::string unused_version_id(const std::vector<FileVersion>& versions, const std::function<std::string()>& draw) {
  std::unordered_set<std::string_view> taken;
  taken.reserve(versions.size());
  for (const auto& v : versions) taken.insert(v.version_id);
  for (;;) {
    std::string id = draw();
    if (!taken.contains(id)) return id;
  }
}

Result<FileVersion> create_version(const fs::path& root, const std::string& file_path, std::string_view text,
                                   const VersionSource& source, VersionTrigger trigger,
                                   const std::optional<std::string>& description,
                                   const std::optional<std::string>& proposal_id, const VersionClock& clock,
                                   const RecordAlongside& alongside) {
  if (!is_versionable_path(file_path)) return fail(fmt::format("Invalid file path: {}", file_path));
  auto lock = lock_version_store(root, true);
  if (!lock) return lock.failure();
  auto rec = start_recording(root);
  if (!rec) return rec.failure();
  auto hash = store_text(*rec, text);
  if (!hash) return hash.failure();
  FileVersion version;
  version.file_path = file_path;
  version.source = source;
  version.trigger = trigger;
  version.content_hash = std::move(*hash);
  version.description = description;
  version.proposal_id = proposal_id;
  return add_version(root, *rec, std::move(version), clock, alongside);
}

Result<FileVersion> create_version_with_before(const fs::path& root, const std::string& file_path,
                                               std::string_view before_text, std::string_view after_text,
                                               const VersionSource& source,
                                               const std::optional<std::string>& description,
                                               const std::string& proposal_id, const VersionClock& clock) {
  if (!is_versionable_path(file_path)) return fail(fmt::format("Invalid file path: {}", file_path));
  auto lock = lock_version_store(root, true);
  if (!lock) return lock.failure();
  auto rec = start_recording(root);
  if (!rec) return rec.failure();
  auto before_hash = store_text(*rec, before_text);
  if (!before_hash) return before_hash.failure();
  auto after_hash = store_text(*rec, after_text);
  if (!after_hash) return after_hash.failure();
  FileVersion version;
  version.file_path = file_path;
  version.source = source;
  version.trigger = VersionTrigger::ProposalAccepted;
  version.content_hash = std::move(*after_hash);
  version.before_content_hash = std::move(*before_hash);
  version.description = description;
  version.proposal_id = proposal_id;
  return add_version(root, *rec, std::move(version), clock);
}

std::vector<std::string> choose_version_ids(const fs::path& root, const std::vector<std::string>& file_paths) {
  std::map<std::string, std::vector<FileVersion>> taken;  // per path: stored records and earlier choices
  std::vector<std::string> ids;
  for (const auto& path : file_paths) {
    auto [it, fresh] = taken.try_emplace(path);
    if (fresh) {
      if (auto index = load_version_index(root, path)) it->second = std::move(index->versions);
    }
    FileVersion chosen;
    chosen.version_id = unused_version_id(it->second);
    ids.push_back(chosen.version_id);
    it->second.push_back(std::move(chosen));
  }
  return ids;
}

Status record_versions(const fs::path& root, const std::vector<NewVersion>& batch, const VersionSource& source,
                       FlushGroup* later, const VersionClock& clock) {
  Status first_error;
  auto note = [&](Status st) {
    if (!st && first_error) first_error = std::move(st);
  };
  if (batch.empty()) return {};
  auto lock = lock_version_store(root, true);
  if (!lock) return lock.failure();
  // Each file's entries, in batch order.
  std::map<std::string, std::vector<const NewVersion*>> by_file;
  for (const auto& v : batch) by_file[v.file_path].push_back(&v);
  for (const auto& [file_path, entries] : by_file) {
    if (!is_versionable_path(file_path)) {
      note(fail(fmt::format("Invalid file path: {}", file_path)));
      continue;
    }
    auto index = load_version_index(root, file_path);
    if (!index) {
      note(index.failure());
      continue;
    }
    bool stored = true;
    for (const NewVersion* v : entries) {
      FileVersion record;
      record.version_id = v->version_id;
      record.file_path = file_path;
      record.source = source;
      record.trigger = v->before_text ? VersionTrigger::ProposalAccepted : v->trigger;
      record.content_hash = compute_content_hash(v->text);
      if (v->before_text) record.before_content_hash = compute_content_hash(*v->before_text);
      record.timestamp = clock.now();
      record.description = v->description;
      record.proposal_id = v->proposal_id;
      auto st = store_content(root, record.content_hash, v->text, later);
      if (st && v->before_text) st = store_content(root, *record.before_content_hash, *v->before_text, later);
      if (!st) {
        stored = false;
        note(std::move(st));
        break;
      }
      if (!index->versions.empty()) record.parent_version = index->versions.front().version_id;
      index->versions.insert(index->versions.begin(), std::move(record));
    }
    if (stored) note(save_version_index(root, file_path, *index, later));
  }
  return first_error;
}

Status remove_versions(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& versions) {
  if (versions.empty()) return {};
  auto lock = lock_version_store(root);
  if (!lock) return lock.failure();
  std::map<std::string, std::unordered_set<std::string>> by_file;
  for (const auto& [path, id] : versions) by_file[path].insert(id);
  Status first_error;
  for (const auto& [path, ids] : by_file) {
    auto index = load_version_index(root, path);
    if (!index) {
      if (first_error) first_error = index.failure();
      continue;
    }
    const auto removed = std::erase_if(index->versions, [&](const FileVersion& v) { return ids.contains(v.version_id); });
    if (removed == 0) continue;
    if (auto saved = save_version_index(root, path, *index); !saved && first_error) first_error = saved;
  }
  return first_error;
}

Result<bool> delete_version(const fs::path& root, const std::string& file_path, const std::string& version_id) {
  auto lock = lock_version_store(root);
  if (!lock) return lock.failure();
  auto index = load_version_index(root, file_path);
  if (!index) return index.failure();
  const auto removed = std::erase_if(index->versions, [&](const FileVersion& v) { return v.version_id == version_id; });
  if (removed == 0) return false;
  if (auto saved = save_version_index(root, file_path, *index); !saved) return saved.failure();
  return true;
}

Result<FileVersion> find_version(const FileVersionIndex& index, const std::string& version_id) {
  for (const auto& v : index.versions) {
    if (v.version_id == version_id) return v;
  }
  return fail(fmt::format("Version not found: {}", version_id));
}

Result<std::string> read_version_content(const fs::path& root, const std::string& file_path,
                                         const std::string& version_id) {
  auto index = load_version_index(root, file_path);
  if (!index) return index.failure();
  auto version = find_version(*index, version_id);
  if (!version) return version.failure();
  return read_content(root, version->content_hash);
}

Result<FileVersion> set_version_description(const fs::path& root, const std::string& file_path,
                                            const std::string& version_id,
                                            const std::optional<std::string>& description) {
  auto lock = lock_version_store(root);
  if (!lock) return lock.failure();
  auto index = load_version_index(root, file_path);
  if (!index) return index.failure();
  auto& list = index->versions;
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const FileVersion& v) { return v.version_id == version_id; });
  if (found == list.end()) return fail(fmt::format("Version not found: {}", version_id));
  found->description = description;
  FileVersion changed = *found;
  if (auto saved = save_version_index(root, file_path, *index); !saved) return saved.failure();
  return changed;
}

void retain_versions_except(std::vector<FileVersion>& versions, const FileVersion& removed) {
  std::erase_if(versions, [&](const FileVersion& v) { return v.version_id == removed.version_id; });
}

}  // namespace velna
