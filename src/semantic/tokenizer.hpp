#pragma once
// Our WordPiece tokenizer for a model's tokenizer.json: the BERT normaliser
// (control characters dropped, Chinese characters set apart, accents
// stripped, lower case), the BERT pre-tokeniser (white space and
// punctuation), WordPiece with its "##" continuation, the template (or BERT)
// post-processor, truncation and padding, and the added tokens matched in the
// raw text, all as the file declares them. A built tokenizer is read-only and
// may be used by several threads at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/result.hpp"

namespace velna {

struct TokenizerAddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

struct TemplatePiece {
  bool is_sequence = false;
  std::vector<std::uint32_t> special_ids;  // a special token's ids
  std::uint32_t type_id = 0;
};

struct Tokenizer {
  // Normaliser (BertNormalizer); none when the file has none.
  bool has_normalizer = false;
  bool clean_text = true;
  bool handle_chinese_chars = true;
  std::optional<bool> strip_accents;
  bool lowercase = true;
  bool bert_pre_tokenizer = false;
  // WordPiece.
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::string unk_token = "[UNK]";
  std::string continuing_prefix = "##";
  size_t max_input_chars_per_word = 100;
  // Post-processing of a single sequence.
  std::vector<TemplatePiece> single_template;
  // Truncation and padding.
  std::optional<size_t> truncate_to;
  bool truncate_left = false;
  bool pad_fixed = false;  // a fixed length; "BatchLongest" pads a single text to itself
  size_t pad_length = 0;
  std::optional<size_t> pad_to_multiple_of;
  bool pad_left = false;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::vector<TokenizerAddedToken> added_tokens;  // longest content first
};

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::uint32_t> type_ids;
};

// Builds a tokenizer from the text of a tokenizer.json; the error names what
// the file lacks or what this tokenizer does not support.
Result<Tokenizer> load_tokenizer_json(std::string_view text);

// One text as a single sequence with its special tokens.
Result<Encoding> encode_text(const Tokenizer& tokenizer, std::string_view text);

}  // namespace velna
