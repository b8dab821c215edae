// The embedding model through ONNX Runtime, and the process-wide instance.
#include "semantic/embedder.hpp"

#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/file_read.hpp"
#include "platform/onnxruntime_library.hpp"
#include "semantic/index_file.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 3> kInputNames = {"input_ids", "attention_mask", "token_type_ids"};
// The 32-bit float nearest to 1e-9.
constexpr float kFloor = 1e-9f;

float floor_of(float v) { return std::isnan(v) || v < kFloor ? kFloor : v; }

// Each model input must take int64 values of shape [1, 512], either
// dimension possibly left free. True when the length is fixed at 512.
Result<bool> check_input(const Ort::Session& session, size_t position) {
  const auto info = session.GetInputTypeInfo(position);
  const auto tensor = info.GetTensorTypeAndShapeInfo();
  if (tensor.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) return fail("input is not of type int64");
  const auto shape = tensor.GetShape();
  const std::vector<std::int64_t> want = {1, static_cast<std::int64_t>(kEmbedderSeqLen)};
  if (shape.size() != want.size()) return fail(fmt::format("input has {} dimensions, expected 2", shape.size()));
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] >= 0 && shape[i] != want[i]) {
      return fail(fmt::format("dimension {} is {}, expected {}", i, shape[i], want[i]));
    }
  }
  return shape[1] >= 0;
}

// The positions a text is run with: up to its last one with a mask above 0
// (a padded tail is left off), or all of them for a fixed-length model.
size_t run_length(const OnnxEmbedder& e, const std::vector<std::uint32_t>& mask) {
  if (e.pad_to_seq_len) return e.seq_len;
  size_t n = std::min(mask.size(), e.seq_len);
  while (n > 0 && mask[n - 1] == 0) --n;
  return std::max<size_t>(n, 1);
}

