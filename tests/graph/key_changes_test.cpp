// Notes added, removed and renamed one at a time in a project: the lookup
// tables kept between updates, and the graph, end as a fresh build of the
// same keys would make them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph_build.hpp"
#include "graph/graph_store.hpp"
#include "graph/graph_updates.hpp"
#include "graph/link_resolution.hpp"
#include "records/json/codec.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

FileGraphEntry entry_of_kind(const std::string& kind) {
  FileGraphEntry e;
  e.file_type = kind;
  return e;
}

OutgoingLink link_to(const std::string& target, LinkType type) {
  OutgoingLink l;
  l.target = target;
  l.link_type = type;
  return l;
}

std::string answer_text(const std::optional<SharedText>& a) { return a ? a->str() : "(none)"; }

// Every lookup the kept tables serve, from notes in several folders: wiki
// links by key, by name and stem in any case, by path suffix; paths beside
// the note; and a path on disk found by its letter case.
std::vector<std::string> lookups(const fs::path& root, const LinkResolver& r) {
  const std::vector<std::string> sources = {"", "a/x.md", "b/c/y.md"};
  const std::vector<std::string> targets = {"Note", "note.md", "NOTE", "c/Note", "a/Note", "Photo.png", "photo",
                                            "Plan.txt", "plan", "Dup", "dup.md", "Ünïcode", "ünïcode",
                                            "Note.sync-conflict-20261218-101010-ABCDEFG"};
  std::vector<std::string> out;
  for (const auto& source : sources) {
    for (const auto& target : targets) {
      out.push_back(source + " [[" + target + "]] " +
                    answer_text(r.resolve_link_among_keys(source, link_to(target, LinkType::WikiLink))));
      const auto by_keys = r.resolve_link_by_keys(source, link_to(target, LinkType::WikiLink));
      out.push_back(source + " keys [[" + target + "]] " + (by_keys ? answer_text(*by_keys) : "(disk)"));
      out.push_back(source + " (" + target + ") " +
                    answer_text(r.resolve_link_among_keys(source, link_to(target, LinkType::MarkdownLink))));
    }
  }
  // Not a key, but on the disk: the first key of its letters ignoring case.
  out.push_back("disk dup.md " + answer_text(r.resolve_relative_link("", "dup.md")));
  (void)root;
  return out;
}

struct Step {
  enum Kind { Add, Remove, Rename, Retype } kind;
  std::string key, to;  // to: the new key (Rename) or kind (Add, Retype)
};

TEST(KeptLookupTables, AnswerAsAFreshBuildAfterEachChange) {
  testing::TempDir root;
  root.write("dup.md", "on disk only under this case\n");
  GraphIndex g = default_graph_index();
  for (const char* key : {"a/Note.md", "b/c/Note.md", "Dup.md", "z.md"}) g.files[key] = entry_of_kind("markdown");
  g.files["assets/photo.png"] = entry_of_kind("image");
  const std::vector<Step> steps = {
      {Step::Add, "DUP.md", "markdown"},            // first of its letters now, before "Dup.md"
      {Step::Add, "b/c/note.MD", "markdown"},       // a third namesake, nearest to b/c
      {Step::Add, "Plan.txt", "text"},
      {Step::Add, "Ünïcode.md", "markdown"},
      {Step::Add, "Note.sync-conflict-20261218-101010-ABCDEFG.md", "markdown"},
      {Step::Remove, "DUP.md", ""},                 // "Dup.md" first again
      {Step::Rename, "a/Note.md", "a/Other.md"},
      {Step::Retype, "Plan.txt", "image"},          // no longer found by its stem
      {Step::Retype, "Plan.txt", "text"},
      {Step::Rename, "assets/photo.png", "Photo.png"},
      {Step::Remove, "b/c/Note.md", ""},
      {Step::Remove, "Dup.md", ""},                 // none left of its letters
      {Step::Add, "dup.md", "markdown"},
      {Step::Rename, "Ünïcode.md", "c/ünïcode.md"},
      {Step::Remove, "z.md", ""},
  };
  // Made once before the changes, so that each change meets kept tables.
  LinkResolver(root.path(), g.files, kept_lookup_tables(g)).make_tables();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    switch (s.kind) {
      case Step::Add: g.files[s.key] = entry_of_kind(s.to); break;
      case Step::Remove: g.files.erase(s.key); break;
      case Step::Rename: {
        auto node = g.files.extract(s.key);
        g.files.insert_or_assign(s.to, std::move(node.mapped()));
        break;
      }
      case Step::Retype: g.files[s.key].file_type = s.to; break;
    }
    const LinkResolver kept(root.path(), g.files, kept_lookup_tables(g));
    kept.make_tables();
    const LinkResolver fresh(root.path(), g.files);
    EXPECT_EQ(lookups(root.path(), kept), lookups(root.path(), fresh)) << "after step " << i << " (" << s.key << ")";
  }
}

