// A checkpoint's texts read by their places: the same texts, changes and
// errors as reading the whole checkpoint, for files Velna wrote and files
// written by hand, and remembered places that no longer fit the file are
// never trusted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "files/project_fixture.hpp"
#include "platform/project_dir.hpp"
#include "proposals/checkpoint_places.hpp"
#include "proposals/checkpoint_reads.hpp"
#include "proposals/checkpoint_restore.hpp"
#include "proposals/checkpoint_store.hpp"
#include "proposals/checkpoint_take.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

struct CheckpointReads : testing::ProjectFixture {
  CheckpointReads() {
    with_lock(state->preferences, [](Preferences& p) { p.checkpoint_pruning.enabled = false; });
  }
  std::string take() {
    auto c = create_checkpoint(*state, "manual", std::nullopt);
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? c->id : "";
  }
  std::string rel_of(const std::string& id) { return checkpoint_file_rel(id); }
  fs::path file_of(const std::string& id) { return root / rel_of(id); }

  // One text as the whole checkpoint's reader gives it, or its error.
  std::string whole_text(const std::string& id, const std::string& path) {
    auto data = get_checkpoint_by_id(*state, id);
    if (!data) return "error: " + data.error();
    if (!*data) return "error: Checkpoint not found";
    const auto it = (*data)->file_states.find(path);
    return it == (*data)->file_states.end() ? "none" : "text: " + it->second;
  }
  std::string text(const std::string& id, const std::string& path) {
    auto t = get_checkpoint_file_text(*state, id, path);
    if (!t) return "error: " + t.error();
    return *t ? "text: " + **t : "none";
  }
  // Every text and a few paths it does not hold, as both readers give them.
  void expect_texts_as_whole(const std::string& id, const std::string& what) {
    auto data = get_checkpoint_by_id(*state, id);
    std::vector<std::string> paths = {"missing.md", "", "a"};
    if (data.ok() && *data) {
      for (const auto& [path, _] : (*data)->file_states) paths.push_back(path);
    }
    for (const auto& path : paths) EXPECT_EQ(text(id, path), whole_text(id, path)) << what << ": " << path;
  }
  // What the whole checkpoint and the one before it differ in.
  std::string whole_changes(const std::string& id) {
    auto diff = get_checkpoint_diff(*state, id);
    if (!diff) return "error: " + diff.error();
    std::string out;
    for (const auto& e : *diff) out += e.file_path + " " + serialize_checkpoint_diff_status(e.status) + "\n";
    return out;
  }
  std::string changes(const std::string& id, CheckpointComparison against) {
    auto found = get_checkpoint_changes(*state, id, against);
    if (!found) return "error: " + found.error();
    std::string out;
    for (const auto& c : *found) out += c.file_path + " " + serialize_checkpoint_diff_status(c.status) + "\n";
    return out;
  }
};

