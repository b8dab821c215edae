// The project text search: matchers, limits, ordering, context lines, the
// kinds of files searched and the files never searched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "commands/project_file_bodies.hpp"
#include "commands/project_search.hpp"
#include "project_fixture.hpp"
#include "records/json/codec.hpp"
#include "text_cache/text_cache_store.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

struct Search : testing::ProjectFixture {
  SearchResponse run(const std::string& query, bool case_sensitive = true, bool whole_word = false) {
    auto r = search_project(*state, query, case_sensitive, whole_word, "id-1");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : SearchResponse{};
  }
  static std::vector<std::string> lines_of(const SearchResponse& r) {
    std::vector<std::string> out;
    for (const auto& hit : r.results) {
      if (hit.match_type == "content") out.push_back(hit.file_path + ":" + std::to_string(*hit.line_number));
    }
    return out;
  }
};

TEST_F(Search, ReplyFormAndContextLines) {
  write("notes/plan.md", "first target\r\nmiddle\r\nlast target\r\n");
  write("one.md", "target");
  const SearchResponse r = run("target");
  ASSERT_EQ(r.results.size(), 3u);
  auto counts = json::to_compact(r.file_match_counts);
  EXPECT_EQ(counts, R"({"notes/plan.md":2,"one.md":1})");
  // The same hit, whatever the walk order: context without carriage returns,
  // none before the first line or after the last.
  for (const auto& hit : r.results) {
    if (hit.file_path == "one.md") {
      EXPECT_EQ(json::to_compact(hit),
                R"({"file_path":"one.md","file_name":"one.md","match_type":"content","line_number":1,)"
                R"("context_before":null,"context_line":"target","context_after":null})");
    } else if (*hit.line_number == 1) {
      EXPECT_EQ(json::to_compact(hit),
                R"({"file_path":"notes/plan.md","file_name":"plan.md","match_type":"content","line_number":1,)"
                R"("context_before":null,"context_line":"first target","context_after":"middle"})");
    } else {
      EXPECT_EQ(hit.context_before, "middle");
      EXPECT_EQ(hit.context_line, "last target");
      EXPECT_EQ(hit.context_after, std::nullopt);  // a final line feed starts no empty line
    }
  }
  EXPECT_EQ(json::to_compact(*search_project(*state, "", false, false, "x")),
            R"({"results":[],"total_matches":0,"truncated":false,"search_id":"x","file_match_counts":{}})");
}

TEST_F(Search, NameHitsFirstSortedByLowerCaseThenLineHitsInWalkOrder) {
  write("x/b.md", "b.md is here");
  write("y/A.md", "A.md is here");
  write("z/a.md", "a.md is here");
  const SearchResponse r = run(".md", false);
  ASSERT_EQ(r.results.size(), 6u);
  EXPECT_EQ(r.results[2].file_name, "b.md");
  EXPECT_EQ(r.results[2].match_type, "name");
  // A.md and a.md share their key and keep walk order, the order of the line hits.
  EXPECT_EQ(r.results[0].file_path, r.results[r.results[3].file_name == "b.md" ? 4 : 3].file_path);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(r.results[i].match_type, "content");
}

TEST_F(Search, PerFileAndOverallLimits) {
  std::string many;
  for (int i = 0; i < 25; ++i) many += "hit " + std::to_string(i) + "\n";
  write("many.md", many);
  SearchResponse r = run("hit");
  EXPECT_EQ(r.results.size(), 10u);
  EXPECT_EQ(r.file_match_counts.at("many.md"), 25u);
  EXPECT_EQ(r.results.back().context_line, "hit 9");
  EXPECT_FALSE(r.truncated);

  for (int f = 0; f < 49; ++f) write("bulk/f" + std::to_string(f) + ".md", many);
  r = run("hit");  // 50 files of 10 hits: exactly 500
  EXPECT_EQ(r.total_matches, 500u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.file_match_counts.size(), 50u);
  fs::remove(root / "many.md");
  write("nine.md", "hit\nhit\nhit\nhit\nhit\nhit\nhit\nhit\nhit\n");
  r = run("hit");  // 49 × 10 + 9
  EXPECT_EQ(r.total_matches, 499u);
  EXPECT_FALSE(r.truncated);
}

