// Opening a stored semantic index: the change scan agrees with what indexing
// takes, files changed while the project was closed are the only ones read
// again (and the result equals a full rebuild's), an indexing cut short
// goes on from what it stored, and index.json never lists a chunk the stores
// on disk lack. Bag-of-words stand-in model, real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "model_fixture.hpp"
#include "semantic/binary_stores.hpp"
#include "semantic/change_detection.hpp"
#include "semantic/full_rebuild.hpp"
#include "semantic/incremental_update.hpp"
#include "semantic/index_file.hpp"
#include "semantic/jobs.hpp"
#include "support/background.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::stand_in_model_dir;
using testing::TempDir;

fs::path model() { return stand_in_model_dir("bag_of_words"); }

// One run of the program on a project: its own state and the files it
// started indexing.
struct Session {
  explicit Session(const fs::path& root) : root(root) {}

  SemanticEmitter emit() {
    return [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mutex);
      if (name == "semantic-file-started") started.insert(std::string(payload.substr(1, payload.size() - 2)));
    };
  }
  // Opens the stored index as the page does after opening the project and
  // waits for the job it starts.
  std::string open() {
    open_semantic_index(*state, root, model(), emit());
    EXPECT_TRUE(background().wait_idle(std::chrono::seconds(60)));
    const auto status = copy_locked(*state->semantic_status);
    return serialize_semantic_index_status(status);
  }
  std::set<std::string> started_paths() {
    std::lock_guard lock(mutex);
    return started;
  }
  std::vector<std::string> changes() { return detect_semantic_changes(root, *state); }
  std::vector<std::string> chunk_ids(const std::string& key) {
    const auto index = copy_locked(*state->semantic_index);
    std::vector<std::string> ids;
    for (const auto& c : index->files.at(key).chunks) ids.push_back(c.id);
    return ids;
  }

  fs::path root;
  std::unique_ptr<AppState> state = new_app_state();
  std::mutex mutex;
  std::set<std::string> started;
};

constexpr std::string_view kIdle = R"({"status":"Idle","progress_current":)";

// What an index holds, without what differs between two runs over the same
// files (random chunk ids, times).
struct ChunkView {
  std::optional<std::string> heading;
  std::uint64_t start_line, end_line, char_count;
  std::string text;
  std::vector<float> vector;
};
struct FileView {
  std::string hash, type;
  std::vector<ChunkView> chunks;
};
using IndexView = std::map<std::string, FileView>;

IndexView view_of(AppState& state) {
  const auto index = copy_locked(*state.semantic_index);
  const auto vectors = copy_locked(*state.semantic_embeddings);
  const auto texts = copy_locked(*state.semantic_chunk_texts);
  IndexView view;
  std::uint64_t chunks = 0;
  for (const auto& [key, entry] : index->files) {
    FileView& f = view[key];
    f.hash = entry.content_hash;
    f.type = entry.file_type;
    for (const auto& c : entry.chunks) {
      const auto v = vectors.find(c.id);
      const auto t = texts.find(c.id);
      EXPECT_TRUE(v != vectors.end() && t != texts.end()) << key << " chunk " << c.id;
      f.chunks.push_back({c.heading, c.start_line, c.end_line, c.char_count, t != texts.end() ? t->second : "",
                          v != vectors.end() ? v->second : std::vector<float>{}});
      ++chunks;
    }
  }
  // Nothing the index no longer lists stays in memory.
  EXPECT_EQ(index->total_chunks, chunks);
  EXPECT_EQ(vectors.size(), chunks);
  EXPECT_EQ(texts.size(), chunks);
  return view;
}

void expect_same_index(const IndexView& got, const IndexView& want) {
  std::vector<std::string> got_keys, want_keys;
  for (const auto& [k, f] : got) got_keys.push_back(k);
  for (const auto& [k, f] : want) want_keys.push_back(k);
  ASSERT_EQ(got_keys, want_keys);
  for (const auto& [key, w] : want) {
    const FileView& g = got.at(key);
    EXPECT_EQ(g.hash, w.hash) << key;
    EXPECT_EQ(g.type, w.type) << key;
    ASSERT_EQ(g.chunks.size(), w.chunks.size()) << key;
    for (size_t i = 0; i < w.chunks.size(); ++i) {
      const ChunkView& a = g.chunks[i];
      const ChunkView& b = w.chunks[i];
      EXPECT_EQ(a.heading, b.heading) << key << " #" << i;
      EXPECT_EQ(std::tie(a.start_line, a.end_line, a.char_count), std::tie(b.start_line, b.end_line, b.char_count))
          << key << " #" << i;
      EXPECT_EQ(a.text, b.text) << key << " #" << i;
      ASSERT_EQ(a.vector.size(), b.vector.size()) << key << " #" << i;
      float worst = 0;
      for (size_t k = 0; k < a.vector.size(); ++k) worst = std::max(worst, std::abs(a.vector[k] - b.vector[k]));
      EXPECT_LT(worst, 1e-5f) << key << " #" << i;
    }
  }
}