// Texts of every kind, with paths of every kind, in checkpoints Velna
// wrote: each text, the changes against the one before, and again once the
// places are remembered.
TEST_F(CheckpointReads, TextsAndChangesAreTheWholeCheckpoints) {
  const std::map<std::string, std::string> files = {
      {"plain.md", "# Plain\n\nA line.\n"},
      {"quotes \"and\" slashes.md", "She said \"no\" \\ and / and \\\\n.\n"},
      {"controls.md", std::string("tab\there, bell\a, nul") + '\0' + " and \x1F end"},
      {"letters/日本語.md", "\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xE2\x80\xA8 \xE2\x80\xA9"},
      {"crlf.md", "one\r\ntwo\r\n"},
      {"empty.md", ""},
      {"z/last.markdown", std::string(300'000, 'x')},
  };
  for (const auto& [path, body] : files) write(path, body);
  const std::string first = take();
  write("plain.md", "# Plain\n\nA line changed.\n");
  write("quotes \"and\" slashes.md", "She said \"no\" \\ and / and \\\\n.\r\n");  // the same once folded
  fs::remove(root / "controls.md");
  write("new.md", "new");
  const std::string second = take();

  for (int round = 0; round < 2; round++) {
    for (const auto& id : {first, second}) {
      expect_texts_as_whole(id, "round " + std::to_string(round));
      EXPECT_EQ(changes(id, CheckpointComparison::Previous), whole_changes(id)) << id;
    }
  }
  EXPECT_EQ(changes(second, CheckpointComparison::Previous),
            "controls.md \"deleted\"\nnew.md \"created\"\nplain.md \"modified\"\n");
  write("crlf.md", "one\ntwo");
  EXPECT_EQ(changes(second, CheckpointComparison::Disk), "crlf.md \"modified\"\n");
  EXPECT_EQ(outcome(get_checkpoint_file_text(*state, "nope", "plain.md")), "Checkpoint not found");
  EXPECT_EQ(outcome(get_checkpoint_file_text(*state, "../x", "plain.md")), "Checkpoint not found");
}

// Checkpoint files written by hand, or damaged: whatever the whole reader
// answers (a text, none, or its exact error), the reads by place answer too.
TEST_F(CheckpointReads, HandWrittenAndDamagedFilesReadAsTheWholeReaderReadsThem) {
  write("a.md", "on disk");
  const std::string older = take();
  const std::string id = take();
  const std::string head = R"("id": "x", "timestamp": "2025-01-02T03:04:05Z", "trigger": "manual")";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"compact", R"({"id":"x","timestamp":"2025-01-02T03:04:05Z","trigger":"manual","file_states":{"a.md":"A"}})"},
      {"spaced", "{\n " + head + " ,\n \"file_states\" : { \"a.md\" : \"A\" , \"b.md\":\"B\" } \n}\n"},
      {"files first", R"({"file_states":{"a.md":"A"},"id":"x","timestamp":"2025-01-02T03:04:05Z","trigger":"manual"})"},
      {"escapes", "{" + head + R"(,"file_states":{"a\u002emd":"\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\","b.md":"x"}})"},
      {"paths out of order", "{" + head + R"(,"file_states":{"b.md":"B","a.md":"A"}})"},
      {"a path twice", "{" + head + R"(,"file_states":{"a.md":"first","a.md":"second"}})"},
      {"the files' name escaped", "{" + head + R"(,"file\u005fstates":{"a.md":"A"}})"},
      {"files twice", "{" + head + R"(,"file_states":{"a.md":"A"},"file_states":{"a.md":"B"}})"},
      {"an unknown member", "{" + head + R"(,"extra":{"nested":["]","}"]},"file_states":{"a.md":"A"}})"},
      {"a description", "{" + head + R"(,"description":null,"file_states":{"a.md":"A"}})"},
      {"no files", "{" + head + "}"},
      {"no files at all", "{}"},
      {"empty files", "{" + head + R"(,"file_states":{}})"},
      {"a text not a string", "{" + head + R"(,"file_states":{"a.md":5}})"},
      {"a bad time", R"({"id":"x","timestamp":"yesterday","trigger":"manual","file_states":{"a.md":"A"}})"},
      {"a bad trigger", R"({"id":"x","timestamp":"2025-01-02T03:04:05Z","trigger":"x","file_states":{"a.md":"A"}})"},
      {"a bad escape", "{" + head + R"(,"file_states":{"a.md":"A","b.md":"\q"}})"},
      {"a lone half escaped", "{" + head + R"(,"file_states":{"a.md":"A","b.md":"\ud83d"}})"},
      {"a second half alone", "{" + head + R"(,"file_states":{"a.md":"A","b.md":"\ude00x"}})"},
      {"a short escape", "{" + head + R"(,"file_states":{"a.md":"A","b.md":"\u00e"}})"},
      {"a raw line break", "{" + head + ",\"file_states\":{\"a.md\":\"A\",\"b.md\":\"two\nlines\"}}"},
      {"not UTF-8", "{" + head + ",\"file_states\":{\"a.md\":\"A\",\"b.md\":\"\xFF\"}}"},
      {"a trailing comma", "{" + head + R"(,"file_states":{"a.md":"A",}})"},
      {"cut short", "{" + head + R"(,"file_states":{"a.md":"A","b.md":"B)"},
      {"more after the end", "{" + head + R"(,"file_states":{"a.md":"A"}} {})"},
      {"not an object", "[]"},
      {"empty", ""},
  };
  // These are read by place; the rest are left to the whole reader (bytes
  // that are not UTF-8 never reach the scan).
  const std::set<std::string> by_place = {"compact", "spaced", "files first", "escapes", "the files' name escaped",
                                          "an unknown member", "a description", "empty files", "not UTF-8"};
  for (const auto& [what, bytes] : cases) {
    EXPECT_EQ(scan_checkpoint_places(bytes).has_value(), by_place.contains(what)) << what;
    testing::write_file(file_of(id), bytes);
    for (int round = 0; round < 2; round++) expect_texts_as_whole(id, what);
    for (const auto& path : {"a.md", "b.md", "a\xC3\xA9"}) {
      EXPECT_EQ(text(id, path), whole_text(id, path)) << what << ": " << path;
    }
    EXPECT_EQ(changes(id, CheckpointComparison::Previous), whole_changes(id)) << what;
    // The same file as the older side of the comparison too.
    testing::write_file(file_of(older), bytes);
    EXPECT_EQ(changes(id, CheckpointComparison::Previous), whole_changes(id)) << what << " (older)";
  }
}