// The process-wide embedder, never released: the process ends without
// tearing its session down (see platform/onnxruntime_library.hpp).
std::mutex& shared_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<const OnnxEmbedder>& shared_cell() {
  static auto* cell = new std::shared_ptr<const OnnxEmbedder>();
  return *cell;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// ONNX Runtime keeps a few allocations of its own for the life of the
// process and does not free them at exit; they are not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
#endif

std::optional<std::uint64_t> read_hidden_size(const fs::path& model_dir) {
  auto text = read_utf8_file(model_dir / "config.json");
  if (!text) return std::nullopt;
  const auto json = nlohmann::json::parse(text->bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto it = json.find("hidden_size");
  if (it == json.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

Result<std::shared_ptr<const OnnxEmbedder>> load_onnx_embedder(const fs::path& model_dir) {
  const fs::path model_path = model_dir / "model.onnx";
  const fs::path tokenizer_path = model_dir / "tokenizer.json";
  std::error_code ec;
  if (!fs::exists(model_path, ec)) return fail(fmt::format("Model file not found: {}", model_path.native()));
  if (!fs::exists(tokenizer_path, ec)) return fail(fmt::format("Tokenizer file not found: {}", tokenizer_path.native()));
  auto e = std::make_shared<OnnxEmbedder>();
  auto tokenizer_text = read_whole_file(tokenizer_path);
  if (!tokenizer_text) return fail(fmt::format("Failed to load tokenizer: {}", tokenizer_text.error()));
  auto tokenizer = load_tokenizer_json(tokenizer_text->bytes);
  if (!tokenizer) return fail(fmt::format("Failed to load tokenizer: {}", tokenizer.error()));
  e->tokenizer = std::move(*tokenizer);
  e->dim = read_hidden_size(model_dir).value_or(kDefaultEmbeddingDim);
  // The runtime is opened here, the first time a model is loaded.
  auto env = onnxruntime_env();
  if (!env) return fail(fmt::format("Failed to load ONNX model: {}", env.error()));
  try {
    // One text per run: the batch is fixed to 1 and the whole graph is
    // optimised once, when the session is made; the sequence length stays
    // free, so that each text runs at its own length.
    Ort::SessionOptions options;
    use_shared_threads(options);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    Ort::ThrowOnError(Ort::GetApi().AddFreeDimensionOverrideByName(options, "batch_size", 1));
    e->model = std::make_shared<Ort::Session>(**env, model_path.c_str(), options);
  } catch (const std::exception& ex) {
    return fail(fmt::format("Failed to load ONNX model: {}", ex.what()));
  }
  try {
    if (e->model->GetInputCount() < kInputNames.size()) {
      return fail(fmt::format("Failed to set {} shape: the model has {} inputs", kInputNames[e->model->GetInputCount()],
                              e->model->GetInputCount()));
    }
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < kInputNames.size(); ++i) {
      auto fixed = check_input(*e->model, i);
      if (!fixed) return fail(fmt::format("Failed to set {} shape: {}", kInputNames[i], fixed.error()));
      e->pad_to_seq_len = e->pad_to_seq_len || *fixed;
      e->input_names.push_back(e->model->GetInputNameAllocated(i, allocator).get());
    }
    if (e->model->GetOutputCount() == 0) return fail("Failed to optimize model: the model has no output");
    e->output_name = e->model->GetOutputNameAllocated(0, allocator).get();
    const auto out_shape = e->model->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    if (!out_shape.empty() && out_shape.back() >= 0 && static_cast<size_t>(out_shape.back()) != e->dim) {
      return fail(fmt::format("Model output width {} does not match hidden_size {}", out_shape.back(), e->dim));
    }
  } catch (const std::exception& ex) {
    return fail(fmt::format("Failed to optimize model: {}", ex.what()));
  }
  e->model_id = std::string(kSemanticModelId);
  e->seq_len = kEmbedderSeqLen;
  log_info("velna_lib::semantic::embedder", fmt::format("OnnxEmbedder initialized: model={}, dim={}, seq_len={}",
                                                        e->model_id, e->dim, e->seq_len));
  return std::shared_ptr<const OnnxEmbedder>(std::move(e));
}

Result<std::shared_ptr<const OnnxEmbedder>> shared_embedder(const fs::path& model_dir) {
  {
    std::lock_guard lock(shared_mutex());
    if (shared_cell()) return shared_cell();
  }
  // Built outside the lock: two threads may both build; the first stored wins.
  auto built = load_onnx_embedder(model_dir);
  if (!built) return built.failure();
  std::lock_guard lock(shared_mutex());
  if (!shared_cell()) shared_cell() = std::move(*built);
  return shared_cell();
}

Vector pool_and_normalize(const float* output, const std::int64_t* mask, size_t seq_len, size_t dim) {
  Vector v(dim, 0.0f);
  float sum = 0.0f;
  for (size_t i = 0; i < seq_len; ++i) {
    if (mask[i] <= 0) continue;
    const float m = static_cast<float>(mask[i]);
    sum += m;
    const float* row = output + i * dim;
    for (size_t j = 0; j < dim; ++j) v[j] += row[j] * m;
  }
  const float divisor = floor_of(sum);
  for (float& x : v) x /= divisor;
  if (dim > 0) {
    float squares = 0.0f;
    for (const float x : v) squares += x * x;
    const float length = floor_of(std::sqrt(squares));
    for (float& x : v) x /= length;
  }
  return v;
}

Result<std::vector<Vector>> embed_texts(const OnnxEmbedder& e, const std::vector<std::string>& texts) {
  std::vector<Vector> result;
  result.reserve(texts.size());
  if (texts.empty()) return result;
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<const char*, 3> input_names{};
  for (size_t i = 0; i < 3; ++i) input_names[i] = e.input_names[i].c_str();
  const char* output_name = e.output_name.c_str();
  std::array<std::vector<std::int64_t>, 3> inputs;
  for (const auto& text : texts) {
    auto encoding = encode_text(e.tokenizer, text);
    if (!encoding) return fail(fmt::format("Tokenization failed: {}", encoding.error()));
    const std::array<const std::vector<std::uint32_t>*, 3> lists = {&encoding->ids, &encoding->attention_mask,
                                                                    &encoding->type_ids};
    const size_t length = run_length(e, encoding->attention_mask);
    const std::array<std::int64_t, 2> shape = {1, static_cast<std::int64_t>(length)};
    for (size_t k = 0; k < 3; ++k) {
      auto& in = inputs[k];
      const size_t n = std::min(lists[k]->size(), length);
      in.assign(lists[k]->begin(), lists[k]->begin() + static_cast<std::ptrdiff_t>(n));
      in.resize(length, 0);
    }
    std::vector<Ort::Value> tensors;
    for (size_t k = 0; k < 3; ++k) {
      try {
        tensors.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, inputs[k].data(), inputs[k].size(),
                                                                 shape.data(), shape.size()));
      } catch (const std::exception& ex) {
        return fail(fmt::format("Failed to create {} tensor: {}", kInputNames[k], ex.what()));
      }
    }
    std::vector<Ort::Value> outputs;
    try {
      outputs = e.model->Run(Ort::RunOptions{nullptr}, input_names.data(), tensors.data(), tensors.size(),
                             &output_name, 1);
    } catch (const std::exception& ex) {
      return fail(fmt::format("Inference failed: {}", ex.what()));
    }
    try {
      if (outputs.empty() || !outputs[0].IsTensor()) return fail("Failed to read model output: no tensor output");
      const auto info = outputs[0].GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return fail("Failed to read model output: the output is not of type float");
      }
      const auto out_shape = info.GetShape();
      // Refused rather than read out of range: an output narrower or shorter
      // than positions × dim (a config.json that does not fit the model).
      if (info.GetElementCount() < length * e.dim || (!out_shape.empty() && e.dim > 0 &&
                                                      static_cast<size_t>(out_shape.back()) != e.dim)) {
        return fail(fmt::format("Failed to read model output: output shape [{}] does not hold {} x {} values",
                                fmt::join(out_shape, ", "), length, e.dim));
      }
      result.push_back(pool_and_normalize(outputs[0].GetTensorData<float>(), inputs[1].data(), length, e.dim));
    } catch (const std::exception& ex) {
      return fail(fmt::format("Failed to read model output: {}", ex.what()));
    }
  }
  return result;
}

}  // namespace velna