// The index a full rebuild makes of the same files, in a copy of the project
// without its data folder.
IndexView full_rebuild_of(const fs::path& root) {
  TempDir copy;
  fs::copy(root, copy.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
  fs::remove_all(copy / ".velna.nosync");
  Session fresh(copy.path());
  EXPECT_TRUE(fresh.open().starts_with(kIdle));
  return view_of(*fresh.state);
}

void write_project(const TempDir& root) {
  root.write("a.md", "# Pets\nthe cat and the dog\n\n# Space\nrockets and the moon\n");
  root.write("b.md", "ocean ships and boats\n");
  root.write("c.md", "bread and cake\n");
  root.write("d.md", "garden roses\n");
  root.write("e.md", "music and code\n");
  root.write("notes/f.md", "# Notes\nplanet stars\n");
  root.write("plain.txt", "flowers in the garden soil");
}

// A file written after it was indexed. Its time is set from the fine clock
// (the kernel stamps a write with a coarser one, which can fall before an
// indexed_at taken a moment earlier).
void touch_now(const fs::path& p) { testing::set_age_seconds(p, 0); }
void edit(const TempDir& root, std::string_view rel, std::string_view contents) {
  root.write(rel, contents);
  touch_now(root / rel);
}

TEST(SemanticIndexOpen, ChangeScanAgreesWithWhatIndexingTakes) {
  TempDir root;
  root.write("a.md", "cat and dog");
  root.write("latin1.md", "caf\xe9 cr\xe8me");      // Markdown that is not UTF-8: never indexed
  root.write("latin1.txt", "caf\xe9 cr\xe8me");     // plain text is decoded, so it is indexed
  root.write("data.txt", "bin" + std::string(64, '\0'));  // binary: never indexed
  // Links that lead out of the project: indexing never reads through them,
  // so the scan must not look through them either.
  TempDir outside;
  outside.write("note.md", "cat outside");
  outside.write("note.txt", "dog outside");
  fs::create_symlink(outside / "note.md", root / "outside.md");
  fs::create_symlink(outside / "note.txt", root / "outside.txt");
  {
    Session s(root.path());
    ASSERT_TRUE(s.open().starts_with(kIdle));
    std::vector<std::string> keys;
    for (const auto& [k, f] : view_of(*s.state)) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a.md", "latin1.txt"}));
    EXPECT_EQ(s.changes(), std::vector<std::string>{});
  }
  // Reopened, nothing changed: the fast load, nothing read or embedded.
  {
    Session s(root.path());
    ASSERT_TRUE(s.open().starts_with(kIdle));
    EXPECT_EQ(s.started_paths(), std::set<std::string>{});
    EXPECT_EQ(view_of(*s.state).size(), 2u);
  }
  // An indexed file that stops being UTF-8 is listed once; updating it takes
  // it out of the index, as a full rebuild would, and it is not listed again.
  Session s(root.path());
  ASSERT_TRUE(s.open().starts_with(kIdle));
  edit(root, "a.md", "no longer \xff text");
  EXPECT_EQ(s.changes(), std::vector<std::string>{"a.md"});
  const auto g = mark_semantic_job_start(*s.state, SemanticJobKind::Incremental, 1);
  ASSERT_TRUE(run_incremental_semantic_update(*s.state, IncrementalJob{root.path(), model(), {"a.md"}, g, {}}).ok());
  EXPECT_EQ(s.changes(), std::vector<std::string>{});
  expect_same_index(view_of(*s.state), full_rebuild_of(root.path()));
}

TEST(SemanticIndexOpen, ChangesMadeWhileClosedAreTheOnlyFilesIndexedAgain) {
  TempDir root;
  write_project(root);
  std::map<std::string, std::vector<std::string>> ids;
  {
    Session first(root.path());
    ASSERT_TRUE(first.open().starts_with(kIdle));
    EXPECT_EQ(first.started_paths().size(), 7u);
    for (const auto& key : {"a.md", "d.md", "e.md", "notes/f.md", "plain.txt"}) ids[key] = first.chunk_ids(key);
  }
  // While the program is closed: an edit, a new file, a removal, a file
  // that stops being indexable, and one touched without a change.
  edit(root, "b.md", "ocean ships, boats and the moon\n");
  edit(root, "new.md", "# New\nrecipes for cake\n");
  fs::remove(root / "c.md");
  edit(root, "d.md", "roses \xff\xfe");
  touch_now(root / "e.md");

  Session reopened(root.path());
  ASSERT_TRUE(reopened.open().starts_with(kIdle));
  EXPECT_EQ(reopened.started_paths(), (std::set<std::string>{"b.md", "new.md", "e.md"}));
  // Files read again with the same content, and files not read at all, keep
  // their chunks: nothing of them was embedded again.
  for (const auto& key : {"a.md", "e.md", "notes/f.md", "plain.txt"}) EXPECT_EQ(reopened.chunk_ids(key), ids[key]) << key;
  expect_same_index(view_of(*reopened.state), full_rebuild_of(root.path()));
  EXPECT_EQ(reopened.changes(), std::vector<std::string>{});
  // What it stored is complete: the next open is the fast load.
  Session third(root.path());
  ASSERT_TRUE(third.open().starts_with(kIdle));
  EXPECT_EQ(third.started_paths(), std::set<std::string>{});
  expect_same_index(view_of(*third.state), view_of(*reopened.state));
}

TEST(SemanticIndexOpen, AnIndexingCutShortGoesOnFromWhatItStored) {
  // The first indexing writes the stores and index.json after every file
  // and stops when the project is closed during its third file. Either its
  // stores are as current as index.json, or (as an older build could leave
  // them) they lag one file behind it.
  for (const bool stores_lag : {false, true}) {
    SCOPED_TRACE(stores_lag ? "stores one file behind index.json" : "stores as current as index.json");
    TempDir root;
    write_project(root);
    root.write("g.md", "trains and stations\n");
    const fs::path semantic = semantic_dir(root.path());
    TempDir after_first_file;
    {
      Session first(root.path());
      size_t indexed = 0;
      const auto g = mark_semantic_job_start(*first.state, SemanticJobKind::FullRebuild);
      FullRebuildJob job{root.path(), model(), default_semantic_index(), g, 0,
                         [&](std::string_view name, std::string_view) {
                           if (name != "semantic-file-indexed") return;
                           if (++indexed == 2) {
                             for (const auto* store : {"chunks.bin", "embeddings.bin"}) {
                               fs::copy_file(semantic / store, after_first_file / store);
                             }
                           }
                           if (indexed == 3) first.state->semantic_generation->fetch_add(1);
                         }};
      job.store_save_interval = std::chrono::milliseconds(0);
      const Status result = run_full_semantic_rebuild(*first.state, std::move(job));
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), kProjectChangedDuringRebuild);
    }
    const SemanticIndex stored = load_semantic_index(root.path());
    ASSERT_EQ(stored.files.size(), 2u);
    if (stores_lag) {
      for (const auto* store : {"chunks.bin", "embeddings.bin"}) {
        fs::copy_file(after_first_file / store, semantic / store, fs::copy_options::overwrite_existing);
      }
    }
    // What the stores hold for whole files is kept.
    const auto vectors = read_embeddings_file(root.path());
    ASSERT_TRUE(vectors.ok() && *vectors);
    std::map<std::string, std::vector<std::string>> kept;
    for (const auto& [key, entry] : stored.files) {
      std::vector<std::string> ids;
      for (const auto& c : entry.chunks) ids.push_back(c.id);
      if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return (*vectors)->contains(id); })) {
        kept[key] = ids;
      }
    }
    ASSERT_EQ(kept.size(), stores_lag ? 1u : 2u);

    Session reopened(root.path());
    ASSERT_TRUE(reopened.open().starts_with(kIdle));
    // Every other file is read and embedded now, and only those.
    const IndexView full = full_rebuild_of(root.path());
    std::set<std::string> expected_started;
    for (const auto& [key, f] : full) {
      if (!kept.contains(key)) expected_started.insert(key);
    }
    EXPECT_EQ(reopened.started_paths(), expected_started);
    for (const auto& [key, ids] : kept) EXPECT_EQ(reopened.chunk_ids(key), ids) << key;
    expect_same_index(view_of(*reopened.state), full);
    EXPECT_EQ(reopened.changes(), std::vector<std::string>{});
  }
}