// The index as text without its stamp, to compare two graphs.
std::string graph_text_unstamped(GraphIndex g) {
  g.updated_at.clear();
  return json::to_compact(g);
}

// Notes made, removed and renamed one at a time (as the window's "Create
// note", delete and rename do) leave the graph a full build of the folder would give: links
// that were broken find the new note, namesakes nearer to a linking note
// take its links, and the links of a removed note's readers break or find
// the next namesake.
TEST(GraphKeyChanges, NotesAddedRemovedAndRenamedEqualAFullBuild) {
  testing::TempDir root;
  root.write("index.md", "[[Plan]] [[Ideas]] [Ideas](ideas.md) [[#Top]]\n# Top\n");
  root.write("work/today.md", "#daily [[Plan]] [[work/plan|the plan]] ![[sketch.png]] [up](../Ideas.md)\n");
  root.write("home/Plan.md", "# Plan\n[[index]]\n");
  root.write("notes/Other.md", "[[Ideas#Later]] [[plan.md]]\n");
  GraphIndex g = build_graph_index(root.path());

  struct Change {
    std::string path, text;  // text empty: the file is removed
    std::string to = {};     // else: the file is renamed to this path
  };
  const std::vector<Change> changes = {
      {"Ideas.md", "# Ideas\n## Later\n[[Plan]]\n"},  // broken links find it, by name and by path
      {"work/Plan.md", "# Nearer\n"},                 // nearer namesake for work/today.md
      {"work/sketch.png", "png"},
      {"notes/plan.md", "#tag\n"},
      {"Untitled.md", ""},
      {"work/Plan.md", ""},                           // the far namesake again
      {"Ideas.md", ""},                               // its readers' links break again
      {"work/sketch.png", ""},
      {"home/Plan.md", ""},
      {"Ideas.md", "# Ideas again\n"},
      {"Ideas.md", "", "work/Plan.md"},               // its readers break; today's plan is nearer
      {"work/Plan.md", "", "notes/Ideas.md"},         // back to the names that link it, elsewhere
      {"index.md", "", "notes/deep/index.md"},        // its own paths lead elsewhere now
      {"notes/deep/index.md", "", "Ideas.md"},        // a namesake of notes/Ideas.md, farther for its readers
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    if (!c.to.empty()) {
      fs::create_directories((root.path() / c.to).parent_path());
      fs::rename(root.path() / c.path, root.path() / c.to);
      rename_graph_file_and_relink(g, root.path(), c.path, c.to);
    } else if (c.text.empty() && fs::exists(root.path() / c.path)) {
      fs::remove(root.path() / c.path);
      remove_graph_file(g, root.path(), c.path);
    } else {
      root.write(c.path, c.text.empty() ? "\n" : c.text);
      update_graph_file(g, root.path(), c.path);
    }
    EXPECT_EQ(graph_text_unstamped(g), graph_text_unstamped(build_graph_index(root.path()))) << "after change " << i << " (" << c.path << ")";
  }
}

}  // namespace
}  // namespace velna
