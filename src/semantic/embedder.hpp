#pragma once
// Sentence vectors from the local embedding model: each text is tokenized,
// run once through the ONNX model with inputs of shape [1, n] (token ids,
// attention mask, type ids, by position), mean-pooled over the positions of
// the mask and scaled to unit length, all in 32-bit floats.
//
// n is the text's own length (its last position with a mask above 0, at
// most 512) when the model leaves its sequence length free, as the embedding
// model does; the attention mask keeps padded positions out of every other
// position and out of the pooling, so the vector equals the one of the
// input padded to 512 positions up to float rounding, at a fraction of the
// cost for a short text. A model whose length is fixed at 512 gets every
// text padded to 512. Texts are run one at a time: batching them saves no
// work on a processor.
//
// One embedder per process: shared_embedder builds it on first use and keeps
// it to the end; a failed build keeps nothing, so the next call tries again.
// embed_texts takes no lock and may run on several threads at once (the
// tokenizer is read-only and ONNX Runtime sessions allow concurrent runs).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "semantic/tokenizer.hpp"
#include "support/result.hpp"

namespace Ort {
struct Session;
}

namespace velna {

inline constexpr size_t kEmbedderSeqLen = 512;
inline constexpr size_t kDefaultEmbeddingDim = 384;

struct OnnxEmbedder {
  Tokenizer tokenizer;
  std::shared_ptr<Ort::Session> model;
  std::string model_id;
  size_t dim = kDefaultEmbeddingDim;
  size_t seq_len = kEmbedderSeqLen;  // the most positions a text is given
  // Every text padded to seq_len positions: the model's length is fixed
  // (tests set it to compare with the texts' own lengths).
  bool pad_to_seq_len = false;
  std::vector<std::string> input_names;  // positions 0, 1, 2
  std::string output_name;               // the first output
};

using Vector = std::vector<float>;

// "hidden_size" of config.json when it is a JSON integer of 0 or more.
std::optional<std::uint64_t> read_hidden_size(const std::filesystem::path& model_dir);

// Errors, in the order they are tested: "Model file not found: {}",
// "Tokenizer file not found: {}", "Failed to load tokenizer: {}",
// "Failed to load ONNX model: {}" (also when ONNX Runtime cannot be opened:
// "Failed to load ONNX model: ONNX Runtime is not available: {}"), "Failed to set input_ids shape: {}" (and
// attention_mask, token_type_ids: an input that is not int64 of shape
// [1 or free, 512 or free]), "Failed to optimize model: {}", and
// "Model output width {} does not match hidden_size {}" when the model
// states an output width other than the configured one.
Result<std::shared_ptr<const OnnxEmbedder>> load_onnx_embedder(const std::filesystem::path& model_dir);

// The process-wide embedder; the folder is only read by the first
// successful call.
Result<std::shared_ptr<const OnnxEmbedder>> shared_embedder(const std::filesystem::path& model_dir);

// One unit vector (or all zeros) per text, in order; the first failure
// answers its error and no vectors. Errors: "Tokenization failed: {}",
// "Failed to create input_ids tensor: {}" (and the others),
// "Inference failed: {}", "Failed to read model output: {}".
Result<std::vector<Vector>> embed_texts(const OnnxEmbedder& embedder, const std::vector<std::string>& texts);

// Mean pooling over the mask and L2 normalisation of one run's output
// (positions × dim floats, row-major), in the order the sums are defined.
Vector pool_and_normalize(const float* output, const std::int64_t* mask, size_t seq_len, size_t dim);

}  // namespace velna