// What a crash would leave: index.json and both stores as they are on disk
// at one moment (index.json read again after the stores and unchanged).
// Answers the chunk ids index.json lists that a store lacks; none when the
// moment could not be caught.
std::optional<std::vector<std::string>> listed_but_not_stored(const fs::path& root) {
  const auto before = testing::read_file(semantic_index_path(root));
  const auto vectors = read_embeddings_file(root);
  const auto texts = read_chunk_texts(root);
  if (testing::read_file(semantic_index_path(root)) != before) return std::nullopt;
  const auto index = deserialize_semantic_index(before);
  EXPECT_TRUE(index.ok() && vectors.ok() && *vectors && texts.ok() && *texts);
  if (!index.ok() || !vectors.ok() || !*vectors || !texts.ok() || !*texts) return std::vector<std::string>{"unreadable"};
  std::vector<std::string> missing;
  for (const auto& [key, entry] : index->files) {
    for (const auto& c : entry.chunks) {
      if (!(*vectors)->contains(c.id) || !(*texts)->contains(c.id)) missing.push_back(key + " " + c.id);
    }
  }
  return missing;
}

TEST(SemanticIndexOpen, AtNoMomentDoesIndexJsonListAChunkTheStoresLack) {
  // A second indexing over a stored index, writing what it has after every
  // file, while one file changed and one went: the chunks of both leave the
  // stores at its end. A reader watches the disk the whole time.
  TempDir root;
  write_project(root);
  for (int i = 0; i < 12; ++i) root.write("more/m" + std::to_string(i) + ".md", "cats and dogs " + std::to_string(i));
  {
    Session first(root.path());
    ASSERT_TRUE(first.open().starts_with(kIdle));
  }
  edit(root, "a.md", "# Pets\nthe cat\n");
  fs::remove(root / "c.md");

  std::atomic<bool> done = false;
  std::atomic<int> moments = 0;
  std::vector<std::string> seen_missing;
  std::thread reader([&] {
    while (!done) {
      const auto missing = listed_but_not_stored(root.path());
      if (!missing) continue;
      ++moments;
      if (!missing->empty() && seen_missing.empty()) seen_missing = *missing;
    }
  });
  Session second(root.path());
  const SemanticIndex stored = load_semantic_index(root.path());
  set_locked(*second.state->semantic_index, std::optional<SemanticIndex>(stored));
  set_locked(*second.state->semantic_embeddings, std::move(**read_embeddings_file(root.path())));
  set_locked(*second.state->semantic_chunk_texts, std::move(**read_chunk_texts(root.path())));
  const auto g = mark_semantic_job_start(*second.state, SemanticJobKind::FullRebuild);
  FullRebuildJob job{root.path(), model(), stored, g, 0, second.emit()};
  job.store_save_interval = std::chrono::milliseconds(0);
  const Status result = run_full_semantic_rebuild(*second.state, std::move(job));
  done = true;
  reader.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(seen_missing, std::vector<std::string>{});
  EXPECT_GT(moments.load(), 0);
  // At the end the stores hold exactly what index.json lists.
  EXPECT_EQ(listed_but_not_stored(root.path()), std::vector<std::string>{});
  const SemanticIndex final_index = load_semantic_index(root.path());
  EXPECT_FALSE(final_index.files.contains("c.md"));
  EXPECT_EQ((*read_embeddings_file(root.path()))->size(), final_index.total_chunks);
  EXPECT_EQ((*read_chunk_texts(root.path()))->size(), final_index.total_chunks);
  // And the next open is the fast load of what a full rebuild gives.
  Session third(root.path());
  ASSERT_TRUE(third.open().starts_with(kIdle));
  EXPECT_EQ(third.started_paths(), std::set<std::string>{});
  expect_same_index(view_of(*third.state), full_rebuild_of(root.path()));
}