TEST(SearchLimits, TheFiveHundredthResultAsANameEndsTheSearch) {
  SearchCollector c;
  auto file = [](int i) { return SearchableFile{"f" + std::to_string(i), "f" + std::to_string(i), {}}; };
  auto outcome = [](bool name_hit, std::uint32_t matching_lines, size_t hits) {
    FileOutcome o;
    o.name_hit = name_hit;
    o.matching_lines = matching_lines;
    o.hit_text = "x";
    o.line_hits.resize(hits, LineHit{1, {}, {0, 1}, {}});
    return o;
  };
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(c.add(file(i), outcome(false, 12, 10)));
  ASSERT_TRUE(c.add(file(49), outcome(false, 9, 9)));  // 499
  EXPECT_FALSE(c.add(file(50), outcome(true, 3, 3)));
  EXPECT_FALSE(c.add(file(51), outcome(true, 0, 0)));
  EXPECT_EQ(c.file_match_counts.count("f50"), 0u);  // its lines were never counted
  EXPECT_EQ(c.file_match_counts.at("f0"), 12u);
  const SearchResponse r = c.finish("s");
  EXPECT_EQ(r.total_matches, 500u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.results.front().file_name, "f50");
}

// The search continued past its first answer: every file counted, and the
// pages after a cursor giving each result of the walk once, in the order the
// first answer lists its lines.
TEST_F(Search, ContinuedSearchCountsEverythingAndPagesOnWithoutGapsOrRepeats) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "hit " + std::to_string(i) + "\n";
  for (int f = 0; f < 60; ++f) write("bulk/f" + std::to_string(f) + ".md", twelve);  // 720 lines, 600 listable
  write("hit list.md", "one hit\n");  // a name and a line
  write("other.md", "nothing here\n");

  const SearchResponse first = run("hit");
  ASSERT_TRUE(first.truncated);
  auto count = search_project_more(*state, "hit", true, false, std::nullopt, 0, "c");
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(count->matching_lines, 721u);
  EXPECT_EQ(count->matching_files, 61u);
  EXPECT_EQ(count->name_matches, 1u);
  EXPECT_TRUE(count->results.empty());
  EXPECT_TRUE(count->has_more);
  EXPECT_EQ(count->search_id, "c");

  // Every listable result once: from the start, in pages of 250.
  std::vector<std::string> all;
  std::optional<SearchCursor> after;
  for (int page = 0; page < 10; ++page) {
    auto r = search_project_more(*state, "hit", true, false, after, 250, "p");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->matching_lines, 721u);
    for (const auto& hit : r->results) {
      all.push_back(hit.file_path + ":" + std::to_string(hit.line_number.value_or(0)));
      if (hit.match_type == "content") {
        EXPECT_EQ(r->file_match_counts.count(hit.file_path), 1u) << hit.file_path;
      }
    }
    if (!r->has_more) break;
    ASSERT_FALSE(r->results.empty());
    after = SearchCursor{r->results.back().file_path, r->results.back().line_number.value_or(0)};
  }
  EXPECT_EQ(all.size(), 60u * 10 + 2);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  EXPECT_EQ(std::count(all.begin(), all.end(), "hit list.md:0"), 1);

  // From the last result of the first answer on: its line results and the
  // continuation together are the walk's results, none twice.
  const SearchResult& last = first.results.back();
  ASSERT_EQ(last.match_type, "content");
  auto rest = search_project_more(*state, "hit", true, false, SearchCursor{last.file_path, *last.line_number}, 500, "r");
  ASSERT_TRUE(rest.ok());
  std::set<std::string> shown;
  for (const auto& hit : first.results) shown.insert(hit.file_path + ":" + std::to_string(hit.line_number.value_or(0)));
  for (const auto& hit : rest->results) {
    EXPECT_FALSE(shown.count(hit.file_path + ":" + std::to_string(hit.line_number.value_or(0)))) << hit.file_path;
    shown.insert(hit.file_path + ":" + std::to_string(hit.line_number.value_or(0)));
  }
  EXPECT_EQ(shown, std::set<std::string>(all.begin(), all.end()));
  EXPECT_FALSE(rest->has_more);

  struct Case { std::optional<SearchCursor> after; std::uint32_t limit; size_t results; bool more; };
  const Case cases[] = {
      {SearchCursor{"no such.md", 3}, 500, 0, false},  // a cursor in no matching file lists nothing
      {std::nullopt, 9999, 500, true},                // never more than 500 at once
      {std::nullopt, 1, 1, true},
  };
  for (const auto& c : cases) {
    auto r = search_project_more(*state, "hit", true, false, c.after, c.limit, "t");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->results.size(), c.results);
    EXPECT_EQ(r->has_more, c.more);
    EXPECT_EQ(r->matching_lines, 721u);
  }
  EXPECT_EQ(search_project_more(*state, "", true, false, std::nullopt, 500, "e")->matching_lines, 0u);
  EXPECT_EQ(outcome(search_project_more(*state, "(", true, false, std::nullopt, 500, "e")),
            outcome(search_project(*state, "(", true, false, "e")));
  set_locked(state->root_path, std::optional<std::string>());
  EXPECT_EQ(outcome(search_project_more(*state, "hit", true, false, std::nullopt, 500, "q")), "No root path set");
}

