// Recording versions and editing single version records.
#include "versions/version_recording.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "support/ids.hpp"
#include "support/parallel_for.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/folder_flush.hpp"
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

// The text's hash; its blob is added to `blobs` unless the store or the
// list has it already.
Result<std::string> add_blob(const ProjectDir& dir, std::vector<StoreFileWrite>& blobs, std::string_view text) {
  std::string hash = compute_content_hash(text);
  auto blob = content_to_store(dir, hash, text);
  if (!blob) return blob.failure();
  const bool written_already = std::any_of(blobs.begin(), blobs.end(),
                                           [&](const StoreFileWrite& f) { return *blob && f.rel == (*blob)->rel; });
  if (*blob && !written_already) blobs.push_back(std::move(**blob));
  return hash;
}

Result<std::string> store_text(Recording& rec, std::string_view text) {
  const size_t before = rec.files.size();
  auto hash = add_blob(rec.dir, rec.files, text);
  rec.blobs += rec.files.size() - before;
  return hash;
}

// The index text this process last wrote for a save, with the identity of
// the file it became. While the index on disk is still that very file, the
// next save of the same file puts its record in front of the known text
// instead of reading, parsing and writing the whole history again; any other
// writer (a prune, a restore, another process) leaves a file of another
// identity, and the index is then read whole.
struct KnownIndex {
  std::string path;  // the index's full path
  FileIdentity identity;
  std::string text;
};
constexpr size_t kKnownIndexes = 8;
std::mutex known_mutex;
std::vector<KnownIndex> known_indexes;  // most recent last

// Our own pretty layout: the list opens the text, each record at its indent.
constexpr std::string_view kIndexHead = "{\n  \"versions\": [\n";
constexpr std::string_view kFirstRecord = "    {\n      \"version_id\": \"";

// The known text of the index at `rel`, when the file there is still it.
std::optional<std::string> known_index_text(const ProjectDir& dir, const std::string& rel) {
  const auto now = version_index_identity(dir, rel);
  if (!now) return std::nullopt;
  const std::string path = shown_path(dir, rel).native();
  std::lock_guard guard(known_mutex);
  for (const auto& k : known_indexes) {
    if (k.path == path && k.identity == *now) return k.text;
  }
  return std::nullopt;
}

void remember_index_text(const ProjectDir& dir, const std::string& rel, std::string text) {
  const auto now = version_index_identity(dir, rel);
  const std::string path = shown_path(dir, rel).native();
  std::lock_guard guard(known_mutex);
  std::erase_if(known_indexes, [&](const KnownIndex& k) { return k.path == path; });
  if (!now) return;
  if (known_indexes.size() >= kKnownIndexes) known_indexes.erase(known_indexes.begin());
  known_indexes.push_back({path, *now, std::move(text)});
}

// The known text with the record put in front, its parent the previous
// newest and its id one the text does not hold; none when the text is not in
// the layout this needs (an empty list).
std::optional<std::string> text_with_record(const std::string& text, FileVersion& version) {
  if (!text.starts_with(kIndexHead) || text.compare(kIndexHead.size(), kFirstRecord.size(), kFirstRecord) != 0) {
    return std::nullopt;
  }
  const size_t id_at = kIndexHead.size() + kFirstRecord.size();
  const size_t id_end = text.find('"', id_at);
  if (id_end == std::string::npos) return std::nullopt;
  version.parent_version = text.substr(id_at, id_end - id_at);
  for (;;) {
    version.version_id = generate_version_id();
    if (text.find(fmt::format("\"version_id\": \"{}\"", version.version_id)) == std::string::npos) break;
  }
  // The record as the writer lays it out inside the list.
  const std::string alone = serialize_file_version_index_pretty(FileVersionIndex{{version}, std::nullopt});
  const size_t record_end = alone.rfind("\n  ]");
  if (!alone.starts_with(kIndexHead) || record_end == std::string::npos) return std::nullopt;
  std::string spliced;
  spliced.reserve(text.size() + alone.size() + 2);
  spliced.append(alone, 0, record_end);
  spliced += ",\n";
  spliced.append(text, kIndexHead.size());
  return spliced;
}

