// What a full build of the link graph asks of the disk, read from strace:
// the look-ups by path follow the project's files and folders, never its
// links (a project of a million links to notes that do not exist once
// stat'ed each of them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::TempDir;

constexpr int kNotes = 12;
constexpr int kLinksPerKind = 120;

// Twelve notes in four folders; with `links`, each note also links many
// notes and files that do not exist, in every kind of link.
void make_project(const TempDir& root, bool links) {
  const char* folders[] = {"", "a/", "a/b/", "c/"};
  for (int n = 0; n < kNotes; ++n) {
    std::ostringstream text;
    text << "# Note " << n << "\n\nSome words.\n";
    if (links) {
      for (int j = 0; j < kLinksPerKind; ++j) {
        text << "[[missing " << n << "-" << j << "]] [[gone/away " << n << "-" << j << "]] "
             << "[x](nowhere-" << n << "-" << j << "/x.md) [y](../lost-" << j << ".md) "
             << "[[a/b/absent-" << j << ".txt]] ![z](pictures/p" << j << ".png)\n";
      }
      text << "[[note-" << (n + 1) % kNotes << "]]\n";
    }
    root.write(std::string(folders[n % 4]) + "note-" + std::to_string(n) + ".md", text.str());
  }
}

// The calls that look a path up (stat, open, readlink, access and the
// like) in one session that builds the graph of `root`.
size_t path_lookups_of_a_build(const TempDir& home, const TempDir& root) {
  const fs::path trace = home / "trace.txt";
  {
    CliSession cli(home.str(), {"--root", root.str()},
                   {"strace", "-f", "-qq", "-e", "trace=%file,%stat", "-o", trace.string()});
    EXPECT_NE(cli.ok("rebuild_graph_index"), "");
    EXPECT_EQ(cli.finish(), 0) << cli.stderr_text();
  }
  std::istringstream in(testing::read_file(trace));
  size_t calls = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" resumed>") == std::string::npos && line.find("+++") == std::string::npos) ++calls;
  }
  fs::remove(trace);
  return calls;
}

TEST(GraphDiskLookups, FollowTheFilesNotTheLinks) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  // The leak check of a sanitizer build cannot run under strace.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved_asan = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", (saved_asan + ":detect_leaks=0").c_str(), 1);
  TempDir home_plain, home_linked, plain, linked;
  make_project(plain, false);
  make_project(linked, true);
  const size_t without_links = path_lookups_of_a_build(home_plain, plain);
  const size_t with_links = path_lookups_of_a_build(home_linked, linked);
  if (asan) {
    ::setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  // The same notes and folders, 8,640 broken links more: a few looks per
  // folder at most (listing the folders links name), nothing per link.
  const size_t links = kNotes * kLinksPerKind * 6;
  const size_t files_and_folders = kNotes + 4;
  EXPECT_LE(with_links, without_links + 4 * files_and_folders)
      << "a build without links looked up " << without_links << " paths, with " << links << " broken links "
      << with_links;
}

}  // namespace
}  // namespace velna
