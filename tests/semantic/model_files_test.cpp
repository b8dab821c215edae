// Setting up the model copy when the resources lack files: the errors name
// both folders looked in, and doing what they advise makes the next try work.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "semantic/model_files.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ModelSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    setenv("HOME", home.str().c_str(), 1);
  }
  void TearDown() override {
    if (saved_home) setenv("HOME", saved_home->c_str(), 1);
    else unsetenv("HOME");
  }
  // Writes the five files into `folder`, model.onnx of `model_bytes` bytes.
  static void put_model_files(const fs::path& folder, size_t model_bytes) {
    fs::create_directories(folder);
    for (const auto name : kModelFiles) {
      testing::write_file(folder / name, name == "model.onnx" ? std::string(model_bytes, 'm') : "{}");
    }
  }

  TempDir home, resources;
  std::optional<std::string> saved_home;
  fs::path copy = home / ".velna/models/all-MiniLM-L6-v2";
  fs::path source = resources / "models/all-MiniLM-L6-v2";
};

TEST_F(ModelSetUp, AMissingFileNamesBothFoldersAndTheAdviceWorks) {
  put_model_files(source, 2'000'000);
  fs::remove(source / "tokenizer_config.json");

  auto first = ensure_model_available(resources.path());
  ASSERT_FALSE(first.ok());
  const std::string& text = first.error();
  EXPECT_TRUE(text.starts_with("Model resource not found in bundle: " + (source / "tokenizer_config.json").string() + "."))
      << text;
  EXPECT_NE(text.find("looked for the model in " + copy.string()), std::string::npos) << text;
  EXPECT_NE(text.find("and in " + source.string() + " among its resources"), std::string::npos) << text;
  EXPECT_NE(text.find("model.onnx, tokenizer.json, config.json, tokenizer_config.json, special_tokens_map.json"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("release build"), std::string::npos) << text;  // no build rule places them
  EXPECT_TRUE(text.ends_with(copy.string())) << text;
  EXPECT_FALSE(fs::exists(copy / "version.txt"));
  EXPECT_FALSE(semantic_model_available());

  // Doing what the message says: the missing file put where it names.
  testing::write_file(source / "tokenizer_config.json", "{}");
  auto second = ensure_model_available(resources.path());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, copy);
  EXPECT_TRUE(semantic_model_available());
}

TEST_F(ModelSetUp, AModelTooSmallNamesWhereTheRealFilesGo) {
  put_model_files(source, 130);  // what a pointer file of a large-file store holds
  auto r = ensure_model_available(resources.path());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("model.onnx appears to be a Git LFS pointer (130 bytes)")) << r.error();
  EXPECT_NE(r.error().find("Put the real model files into " + source.string()), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(copy / "version.txt"));

  put_model_files(source, 1'500'000);
  EXPECT_TRUE(ensure_model_available(resources.path()).ok());
  EXPECT_TRUE(semantic_model_available());
}

}  // namespace
}  // namespace velna