// Later pages are cut from what the first page of that very search found:
// another query, other options or another search id under the same cursor
// are never answered from it.
TEST_F(Search, LaterPagesComeOnlyFromTheSameSearch) {
  for (int f = 0; f < 30; ++f) write("f" + std::to_string(f) + ".md", "hit one\nHIT two\nhits three\nhit\n");
  auto first = search_project_more(*state, "hit", true, false, std::nullopt, 20, "k");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_more);
  const SearchCursor after{first->results.back().file_path, first->results.back().line_number.value_or(0)};
  auto lines = [](const SearchMoreResponse& r) {
    std::vector<std::string> out;
    for (const auto& hit : r.results) out.push_back(hit.file_path + ":" + std::to_string(hit.line_number.value_or(0)));
    return out;
  };
  struct Case {
    const char* what;
    std::string query;
    bool case_sensitive, whole_word;
    std::string id;
  };
  const Case cases[] = {
      {"the same search", "hit", true, false, "k"},
      {"another query", "hits", true, false, "k"},
      {"without case", "hit", false, false, "k"},
      {"whole words", "hit", true, true, "k"},
      {"another search id", "hit", true, false, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto paged = search_project_more(*state, c.query, c.case_sensitive, c.whole_word, after, 40, c.id);
    ASSERT_TRUE(paged.ok());
    // What a walk of the project answers for that search, under a fresh id.
    auto walked = search_project_more(*state, c.query, c.case_sensitive, c.whole_word, after, 40,
                                      std::string("fresh ") + c.what);
    ASSERT_TRUE(walked.ok());
    EXPECT_EQ(lines(*paged), lines(*walked));
    EXPECT_EQ(paged->matching_lines, walked->matching_lines);
    EXPECT_EQ(paged->has_more, walked->has_more);
  }
}

