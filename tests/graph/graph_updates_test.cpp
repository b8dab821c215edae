// The link graph kept in step with single-file changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "graph/graph_build.hpp"
#include "graph/graph_store.hpp"
#include "graph/graph_updates.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

GraphIndex sample() {
  GraphIndex g = default_graph_index();
  g.files["a.md"] = FileGraphEntry{"markdown", {"x", "y"}, "inline", {}, {}, "h1"};
  g.files["b.md"] = FileGraphEntry{"markdown", {"x"}, "inline", {}, {}, "h2"};
  g.backlinks["b.md"] = {BacklinkEntry{"a.md", "b", "see [[b]]", 3}};
  g.broken_links = {BrokenLink{"a.md", "nowhere", 4, LinkType::WikiLink}};
  g.tags_index = {{"x", {"a.md", "b.md"}}, {"y", {"a.md"}}};
  return g;
}

TEST(GraphUpdates, RenameMovesTheKeyEverywhereAndStamps) {
  GraphIndex g = sample();
  rename_graph_file(g, "a.md", "notes/a.md");
  EXPECT_TRUE(g.files.contains("notes/a.md"));
  EXPECT_FALSE(g.files.contains("a.md"));
  EXPECT_EQ(g.backlinks.at("b.md")[0].source, "notes/a.md");
  EXPECT_EQ(g.broken_links[0].source, "notes/a.md");
  EXPECT_EQ(g.tags_index.at("x"), (std::vector<SharedText>{"notes/a.md", "b.md"}));
  EXPECT_TRUE(g.updated_at.ends_with("+00:00"));
}

TEST(GraphUpdates, RemoveAndUpdateKeepTheDerivedRecordsConsistent) {
  testing::TempDir root;
  GraphIndex g = sample();
  remove_graph_file(g, root.path(), "a.md");
  EXPECT_EQ(g.files.size(), 1u);
  EXPECT_TRUE(g.backlinks.empty());
  EXPECT_TRUE(g.broken_links.empty());
  EXPECT_EQ(g.tags_index, (TagsIndexMap{{"x", {"b.md"}}}));

  update_graph_file(g, root.path(), "b.md");  // gone from disk: removed
  EXPECT_TRUE(g.files.empty());
  root.write("photo.png", "png");
  update_graph_file(g, root.path(), "photo.png");
  EXPECT_EQ(g.files.at("photo.png").file_type, "image");
  EXPECT_EQ(g.files.at("photo.png").tags_source, "none");

  ASSERT_TRUE(save_graph_index(root.path(), g).ok());
  EXPECT_EQ(load_graph_index(root.str()).files.size(), 1u);
}

