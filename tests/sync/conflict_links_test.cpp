// A link by name never leads to a sync client's conflict copy; its whole
// path still does.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "graph/link_resolution.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

// The name of a note finds the note even with its conflict copy in the same folder, and the copy's
// own name finds nothing unless the folder is given too.
TEST(ConflictLinks, ACopyIsReachedByItsWholePathOnly) {
  testing::TempDir root;
  constexpr const char* kCopyKey = "a/Trip.sync-conflict-20261218-101010-ABCDEFG.md";
  root.write("a/Trip.md", "");
  root.write(kCopyKey, "");
  GraphFilesMap files;
  // b/x.md exists only in this map, as the file the links start from; the two possible targets are
  // on disk as well.
  for (const char* key : {"a/Trip.md", kCopyKey, "b/x.md"}) files[key] = FileGraphEntry{"markdown", {}, "inline", {}, {}, ""};
  struct Case {
    const char* source;
    const char* target;
    std::optional<std::string> want;
  };
  // Case is ignored for the note, so "trip" leads to a/Trip.md. The copy's bare name fails with
  // and without .md, while the form with "a/" works both ways.
  const Case cases[] = {
      {"b/x.md", "Trip", "a/Trip.md"},
      {"b/x.md", "trip", "a/Trip.md"},
      {"b/x.md", "Trip.sync-conflict-20261218-101010-ABCDEFG", std::nullopt},
      {"b/x.md", "trip.sync-conflict-20261218-101010-abcdefg.md", std::nullopt},
      {"b/x.md", "a/Trip.sync-conflict-20261218-101010-ABCDEFG", kCopyKey},
      {"b/x.md", kCopyKey, kCopyKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto got = resolve_wiki_link(root.path(), c.source, c.target, files);
    // Turned into an optional string so that "no target" and a wrong target are caught by the same
    // comparison.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(got->view())) : std::nullopt, c.want);
  }
}

}  // namespace
}  // namespace velna
