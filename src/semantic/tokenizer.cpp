// Reading tokenizer.json and encoding one text.
#include "semantic/tokenizer.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "encoding/utf8.hpp"
#include "support/text.hpp"

namespace velna {
namespace {

using Json = nlohmann::json;
using CodePoints = std::u32string;

CodePoints to_code_points(std::string_view s) {
  CodePoints out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp;
    const size_t n = decode_utf8_at(s, i, cp);
    // A byte that does not decode becomes one U+FFFD and the scan moves on by that single byte, so
    // the loop still advances and valid text after it survives.
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string to_utf8(const CodePoints& cps) {
  std::string out;
  out.reserve(cps.size());
  for (const char32_t c : cps) append_utf8(out, c);
  return out;
}

bool is_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || is_unicode_white_space(c); }

bool is_control(char32_t c) {
  // These three are in category Cc too. They are let through first so that normalize turns them
  // into spaces; dropped as controls, they would join the words on either side.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

bool is_punctuation(char32_t c) {
  // The ASCII ranges take in signs such as $, +, < and ~, which Unicode classes as symbols, so the
  // category test below would miss them.
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool is_chinese_char(char32_t c) {
  // Hiragana, Katakana and Hangul lie outside these ranges, so normalize does not space them out
  // and they stay joined in words.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

CodePoints nfd(const CodePoints& in) {
  const std::string s = to_utf8(in);
  // utf8proc works on UTF-8, hence the round trip. It returns a malloc'd buffer that must be
  // released with free, or null on failure, in which case the text goes on undecomposed.
  utf8proc_uint8_t* out = utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
  if (out == nullptr) return in;
  CodePoints result = to_code_points(reinterpret_cast<const char*>(out));
  std::free(out);
  return result;
}

void append_lower(CodePoints& out, char32_t c) {
  if (c == 0x130) {  // the one character whose full lower case is two
    out.push_back('i');
    out.push_back(0x307);
    return;
  }
  out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

// Runs the steps the file switched on, each on the result of the one before. With all of them on,
// "Café", a tab and "中" become "Café 中", then "Café  中 " with spaces set around the ideograph,
// then "Cafe  中 " and last "cafe  中 ". The extra spaces do no harm, as pre_tokenize makes no empty
// words.
CodePoints normalize(const Tokenizer& t, CodePoints s) {
  if (!t.has_normalizer) return s;
  if (t.clean_text) {
    CodePoints cleaned;
    cleaned.reserve(s.size());
    for (const char32_t c : s) {
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      cleaned.push_back(is_whitespace(c) ? U' ' : c);
    }
    s = std::move(cleaned);
  }
  if (t.handle_chinese_chars) {
    CodePoints spaced;
    spaced.reserve(s.size());
    for (const char32_t c : s) {
      if (is_chinese_char(c)) {
        // A space on both sides makes pre_tokenize return each ideograph as a word of its own.
        spaced.push_back(' ');
        spaced.push_back(c);
        spaced.push_back(' ');
      } else {
        spaced.push_back(c);
      }
    }
    s = std::move(spaced);
  }
  // When the file leaves strip_accents unset, it follows the lowercase flag.
  if (t.strip_accents.value_or(t.lowercase)) {
    CodePoints stripped;
    for (const char32_t c : nfd(s)) {
      // NFD has split "é" into "e" and U+0301; dropping category Mn leaves the "e". Nothing is
      // recomposed afterwards, so a Hangul syllable stays split into its jamo.
      if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) != UTF8PROC_CATEGORY_MN) stripped.push_back(c);
    }
    s = std::move(stripped);
  }
  if (t.lowercase) {
    CodePoints lower;
    lower.reserve(s.size());
    for (const char32_t c : s) append_lower(lower, c);
    s = std::move(lower);
  }
  return s;
}

// Cuts at white space, which is dropped, and around each punctuation character, which is kept as a
// word: "don't stop" gives "don", "'", "t", "stop". Without the BERT pre-tokeniser the whole text,
// spaces included, is one word.
std::vector<CodePoints> pre_tokenize(const Tokenizer& t, const CodePoints& s) {
  std::vector<CodePoints> words;
  if (!t.bert_pre_tokenizer) {
    if (!s.empty()) words.push_back(s);
    return words;
  }
  CodePoints cur;
  for (const char32_t c : s) {
    if (is_whitespace(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // gathered.
      cur.clear();
    } else if (is_punctuation(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      words.push_back(CodePoints(1, c));
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Looked up when a word needs it, so a vocabulary without the unknown token still loads and fails
// on the first text that has an unknown word.
Result<std::uint32_t> unk_id(const Tokenizer& t) {
  const auto it = t.vocab.find(t.unk_token);
  if (it == t.vocab.end()) return fail("WordPiece error: Missing " + t.unk_token + " token from the vocabulary");
  return it->second;
}

// Takes the longest vocabulary entry at each position, going from left to right. If the vocabulary
// has "play" and "##ing" but no longer start of "playing", end shrinks from 7 to 4 to find "play";
// start then becomes 4 and "##ing" matches up to the end. The result is appended to out, which
// already holds the ids of earlier words.
Status word_piece(const Tokenizer& t, const CodePoints& word, std::vector<std::uint32_t>& out) {
  // The limit counts code points, not bytes, and also bounds the search below, whose number of
  // lookups can grow with the square of the word's length.
  if (word.size() > t.max_input_chars_per_word) {
    auto unk = unk_id(t);
    if (!unk) return unk.failure();
    out.push_back(*unk);
    return {};
  }
  // Pieces are held back until the whole word has matched, so a word that fails halfway adds one
  // unknown id and none of its pieces.
  std::vector<std::uint32_t> pieces;
  size_t start = 0;
  while (start < word.size()) {
    size_t end = word.size();
    std::optional<std::uint32_t> found;
    while (start < end) {
      // The cut is made between code points and converted afterwards, so a lookup key never holds
      // half a character.
      std::string sub = to_utf8(word.substr(start, end - start));
      if (start > 0) sub = t.continuing_prefix + sub;
      if (const auto it = t.vocab.find(sub); it != t.vocab.end()) {
        found = it->second;
        break;
      }
      --end;
    }
    if (!found) {
      auto unk = unk_id(t);
      if (!unk) return unk.failure();
      out.push_back(*unk);
      return {};
    }
    pieces.push_back(*found);
    // A match means end is greater than start, so each round moves forward.
    start = end;
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
  return {};
}

// A piece of the input: plain text to tokenize, or one added token.
struct Segment {
  CodePoints text;
  // When set, text is empty and sequence_ids emits this id directly.
  std::optional<std::uint32_t> added_id;
};

bool is_word_char(char32_t c) {
  // The range tests rely on the order of utf8proc's enum, where the letter, mark and number
  // categories each stand together.
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return c == '_' || (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO) || (cat >= UTF8PROC_CATEGORY_MN && cat <= UTF8PROC_CATEGORY_ME);
}

// Splits out the added tokens of the wanted kind (normalized or not),
// leftmost first, the longest at a position.
std::vector<Segment> split_added(const Tokenizer& t, const CodePoints& s, bool normalized) {
  std::vector<Segment> out;
  std::vector<std::pair<const TokenizerAddedToken*, CodePoints>> tokens;
  for (const auto& a : t.added_tokens) {
    if (a.normalized == normalized && !a.content.empty()) tokens.emplace_back(&a, to_code_points(a.content));
  }
  // plain_start is the first code point not yet put in a segment; i runs ahead of it looking for a
  // match. For "a [X] b" with a token "[X]" that has lstrip, the match at 2 widens to begin at 1,
  // giving "a", the token and then " b".
  size_t plain_start = 0, i = 0;
  while (i < s.size()) {
    const TokenizerAddedToken* hit = nullptr;
    size_t hit_len = 0;
    for (const auto& [tok, cps] : tokens) {
      // Only a strictly longer token replaces a hit, so the earlier one wins a tie. Near the end
      // of s, compare sees a shorter substring and reports a difference.
      if (cps.size() <= hit_len || s.compare(i, cps.size(), cps) != 0) continue;
      // A single_word token "cat" is refused inside "concat" or "cats", as a neighbour on either
      // side is a word character.
      if (tok->single_word && ((i > 0 && is_word_char(s[i - 1])) ||
                               (i + cps.size() < s.size() && is_word_char(s[i + cps.size()])))) {
        continue;
      }
      hit = tok;
      hit_len = cps.size();
    }
    if (!hit) {
      ++i;
      continue;
    }
    size_t begin = i, end = i + hit_len;
    // Widening to the left stops at plain_start, so white space already taken by the previous
    // token is not used twice.
    if (hit->lstrip) {
      while (begin > plain_start && is_whitespace(s[begin - 1])) --begin;
    }
    if (hit->rstrip) {
      while (end < s.size() && is_whitespace(s[end])) ++end;
    }
    if (begin > plain_start) out.push_back(Segment{s.substr(plain_start, begin - plain_start), std::nullopt});
    out.push_back(Segment{{}, hit->id});
    plain_start = i = end;
  }
  if (plain_start < s.size()) out.push_back(Segment{s.substr(plain_start), std::nullopt});
  return out;
}

// Searches for added tokens twice: those marked not normalized in the raw text, before
// lower-casing or accent stripping could alter them, then the others in the normalized remainder.
// What is left goes through pre_tokenize and word_piece. Ids come out in text order, and the first
// failing word ends the call.
Result<std::vector<std::uint32_t>> sequence_ids(const Tokenizer& t, std::string_view text) {
  std::vector<std::uint32_t> ids;
  for (auto& raw : split_added(t, to_code_points(text), false)) {
    if (raw.added_id) {
      ids.push_back(*raw.added_id);
      continue;
    }
    for (auto& seg : split_added(t, normalize(t, std::move(raw.text)), true)) {
      if (seg.added_id) {
        ids.push_back(*seg.added_id);
        continue;
      }
      for (const auto& word : pre_tokenize(t, seg.text)) {
        if (auto st = word_piece(t, word, ids); !st) return st.failure();
      }
    }
  }
  return ids;
}

// ---------------------------------------------------------------- loading

Result<std::uint32_t> read_u32(const Json& v, std::string_view what) {
  if (!v.is_number_unsigned()) return fail(std::string(what) + " must be a non-negative integer");
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Status load_normalizer(const Json& n, Tokenizer& t) {
  // has_normalizer stays false, and normalize then returns the text unchanged.
  if (n.is_null()) return {};
  if (!n.is_object() || n.value("type", "") != "BertNormalizer") {
    return fail("unsupported normalizer: " + (n.is_object() ? n.value("type", "") : n.dump()));
  }
  t.has_normalizer = true;
  t.clean_text = n.value("clean_text", true);
  t.handle_chinese_chars = n.value("handle_chinese_chars", true);
  // Null or absent leaves the option unset, which normalize reads differently from false. The
  // contains test must come first, since operator[] on a const Json needs the key to exist.
  if (n.contains("strip_accents") && n["strip_accents"].is_boolean()) t.strip_accents = n["strip_accents"].get<bool>();
  t.lowercase = n.value("lowercase", true);
  return {};
}

Status load_post_processor(const Json& p, Tokenizer& t) {
  if (p.is_null()) {
    // The template is then the bare text with no special tokens.
    t.single_template = {TemplatePiece{true, {}, 0}};
    return {};
  }
  const std::string type = p.value("type", "");
  if (type == "BertProcessing") {
    // cls and sep are pairs of token and id, so at(1) is the id: ["[CLS]", 101] and ["[SEP]", 102]
    // give 101, the text's ids, 102.
    const auto& cls = p.at("cls");
    const auto& sep = p.at("sep");
    t.single_template = {TemplatePiece{false, {cls.at(1).get<std::uint32_t>()}, 0}, TemplatePiece{true, {}, 0},
                         TemplatePiece{false, {sep.at(1).get<std::uint32_t>()}, 0}};
    return {};
  }
  if (type != "TemplateProcessing") return fail("unsupported post_processor: " + type);
  const auto& specials = p.at("special_tokens");
  for (const auto& item : p.at("single")) {
    if (item.contains("Sequence")) {
      t.single_template.push_back(TemplatePiece{true, {}, item["Sequence"].value("type_id", 0u)});
    } else if (item.contains("SpecialToken")) {
      const auto& st = item["SpecialToken"];
      const std::string id = st.at("id").get<std::string>();
      // The template names a token, and its ids, possibly several, are in special_tokens.
      if (!specials.contains(id)) return fail("missing special token in template: " + id);
      TemplatePiece piece{false, specials[id].at("ids").get<std::vector<std::uint32_t>>(), st.value("type_id", 0u)};
      t.single_template.push_back(std::move(piece));
    } else {
      return fail("unsupported template piece: " + item.dump());
    }
  }
  return {};
}

Status load_truncation_and_padding(const Json& root, Tokenizer& t) {
  if (const auto& tr = root.value("truncation", Json()); tr.is_object()) {
    auto max = read_u32(tr.at("max_length"), "truncation max_length");
    if (!max) return max.failure();
    t.truncate_to = *max;
    t.truncate_left = tr.value("direction", "Right") == "Left";
  }
  if (const auto& pad = root.value("padding", Json()); pad.is_object()) {
    const auto& strategy = pad.at("strategy");
    // A strategy given as a string, such as "BatchLongest", leaves pad_fixed false; encode_text
    // then starts from the text's own length, and pad_to_multiple_of still applies.
    if (strategy.is_object() && strategy.contains("Fixed")) {
      t.pad_fixed = true;
      t.pad_length = strategy["Fixed"].get<size_t>();
    }
    if (pad.contains("pad_to_multiple_of") && pad["pad_to_multiple_of"].is_number_unsigned()) {
      t.pad_to_multiple_of = pad["pad_to_multiple_of"].get<size_t>();
    }
    t.pad_left = pad.value("direction", "Right") == "Left";
    t.pad_id = pad.value("pad_id", 0u);
    t.pad_type_id = pad.value("pad_type_id", 0u);
  }
  return {};
}

// Missing keys and wrong types throw from at, get and value; load_tokenizer_json catches them, so
// this must be called through it.
Result<Tokenizer> load_from_json(const Json& root) {
  Tokenizer t;
  if (auto st = load_normalizer(root.value("normalizer", Json()), t); !st) return st.failure();
  const Json pre = root.value("pre_tokenizer", Json());
  if (!pre.is_null()) {
    if (!pre.is_object() || pre.value("type", "") != "BertPreTokenizer") {
      return fail("unsupported pre_tokenizer: " + (pre.is_object() ? pre.value("type", "") : pre.dump()));
    }
    t.bert_pre_tokenizer = true;
  }
  const auto& model = root.at("model");
  if (model.value("type", "WordPiece") != "WordPiece") return fail("unsupported model: " + model.value("type", ""));
  t.unk_token = model.value("unk_token", "[UNK]");
  t.continuing_prefix = model.value("continuing_subword_prefix", "##");
  t.max_input_chars_per_word = model.value("max_input_chars_per_word", size_t{100});
  for (const auto& [token, id] : model.at("vocab").items()) t.vocab.emplace(token, id.get<std::uint32_t>());
  if (auto st = load_post_processor(root.value("post_processor", Json()), t); !st) return st.failure();
  if (auto st = load_truncation_and_padding(root, t); !st) return st.failure();
  // Tokens keep the file's order. split_added compares lengths itself, so the order decides only
  // between entries with the same content.
  for (const auto& a : root.value("added_tokens", Json::array())) {
    t.added_tokens.push_back(TokenizerAddedToken{a.at("id").get<std::uint32_t>(), a.at("content").get<std::string>(),
                                                 a.value("single_word", false), a.value("lstrip", false),
                                                 a.value("rstrip", false), a.value("normalized", false)});
  }
  return t;
}

}  // namespace

Result<Tokenizer> load_tokenizer_json(std::string_view text) {
  try {
    const Json root = Json::parse(text);
    if (!root.is_object()) return fail("tokenizer.json is not a JSON object");
    return load_from_json(root);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Truncates the text's ids first, then sets them in the template, then pads, so a cut never
// removes a special token. With truncate_to 8, two special ids and 10 text ids, keep is 6 and the
// result has 8 ids. The three vectors of the Encoding stay equal in length.
Result<Encoding> encode_text(const Tokenizer& t, std::string_view text) {
  auto seq = sequence_ids(t, text);
  if (!seq) return seq.failure();
  std::vector<std::uint32_t>& ids = *seq;
  size_t specials = 0;
  for (const auto& piece : t.single_template) specials += piece.is_sequence ? 0 : piece.special_ids.size();
  if (t.truncate_to) {
    // An empty text has nothing to cut, so it passes even under such a small limit.
    if (*t.truncate_to < specials && !ids.empty()) {
      return fail("Truncation error: Sequence to truncate too short to respect the provided max_length");
    }
    // The min keeps the unsigned subtraction from wrapping: a limit of 1 with 2 specials gives 0.
    const size_t keep = *t.truncate_to - std::min(*t.truncate_to, specials);
    if (ids.size() > keep) {
      if (t.truncate_left) {
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
      } else {
        ids.resize(keep);
      }
    }
  }
  Encoding e;
  for (const auto& piece : t.single_template) {
    const auto& part = piece.is_sequence ? ids : piece.special_ids;
    e.ids.insert(e.ids.end(), part.begin(), part.end());
    e.type_ids.insert(e.type_ids.end(), part.size(), piece.type_id);
  }
  e.attention_mask.assign(e.ids.size(), 1);
  size_t target = t.pad_fixed ? t.pad_length : e.ids.size();
  // Rounds up to the next multiple: 13 with a multiple of 8 leaves 5, so 3 are added to make 16.
  // The test for a value above 0 avoids a modulo by zero.
  if (t.pad_to_multiple_of && *t.pad_to_multiple_of > 0 && target % *t.pad_to_multiple_of != 0) {
    target += *t.pad_to_multiple_of - target % *t.pad_to_multiple_of;
  }
  // Padding only lengthens; a result already longer than a fixed pad_length stays whole.
  if (e.ids.size() < target) {
    const size_t n = target - e.ids.size();
    auto pad = [&](std::vector<std::uint32_t>& v, std::uint32_t value) {
      v.insert(t.pad_left ? v.begin() : v.end(), n, value);
    };
    pad(e.ids, t.pad_id);
    pad(e.type_ids, t.pad_type_id);
    // Mask 0 marks the padding, against 1 for the template's ids.
    pad(e.attention_mask, 0);
  }
  return e;
}

}  // namespace velna