// Saves of one note, with files created, removed and renamed outside in
// between, leave the graph a full build of the folder would give; the
// tables kept between saves never answer from an older state of the disk
// or of the index.
TEST(GraphUpdates, SavesAmidOutsideChangesEqualAFullBuild) {
  testing::TempDir root;
  root.write("b.md", "# B\ntags: [t1]\n");
  root.write("sub/c.md", "[[a]]\n");
  root.write("sub/other.dat", "x");
  root.write("assets/deep/keep.png", "png");
  GraphIndex g = build_graph_index(root.path());

  int saves = 0;
  const auto save_a = [&](const std::string& links) {
    root.write("a.md", "tags: [t1, t2]\n" + links + "\nsave " + std::to_string(++saves) + "\n");
    update_graph_file(g, root.path(), "a.md");
    GraphIndex full = build_graph_index(root.path());
    full.updated_at = g.updated_at;
    EXPECT_EQ(json::to_compact(g), json::to_compact(full)) << "save " << saves;
  };
  const std::string links = "[[Diagram.bin]] [[b]] [[e]] [c](sub/c.md)";
  root.write("a.md", "");
  refresh_graph_paths(g, root.path(), {"a.md"});
  save_a(links);
  save_a(links);
  EXPECT_FALSE(g.backlinks.contains("assets/Diagram.bin"));

  struct Step {
    std::function<void()> outside;
    std::string found;  // where [[Diagram.bin]] leads now ("" nowhere)
  };
  const std::vector<Step> steps = {
      {[&] { root.write("assets/deep/Diagram.bin", "made outside"); }, "assets/deep/Diagram.bin"},
      {[&] { fs::remove(root.path() / "assets/deep/Diagram.bin"); }, ""},
      {[&] { fs::rename(root.path() / "sub/other.dat", root.path() / "sub/diagram.BIN"); }, "sub/diagram.BIN"},
      {[&] { fs::rename(root.path() / "sub", root.path() / "moved"); refresh_graph_paths(g, root.path(), {"sub", "moved"}); },
       "moved/diagram.BIN"},
      {[&] { root.write("e.md", "# E\n"); update_graph_file(g, root.path(), "e.md"); }, "moved/diagram.BIN"},
  };
  for (const Step& step : steps) {
    step.outside();
    save_a(links);
    const auto found = g.backlinks.find(step.found);
    EXPECT_EQ(!step.found.empty() && found != g.backlinks.end() && found->second[0].source == "a.md",
              !step.found.empty())
        << step.found;
  }
  EXPECT_TRUE(g.backlinks.contains("e.md"));

  // A tag and a link taken out of the note leave no trace of it.
  save_a("[[Diagram.bin]]");
  EXPECT_FALSE(g.tags_index.contains("t2") && g.tags_index.at("t2").size() > 1);
  EXPECT_FALSE(g.backlinks.contains("b.md"));
  EXPECT_FALSE(g.backlinks.contains("e.md"));
  root.write("a.md", "no tags\n");
  update_graph_file(g, root.path(), "a.md");
  EXPECT_FALSE(g.tags_index.contains("t2"));
  EXPECT_EQ(g.tags_index.at("t1"), (std::vector<SharedText>{"b.md"}));
  GraphIndex full = build_graph_index(root.path());
  full.updated_at = g.updated_at;
  EXPECT_EQ(json::to_compact(g), json::to_compact(full));
}

// The same once the folders' times are old enough to be trusted, so that a
// save looks only at folders whose time changed since.
TEST(GraphUpdates, SavesSeeOutsideChangesInFoldersOfTrustedAge) {
  testing::TempDir root;
  root.write("a.md", "[[Chart.dat]]\n");
  root.write("one/two/three/keep.dat", "x");
  root.write("side/keep.dat", "x");
  const auto age_folders = [&] {
    const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    for (const char* folder : {"", "one", "one/two", "one/two/three", "side"}) {
      if (fs::exists(root.path() / folder)) {
        ASSERT_EQ(::utimensat(AT_FDCWD, (root.path() / folder).c_str(), old_times, 0), 0);
      }
    }
  };
  GraphIndex g = build_graph_index(root.path());
  int saves = 0;
  const auto save_a = [&](const std::string& expected_target) {
    root.write("a.md", "[[Chart.dat]]\nsave " + std::to_string(++saves) + "\n");
    update_graph_file(g, root.path(), "a.md");
    GraphIndex full = build_graph_index(root.path());
    full.updated_at = g.updated_at;
    EXPECT_EQ(json::to_compact(g), json::to_compact(full)) << expected_target;
    EXPECT_EQ(g.backlinks.contains(expected_target), !expected_target.empty()) << expected_target;
    EXPECT_EQ(g.broken_links.empty(), !expected_target.empty()) << expected_target;
  };
  // Each change outside comes after two saves of aged folders: the first
  // records their times, the second trusts them.
  const auto change_outside = [&](const std::function<void()>& change, const std::string& before,
                                  const std::string& after) {
    age_folders();
    save_a(before);
    save_a(before);
    change();
    save_a(after);
  };
  change_outside([&] { root.write("one/two/three/chart.DAT", "made outside"); }, "", "one/two/three/chart.DAT");
  change_outside([&] { fs::rename(root.path() / "one/two/three/chart.DAT", root.path() / "side/Chart.dat"); },
                 "one/two/three/chart.DAT", "side/Chart.dat");
  change_outside([&] { fs::remove_all(root.path() / "side"); }, "side/Chart.dat", "");
  change_outside([&] { root.write("one/two/Chart.dat", "made outside"); }, "", "one/two/Chart.dat");
}