TEST_F(Search, Matchers) {
  write("words.md", "concatenate\na.b here\naxb here\nThe CAT sat\nÉcole\nΟΔΟΣ\n(x+y)*2\n");
  EXPECT_EQ(lines_of(run("cat")), (std::vector<std::string>{"words.md:1"}));
  EXPECT_EQ(lines_of(run("cat", true, true)), (std::vector<std::string>{}));
  EXPECT_EQ(lines_of(run("cat", false, true)), (std::vector<std::string>{"words.md:4"}));
  EXPECT_EQ(lines_of(run("cat", false, false)), (std::vector<std::string>{"words.md:1", "words.md:4"}));
  EXPECT_EQ(lines_of(run("a.b", true, true)), (std::vector<std::string>{"words.md:2"}));
  EXPECT_EQ(lines_of(run("ÉCOLE", false, false)), (std::vector<std::string>{"words.md:5"}));
  EXPECT_EQ(lines_of(run("école", false, true)), (std::vector<std::string>{"words.md:5"}));
  EXPECT_EQ(lines_of(run("οδος", false, false)), (std::vector<std::string>{"words.md:6"}));  // final sigma
  EXPECT_EQ(lines_of(run("(x+y)*", true, false)), (std::vector<std::string>{"words.md:7"}));
  EXPECT_EQ(lines_of(run("x+y", true, true)), (std::vector<std::string>{"words.md:7"}));
  EXPECT_EQ(lines_of(run("  ", true, false)), (std::vector<std::string>{}));  // never trimmed
}

TEST_F(Search, LineEndsInQueries) {
  write("cr.md", "a\rb\r\nend\r\n");
  EXPECT_EQ(lines_of(run("a\rb")), (std::vector<std::string>{"cr.md:1"}));
  EXPECT_EQ(lines_of(run("b\r")), (std::vector<std::string>{}));  // the CR of CR LF is not in the line
  EXPECT_EQ(lines_of(run("b\nend")), (std::vector<std::string>{}));
}

TEST_F(Search, WhatIsSearched) {
  write("bad.md", "needle \xFF\n");                            // not UTF-8: no line hits
  write("wide.txt", std::string("\xFF\xFEn\0e\0e\0d\0l\0e\0", 14));  // UTF-16 with a mark
  write("latin.txt", "needle caf\xE9\n");                      // the single-byte fallback
  write("blob.bin", "needle");                                 // kind other
  write("needle.png", std::string(64, '\0'));                  // a binary image: its name only
  write(".hidden.md", "needle");
  write(".dot/inner.md", "needle");
  write("node_modules/pkg.md", "needle");
  write("real/inside.md", "needle");
  link("real_link", root / "real");
  write("doc.pdf", "%PDF");
  write("other.docx", "PK");
  TextCacheIndex cache{kTextCacheVersion, {}};
  const std::string pdf_text = "page one\fneedle in the pdf";
  const std::string hash = sha256_hex(pdf_text);  // cached text is checked against its name
  // The entry is current: it names the document's bytes (a changed document would be extracted anew).
  cache.entries["doc.pdf"] = TextCacheEntry{sha256_hex("%PDF"), hash, "t", 1, 0};
  ASSERT_TRUE(save_text_cache_index(root, cache).ok());
  fs::create_directories(text_cache_content_dir(root));
  testing::write_file(text_cache_content_dir(root) / (hash + ".txt"), pdf_text);
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);  // never waited for

  const SearchResponse r = run("needle");
  auto lines = lines_of(r);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"doc.pdf:1", "latin.txt:1", "node_modules/pkg.md:1", "real/inside.md:1",
                                             "wide.txt:1"}));
  ASSERT_GE(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].file_path, "needle.png");
  EXPECT_EQ(r.results[0].match_type, "name");
  for (const auto& hit : r.results) {
    if (hit.file_path == "doc.pdf") {
      EXPECT_EQ(hit.context_line, "page one\fneedle in the pdf");
    }
  }
}

