// The embedder on the stand-in models: vectors against the reference
// computed in numpy, the load errors in their order, the width checks, and
// the edges of the input (nothing to embed, over 512 tokens, no text).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "model_fixture.hpp"
#include "semantic/embedder.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::stand_in_model_dir;
using testing::TempDir;

// Loads embedders from the fixture's model folders and checks what embed_texts returns. The
// EmbedderOnModel tests run once for each folder named in the instantiation, while the others use
// the small bag_of_words model, or a changed copy of it made by model_copy in a temporary folder.
// Loading and embedding return a result that holds either a value or an error, so the tests assert
// ok() before they use a loaded embedder. The length is summed in double to keep rounding below
// the tolerances used here.
float length_of(const Vector& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return static_cast<float>(std::sqrt(s));
}

class EmbedderOnModel : public ::testing::TestWithParam<std::string> {};

TEST_P(EmbedderOnModel, VectorsMatchTheNumpyReference) {
  const fs::path dir = stand_in_model_dir(GetParam());
  auto e = load_onnx_embedder(dir);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ((*e)->dim, 384u);
  // The same id is expected for both folders, so it does not follow the folder's name.
  EXPECT_EQ((*e)->model_id, "all-MiniLM-L6-v2");
  const auto ref = nlohmann::json::parse(testing::read_file(dir / "reference.json"));
  for (const auto& c : ref["cases"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    // Token ids are compared before the vector, so that a tokenizer difference shows up as such
    // and not just as wrong components.
    EXPECT_EQ(encode_text((*e)->tokenizer, text)->ids, c["ids"].get<std::vector<std::uint32_t>>());
    auto v = embed_texts(**e, {text});
    ASSERT_TRUE(v.ok()) << v.error();
    ASSERT_EQ(v->size(), 1u);
    const auto want = c["vector"].get<std::vector<float>>();
    ASSERT_EQ((*v)[0].size(), want.size());
    // Stops at the first component that is off; otherwise one bad vector could print hundreds of
    // failures.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*v)[0][i], want[i], 1e-5) << "component " << i;
  }
}

// Each text runs at its own length; the attention mask makes that the
// vector of the input padded to 512 positions, up to float rounding.
TEST_P(EmbedderOnModel, OwnLengthGivesThePaddedVector) {
  auto e = load_onnx_embedder(stand_in_model_dir(GetParam()));
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_FALSE((*e)->pad_to_seq_len);  // the stand-ins leave the length free, as the real model does
  // The flag is set on a copy, so **e still runs each text at its own length and the two results
  // can be compared.
  OnnxEmbedder padded = **e;
  padded.pad_to_seq_len = true;
  std::string long_text;
  // 1200 words, more than 512 positions can hold, so this text covers the case where the input is
  // cut and there is nothing left to pad.
  for (int i = 0; i < 300; ++i) long_text += "ships sail the sea ";
  const std::vector<std::string> texts = {"", "cat", "the cat and the dog are pets", "# Garden\n\nroses, soil; water!",
                                          long_text, "\xe4\xb8\xad\xe6\x96\x87 notes"};
  auto own = embed_texts(**e, texts);
  auto full = embed_texts(padded, texts);
  ASSERT_TRUE(own.ok()) << own.error();
  ASSERT_TRUE(full.ok()) << full.error();
  for (size_t t = 0; t < texts.size(); ++t) {
    SCOPED_TRACE(texts[t].substr(0, 40));
    ASSERT_EQ((*own)[t].size(), (*full)[t].size());
    for (size_t i = 0; i < (*own)[t].size(); ++i) ASSERT_NEAR((*own)[t][i], (*full)[t][i], 1e-5) << "component " << i;
  }
}

TEST(Embedder, EdgesOfTheInput) {
  auto e = load_onnx_embedder(stand_in_model_dir("bag_of_words"));
  ASSERT_TRUE(e.ok()) << e.error();
  // An empty list is a success with no vectors, not an error.
  EXPECT_TRUE(embed_texts(**e, {})->empty());
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "rocket planet ";
  // The empty text in the middle must keep its place, so that the vector at index t still belongs
  // to text t. Its length is not checked here because a text without words gives zeros, as the
  // bag-of-words test below shows.
  auto v = embed_texts(**e, {long_text, "", "cat"});
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_EQ(v->size(), 3u);
  EXPECT_NEAR(length_of((*v)[0]), 1.0f, 1e-5);  // cut after 512 positions, still one vector
  EXPECT_NEAR(length_of((*v)[2]), 1.0f, 1e-5);
  // Threads share one embedder: the same text gives the same vector.
  std::vector<Vector> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element of a vector that is already at full size, so no lock
    // is needed. The index is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, i] { seen[i] = embed_texts(**e, {"hello world"})->at(0); });
  }
  for (auto& t : threads) t.join();
  // Exact equality, with no tolerance: sharing the embedder must not change a single bit.
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

INSTANTIATE_TEST_SUITE_P(StandIns, EmbedderOnModel, ::testing::Values("bag_of_words", "full_size"));

TEST(Embedder, BagOfWordsVectorsCountWords) {
  auto e = load_onnx_embedder(stand_in_model_dir("bag_of_words"));
  ASSERT_TRUE(e.ok()) << e.error();
  auto v = embed_texts(**e, {"cat dog", "dog cat", "rocket", ""});
  ASSERT_TRUE(v.ok()) << v.error();
  // The same words in another order must give exactly the same vector, since this model ignores
  // position.
  EXPECT_EQ((*v)[0], (*v)[1]);
  EXPECT_FLOAT_EQ(length_of((*v)[0]), 1.0f);
  float dot = 0;
  for (size_t i = 0; i < 384; ++i) dot += (*v)[0][i] * (*v)[2][i];
  // The two texts share no word, so their vectors have no nonzero component in common and the
  // product is exactly 0.
  EXPECT_EQ(dot, 0.0f);
  // Only special tokens: nothing to pool, all zeros.
  EXPECT_EQ(length_of((*v)[3]), 0.0f);
}

// A copy of the bag-of-words folder with some files changed.
fs::path model_copy(const TempDir& tmp, const std::vector<std::pair<std::string, std::string>>& files) {
  // Changes go to a copy so that the fixture folder, which other tests read, stays as it is. In
  // files, each pair is a file name and its new content; the content "<delete>" removes the file
  // instead.
  const fs::path dir = tmp / "model";
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(stand_in_model_dir("bag_of_words"))) {
    // The copy does not descend into folders, so the model folder must hold plain files only.
    fs::copy_file(entry.path(), dir / entry.path().filename());
  }
  for (const auto& [name, text] : files) {
    if (text == "<delete>") {
      fs::remove(dir / name);
    } else {
      testing::write_file(dir / name, text);
    }
  }
  return dir;
}

