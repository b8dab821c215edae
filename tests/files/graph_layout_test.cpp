// The graph's last layout: kept in the data folder, read back only as
// places of project paths, bounded both ways.
#include <gtest/gtest.h>

#include "commands/graph_layout.hpp"
#include "project_fixture.hpp"
#include "records/json/value_reader.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

using GraphLayout = testing::ProjectFixture;

json::Value places_of(AppState& state) {
  auto text = get_graph_layout(state);
  EXPECT_TRUE(text.ok());
  auto v = json::parse_value(*text);
  EXPECT_TRUE(v.ok());
  return (*v)["positions"];
}

TEST_F(GraphLayout, KeptAndReadBack) {
  EXPECT_EQ(places_of(*state), json::Value::object());  // none kept yet
  auto kept = json::parse_value(R"({"a.md": [1.5, -2], "notes/b c.md": [0, 1e6]})");
  ASSERT_EQ(outcome(save_graph_layout(*state, *kept)), "ok");
  EXPECT_EQ(places_of(*state), *kept);
  // A second layout replaces the first, and no temp file is left beside it.
  auto next = json::parse_value(R"({"a.md": [3, 4]})");
  ASSERT_EQ(outcome(save_graph_layout(*state, *next)), "ok");
  EXPECT_EQ(places_of(*state), *next);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / ".velna.nosync")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"graph_layout.json"});
}

TEST_F(GraphLayout, WhatIsNotAPlaceOfANoteIsRefused) {
  const struct {
    const char* positions;
    const char* error;
  } cases[] = {
      {R"([["a.md", 1, 2]])", "Invalid graph layout: not an object of places"},
      {R"({"/etc/passwd": [1, 2]})", "Invalid graph layout: a path that is not a note's"},
      {R"({"../x.md": [1, 2]})", "Invalid graph layout: a path that is not a note's"},
      {R"({".velna.nosync/x.json": [1, 2]})", "Invalid graph layout: a path that is not a note's"},
      {R"({"": [1, 2]})", "Invalid graph layout: a path that is not a note's"},
      {R"({"a.md": [1]})", "Invalid graph layout: a place that is not two numbers"},
      {R"({"a.md": [1, "2"]})", "Invalid graph layout: a place that is not two numbers"},
      {R"({"a.md": {"x": 1, "y": 2}})", "Invalid graph layout: a place that is not two numbers"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_value(c.positions);
    ASSERT_TRUE(v.ok()) << c.positions;
    EXPECT_EQ(outcome(save_graph_layout(*state, *v)), c.error) << c.positions;
  }
  json::Value many = json::Value::object();
  for (std::size_t i = 0; i <= kMaxLayoutPlaces; i++) many["n" + std::to_string(i) + ".md"] = json::Value::array({0, 0});
  EXPECT_EQ(outcome(save_graph_layout(*state, many)), "Invalid graph layout: more than 500000 places");
  EXPECT_FALSE(fs::exists(root / ".velna.nosync/graph_layout.json"));
}

// What is read back is outside input: entries that are no place of a
// project path are left out, and a file that is no layout gives no places.
TEST_F(GraphLayout, AStoredFileIsReadAsOutsideInput) {
  const struct {
    const char* name;
    std::string bytes;
    const char* places;
  } cases[] = {
      {"good and bad entries", R"({"positions": {"a.md": [1, 2], "../x.md": [1, 2], "b.md": [1], "d.md": "x"}})",
       R"({"a.md": [1.0, 2.0]})"},
      {"not JSON", R"({"positions": {"a.md": [1, )", "{}"},
      {"not UTF-8", "{\"positions\": {\"\xFF.md\": [1, 2]}}", "{}"},
      {"positions not an object", R"({"positions": [1, 2]})", "{}"},
      {"an array", R"([1, 2])", "{}"},
  };
  for (const auto& c : cases) {
    write(".velna.nosync/graph_layout.json", c.bytes);
    EXPECT_EQ(places_of(*state), *json::parse_value(c.places)) << c.name;
  }
  // A file past the bound is not read at all.
  write(".velna.nosync/graph_layout.json", R"({"positions": {"a.md": [1, 2]}, "pad": ")" + std::string(kMaxLayoutBytes, 'x') + "\"}");
  EXPECT_EQ(places_of(*state), json::Value::object());
}

// A link where the data folder should be leads nowhere: nothing is written
// through it, and nothing is read through it.
TEST_F(GraphLayout, ALinkedDataFolderIsRefused) {
  link(".velna.nosync", outside);
  const std::string kept = outcome(save_graph_layout(*state, *json::parse_value(R"({"a.md": [1, 2]})")));
  EXPECT_EQ(kept.rfind("Failed to keep the graph layout: ", 0), 0u) << kept;
  EXPECT_TRUE(fs::is_empty(outside));
  testing::write_file(outside / "graph_layout.json", R"({"positions": {"a.md": [1, 2]}})");
  EXPECT_EQ(places_of(*state), json::Value::object());
}

}  // namespace
}  // namespace velna