// The search of one file lists every line that the search of the project
// counted for it, the first of them as the project search lists them.
TEST_F(Search, OneFileListsEveryLineTheProjectSearchCounted) {
  std::string many;
  for (int i = 0; i < 25; ++i) many += (i % 3 == 0 ? "The Cat " : "concatenate ") + std::to_string(i) + "\n";
  write("notes/many.md", many);
  write("other.md", "cat\n");
  struct Case {
    const char* query;
    bool case_sensitive, whole_word;
  };
  for (const Case c : {Case{"cat", false, false}, Case{"cat", false, true}, Case{"Cat", true, false},
                       Case{"cat", true, false}}) {
    SCOPED_TRACE(std::string(c.query) + (c.case_sensitive ? " case" : "") + (c.whole_word ? " word" : ""));
    const SearchResponse all = run(c.query, c.case_sensitive, c.whole_word);
    auto one = search_project_file(*state, c.query, c.case_sensitive, c.whole_word, "notes/many.md", "f1");
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(one->search_id, "f1");
    EXPECT_FALSE(one->truncated);
    const auto counted = all.file_match_counts.find("notes/many.md");
    ASSERT_NE(counted, all.file_match_counts.end());
    EXPECT_EQ(one->file_match_counts, (std::map<std::string, std::uint32_t>{{"notes/many.md", counted->second}}));
    ASSERT_EQ(one->results.size(), counted->second);
    EXPECT_EQ(one->total_matches, counted->second);
    std::vector<std::string> listed;
    for (const auto& hit : all.results) {
      if (hit.file_path == "notes/many.md") listed.push_back(json::to_compact(hit));
    }
    ASSERT_EQ(listed.size(), std::min<size_t>(counted->second, kMaxLineHitsPerFile));
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(json::to_compact(one->results[i]), listed[i]);
  }
}

TEST_F(Search, OneFileLimitsRefusalsAndTexts) {
  std::string huge;
  for (std::uint32_t i = 0; i <= kMaxSingleFileLineHits; ++i) huge += "x\n";
  write("huge.txt", huge);
  auto capped = search_project_file(*state, "x", true, false, "huge.txt", "s");
  ASSERT_TRUE(capped.ok()) << capped.error();
  EXPECT_EQ(capped->results.size(), kMaxSingleFileLineHits);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->file_match_counts.at("huge.txt"), kMaxSingleFileLineHits + 1);

  // Documents are searched in their cached text, as by the project search.
  write("doc.pdf", "%PDF");
  TextCacheIndex cache{kTextCacheVersion, {}};
  const std::string pdf_text = "one needle\ftwo needles";
  const std::string hash = sha256_hex(pdf_text);
  cache.entries["doc.pdf"] = TextCacheEntry{sha256_hex("%PDF"), hash, "t", 1, 0};
  ASSERT_TRUE(save_text_cache_index(root, cache).ok());
  fs::create_directories(text_cache_content_dir(root));
  testing::write_file(text_cache_content_dir(root) / (hash + ".txt"), pdf_text);
  auto pdf = search_project_file(*state, "needle", true, false, "doc.pdf", "s");
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  EXPECT_EQ(pdf->file_match_counts.at("doc.pdf"), 1u);

  // The name is not what this looks at: no lines, no count.
  write("needle.md", "nothing here\n");
  auto named = search_project_file(*state, "needle", true, false, "needle.md", "s");
  ASSERT_TRUE(named.ok());
  EXPECT_TRUE(named->results.empty());
  EXPECT_TRUE(named->file_match_counts.empty());
  EXPECT_TRUE(search_project_file(*state, "", true, false, "needle.md", "s")->results.empty());

  write("../outside.md", "needle\n");
  write(".velna_proposals.json", "needle\n");
  link("inside_link.md", root / "needle.md");
  for (const auto& [path, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"../outside.md", "Path escapes project root"},
           {".velna_proposals.json", "Access to Velna's own files is not allowed"},
           {"missing.md", "No such file or directory"}}) {
    auto r = search_project_file(*state, "needle", true, false, path, "s");
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_NE(r.error().find(refusal), std::string::npos) << path << ": " << r.error();
  }
  // A link that stays inside the project is searched through, as read_file
  // reads it, under the name asked for; so is a link to a link, and a link
  // in a linked folder.
  write("deeper/target.txt", "nothing\nnothing else\n");
  link("deeper/chain.md", root / "inside_link.md");
  link("folder_link", root / "deeper");
  link("deeper/relative.txt", "target.txt");
  for (const auto& [path, lines] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"inside_link.md", 1}, {"deeper/chain.md", 1}, {"folder_link/relative.txt", 2}, {"deeper/relative.txt", 2}}) {
    auto linked = search_project_file(*state, "nothing", true, false, path, "s");
    ASSERT_TRUE(linked.ok()) << path << ": " << linked.error();
    ASSERT_EQ(linked->results.size(), lines) << path;
    EXPECT_EQ(linked->results[0].file_path, path);
    EXPECT_EQ(linked->results[0].context_line, "nothing" + std::string(path.ends_with(".md") ? " here" : ""));
    EXPECT_EQ(linked->file_match_counts.at(path), lines) << path;
  }
  // A link out of the project is refused, as a read refuses it.
  write("../outside.md", "nothing\n");
  link("link_out.md", root / "../outside.md");
  auto out = search_project_file(*state, "nothing", true, false, "link_out.md", "s");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), outcome(read_file(*state, "link_out.md")));

  set_locked(state->root_path, std::optional<std::string>());
  EXPECT_EQ(outcome(search_project_file(*state, "x", true, false, "huge.txt", "s")), "No root path set");
}