// Places remembered for a checkpoint file are checked against the bytes
// they point at before a text is answered: places that do not fit (from a
// damaged memory, or a file changed since) read the file again.
TEST_F(CheckpointReads, RememberedPlacesThatDoNotFitAreNeverTrusted) {
  write("a.md", "alpha");
  write("b.md", "bravo \"quoted\"");
  write("c.md", "charlie");
  const std::string id = take();
  ASSERT_EQ(text(id, "b.md"), "text: bravo \"quoted\"");  // places remembered

  auto dir = open_project_dir(root);
  ASSERT_TRUE(dir.ok());
  const std::string file = shown_path(*dir, rel_of(id)).native();
  struct stat st{};
  ASSERT_EQ(::stat(file_of(id).c_str(), &st), 0);
  const auto places = recall_checkpoint_places(file, st);
  ASSERT_TRUE(places) << "the read remembered no places";
  ASSERT_EQ(places->size(), 3u);
  const CheckpointTextPlace a = (*places)[0], b = (*places)[1], c = (*places)[2];

  const auto moved = [](CheckpointTextPlace p, long by) {
    p.key_at += by, p.text_at += by, p.text_end += by;
    return p;
  };
  const auto named = [](CheckpointTextPlace p, const std::string& path) {
    p.path = path;
    return p;
  };
  const std::vector<std::pair<const char*, std::vector<CheckpointTextPlace>>> damaged = {
      {"each place one byte on", {moved(a, 1), moved(b, 1), moved(c, 1)}},
      {"each place one byte back", {moved(a, -1), moved(b, -1), moved(c, -1)}},
      {"the places of other paths", {named(c, "a.md"), named(a, "b.md"), named(b, "c.md")}},
      {"past the end", {moved(a, 1'000'000), moved(b, 1'000'000), moved(c, 1'000'000)}},
      {"texts cut short", {[&] { auto p = a; p.text_end--; return p; }(), [&] { auto p = b; p.text_end -= 3; return p; }(),
                           [&] { auto p = c; p.text_at = p.text_end; return p; }()}},
      {"backwards", {[&] { auto p = a; std::swap(p.key_at, p.text_end); return p; }(), b, c}},
  };
  for (const auto& [what, planted] : damaged) {
    remember_checkpoint_places(file, st, planted);
    for (const auto& path : {"a.md", "b.md", "c.md"}) {
      EXPECT_EQ(text(id, path), whole_text(id, path)) << what << ": " << path;
    }
  }

  // The file replaced by another of the same size, its time set back: the
  // new texts are read.
  ASSERT_EQ(text(id, "a.md"), "text: alpha");
  std::string bytes = testing::read_file(file_of(id));
  const size_t at = bytes.find("alpha");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 5, "ALPHA");
  testing::write_file(file_of(id), bytes);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_of(id).c_str(), times, 0), 0);
  EXPECT_EQ(text(id, "a.md"), "text: ALPHA");
  EXPECT_EQ(text(id, "b.md"), "text: bravo \"quoted\"");
}

// The places found in a file Velna wrote are exactly its entries, each
// text where the place says.
TEST(CheckpointPlaces, FindEveryEntryOfAWrittenCheckpoint) {
  CheckpointData data;
  data.id = "abc";
  data.description = "with \"quotes\"";
  data.file_states = {{"a.md", "A\n\"x\"\\"}, {"b/\xC3\xA9.md", ""}, {"c.md", std::string(100'000, '\\')}};
  for (const auto& bytes : {serialize_checkpoint_data_pretty(data), serialize_checkpoint_data(data)}) {
    const auto places = scan_checkpoint_places(bytes);
    ASSERT_TRUE(places);
    ASSERT_EQ(places->size(), data.file_states.size());
    auto it = data.file_states.begin();
    for (const auto& p : *places) {
      EXPECT_EQ(p.path, it->first);
      EXPECT_EQ(text_at_place(bytes, p), std::optional<std::string>(it->second)) << p.path;
      // Read alone, as from a stretch of the file.
      const std::string stretch = bytes.substr(p.key_at, p.text_end - p.key_at);
      EXPECT_EQ(text_at_place(stretch, p, p.key_at), std::optional<std::string>(it->second)) << p.path;
      ++it;
    }
  }
}

}  // namespace
}  // namespace velna
