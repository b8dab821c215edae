// Edits counted in UTF-16 places, made to UTF-8 text: checked against the
// same edits made to the text as UTF-16, as the page makes them.
#include "encoding/utf16_edits.hpp"
#include "encoding/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace velna {
namespace {

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < len; k++) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (c > 0xFFFF) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

std::string to_utf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    append_utf8(out, c);
  }
  return out;
}

// The page's way: the edits (in order) made to the UTF-16 text.
std::u16string edited_units(std::string_view text, const std::vector<TextEdit>& edits) {
  const std::u16string t = to_utf16(text);
  std::u16string out;
  size_t at = 0;
  for (const auto& e : edits) {
    out.append(t, at, e.from - at);
    out += to_utf16(e.insert);
    at = e.to;
  }
  return out.append(t, at);
}
std::string edited_as_page(std::string_view text, const std::vector<TextEdit>& edits) {
  return to_utf8(edited_units(text, edits));
}

std::string outcome(const Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error(); }

struct Case {
  const char* what;
  std::string text;
  std::vector<TextEdit> edits;
  std::string expected;
};

TEST(Utf16Edits, MakesEachEditWhereThePageMadeIt) {
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, two UTF-16 places
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
  const std::vector<Case> cases = {
      {"no edit", "same", {}, "same"},
      {"insert at the start", "abc", {{0, 0, "x"}}, "xabc"},
      {"insert at the end", "abc", {{3, 3, "x"}}, "abcx"},
      {"delete the start", "abc", {{0, 1, ""}}, "bc"},
      {"delete the end", "abc", {{2, 3, ""}}, "ab"},
      {"replace everything", "abc", {{0, 3, "new"}}, "new"},
      {"into an empty text", "", {{0, 0, "first"}}, "first"},
      {"several, one starting where the last ended", "abcdef", {{1, 2, "X"}, {2, 2, "Y"}, {4, 6, ""}}, "aXYcd"},
      {"after two-byte letters", "\xC3\xA9t\xC3\xA9", {{2, 3, "E"}}, "\xC3\xA9tE"},
      {"after three-byte letters", "\xE6\x97\xA5\xE6\x9C\xAC", {{1, 1, "-"}}, "\xE6\x97\xA5-\xE6\x9C\xAC"},
      {"after a letter of two places", clef + "a", {{2, 3, "b"}}, clef + "b"},
      {"deleting a letter of two places", "a" + clef + "b", {{1, 3, ""}}, "ab"},
      {"inserting letters of every width", "ab", {{1, 1, "\xC3\xA9\xE6\x97\xA5" + clef}}, "a\xC3\xA9\xE6\x97\xA5" + clef + "b"},
      {"line ends kept as they are", "one\r\ntwo\r\n", {{5, 8, "2"}}, "one\r\n2\r\n"},
      {"right-to-left text", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", {{4, 4, "!"}}, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D!"},
      // The page may cut a letter of two places where its text stays whole.
      {"both halves deleted by two touching edits", "a" + clef + "b", {{1, 2, ""}, {2, 3, ""}}, "ab"},
      {"both halves replaced by two touching edits", "a" + clef + "b", {{1, 2, "x"}, {2, 3, "y"}}, "axyb"},
      {"an empty edit between the halves deleted", "a" + clef + "b", {{0, 2, ""}, {2, 2, ""}, {2, 4, "-"}}, "-"},
      {"halves cut at the very end", "a" + clef, {{1, 2, ""}, {2, 3, ""}}, "a"},
      {"the first half of one letter joined to the second of the next", clef + grin, {{1, 3, ""}},
       "\xF0\x9D\x88\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(apply_utf16_edits(c.text, c.edits)), c.expected) << c.what;
    EXPECT_EQ(edited_as_page(c.text, c.edits), c.expected) << c.what << " (the page's way)";
  }
}

TEST(Utf16Edits, RefusesEditsThatDoNotFitTheText) {
  const std::string clef = "\xF0\x9D\x84\x9E";
  const std::vector<Case> cases = {
      {"overlapping", "abcdef", {{1, 3, ""}, {2, 4, ""}}, std::string(kEditsOutOfOrder)},
      {"out of order", "abcdef", {{4, 4, "x"}, {1, 1, "y"}}, std::string(kEditsOutOfOrder)},
      {"ending before it starts", "abcdef", {{3, 2, ""}}, std::string(kEditsOutOfOrder)},
      {"starting past the end", "abc", {{4, 4, "x"}}, std::string(kEditPastEnd)},
      {"ending past the end", "abc", {{1, 4, ""}}, std::string(kEditPastEnd)},
      {"past the end in places, not in bytes", "\xC3\xA9\xC3\xA9", {{3, 3, "x"}}, std::string(kEditPastEnd)},
      {"starting between the halves of a letter", "a" + clef, {{2, 2, "x"}}, std::string(kEditSplitsLetter)},
      {"ending between the halves of a letter", "a" + clef + "b", {{0, 2, ""}}, std::string(kEditSplitsLetter)},
      {"the first half deleted, text put before the second", "a" + clef + "b", {{1, 2, ""}, {2, 2, "x"}},
       std::string(kEditSplitsLetter)},
      {"the second half deleted alone at the end", "a" + clef, {{2, 3, ""}}, std::string(kEditSplitsLetter)},
      {"text between the halves of two letters", clef + clef, {{1, 3, "x"}}, std::string(kEditSplitsLetter)},
      {"two first halves in a row", clef + clef + clef, {{1, 3, ""}, {4, 5, ""}}, std::string(kEditSplitsLetter)},
      {"past the end after a cut letter", "a" + clef, {{1, 2, ""}, {2, 4, ""}}, std::string(kEditPastEnd)},
      {"more edits than a save may carry", "abc", std::vector<TextEdit>(kMaxEditsPerSave + 1, TextEdit{1, 1, ""}),
       std::string(kTooManyEdits)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(apply_utf16_edits(c.text, c.edits)), "error: " + c.expected) << c.what;
}

// The page's text with the edits made, when it is still whole UTF-16 (no
// half of a letter left alone), else the refusal.
std::string whole_as_page(std::string_view text, const std::vector<TextEdit>& edits) {
  const std::u16string t = edited_units(text, edits);
  for (size_t i = 0; i < t.size(); i++) {
    const bool first = t[i] >= 0xD800 && t[i] < 0xDC00, second = t[i] >= 0xDC00 && t[i] <= 0xDFFF;
    if (second || (first && (i + 1 == t.size() || t[i + 1] < 0xDC00 || t[i + 1] > 0xDFFF))) {
      return "error: " + std::string(kEditSplitsLetter);
    }
    if (first) i++;
  }
  return to_utf8(t);
}

// Texts of every kind of letter and line end, with edits anywhere a letter
// starts: the same text as the page's.
TEST(Utf16Edits, RandomEditsAgreeWithThePage) {
  const std::vector<std::string> letters = {"a", "Z", " ", "\n", "\r\n", "\xC3\xA9", "\xD7\xA9", "\xE6\x97\xA5",
                                            "\xE2\x80\x8F", "\xF0\x9F\x98\x80", "\xF0\x9D\x84\x9E"};
  std::mt19937 rng(51);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const auto text_of = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += letters[pick(letters.size())];
    return s;
  };
  for (int round = 0; round < 500; round++) {
    const std::string text = text_of(pick(60));
    // The places where a letter starts, in UTF-16 places.
    const std::u16string units = to_utf16(text);
    std::vector<std::uint64_t> starts;
    for (size_t i = 0; i <= units.size(); i++) {
      if (i == units.size() || units[i] < 0xDC00 || units[i] > 0xDFFF) starts.push_back(i);
    }
    std::vector<std::uint64_t> cuts;
    for (size_t n = pick(7); n > 0; n--) cuts.push_back(starts[pick(starts.size())]);
    std::sort(cuts.begin(), cuts.end());
    std::vector<TextEdit> edits;
    for (size_t i = 0; i + 1 < cuts.size(); i += 2) edits.push_back({cuts[i], cuts[i + 1], text_of(pick(4))});
    EXPECT_EQ(outcome(apply_utf16_edits(text, edits)), edited_as_page(text, edits)) << "round " << round;
  }
}

// Edits cut anywhere, between the halves of a letter too, several touching:
// made exactly when the page's text is whole, refused when it is not.
TEST(Utf16Edits, CutsAnywhereAgreeWithThePageOrAreRefused) {
  const std::vector<std::string> letters = {"a", "\n", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
                                            "\xF0\x9D\x84\x9E"};
  std::mt19937 rng(59);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int made = 0, refused = 0;
  for (int round = 0; round < 3000; round++) {
    std::string text;
    for (size_t n = pick(12); n > 0; n--) text += letters[pick(letters.size())];
    const std::uint64_t units = to_utf16(text).size();
    std::vector<std::uint64_t> cuts;
    for (size_t n = pick(8); n > 0; n--) cuts.push_back(pick(units + 1));
    std::sort(cuts.begin(), cuts.end());
    std::vector<TextEdit> edits;
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
      // Each edit starts where the last ended or later.
      if (pick(2) == 0 || edits.empty() || edits.back().to <= cuts[i]) {
        edits.push_back({cuts[i], cuts[i + 1], pick(3) == 0 ? letters[pick(letters.size())] : ""});
      }
    }
    const std::string expected = whole_as_page(text, edits);
    (expected.starts_with("error") ? refused : made)++;
    EXPECT_EQ(outcome(apply_utf16_edits(text, edits)), expected) << "round " << round;
  }
  // Both ways were tried often.
  EXPECT_GT(made, 500);
  EXPECT_GT(refused, 300);
}