// Puts a record at the front of the file's index, its parent the previous
// newest and its id unused in that index, and writes the blobs and the index
// (with what `alongside` adds, flushed together).
Result<FileVersion> add_version(const fs::path& root, Recording& rec, FileVersion version, const VersionClock& clock,
                                const RecordAlongside& alongside = {}) {
  auto folder = version_dir_rel(version.file_path);
  if (!folder) return folder.failure();
  const std::string rel = fmt::format("{}/{}", *folder, kVersionIndexFileName);
  version.timestamp = clock.now();
  std::optional<std::string> spliced;
  if (auto known = known_index_text(rec.dir, rel)) spliced = text_with_record(*known, version);
  if (spliced) {
    rec.files.push_back({rel, std::move(*spliced)});
  } else {
    auto index = load_version_index(root, version.file_path);
    if (!index) return index.failure();
    auto& list = index->versions;
    version.parent_version = list.empty() ? std::nullopt : std::optional<std::string>(list.front().version_id);
    version.version_id = unused_version_id(list);
    list.insert(list.begin(), version);
    auto file = version_index_to_save(rec.dir, version.file_path, *index);
    if (!file) return file.failure();
    rec.files.push_back(std::move(*file));
  }
  // The folders whose entries the write changes (the version folder, the
  // blobs' folder: the write hands them on) are flushed once, together. The
  // activity feed flushes its own folder when it renames the feed, and
  // leaves it with what `alongside` leaves when it appends. A new history's
  // folder was made, and its parent flushed, by the index's preparation.
  FlushGroup together, folders;
  if (alongside) alongside(version, together);
  size_t failed = 0;
  if (auto written = write_atomic_together(rec.dir, rec.files, &failed, &together, &folders); !written) {
    if (failed < rec.blobs) return fail(fmt::format("Failed to store content: {}", written.error()));
    return fail(fmt::format("Failed to write version index: {}", written.error()));
  }
  remember_index_text(rec.dir, rel, std::move(rec.files.back().contents));
  if (auto flushed = flush_all(folders); !flushed) {
    return fail(fmt::format("Failed to write version index: {}", flushed.error()));
  }
  return version;
}

// Most threads one batch of versions uses, and the files worth a thread.
constexpr unsigned kMaxRecordingThreads = 8;
constexpr size_t kFilesPerRecordingThread = 8;

// Files of a batch prepared before any of them is written (at most this
// many, which bounds the texts held): looking for a blob waits while other
// threads create blobs in the same folder, so all the looking comes first.
constexpr size_t kFilesPreparedAtOnce = 256;

// One file's entries of a batch, oldest first, put in front of its index:
// the texts the store lacks, and the index to save once they are written.
struct PreparedFile {
  std::vector<StoreFileWrite> blobs;
  StoreFileWrite index;
};

Result<PreparedFile> prepare_file_versions(const ProjectDir& dir, const std::string& file_path,
                                           const std::vector<std::pair<const NewVersion*, DateTime>>& entries,
                                           const VersionSource& source) {
  if (!is_versionable_path(file_path)) return fail(fmt::format("Invalid file path: {}", file_path));
  auto index = load_version_index(dir, file_path);
  if (!index) return index.failure();
  std::vector<StoreFileWrite> blobs;
  for (const auto& [v, stamp] : entries) {
    if (v->unless_newest && !index->versions.empty() &&
        index->versions.front().content_hash == compute_content_hash(v->text)) {
      continue;
    }
    FileVersion record;
    record.version_id = v->version_id;
    record.file_path = file_path;
    record.source = v->source.value_or(source);
    record.trigger = v->before_text ? VersionTrigger::ProposalAccepted : v->trigger;
    record.timestamp = stamp;
    record.description = v->description;
    record.proposal_id = v->proposal_id;
    auto hash = add_blob(dir, blobs, v->text);
    if (!hash) return hash.failure();
    record.content_hash = std::move(*hash);
    if (v->before_text) {
      auto before = add_blob(dir, blobs, *v->before_text);
      if (!before) return before.failure();
      record.before_content_hash = std::move(*before);
    }
    if (!index->versions.empty()) record.parent_version = index->versions.front().version_id;
    index->versions.insert(index->versions.begin(), std::move(record));
  }
  auto file = version_index_to_save(dir, file_path, *index);
  if (!file) return file.failure();
  return PreparedFile{std::move(blobs), std::move(*file)};
}

// Writes the texts, then the index that names them, all flushed before the
// first rename.
Status write_prepared_file(const ProjectDir& dir, const PreparedFile& file) {
  std::vector<StoreFileWrite> files = file.blobs;
  files.push_back(file.index);
  size_t failed = 0;
  if (auto written = write_atomic_together(dir, files, &failed); !written) {
    if (failed < file.blobs.size()) return fail(fmt::format("Failed to store content: {}", written.error()));
    return fail(fmt::format("Failed to write version index: {}", written.error()));
  }
  return {};
}

// Writes the prepared files of a part as one step: every text and index
// written, flushed together, then the texts renamed into place and the
// indexes after them. When that fails, each file is written on its own, so
// that one file's failure leaves the others recorded.
void write_prepared_part(const ProjectDir& dir, const std::vector<Result<PreparedFile>>& prepared,
                         std::vector<Status>& outcomes, size_t first, unsigned threads, FlushGroup* alongside) {
  std::vector<StoreFileWrite> files;
  for (const auto& p : prepared) {
    if (p) files.insert(files.end(), p->blobs.begin(), p->blobs.end());
  }
  for (const auto& p : prepared) {
    if (p) files.push_back(p->index);
  }
  // Their folders are flushed once, by record_versions with the rest of the
  // batch's (or by its caller's group), not here as well.
  FlushGroup flushed_by_the_batch;
  const bool together =
      !files.empty() && write_store_files(dir, files, nullptr, alongside, &flushed_by_the_batch).ok();
  parallel_for(prepared.size(), threads, kFilesPerRecordingThread, [&](size_t k) {
    if (!prepared[k]) {
      outcomes[first + k] = prepared[k].failure();
    } else if (!together) {
      outcomes[first + k] = write_prepared_file(dir, *prepared[k]);
    }
  });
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
  for (const auto& path : file_paths) taken.try_emplace(path);
  // The indexes are read side by side.
  if (auto dir = open_project_dir(root)) {
    std::vector<decltype(taken)::value_type*> slots;
    slots.reserve(taken.size());
    for (auto& slot : taken) slots.push_back(&slot);
    parallel_for(slots.size(), worker_threads(kMaxRecordingThreads), kFilesPerRecordingThread, [&](size_t i) {
      if (auto index = load_version_index(*dir, slots[i]->first)) slots[i]->second = std::move(index->versions);
    });
  }
  std::vector<std::string> ids;
  for (const auto& path : file_paths) {
    auto it = taken.find(path);
    FileVersion chosen;
    chosen.version_id = unused_version_id(it->second);
    ids.push_back(chosen.version_id);
    it->second.push_back(std::move(chosen));
  }
  return ids;
}