// A project of many notes changed on disk in every way at once, then
// refreshed by the touched paths (with untouched ones, a vanished folder, a
// folder standing for what is below it, a path that never was): the graph is
// what a full build of the final disk gives. A second, smaller refresh of
// content-only edits takes the one-file-at-a-time way to the same end.
TEST(GraphUpdates, ARefreshOfManyPathsEqualsAFullBuild) {
  testing::TempDir root;
  constexpr int kNotes = 150;
  const std::vector<std::string> folders = {"a", "a/deep", "b", "c", "gone"};
  const auto note = [&](int i) { return folders[i % folders.size()] + "/n" + std::to_string(i) + ".md"; };
  const auto text = [&](int i, int round) {
    const int j = (i * 7 + round) % kNotes;
    return "tags: [t" + std::to_string((i + round) % 5) + "]\n[[n" + std::to_string(j) + "]] [[N" +
           std::to_string((i + 1 + round) % kNotes) + "|next]] [[missing " + std::to_string(i % 6) + "]]\n[up](../" +
           note(j) + ") [[new" + std::to_string(i % 12) + "]]\n# Top\nround " + std::to_string(round) + "\n";
  };
  for (int i = 0; i < kNotes; ++i) root.write(note(i), text(i, 0));
  root.write("pic.png", "png");
  GraphIndex g = build_graph_index(root.path());
  ASSERT_EQ(g.files.size(), static_cast<size_t>(kNotes + 1));

  std::vector<std::string> touched = {"gone", "c", "never-was.md", "pic.png"};
  for (int i = 0; i < kNotes; ++i) {
    const std::string path = note(i);
    if (path.starts_with("gone/")) continue;
    const bool listed = !path.starts_with("c/");  // below "c" the folder's path stands for them
    if (i % 15 == 1 || i % 30 == 13) {
      fs::remove(root.path() / path);
    } else if (i % 3 == 0) {
      root.write(path, text(i, 1));
    } else if (i % 10 == 2) {
      root.write(path, text(i, 0));  // written again, the same text
    } else if (i % 4 != 3) {
      continue;
    }
    if (listed) touched.push_back(path);
    if (i % 4 == 3) touched.push_back(path);  // listed twice, or listed untouched
  }
  fs::remove_all(root.path() / "gone");
  for (int k = 0; k < 10; ++k) {
    const std::string path = (k < 6 ? "e/" : "c/") + std::string("new") + std::to_string(k) + ".md";
    root.write(path, "tags: [fresh]\n[[n" + std::to_string(k * 13) + "]] [[missing " + std::to_string(k) + "]]\n");
    if (!path.starts_with("c/")) touched.push_back(path);
  }
  root.write("missing 3.md", "# now found\n");
  touched.push_back("missing 3.md");

  const auto expect_full_build = [&](const char* when) {
    GraphIndex full = build_graph_index(root.path());
    full.updated_at = g.updated_at;
    EXPECT_EQ(json::to_compact(g), json::to_compact(full)) << when;
  };
  EXPECT_TRUE(refresh_graph_paths(g, root.path(), touched));
  expect_full_build("after every kind of change");
  EXPECT_FALSE(g.files.contains(note(4)));
  EXPECT_FALSE(g.files.contains(note(13)));
  EXPECT_TRUE(g.files.contains("c/new9.md"));

  // Links edited in a few notes only, among many untouched paths.
  std::vector<std::string> few;
  for (int i = 0; i < 60; ++i) {
    const std::string path = note(i);
    if (!fs::exists(root.path() / path)) continue;
    if (i % 12 == 0) root.write(path, text(i, 2));
    few.push_back(path);
  }
  EXPECT_TRUE(refresh_graph_paths(g, root.path(), few));
  expect_full_build("after a few edits");
  const std::string stamped = g.updated_at;
  EXPECT_FALSE(refresh_graph_paths(g, root.path(), few));  // nothing changed: not even the stamp
  EXPECT_EQ(g.updated_at, stamped);
}