// Many edits over a long text of long ASCII runs between other letters:
// the same text as the page's, through the cap.
TEST(Utf16Edits, ManyEditsOverALongText) {
  std::string text;
  for (int i = 0; text.size() < 2'000'000; i++) {
    text += std::string(200 + i % 300, 'x') + (i % 3 == 0 ? "\xC3\xA9" : i % 3 == 1 ? "\xE6\x97\xA5" : "\xF0\x9F\x98\x80");
  }
  const std::uint64_t units = to_utf16(text).size();
  for (const size_t count : {size_t{5000}, kMaxEditsPerSave}) {
    std::vector<TextEdit> edits;
    const std::uint64_t step = units / count;
    for (size_t i = 0; i < count; i++) {
      // Every third edit replaces a stretch; the others insert.
      edits.push_back({i * step, i * step + (i % 3 == 0 ? 1 : 0), i % 2 ? "#" : ""});
    }
    // Keep the edits off the halves of the wide letters, as in a real save.
    const std::u16string t = to_utf16(text);
    for (auto& e : edits) {
      while (e.from > 0 && t[e.from] >= 0xDC00 && t[e.from] <= 0xDFFF) e.from--;
      while (e.to < t.size() && t[e.to] >= 0xDC00 && t[e.to] <= 0xDFFF) e.to++;
    }
    EXPECT_TRUE(outcome(apply_utf16_edits(text, edits)) == edited_as_page(text, edits)) << count << " edits";
  }
}

}  // namespace
}  // namespace velna
