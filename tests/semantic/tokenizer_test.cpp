// Our tokenizer against the reference implementation of tokenizer.json: ids,
// attention masks and type ids recorded from the npm package "tokenizers" by
// fixtures/make_tokenizer_reference.js, over two forms of the file (plain,
// and truncated to 128 with fixed padding as the real model's file is), and
// over the real model's own file.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "semantic/tokenizer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velna {
namespace {

nlohmann::json reference(const std::string& name) {
  return nlohmann::json::parse(testing::read_file(std::string(VELNA_SOURCE_DIR) + "/tests/semantic/fixtures/" + name));
}

// The stand-in models' tokenizers, and the real model's own tokenizer.json
// (the pinned revision's bytes, whose SHA-256 the download list names).
class TokenizerReference : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Files, TokenizerReference,
                         ::testing::Values("tokenizer_reference.json", "real_tokenizer_reference.json"),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

TEST_P(TokenizerReference, MatchesTheReferenceImplementation) {
  const auto ref = reference(GetParam());
  std::map<std::string, Tokenizer> tokenizers;
  for (const auto& [name, json] : ref["tokenizers"].items()) {
    auto t = load_tokenizer_json(json.dump());
    ASSERT_TRUE(t.ok()) << t.error();
    tokenizers.emplace(name, std::move(*t));
  }
  ASSERT_GE(ref["cases"].size(), 20u);
  for (const auto& c : ref["cases"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(c["tokenizer"].get<std::string>() + ": " + text.substr(0, 60));
    auto e = encode_text(tokenizers.at(c["tokenizer"]), text);
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e->ids, c["ids"].get<std::vector<std::uint32_t>>());
    EXPECT_EQ(e->attention_mask, c["attention_mask"].get<std::vector<std::uint32_t>>());
    EXPECT_EQ(e->type_ids, c["type_ids"].get<std::vector<std::uint32_t>>());
  }
}

TEST(Tokenizer, RefusesWhatItCannotRead) {
  const struct {
    std::string text;
    std::string error_start;
  } cases[] = {
      {"not json", "[json.exception.parse_error"},
      {"[]", "tokenizer.json is not a JSON object"},
      {R"({"normalizer":{"type":"NFKC"},"model":{"vocab":{}}})", "unsupported normalizer: NFKC"},
      {R"({"pre_tokenizer":{"type":"ByteLevel"},"model":{"vocab":{}}})", "unsupported pre_tokenizer: ByteLevel"},
      {R"({"model":{"type":"BPE","vocab":{}}})", "unsupported model: BPE"},
  };
  for (const auto& c : cases) {
    auto t = load_tokenizer_json(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_TRUE(t.error().starts_with(c.error_start)) << t.error();
  }
}

TEST(Tokenizer, AnUnknownWordWithoutAnUnknownTokenIsAnError) {
  auto t = load_tokenizer_json(R"({"model":{"type":"WordPiece","vocab":{"a":0}}})");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(encode_text(*t, "a")->ids, std::vector<std::uint32_t>{0});
  auto e = encode_text(*t, "b");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "WordPiece error: Missing [UNK] token from the vocabulary");
}

}  // namespace
}  // namespace velna