TEST(Embedder, LoadErrorsInTheirOrder) {
  const struct {
    std::vector<std::pair<std::string, std::string>> changes;
    // Only the start of the message is compared. The first row removes both files and expects the
    // model error, which fixes that the model file is looked for before the tokenizer. The last
    // row leaves the model intact and sets a width of 256 against its real 384.
    std::string error_start;
  } cases[] = {
      {{{"model.onnx", "<delete>"}, {"tokenizer.json", "<delete>"}}, "Model file not found: "},
      {{{"tokenizer.json", "<delete>"}}, "Tokenizer file not found: "},
      {{{"tokenizer.json", "{broken"}}, "Failed to load tokenizer: "},
      {{{"model.onnx", "not a model"}}, "Failed to load ONNX model: "},
      {{{"config.json", R"({"hidden_size": 256})"}}, "Model output width 384 does not match hidden_size 256"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that one case's changes cannot reach the next.
    TempDir tmp;
    auto e = load_onnx_embedder(model_copy(tmp, c.changes));
    ASSERT_FALSE(e.ok()) << c.error_start;
    EXPECT_TRUE(e.error().starts_with(c.error_start)) << e.error();
  }
}

TEST(Embedder, HiddenSizeFromConfig) {
  const struct {
    std::string config;
    // Only a non-negative JSON integer counts. 0 is returned as it is, while 384.0, -1, a string,
    // a missing key, broken JSON and a missing file all give nullopt.
    std::optional<std::uint64_t> size;
  } cases[] = {
      {R"({"hidden_size": 384})", 384}, {R"({"hidden_size": 0})", 0},       {R"({"hidden_size": 384.0})", std::nullopt},
      {R"({"hidden_size": -1})", std::nullopt}, {R"({"hidden_size": "384"})", std::nullopt},
      {R"({})", std::nullopt},          {"not json", std::nullopt},          {"<delete>", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.config != "<delete>") tmp.write("config.json", c.config);
    EXPECT_EQ(read_hidden_size(tmp.path()), c.size) << c.config;
  }
}

TEST(Embedder, SharedEmbedderRetriesAfterAFailureAndThenKeepsItsModel) {
  TempDir tmp;
  auto missing = shared_embedder(tmp / "nothing");
  ASSERT_FALSE(missing.ok());
  const fs::path dir = model_copy(tmp, {});
  auto first = shared_embedder(dir);
  ASSERT_TRUE(first.ok()) << first.error();
  // With the folder gone, a second load from disk could not succeed, so the next call has to
  // return the model already held.
  fs::remove_all(dir);
  auto again = shared_embedder(dir);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(first->get(), again->get());
}

TEST(Embedder, PoolingSkipsMaskedPositionsAndWeightsByTheMask) {
  // Three positions of width 2, row by row: (1,0), (0,1), (5,5). Weights 1, 3 and 0 give the sum
  // (1,3), divided by 4 (0.25,0.75), and scaled to length 1 about (0.316,0.949). The fives would
  // show at once if the masked position were counted.
  const float out[] = {1, 0, 0, 1, 5, 5};
  const std::int64_t mask[] = {1, 3, 0};
  const Vector v = pool_and_normalize(out, mask, 3, 2);
  EXPECT_NEAR(v[0], 0.25f / std::sqrt(0.25f * 0.25f + 0.75f * 0.75f), 1e-6);
  EXPECT_NEAR(v[1], 0.75f / std::sqrt(0.25f * 0.25f + 0.75f * 0.75f), 1e-6);
  // With all weights 0 both the mean and the scaling would divide by zero; the expected result is
  // zeros, not NaN.
  const std::int64_t none[] = {0, 0, 0};
  EXPECT_EQ(pool_and_normalize(out, none, 3, 2), (Vector{0, 0}));
}

}  // namespace
}  // namespace velna