TEST(SemanticIndexOpen, AnUpdateOfDeletionsOnlyPublishesNothingOnceTheProjectIsClosed) {
  TempDir root;
  write_project(root);
  {
    Session first(root.path());
    ASSERT_TRUE(first.open().starts_with(kIdle));
  }
  const std::string stored = testing::read_file(semantic_index_path(root.path()));
  fs::remove(root / "c.md");
  Session s(root.path());
  const SemanticIndex loaded = load_semantic_index(root.path());
  set_locked(*s.state->semantic_index, std::optional<SemanticIndex>(loaded));
  const auto g = mark_semantic_job_start(*s.state, SemanticJobKind::FullRebuild);
  FullRebuildJob job{root.path(), model(), loaded, g, 0, [&](std::string_view name, std::string_view) {
                       if (name == "semantic-scan-paths") s.state->semantic_generation->fetch_add(1);
                     }};
  job.only = std::vector<std::string>{"c.md"};
  const Status result = run_full_semantic_rebuild(*s.state, std::move(job));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kProjectChangedDuringRebuild);
  EXPECT_TRUE(copy_locked(*s.state->semantic_index)->files.contains("c.md"));
  EXPECT_TRUE(copy_locked(*s.state->semantic_embeddings).empty());
  EXPECT_EQ(testing::read_file(semantic_index_path(root.path())), stored);
}

}  // namespace
}  // namespace velna