// Content-only edits of many notes at once in a project large enough that
// the refresh takes out and puts back what each edited note contributes
// instead of recomputing every link. Each round moves links between a
// popular note and others, adds and drops tags, anchors and missing notes,
// and links files on disk the graph holds no key for; in the last round one
// of them is gone, and only the edited notes linked it: the graph must stay
// what a full build gives.
TEST(GraphUpdates, ManyContentEditsAtOnceEqualAFullBuild) {
  testing::TempDir root;
  constexpr int kNotes = 1024, kStep = 53, kEdited = 20;
  const auto note = [](int i) { return "d" + std::to_string(i % 7) + "/n" + std::to_string(i) + ".md"; };
  const auto text = [&](int i, int round) {
    std::string t = "tags: [t" + std::to_string((i + round) % 3) + (round % 2 ? ", odd" : "") + "]\n# Top\n";
    if ((i + round) % 2 == 0) t += "[[hub]] [[hub#Top|top of hub]] ";
    t += "[[n" + std::to_string((i * 5 + round) % kNotes) + "]] [[missing " + std::to_string((i + round) % 4) + "]] ";
    if ((i + round) % 3 == 0) t += "[data](../data.bin) [[data.bin]] ";
    if (i % kStep == 3 && round < 3) t += "[[gone.bin]] [gone](../gone.bin) ";
    if (round == 2 && i % 2 == 0) t += "[[#Top]] [[#Nowhere]] [[n3#Top]] ";
    return t + "\nround " + std::to_string(round) + "\n";
  };
  for (int i = 0; i < kNotes; ++i) root.write(note(i), text(i, 0));
  root.write("hub.md", "# Top\n[[n1]]\n");
  root.write("data.bin", "bytes");
  root.write("gone.bin", "bytes");
  GraphIndex g = build_graph_index(root.path());
  // Files on disk the graph holds no key for.
  ASSERT_TRUE(g.backlinks.contains("data.bin") && g.backlinks.contains("gone.bin"));
  ASSERT_FALSE(g.files.contains("data.bin"));

  for (int round = 1; round <= 3; ++round) {
    if (round == 3) fs::remove(root.path() / "gone.bin");
    std::vector<std::string> edited;
    for (int k = 0; k < kEdited; ++k) {
      root.write(note(round + k * kStep), text(round + k * kStep, round));
      edited.push_back(note(round + k * kStep));
    }
    edited.push_back(edited.front());  // listed twice
    EXPECT_TRUE(refresh_graph_paths(g, root.path(), edited));
    GraphIndex full = build_graph_index(root.path());
    full.updated_at = g.updated_at;
    EXPECT_EQ(json::to_compact(g), json::to_compact(full)) << "round " << round;
  }
  EXPECT_FALSE(g.backlinks.contains("gone.bin"));
}

// A batch that removes or brings back a file the graph holds no key for (an
// accept, a restore or an import may): notes it does not re-read link it, and
// their backlinks and broken links must follow, as a full build gives.
TEST(GraphUpdates, ABatchThatRemovesOrAddsAFileWithoutAKeyReachesTheNotesThatLinkIt) {
  testing::TempDir root;
  root.write("a.md", "[[report.bin]] [r](report.bin)\n");
  root.write("sub/b.md", "[[report.bin]]\n");
  root.write("c.md", "[[b]]\n");
  root.write("report.bin", "bytes");
  GraphIndex g = build_graph_index(root.path());
  ASSERT_TRUE(g.backlinks.contains("report.bin"));

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> refreshed;
  };
  const std::vector<Step> steps = {
      {"removed alone", [&] { fs::remove(root.path() / "report.bin"); }, {"report.bin"}},
      {"brought back alone", [&] { root.write("report.bin", "bytes again"); }, {"report.bin"}},
      {"removed beside an edit", [&] { fs::remove(root.path() / "report.bin"); root.write("c.md", "[[a]]\n"); },
       {"c.md", "report.bin"}},
      {"brought back in a folder", [&] { root.write("sub/deep/report.bin", "bytes"); }, {"sub/deep"}},
      {"its folder removed", [&] { fs::remove_all(root.path() / "sub/deep"); }, {"sub/deep"}},
  };
  for (const Step& step : steps) {
    step.change();
    refresh_graph_paths(g, root.path(), step.refreshed);
    GraphIndex full = build_graph_index(root.path());
    full.updated_at = g.updated_at;
    EXPECT_EQ(json::to_compact(g), json::to_compact(full)) << step.what;
  }
}

}  // namespace
}  // namespace velna