Status record_versions(const fs::path& root, const std::vector<NewVersion>& batch, const VersionSource& source,
                       FlushGroup* later, const VersionClock& clock, FlushGroup* alongside) {
  if (batch.empty()) return alongside ? flush_all(*alongside) : Status{};
  auto lock = lock_version_store(root, true);
  if (!lock) return lock.failure();
  // Each file's entries, in batch order, stamped here in that order (the
  // clock may be a caller's own, not made for several threads).
  std::map<std::string, std::vector<std::pair<const NewVersion*, DateTime>>> by_file;
  for (const auto& v : batch) by_file[v.file_path].emplace_back(&v, clock.now());
  std::vector<const decltype(by_file)::value_type*> files;
  files.reserve(by_file.size());
  for (const auto& entry : by_file) files.push_back(&entry);
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  // Files have their own indexes: they are recorded side by side, each into
  // its own group, and a part's groups are handed on in file order as soon
  // as the part is written, so that the caller's group flushes them in
  // batches rather than every file's descriptors staying open to the end. A
  // file that fails leaves the others recorded.
  const unsigned threads = worker_threads(kMaxRecordingThreads);
  std::vector<Status> outcomes(files.size());
  bool blobs_written = false;
  std::set<std::string> folders;
  // The batch's new history folders are made first, and the versions folder
  // that names them is flushed once with the rest, not once per folder.
  FlushGroup made_parents;
  for (const auto* file : files) (void)ensure_version_dir(*dir, file->first, &made_parents);
  for (size_t first = 0; first < files.size(); first += kFilesPreparedAtOnce) {
    const size_t count = std::min(kFilesPreparedAtOnce, files.size() - first);
    std::vector<Result<PreparedFile>> prepared(count, fail(std::string()));
    parallel_for(count, threads, kFilesPerRecordingThread, [&](size_t k) {
      const auto& [path, entries] = *files[first + k];
      prepared[k] = prepare_file_versions(*dir, path, entries, source);
    });
    write_prepared_part(*dir, prepared, outcomes, first, threads, alongside);
    for (size_t k = 0; k < count; ++k) {
      if (!prepared[k]) continue;
      blobs_written = blobs_written || !prepared[k]->blobs.empty();
      folders.insert(folder_of(prepared[k]->index.rel));
    }
  }
  Status first_error;
  for (const Status& outcome : outcomes) {
    if (!outcome && first_error) first_error = outcome;
  }
  // The folders that now name the new indexes and blobs (and the store's
  // folder, when it holds new version folders) are flushed before the
  // change they record is answered: by the caller's group, or now.
  // What was to go with the batch's files goes now when none were written
  // together (a failed part leaves its group as it was).
  if (alongside && !alongside->empty()) {
    if (auto flushed = flush_all(*alongside); !flushed && first_error) first_error = flushed;
  }
  if (blobs_written) folders.insert(content_dir_rel());
  add_project_folders(*dir, folders, made_parents);
  if (later) {
    later->take_all(made_parents);
  } else if (auto flushed = flush_all(made_parents); !flushed && first_error) {
    first_error = flushed;
  }
  return first_error;
}

Status remove_versions(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& versions) {
  if (versions.empty()) return {};
  auto lock = lock_version_store(root);
  if (!lock) return lock.failure();
  std::map<std::string, std::unordered_set<std::string>> by_file;
  for (const auto& [path, id] : versions) by_file[path].insert(id);
  std::set<std::string> folders;  // those whose index was saved, flushed once at the end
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
    if (auto folder = version_dir_rel(path)) folders.insert(*folder);
  }
  if (auto flushed = flush_project_folders(root, folders); !flushed && first_error) first_error = flushed;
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
  if (auto flushed = flush_project_folders(root, {*version_dir_rel(file_path)}); !flushed) return flushed.failure();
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
  if (auto flushed = flush_project_folders(root, {*version_dir_rel(file_path)}); !flushed) return flushed.failure();
  return changed;
}

void retain_versions_except(std::vector<FileVersion>& versions, const FileVersion& removed) {
  std::erase_if(versions, [&](const FileVersion& v) { return v.version_id == removed.version_id; });
}

}  // namespace velna