TEST_F(Search, NoProjectOpen) {
  set_locked(state->root_path, std::optional<std::string>());
  EXPECT_EQ(outcome(search_project(*state, "x", true, false, "q")), "No root path set");
  EXPECT_EQ(search_project(*state, "", true, false, "q")->search_id, "q");
}

// A search walks the project on threads of its own: none is left once it
// answers, though the project closed and another opened while it ran, and
// its answer and the next project's pages never mix the two projects.
TEST_F(Search, ThreadsEndWithTheSearchAndProjectsKeepTheirOwnPages) {
  for (int f = 0; f < 300; ++f) {
    write("d" + std::to_string(f % 12) + "/f" + std::to_string(f) + ".md", std::string(4000, 'a') + "\nhit old\n");
  }
  write("same.md", "hit old\n");
  testing::write_file(outside / "same.md", "hit new\nhit new\n");
  const auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };
  const auto from_one_project = [](const SearchMoreResponse& r) {
    std::set<std::string> texts;
    for (const auto& hit : r.results) texts.insert(hit.context_line.value_or(""));
    return texts.size() <= 1;
  };
  const auto before = threads();
  for (int round = 0; round < 5; ++round) {
    set_locked(state->root_path, std::optional<std::string>(root.string()));
    std::atomic<bool> started = false;
    std::optional<Result<SearchMoreResponse>> racing;
    std::thread search([&] {
      started = true;
      racing = search_project_more(*state, "hit", true, false, std::nullopt, 500, "s");
    });
    while (!started) std::this_thread::yield();
    set_locked(state->root_path, std::optional<std::string>());  // closed
    set_locked(state->root_path, std::optional<std::string>(outside.string()));  // another opened
    search.join();
    EXPECT_EQ(threads(), before);
    ASSERT_TRUE(racing.has_value());
    if (racing->ok()) {
      EXPECT_TRUE(from_one_project(**racing));
    } else {
      EXPECT_EQ(racing->error(), "No root path set");
    }
    // The same search's next page in the project now open: its own files only.
    auto next = search_project_more(*state, "hit", true, false, SearchCursor{"same.md", 0}, 500, "s");
    ASSERT_TRUE(next.ok());
    ASSERT_EQ(next->results.size(), 2u);
    for (const auto& hit : next->results) EXPECT_EQ(hit.context_line, "hit new");
    EXPECT_EQ(next->matching_files, 1u);
  }
}

}  // namespace
}  // namespace velna
