#pragma once
// The tags of the project's notes, for the tags pane: "#tag" in a note's
// text and the tags its front matter lists, each tag with the number of
// notes that carry it.
//
// Takes no lock of AppState but the root's, to copy the root.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

struct TagCount {
  std::string tag;  // as written, without "#"; "a/b" is the tag "b" nested under "a"
  std::uint32_t notes = 0;
};

// The tags of one note's text, each once, in the order found: the front
// matter's "tags:" (or "tag:") list, inline or one item a line, and every
// "#tag" of the body that starts a word, outside fenced code and inline
// code. A tag is letters, digits, "_", "-" and "/", not digits alone.
std::vector<std::string> tags_of_note(std::string_view text);

// Every tag of the project's Markdown notes (the walk of the text search:
// hidden names and links left out), sorted by name, each with the number
// of notes that hold it. "No root path set" without a project.
Result<std::vector<TagCount>> list_project_tags(AppState& state);

}  // namespace velna
